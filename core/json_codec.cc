/*
 * Holds the untemplated half of the JSON codec: text to value tree and back, error texts, and
 * undecoded JSON. Input is scanned for depth before the library parses it, and library exceptions
 * are turned into error results or a fallback text here. While a tree is decoded, the context
 * tracks the current path and keeps the first error for the caller to take at the end.
 */
#include "core/json_codec.h"

#include <fmt/format.h>

namespace zel::json {

namespace {

// nlohmann's exception texts start with "[json.exception.<kind>.<id>] ".
std::string_view stripExceptionPrefix(std::string_view what) {
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without the closing
  // "] " is kept whole. The result is a view into `what`, so it must be used while the exception
  // lives.
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

// The nesting depth of arrays and objects, strings skipped; stops early past `limit`.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash covers exactly one following character. In "a\"[" the escaped quote does not
      // end the string, so the bracket is not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      // Closers are not matched with their openers; unbalanced text is left for the parser to
      // reject.
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

void DecodeContext::typeError(const Value& v, std::string_view typeName) {
  // Later errors return before the path and message are built, so only the first one costs any
  // formatting.
  if (first_) return;
  const std::string p = path();
  if (p.empty()) {
    first_ = Error(
        fmt::format("json: cannot decode {} into value of type {}", describeValue(v), typeName));
  } else {
    first_ = Error(fmt::format("json: cannot decode {} into field \"{}\" of type {}",
                               describeValue(v), p, typeName));
  }
}

void DecodeContext::fail(std::string text) {
  if (!first_) first_ = Error(std::move(text));
}

// Pushing "a", index 2 and "b" gives "a[2].b". Indexes attach without a dot, and a name gets one
// only when something precedes it.
std::string DecodeContext::path() const {
  std::string out;
  for (const Elem& e : path_) {
    if (e.isIndex) {
      out += fmt::format("[{}]", e.index);
    } else {
      if (!out.empty()) out += '.';
      out += e.name;
    }
  }
  return out;
}

std::string describeValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      // The number itself is included because a range error would otherwise not show what was
      // wrong with it.
      return "number " + dump(v);
    default:
      return "value";
  }
}

void Codec<RawJson>::decode(const Value& v, RawJson& out, DecodeContext&) {
  out.text = dump(v);
}

void Codec<RawJson>::encode(const RawJson& in, Value& out) {
  if (in.text.empty()) {
    out = nullptr;
    return;
  }
  // Goes through the same parse as any input, so text nested deeper than kMaxDepth is also written
  // as null.
  auto v = parse(in.text);
  out = v ? std::move(*v) : Value(nullptr);
}

Result<Value> parse(std::string_view text) {
  // The scan stops at the first level past the limit, so it returns 1001 at most and no tree is
  // built for such text.
  if (nestingDepth(text, kMaxDepth) > kMaxDepth) {
    return unexpected(fmt::format("json: nesting deeper than {} levels", kMaxDepth));
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return unexpected(fmt::format("json: {}", stripExceptionPrefix(e.what())));
  }
}

std::string dump(const Value& v, int indent, char indentChar) {
  try {
    return v.dump(indent, indentChar, false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    // Only invalid UTF-8 throws, and the handler replaces it; nothing else is expected.
    return "null";
  }
}

namespace internal {

bool equalFoldAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Folds only A to Z, independent of locale; bytes of multi-byte UTF-8 characters must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string boundText(double v) {
  return fmt::format("{}", v);
}

}  // namespace internal
}  // namespace zel::json
