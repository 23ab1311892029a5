#include "core/log_sampler.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  LogSampler::Clock fn() {
    return [this] { return now; };
  }
};

int allowed(LogSampler& s, LogLevel level, std::string_view msg, int times) {
  int n = 0;
  for (int i = 0; i < times; ++i) n += s.allow(level, msg) ? 1 : 0;
  return n;
}

TEST(LogSampler, ThreePerLevelAndMessagePerMinute) {
  FakeClock clock;
  LogSampler s(clock.fn());
  EXPECT_EQ(allowed(s, LogLevel::Warn, "could not get pkts batch", 8), 3);
  // Another message, or the same message at another level, is a different kind.
  EXPECT_EQ(allowed(s, LogLevel::Warn, "exp meta changed", 5), 3);
  EXPECT_EQ(allowed(s, LogLevel::Error, "could not get pkts batch", 5), 3);

  clock.now += 59s + 999ms;
  EXPECT_EQ(allowed(s, LogLevel::Warn, "could not get pkts batch", 2), 0);
  clock.now += 1ms;  // a full minute after the kind's first entry
  EXPECT_EQ(allowed(s, LogLevel::Warn, "could not get pkts batch", 8), 3);
  // Windows are per kind: this one started later and has not ended yet.
  EXPECT_EQ(allowed(s, LogLevel::Warn, "exp meta changed", 1), 1);
}

TEST(LogSampler, SweepingManyKindsKeepsLiveWindows) {
  FakeClock clock;
  LogSampler s(clock.fn());
  EXPECT_EQ(allowed(s, LogLevel::Warn, "hot", 3), 3);
  clock.now += 30s;
  for (int i = 0; i < 10'000; ++i) s.allow(LogLevel::Info, "kind " + std::to_string(i));
  EXPECT_EQ(allowed(s, LogLevel::Warn, "hot", 1), 0);     // its window is still running
  EXPECT_EQ(allowed(s, LogLevel::Info, "kind 5", 3), 2);  // one went by in the loop
  clock.now += 60s;
  for (int i = 0; i < 10'000; ++i) s.allow(LogLevel::Debug, "other " + std::to_string(i));
  EXPECT_EQ(allowed(s, LogLevel::Warn, "hot", 4), 3);
  EXPECT_EQ(allowed(s, LogLevel::Info, "kind 5", 4), 3);
}

}  // namespace
}  // namespace zel
