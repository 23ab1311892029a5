#include "core/policer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/timer_ctx.h"

namespace zel {
namespace {

// The policer's figures, driven by setting the tick clock by hand. Each step sets the
// clock, asks `asks` times for `n` tokens and expects `granted` grants.
TEST(Policer, Figures) {
  struct Step {
    uint64_t clock;
    uint64_t n;
    int asks;
    int granted;
  };
  struct Case {
    const char* name;
    uint64_t cidr;
    uint64_t maxBucket;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"full bucket, clock standing, then 10 ticks (100 ms) later 1000 more",
       10000,
       16000,
       {{1, 1, 16001, 16000}, {11, 1, 1001, 1000}}},
      {"cidr 0 grants everything", 0, 0, {{5, 1, 100000, 100000}, {6, 1000000, 3, 3}}},
      {"while the clock stands at 0 every ask refills the bucket",
       10000,
       10,
       {{0, 1, 50, 50}, {1, 1, 11, 10}}},
      {"a long pause fills the bucket up to its size only",
       10000,
       16000,
       {{1, 1, 16000, 16000}, {100001, 1, 16001, 16000}}},
      {"asks for several tokens", 10000, 16000, {{1, 6000, 3, 2}, {1, 4000, 1, 1}, {2, 100, 2, 1}}},
      // (elapsed * cidr * 5) / 500 in integers: fractions of a token are lost at each
      // refill.
      {"integer refill, 150 a second",
       150,
       100,
       {{1, 100, 1, 1}, {2, 1, 2, 1}, {3, 1, 2, 1}, {5, 1, 4, 3}}},
      {"integer refill, 50 a second", 50, 10, {{1, 10, 1, 1}, {2, 1, 1, 0}, {4, 1, 2, 1}}},
      {"a huge rate over a huge pause does not wrap around",
       uint64_t{1} << 62,
       1000,
       {{1, 1000, 1, 1}, {1 + (uint64_t{1} << 40), 1000, 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerCtx clock(false);
    Policer p(c.cidr, c.maxBucket, clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.Ticks = s.clock;
      int granted = 0;
      for (int k = 0; k < s.asks; ++k) granted += p.getTokens(s.n) ? 1 : 0;
      EXPECT_EQ(granted, s.granted) << "step " << i;
    }
  }
}

TEST(Policer, FirstUseFillsTheBucketAndStartsTheClock) {
  TimerCtx clock(false);
  clock.Ticks = 7;
  Policer p(10000, 16000, clock);
  EXPECT_TRUE(p.getTokens(1));
  EXPECT_EQ(p.Level(), 15999u);
  EXPECT_EQ(p.LastTimeTicks(), 7u);
  // A refused ask takes nothing.
  EXPECT_FALSE(p.getTokens(16000));
  EXPECT_EQ(p.Level(), 15999u);
}

}  // namespace
}  // namespace zel
