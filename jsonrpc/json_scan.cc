/*
 * Checks a JSON text in one pass with Validator, after which the other functions walk the same
 * text by byte offsets. The walkers find the end of a value from quotes, brackets and delimiters
 * alone, which is sound only once validateJson() has accepted the text. Validator moves a single
 * cursor forward, and its first fault ends the run. Nothing is shared between calls.
 */
#include "jsonrpc/json_scan.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace zel::jsonrpc::internal {
namespace {

bool isWs(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a byte is shown in a fault description.
std::string showByte(unsigned char c) {
  // Bytes outside printable ASCII are shown in hex, so the description stays plain ASCII even when
  // the text is broken UTF-8: 0x01 becomes "byte 0x01".
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

// Validating cursor over the whole text. Every method returns false after storing the
// description of the fault in err_.
class Validator {
 public:
  explicit Validator(std::string_view text) : t_(text) {}

  std::optional<std::string> run() {
    // Containers still open: '{' or '['. A vector, not recursion, so that deep nesting
    // cannot exhaust the stack.
    std::vector<char> open;
    pos_ = skipWs(t_, 0);
    for (;;) {
      // A value is expected at pos_.
      if (pos_ == t_.size()) return eof();
      char v = t_[pos_];
      if (v == '{' || v == '[') {
        pos_ = skipWs(t_, pos_ + 1);
        char close = v == '{' ? '}' : ']';
        // An empty container is already a complete value, so it is never pushed and control drops
        // to the after-value loop. Otherwise the container is pushed and, for an object, its first
        // key is read, which leaves pos_ where the outer loop expects a value.
        if (pos_ < t_.size() && t_[pos_] == close) {
          ++pos_;
        } else {
          open.push_back(v);
          if (v == '{' && !objectKeyAt()) return err_;
          continue;
        }
      } else if (!scalar()) {
        return err_;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        pos_ = skipWs(t_, pos_);
        // With no container open the top-level value is finished, and only white space was allowed
        // after it. "{}{}" therefore fails here at offset 2.
        if (open.empty()) {
          if (pos_ != t_.size()) return fault("after top-level value");
          return std::nullopt;
        }
        if (pos_ == t_.size()) return eof();
        char c = t_[pos_];
        if (open.back() == '{') {
          if (c == '}') {
            ++pos_;
            open.pop_back();
            continue;
          }
          if (c != ',') return fault("after object key:value pair");
          ++pos_;
          // A comma in an object must be followed by another key, so {"a":1,} fails on the '}'
          // while looking for a key string.
          if (!objectKey()) return err_;
          break;
        }
        if (c == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return fault("after array element");
        // Going back to the outer loop demands a value after the comma. In "[1,]" the ']' is then
        // refused as the beginning of a value.
        pos_ = skipWs(t_, pos_ + 1);
        break;
      }
    }
  }

 private:
  // A string, number or literal at pos_.
  bool scalar() {
    switch (t_[pos_]) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (t_[pos_] == '-' || isDigit(t_[pos_])) return number();
        return setFault("looking for beginning of value");
    }
  }

  // After '{' or ',' in an object: white space, a key, ':', white space.
  bool objectKey() {
    pos_ = skipWs(t_, pos_);
    return objectKeyAt();
  }
  bool objectKeyAt() {
    if (pos_ == t_.size()) return setEof();
    if (t_[pos_] != '"') return setFault("looking for beginning of object key string");
    if (!string()) return false;
    pos_ = skipWs(t_, pos_);
    if (pos_ == t_.size()) return setEof();
    if (t_[pos_] != ':') return setFault("after object key");
    pos_ = skipWs(t_, pos_ + 1);
    return true;
  }

  // Checks only the letters of the word. For "nulll" it succeeds after four letters and run()
  // refuses the fifth as trailing text.
  bool literal(std::string_view word) {
    for (char w : word) {
      if (pos_ == t_.size()) return setEof();
      if (t_[pos_] != w) return setFault(fmt::format("in literal {} (expecting '{}')", word, w));
      ++pos_;
    }
    return true;
  }

  bool number() {
    if (t_[pos_] == '-') ++pos_;
    if (pos_ == t_.size()) return setEof();
    // A leading zero ends the integer part at once. "01" is thus accepted as the number 0, and the
    // caller then faults on the '1' that follows.
    if (t_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(t_[pos_])) {
      while (pos_ < t_.size() && isDigit(t_[pos_])) ++pos_;
    } else {
      return setFault("in numeric literal");
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }
  // At least one digit is required, which is what refuses "1." and "1e+".
  bool digits() {
    if (pos_ == t_.size()) return setEof();
    if (!isDigit(t_[pos_])) return setFault("in numeric literal");
    while (pos_ < t_.size() && isDigit(t_[pos_])) ++pos_;
    return true;
  }

  // Reads four hex digits at pos_.
  bool hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ == t_.size()) return setEof();
      int v = hexValue(t_[pos_]);
      if (v < 0) return setFault("in \\u hexadecimal character escape");
      // Each digit shifts the earlier ones up by four bits: 00e9 runs through 0, 0, 14 and 14 * 16
      // + 9 = 233, which is 0xE9.
      out = out * 16 + static_cast<uint32_t>(v);
      ++pos_;
    }
    return true;
  }

  bool string() {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ == t_.size()) return setEof();
      auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return setFault("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ == t_.size()) return setEof();
        char e = t_[pos_];
        if (e == 'u') {
          ++pos_;
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is legal only as the second half of a pair, and that half is consumed
          // below together with its high one. Meeting one here means that it stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return setText(fmt::format("lone low surrogate \\u{:04X} in string literal", cp));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            // hex4() never moves pos_ beyond the end of the text, so substr cannot throw; at the
            // very end it yields an empty view and the comparison fails.
            if (t_.substr(pos_, 2) != "\\u") {
              return setText(fmt::format("high surrogate \\u{:04X} not followed by \\u", cp));
            }
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return setText(
                  fmt::format("high surrogate \\u{:04X} followed by \\u{:04X}", cp, low));
            }
          }
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return setFault("in string escape code");
        }
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      if (!utf8()) return false;
    }
  }

  // One multi-byte UTF-8 sequence at pos_, well-formed as in Unicode table 3-7 (no
  // overlong forms, no surrogates, nothing above U+10FFFF).
  bool utf8() {
    auto at = [&](size_t i) { return static_cast<unsigned char>(t_[pos_ + i]); };
    unsigned char c = at(0);
    size_t len = 0;
    // Only the second byte needs narrower bounds than 0x80 to 0xBF. For ED A0 80, which would
    // encode the surrogate U+D800, hi is 0x9F and A0 is refused. The lead bytes C0 and C1 could
    // only start overlong forms and match no branch.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return setText(fmt::format("invalid UTF-8 byte 0x{:02x} in string literal", c));
    }
    // Must come before at(i) reads the later bytes. A sequence cut short by the closing quote
    // passes this test but fails in the loop, because '"' is below 0x80.
    if (t_.size() - pos_ < len) return setEof();
    for (size_t i = 1; i < len; ++i) {
      unsigned char b = at(i);
      unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        return setText(fmt::format("invalid UTF-8 sequence at offset {} in string literal", pos_));
      }
    }
    pos_ += len;
    return true;
  }

  bool setEof() {
    err_ = "unexpected end of JSON input";
    return false;
  }
  // Reads the byte at pos_, so callers must have ruled out the end of the text first and reported
  // that through setEof().
  bool setFault(std::string_view context) {
    err_ = fmt::format("invalid character {} {} at offset {}",
                       showByte(static_cast<unsigned char>(t_[pos_])), context, pos_);
    return false;
  }
  bool setText(std::string text) {
    err_ = std::move(text);
    return false;
  }
  std::optional<std::string> eof() {
    setEof();
    return err_;
  }
  std::optional<std::string> fault(std::string_view context) {
    setFault(context);
    return err_;
  }

  // Borrowed from the caller, whose bytes must stay in place until run() returns; the fault
  // description in err_ is an own copy.
  std::string_view t_;
  size_t pos_ = 0;
  std::optional<std::string> err_;
};

}  // namespace

std::optional<std::string> validateJson(std::string_view text) {
  return Validator(text).run();
}

size_t skipWs(std::string_view text, size_t pos) noexcept {
  while (pos < text.size() && isWs(text[pos])) ++pos;
  return pos;
}

namespace {
// Position just past the string token that starts at `pos`.
size_t skipString(std::string_view text, size_t pos) noexcept {
  ++pos;
  while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
  return pos + 1;
}
}  // namespace

size_t skipValue(std::string_view text, size_t pos) noexcept {
  if (pos >= text.size()) return pos;
  char c = text[pos];
  if (c == '"') return skipString(text, pos);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter, which is enough because validated text pairs them
    // correctly. The first byte read is the opening bracket, so depth is at least 1 before any
    // decrement. "[1,{}]" counts 1, 2, 1, 0 and returns 6.
    size_t depth = 0;
    while (pos < text.size()) {
      c = text[pos];
      // Strings are jumped over whole, otherwise the brackets inside "a ] }" would be counted.
      if (c == '"') {
        pos = skipString(text, pos);
        continue;
      }
      ++pos;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return pos;
      }
    }
    return pos;
  }
  // Numbers and literals carry no end mark of their own, so they run up to a delimiter, white
  // space or the end of the text.
  while (pos < text.size()) {
    c = text[pos];
    if (c == ',' || c == ']' || c == '}' || c == ':' || isWs(c)) break;
    ++pos;
  }
  return pos;
}

// Reads text[pos] unchecked, so pos must be inside the text. The first byte settles the kind;
// treating everything else as a number holds only for validated text.
JsonKind kindAt(std::string_view text, size_t pos) noexcept {
  switch (text[pos]) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    case 't':
      return JsonKind::True;
    case 'f':
      return JsonKind::False;
    case 'n':
      return JsonKind::Null;
    default:
      return JsonKind::Number;
  }
}

std::string_view kindName(JsonKind kind) noexcept {
  switch (kind) {
    case JsonKind::Object:
      return "object";
    case JsonKind::Array:
      return "array";
    case JsonKind::String:
      return "string";
    case JsonKind::Number:
      return "number";
    case JsonKind::True:
    case JsonKind::False:
      return "boolean";
    case JsonKind::Null:
      return "null";
  }
  return "value";
}

std::string decodeString(std::string_view token) {
  // Cuts off the two quotes, so the token must be a whole string token. Without a backslash the
  // bytes between them are already the decoded content.
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  // Escapes are rare in keys and method names; the library decodes them.
  return nlohmann::json::parse(token).get<std::string>();
}

std::string compactJson(std::string_view value) {
  std::string out;
  // The result is never longer than the input, so one reservation is enough.
  out.reserve(value.size());
  size_t pos = 0;
  while (pos < value.size()) {
    char c = value[pos];
    if (c == '"') {
      // Strings are copied as a block to keep their inner white space: { "a b" : 1.50 } becomes
      // {"a b":1.50}.
      size_t end = skipString(value, pos);
      out.append(value.substr(pos, end - pos));
      pos = end;
      continue;
    }
    if (!isWs(c)) out.push_back(c);
    ++pos;
  }
  return out;
}

// Folds both sides, so "ID" and "Id" both match "id". Bytes outside A to Z are compared as they
// are, with no Unicode case folding.
bool keyMatches(std::string_view key, std::string_view field) noexcept {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace zel::jsonrpc::internal
