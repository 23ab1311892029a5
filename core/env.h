// Process settings read from environment variables at start-up.
//
// Thread-safe as long as nothing changes the environment concurrently (nothing in the
// agent does).
#pragma once

#include <cstdint>

namespace zel {

// The variable's value as a decimal integer (optional sign, digits only, in range) when it
// is set, not empty and parses completely; otherwise `def`.
int64_t GetEnvInt(const char* name, int64_t def);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// are false; anything else, an unset or an empty variable gives `def`.
bool GetEnvBool(const char* name, bool def);

}  // namespace zel
