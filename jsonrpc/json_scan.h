// A JSON scanner that keeps the exact text of values.
//
// The method repository has to echo a request's id byte for byte and hand a method its
// params as the raw text the client sent; a DOM parser loses both (it normalises numbers
// and escapes). This scanner validates a body (RFC 8259, UTF-8 checked, no nesting limit,
// no recursion) and then walks the validated text by spans. It decodes nothing but
// strings; records are decoded by the JSON codec.
//
// Stateless functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zel::jsonrpc::internal {

enum class JsonKind { Object, Array, String, Number, True, False, Null };

// Checks that `text` is exactly one JSON value with optional white space around it.
// Returns the description of the first fault, or nothing when the text is valid.
std::optional<std::string> validateJson(std::string_view text);

// The functions below expect text that validateJson() accepted.

// Position of the first byte at or after `pos` that is not JSON white space.
size_t skipWs(std::string_view text, size_t pos) noexcept;
// Position just past the value that starts at `pos`.
size_t skipValue(std::string_view text, size_t pos) noexcept;
// The kind of the value that starts at `pos`.
JsonKind kindAt(std::string_view text, size_t pos) noexcept;
// "object", "array", "string", "number", "boolean" or "null".
std::string_view kindName(JsonKind kind) noexcept;
// The decoded content of a string token (quotes included in `token`).
std::string decodeString(std::string_view token);
// The value's text without white space outside strings; every token kept as written.
std::string compactJson(std::string_view value);

// Calls fn(key, value) for each member of the object that starts at `pos`, in order;
// `key` is decoded, `value` is the member value's exact text. Stops early when fn
// returns false.
template <typename Fn>
void forEachMember(std::string_view text, size_t pos, Fn&& fn) {
  pos = skipWs(text, pos + 1);  // past '{'
  while (pos < text.size() && text[pos] != '}') {
    size_t key_end = skipValue(text, pos);
    std::string key = decodeString(text.substr(pos, key_end - pos));
    size_t value_pos = skipWs(text, skipWs(text, key_end) + 1);  // past ':'
    size_t value_end = skipValue(text, value_pos);
    if (!fn(key, text.substr(value_pos, value_end - value_pos))) return;
    pos = skipWs(text, value_end);
    if (pos < text.size() && text[pos] == ',') pos = skipWs(text, pos + 1);
  }
}

// Key matching of ordinary JSON decoding: the exact name, else the name in another
// letter case (ASCII).
bool keyMatches(std::string_view key, std::string_view field) noexcept;

}  // namespace zel::jsonrpc::internal
