#include "zel-proxy/resources.h"

#include <gtest/gtest.h>

namespace zel::app {
namespace {

TEST(Resources, MemoryLimitBytes) {
  EXPECT_EQ(memoryLimitBytes(75, 1000), 750u);
  EXPECT_EQ(memoryLimitBytes(33, 10), 3u);  // truncated
  EXPECT_EQ(memoryLimitBytes(0, 1000), 0u);
  EXPECT_EQ(memoryLimitBytes(200, 1000), 2000u);
  EXPECT_EQ(memoryLimitBytes(UINT64_MAX, UINT64_MAX), UINT64_MAX);  // saturates
}

TEST(Resources, TotalSystemMemoryIsKnown) {
  EXPECT_GT(getTotalSystemMemory(), 0u);
}

}  // namespace
}  // namespace zel::app
