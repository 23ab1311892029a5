#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zel {
namespace {

TEST(Error, FromErrnoKeepsTextAndCode) {
  Error e = Error::fromErrno("bind", EADDRINUSE);
  EXPECT_EQ(e.text(), "bind: Address already in use");
  EXPECT_EQ(e.sysErrno(), EADDRINUSE);
}

TEST(ErrorDeathTest, CheckAbortsWithMessage) {
  EXPECT_DEATH(ZEL_CHECK(1 + 1 == 3, "timer already started"), "timer already started");
}

}  // namespace
}  // namespace zel
