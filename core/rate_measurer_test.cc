#include "core/rate_measurer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zel {
namespace {

using namespace std::chrono_literals;

struct Harness : RateMeasureUser, RateMeasurerTimerIF {
  uint64_t value = 0;
  std::vector<uint64_t> rates;
  std::vector<uint32_t> starts;
  int stops = 0;
  std::chrono::steady_clock::time_point now{1000s};

  uint64_t GetMeasuredValueNow() override { return value; }
  void UpdateRate(uint64_t rate) override { rates.push_back(rate); }
  void StartTicks(uint32_t ticks) override { starts.push_back(ticks); }
  void Stop() override { ++stops; }
  RateMeasurer::SteadyNow clock() {
    return [this] { return now; };
  }
};

TEST(RateMeasurer, SmoothedRateSequence) {
  Harness h;
  RateMeasurer m(h, h, {.Alpha = 0.5, .Duration = 1s}, h.clock());
  EXPECT_EQ(h.starts, std::vector<uint32_t>{500});  // first period is 5 s whatever the config

  // Each step: counter value, seconds since the previous expiry, expected rate.
  struct Step {
    uint64_t value;
    double secs;
    int64_t rate;  // -1: no rate reported (first expiry)
  } steps[] = {
      {1000, 5, -1},     // takes the starting value only
      {3000, 1, 1000},   // 0 + 0.5 × 2000 / 1
      {3000, 1, 500},    // 500 + 0
      {4001, 2, 500},    // 250 + trunc(0.5 × 1001 / 2 = 250.25)
      {4001, 0.5, 250},  // 250 + 0
      {4002, 1, 125},    // 125 + trunc(0.5)
  };
  size_t reported = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    h.value = s.value;
    h.now +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s.secs));
    m.OnEvent();
    if (s.rate >= 0) {
      ASSERT_EQ(h.rates.size(), ++reported);
      EXPECT_EQ(h.rates.back(), static_cast<uint64_t>(s.rate));
      EXPECT_EQ(m.GetLastRate(), static_cast<uint64_t>(s.rate));
    } else {
      EXPECT_TRUE(h.rates.empty());
    }
    EXPECT_EQ(h.starts.back(), 100u);  // 1 s in 10 ms ticks
  }
  m.OnRemove();
  EXPECT_EQ(h.stops, 1);
}

TEST(RateMeasurer, BackwardsCounterWrapsToHugeRate) {
  Harness h;
  RateMeasurer m(h, h, {.Alpha = 0.5, .Duration = 1s}, h.clock());
  h.value = 100;
  m.OnEvent();
  h.value = 90;  // went back by 10: the unsigned difference is 2^64 - 10
  h.now += 1s;
  m.OnEvent();
  ASSERT_EQ(h.rates.size(), 1u);
  EXPECT_GT(h.rates[0], uint64_t(1) << 62);
}

TEST(RateMeasurer, DegenerateTimesAndPeriods) {
  Harness h;
  // A period shorter than a tick still waits one tick.
  RateMeasurer m(h, h, {.Alpha = 1, .Duration = 5ms}, h.clock());
  m.OnEvent();
  EXPECT_EQ(h.starts.back(), 1u);
  // No time between expiries: the rate saturates instead of being undefined.
  h.value = 10;
  m.OnEvent();
  EXPECT_EQ(h.rates.back(), std::numeric_limits<uint64_t>::max());
  // Nothing new and no time: 0/0 counts as no new events; with Alpha 1 the old rate is gone.
  m.OnEvent();
  EXPECT_EQ(h.rates.back(), 0u);
}

}  // namespace
}  // namespace zel
