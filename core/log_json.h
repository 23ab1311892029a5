// Text encoders shared by the log line writer and by anyone who builds log fields or
// error texts by hand. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// Appends `s` as a JSON string with its quotes. `"` and `\` are escaped, as are control
// characters (\n, \r, \t by name, others as \u00xx); valid UTF-8 is copied unchanged and
// each byte of invalid UTF-8 becomes \ufffd, so the result is always valid JSON.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// Appends a JSON number in plain decimal notation, the shortest text that reads back as
// the same double (1.5, 0.000001, 100000000000000000000); NaN and infinities become the
// strings "NaN", "+Inf" and "-Inf".
void appendJsonFloat(std::string& out, double v);

// `s` in double quotes with escapes, for error texts such as `unrecognized level: "x"`:
// \" \\ \a \b \f \n \r \t \v by name, other control and invalid bytes as \xNN,
// non-printable code points as \uNNNN or \UNNNNNNNN; printable UTF-8 unchanged.
std::string quoteText(std::string_view s);

}  // namespace zel
