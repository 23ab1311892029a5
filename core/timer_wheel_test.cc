#include "core/timer_wheel.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/timer_ctx.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// A wheel with the program's geometry, driven tick by tick; `now` counts ticks processed.
class WheelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(w.InitTW(1024, 16, 3), RCtw::RC_HTW_OK); }
  void tick() {
    ++now;
    w.OnTick(32);
  }
  void ticks(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) tick();
  }
  CNATimerWheel w;
  uint64_t now = 0;
};

// Calls a function when fired; remembers the tick it fired in.
struct Probe : CHTimerOnEvent {
  explicit Probe(const uint64_t* clock) : clock(clock) { t.SetCB(this, nullptr, nullptr); }
  void OnEvent(void*, void*) override {
    fired.push_back(*clock);
    if (then) then();
  }
  const uint64_t* clock;
  std::vector<uint64_t> fired;
  std::function<void()> then;
  CHTimerObj t;
};

TEST(RCtw, Texts) {
  EXPECT_EQ(toString(RCtw::RC_HTW_OK), "RC_HTW_OK");
  EXPECT_EQ(toString(RCtw::RC_HTW_ERR_NO_LOG2), "RC_HTW_ERR_NO_LOG2");
  EXPECT_EQ(toString(RCtw::RC_HTW_ERR_NOT_ENOUGH_BITS), "RC_HTW_ERR_NOT_ENOUGH_BITS");
  EXPECT_EQ(toString(static_cast<RCtw>(-7)), "Unknown RC_HTW_ERR");
}

TEST(CNATimerWheelInit, RejectsBadGeometry) {
  struct Case {
    uint32_t size, div, levels;
    RCtw want;
  } cases[] = {
      {1024, 16, 3, RCtw::RC_HTW_OK},
      {1000, 16, 3, RCtw::RC_HTW_ERR_NO_LOG2},
      {0, 16, 3, RCtw::RC_HTW_ERR_NO_LOG2},
      {1024, 3, 3, RCtw::RC_HTW_ERR_NO_LOG2},
      {1024, 16, 5, RCtw::RC_HTW_ERR_NO_LOG2},
      {1024, 16, 1, RCtw::RC_HTW_ERR_MAX_WHEELS},
      {16, 1024, 3, RCtw::RC_HTW_ERR_NOT_ENOUGH_BITS},
  };
  for (const auto& c : cases) {
    CNATimerWheel w;
    EXPECT_EQ(w.InitTW(c.size, c.div, c.levels), c.want)
        << c.size << " " << c.div << " " << c.levels;
  }
  CNATimerWheel w;
  ASSERT_EQ(w.InitTW(1024, 16, 3), RCtw::RC_HTW_OK);
  EXPECT_EQ(w.exData(0).cntDiv, 0u);
  EXPECT_EQ(w.exData(1).cntDiv, 64u);
  EXPECT_EQ(w.exData(2).cntDiv, 4096u);
  EXPECT_EQ(w.exData(3).cntDiv, 262144u);
}

// Started between ticks with n < 1024 ticks, a timer fires in the (n+1)-th following
// tick; checked from a fresh wheel and from a position where the bucket index wraps.
TEST_F(WheelTest, ExactBelowOneLevelBetweenTicks) {
  for (uint64_t skip : {0u, 1000u}) {
    ticks(skip);
    for (uint32_t n : {0u, 1u, 2u, 63u, 64u, 65u, 500u, 1023u}) {
      SCOPED_TRACE(testing::Message() << "skip " << skip << " n " << n);
      Probe p(&now);
      uint64_t start = now;
      w.Start(&p.t, n);
      EXPECT_EQ(p.t.wheel, 0);
      ticks(n);
      EXPECT_TRUE(p.fired.empty()) << "fired early";
      tick();
      ASSERT_EQ(p.fired.size(), 1u);
      EXPECT_EQ(p.fired[0], start + n + 1);
      EXPECT_FALSE(p.t.IsRunning());
    }
  }
}

// From a callback of the current tick, n ticks fire in the n-th following tick; 0 ticks
// fire in the same tick.
TEST_F(WheelTest, ExactBelowOneLevelFromACallback) {
  for (uint32_t n : {0u, 1u, 7u, 1023u}) {
    SCOPED_TRACE(n);
    Probe trigger(&now), p(&now);
    trigger.then = [&] { w.Start(&p.t, n); };
    w.Start(&trigger.t, 3);
    ticks(4);
    ASSERT_EQ(trigger.fired.size(), 1u);
    uint64_t at = trigger.fired[0];
    ticks(n);  // (with n == 0 it already fired)
    ASSERT_EQ(p.fired.size(), 1u);
    EXPECT_EQ(p.fired[0], at + n);
  }
}

TEST(TimerCtx, DurationsRoundDownToTicks) {
  TimerCtx ctx(/*startTickThread=*/false);
  struct Probe2 : CHTimerOnEvent {
    void OnEvent(void*, void*) override { ++n; }
    int n = 0;
  } cb;
  for (auto d : {std::chrono::nanoseconds(5ms), std::chrono::nanoseconds(9999us),
                 std::chrono::nanoseconds(0)}) {
    CHTimerObj t;
    t.SetCB(&cb, nullptr, nullptr);
    ctx.Start(&t, d);
    EXPECT_EQ(t.wheel, 0);
    ctx.HandleTicks();
    EXPECT_FALSE(t.IsRunning()) << "a sub-tick duration fires at the next tick";
  }
  EXPECT_EQ(cb.n, 3);
  EXPECT_EQ(ctx.Ticks, 3u);
  EXPECT_EQ(ctx.ProcessedEvents(), 3u);
  EXPECT_DOUBLE_EQ(ctx.TicksInSec(), 0.03);
  auto fields = ctx.timerwCounters();
  EXPECT_EQ(*fields.ticks, 3u);
  EXPECT_EQ(*fields.processedEvents, 3u);
  EXPECT_EQ(*fields.activeTimer, 0u);
}

TEST_F(WheelTest, OneLevelSpanGoesToLevelOneBucketFifteen) {
  Probe p(&now);
  ticks(5);  // any level-1 position
  uint32_t bi = w.level(1).bucketIndex;
  w.Start(&p.t, 1024);
  EXPECT_EQ(p.t.wheel, 1);
  EXPECT_EQ(p.t.ticksLeft, 0u);
  EXPECT_EQ(p.t.root, &w.level(1).buckets[(bi + 15) & 1023]);
  EXPECT_EQ(w.ActiveTimers(), 1u);
  ticks(1024);
  ASSERT_EQ(p.fired.size(), 1u);
  // Level-1 timers fire when their bucket drains: within two bucket widths early.
  EXPECT_GE(p.fired[0], 5 + 1024 - 2 * 64 + 2);
  EXPECT_LE(p.fired[0], 5u + 1024);
  EXPECT_EQ(w.ActiveTimers(), 0u);
}

TEST_F(WheelTest, CrowdedLevelOneBucketIsSpreadOverTicks) {
  std::vector<std::unique_ptr<Probe>> ps;
  for (int i = 0; i < 100; ++i) {
    ps.push_back(std::make_unique<Probe>(&now));
    w.Start(&ps.back()->t, 2000);
  }
  EXPECT_EQ(ps[0]->t.wheel, 1);
  for (auto& p : ps) ASSERT_EQ(p->t.root, ps[0]->t.root) << "all in one bucket";
  std::vector<uint64_t> perTick;  // callbacks run in each tick once firing began
  uint64_t before = 0;
  for (int i = 0; i < 3000 && w.ProcessedEvents() < 100; ++i) {
    tick();
    uint64_t got = w.ProcessedEvents() - before;
    before = w.ProcessedEvents();
    if (got != 0 || !perTick.empty()) perTick.push_back(got);
  }
  EXPECT_EQ(perTick, (std::vector<uint64_t>{32, 32, 32, 4}));
  // Insertion order is firing order.
  for (int i = 1; i < 100; ++i) EXPECT_LE(ps[i - 1]->fired[0], ps[i]->fired[0]);
}

TEST_F(WheelTest, VeryLongTimerIsParkedAndPlacedAgain) {
  constexpr uint32_t kTicks = 5'000'000;
  Probe p(&now);
  w.Start(&p.t, kTicks);
  EXPECT_EQ(p.t.wheel, 2);
  EXPECT_EQ(p.t.ticksLeft, kTicks - 4'190'208u);
  EXPECT_EQ(p.t.ticksLeft, 809'792u);
  EXPECT_EQ(p.t.root, &w.level(2).buckets[1023]) << "just behind the active bucket";
  // Run until the parked bucket is drained; the timer must then sit on level 2 again,
  // 198 buckets of 4096 ticks out (offset 197), no longer parked.
  while (p.t.ticksLeft != 0) {
    tick();
    ASSERT_TRUE(p.t.IsRunning());
    ASSERT_LT(now, uint64_t{kTicks}) << "never placed again";
  }
  EXPECT_EQ(now, 1023u * 4096 + 1);
  EXPECT_EQ(p.t.wheel, 2);
  uint32_t bi = w.level(2).bucketIndex;
  // The re-placement happened before this tick moved the level on, if it did.
  EXPECT_EQ(p.t.root, &w.level(2).buckets[(bi + 197) & 1023]);
  EXPECT_EQ(w.ActiveTimers(), 1u);
  while (p.fired.empty() && now < kTicks + 10) tick();
  ASSERT_EQ(p.fired.size(), 1u);
  EXPECT_GE(p.fired[0], kTicks - 2 * 4096 + 2);
  EXPECT_LE(p.fired[0], uint64_t{kTicks});
}

TEST_F(WheelTest, StopAndRestart) {
  Probe a(&now), b(&now), c(&now);
  w.Start(&a.t, 5);
  w.Start(&b.t, 5);
  w.Start(&c.t, 5);
  EXPECT_EQ(w.ActiveTimers(), 3u);
  EXPECT_EQ(w.Stop(&b.t), RCtw::RC_HTW_OK);
  EXPECT_FALSE(b.t.IsRunning());
  EXPECT_EQ(w.ActiveTimers(), 2u);
  EXPECT_EQ(w.Stop(&b.t), RCtw::RC_HTW_OK) << "stopping an idle timer is harmless";
  // a's callback stops c, which sits behind it in the same bucket, and restarts itself.
  int restarts = 0;
  a.then = [&] {
    w.Stop(&c.t);
    w.Stop(&a.t);
    if (restarts++ == 0) w.Start(&a.t, 3);
  };
  ticks(6);
  EXPECT_EQ(a.fired, (std::vector<uint64_t>{6}));
  EXPECT_TRUE(c.fired.empty());
  EXPECT_TRUE(b.fired.empty());
  ticks(3);
  EXPECT_EQ(a.fired, (std::vector<uint64_t>{6, 9}));
  EXPECT_EQ(w.ActiveTimers(), 0u);
  EXPECT_EQ(w.ProcessedEvents(), 2u);
  EXPECT_EQ(w.Stop(&a.t), RCtw::RC_HTW_OK) << "stopping a fired timer is harmless";
  // Stopping a long timer removes it from its upper-level bucket.
  w.Start(&b.t, 100000);
  EXPECT_EQ(b.t.wheel, 2);
  w.Stop(&b.t);
  EXPECT_EQ(w.level(2).buckets[0].count + w.ActiveTimers(), 0u);
  ticks(200000);
  EXPECT_TRUE(b.fired.empty());
}

TEST(CNATimerWheelLifetime, TimersMayOutliveTheirWheel) {
  Probe p(nullptr), q(nullptr);
  {
    CNATimerWheel w;
    ASSERT_EQ(w.InitTW(1024, 16, 3), RCtw::RC_HTW_OK);
    w.Start(&p.t, 5);
    w.Start(&q.t, 5'000'000);
    w.ReleaseAll();
    EXPECT_FALSE(p.t.IsRunning());
    EXPECT_EQ(w.ActiveTimers(), 0u);
    w.Start(&p.t, 5);
  }
  EXPECT_FALSE(p.t.IsRunning()) << "the wheel let its timers go when destroyed";
  EXPECT_FALSE(q.t.IsRunning());
}

TEST_F(WheelTest, ProgrammingErrorsAbort) {
  Probe p(&now);
  w.Start(&p.t, 10);
  EXPECT_DEATH(w.Start(&p.t, 10), " can't start a running timer ");
  EXPECT_DEATH(w.RefreshTimer(&p.t, 1), " not implemented yet ");
  EXPECT_DEATH(
      {
        CHTimerObj t;
        w.Start(&t, 1);
      },
      "timer destroyed while running");
  w.Stop(&p.t);
  TimerCtx ctx(false);
  EXPECT_DEATH(ctx.Start(&p.t, -1ms), "negative timer duration");
}

TEST(BufferedTimer, RefusesZeroCapacityAndTicksUntilStopped) {
  auto bad = BufferedTimer::NewBufferedTimer(10ms, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid parameter");

  auto bt = BufferedTimer::NewBufferedTimer(1ms, 2);
  ASSERT_TRUE(bt);
  auto& src = **bt;
  BufferedTimer::TickTime t1, t2;
  ASSERT_EQ(src.GetC().recvFor(t1, 10s), ChanStatus::Ok);
  ASSERT_EQ(src.GetC().recvFor(t2, 10s), ChanStatus::Ok);
  EXPECT_GT(t2, t1);
  // Let the queue fill up with nobody reading: the thread waits on it and Stop must
  // still end it.
  while (src.GetC().size() < 2) std::this_thread::yield();
  src.Stop();
  src.Stop();
}

}  // namespace
}  // namespace zel
