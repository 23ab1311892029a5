#include "core/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zel {
namespace {

constexpr const char* kVar = "ZEL_ENV_TEST_VAR";

TEST(Env, GetEnvInt) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  } cases[] = {
      {nullptr, 5},
      {"", 5},
      {"7", 7},
      {"-12", -12},
      {"+3", 3},
      {" 7", 5},
      {"7 ", 5},
      {"7x", 5},
      {"0x10", 5},
      {"1.0", 5},
      {"-", 5},
      {"+-1", 5},
      {"99999999999999999999", 5},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv(kVar, c.value, 1);
    else
      unsetenv(kVar);
    EXPECT_EQ(GetEnvInt(kVar, 5), c.want) << (c.value ? c.value : "<unset>");
  }
  unsetenv(kVar);
}

TEST(Env, GetEnvBool) {
  struct Case {
    const char* value;
    bool def;
    bool want;
  } cases[] = {
      {nullptr, true, true},  {"", true, true},       {"1", false, true},
      {"t", false, true},     {"T", false, true},     {"TRUE", false, true},
      {"true", false, true},  {"True", false, true},  {"0", true, false},
      {"f", true, false},     {"F", true, false},     {"FALSE", true, false},
      {"false", true, false}, {"False", true, false}, {"yes", false, false},
      {"yes", true, true},    {"tRUE", false, false}, {" true", false, false},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv(kVar, c.value, 1);
    else
      unsetenv(kVar);
    EXPECT_EQ(GetEnvBool(kVar, c.def), c.want) << (c.value ? c.value : "<unset>");
  }
  unsetenv(kVar);
}

}  // namespace
}  // namespace zel
