#include "core/env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zel {

int64_t GetEnvInt(const char* name, int64_t def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return def;
  std::string_view s(raw);
  // from_chars takes no '+'; a leading '+' is a valid sign for a decimal integer.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return def;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return v;
}

bool GetEnvBool(const char* name, bool def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return def;
  const std::string_view s(raw);
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return def;
}

}  // namespace zel
