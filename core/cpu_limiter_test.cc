/*
 * Drives the limiter with a fake source whose process and machine totals the tests advance by
 * hand, so each MeasureOnce yields a known usage and the gate's state follows from plain
 * arithmetic. Most limiter tests never call Start, which makes the test thread the measuring
 * thread; two run the real thread. Where callers must be held, they run in their own threads, and
 * the test waits until blockedWaiters shows them at the gate before it feeds the next interval.
 * The last tests cover the system source, the published pointer and the duration text.
 */
#include "core/cpu_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/test_util.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// Samples chosen by the test: each measurement adds `usage` percent of 1 s of machine time.
class FakeSource : public CpuSampleSourceIF {
 public:
  // Kept outside the source because the limiter owns the source, while the test must go on
  // changing the totals. The fields are atomic since a feeder thread may advance them while the
  // measuring thread samples.
  struct State {
    std::atomic<int64_t> process{0}, total{0};
    std::atomic<bool> fail{false};
  };
  explicit FakeSource(State* st) : st_(st) {}
  Result<CpuSample> Sample() override {
    if (st_->fail) return unexpected(Error("sample failed"));
    return CpuSample{std::chrono::nanoseconds(st_->process.load()),
                     std::chrono::nanoseconds(st_->total.load())};
  }

 private:
  State* st_;
};

struct LimiterFixture : ::testing::Test {
  FakeSource::State st;

  std::unique_ptr<CpuSampleSourceIF> source() { return std::make_unique<FakeSource>(&st); }

  // One measured interval in which the process used `percent` of the machine.
  void interval(CpuLimiter& l, double percent) {
    st.total += 1'000'000'000;
    // One percent of the 1 s added to the total is 10,000,000 ns, so 30 percent adds 300,000,000
    // ns of process time.
    st.process += static_cast<int64_t>(percent * 10'000'000);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(l.MeasureOnce().has_value());
  }
};

TEST_F(LimiterFixture, DefaultsReplaceZeros) {
  CpuLimiter l({}, source());
  EXPECT_EQ(l.settings().maxPercent, 80);
  EXPECT_EQ(l.settings().interval, 333ms);
  EXPECT_EQ(l.settings().measurements, 3u);
}

TEST_F(LimiterFixture, GateFollowsAverageOfLastThree) {
  // The expected average is the sum of the last three usages divided by three, with unfilled ring
  // places counting as 0. {75} gives 75 / 3 = 25, which is not above the limit, so the gate stays
  // open. {10, 10, 80, 0} has lost its first 10 and gives 90 / 3 = 30, so it closes.
  struct Case {
    const char* name;
    std::vector<double> usages;
    bool open;
    double avg;
  } cases[] = {
      {"at the limit stays open", {75}, true, 25},
      {"above the limit closes", {76}, false, 76.0 / 3},
      {"ring starts with zeros", {30, 30}, true, 20},
      {"three over", {30, 30, 30}, false, 30},
      {"oldest leaves the ring", {90, 0, 0, 0}, true, 0},
      {"high then low", {10, 10, 80, 0}, false, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st.process = 0;
    st.total = 0;
    CpuLimiter l({.maxPercent = 25}, source());
    ASSERT_TRUE(l.MeasureOnce().has_value());  // baseline
    EXPECT_TRUE(l.gateOpen());
    for (double u : c.usages) interval(l, u);
    EXPECT_EQ(l.gateOpen(), c.open);
    EXPECT_NEAR(l.averageUsage(), c.avg, 1e-9);
  }
}

TEST_F(LimiterFixture, NoMachineTimeMeansNoUsage) {
  // With one measurement the average is the latest usage itself, so nothing older can mask the
  // result. The machine delta below is 0 and cannot be divided by; the usage has to come out as 0.
  CpuLimiter l({.maxPercent = 10, .interval = 333ms, .measurements = 1}, source());
  ASSERT_TRUE(l.MeasureOnce().has_value());
  st.process += 1'000'000;  // process time moved, machine time did not
  ASSERT_TRUE(l.MeasureOnce().has_value());
  EXPECT_EQ(l.averageUsage(), 0);
  EXPECT_TRUE(l.gateOpen());
}

TEST_F(LimiterFixture, HoldsWaitersAndReleasesThemTogether) {
  ThrottleAwareCpuLimiter lim({.maxPercent = 25}, {}, source());
  CpuLimiter& l = lim.limiter();
  ASSERT_TRUE(l.MeasureOnce().has_value());
  interval(l, 90);  // average 30
  ASSERT_FALSE(l.gateOpen());

  constexpr int kThreads = 4;
  std::atomic<int> passed{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      lim.Wait("Test Loop");
      passed.fetch_add(1);
    });
  // All four must be at the gate before it opens. A thread arriving later would pass without ever
  // being held and prove nothing about the release.
  ASSERT_TRUE(eventually([&] { return l.blockedWaiters() == kThreads; }));

  interval(l, 0);  // 90, 0, 0: still above
  interval(l, 0);
  EXPECT_FALSE(l.gateOpen());
  EXPECT_EQ(passed.load(), 0);
  EXPECT_EQ(l.blockedWaiters(), unsigned(kThreads));

  // The third zero pushes the 90 out of the ring, and the average falls from 30 to 0.
  interval(l, 0);  // 0, 0, 0
  EXPECT_TRUE(l.gateOpen());
  ASSERT_TRUE(eventually([&] { return passed.load() == kThreads; }));
  EXPECT_EQ(l.blockedWaiters(), 0u);
}

TEST_F(LimiterFixture, SampledCountingWithOpenGate) {
  ThrottleAwareCpuLimiter lim({}, {}, source());
  EXPECT_FALSE(lim.WaitAndReport("Main loop"));
  EXPECT_EQ(lim.GetWaitCount(), 2u);  // the first call is sampled and counts twice
  // The first call brought the count to 2, calls 2 to 99 bring it to 100, and the sampled call 100
  // adds two more: 102.
  for (int i = 1; i < 100; ++i) EXPECT_FALSE(lim.WaitAndReport("Main loop"));
  // Calls 1 and 100 were sampled.
  EXPECT_EQ(lim.GetWaitCount(), 102u);
  // Wait continues the count that WaitAndReport began on this thread: 98 plain calls and the
  // sampled call 199 add 100.
  for (int i = 0; i < 99; ++i) lim.Wait("Main loop");
  EXPECT_EQ(lim.GetWaitCount(), 202u);  // and call 199
  EXPECT_EQ(lim.GetThrottle100thCount(), 0u);
  lim.ResetStats();
  EXPECT_EQ(lim.GetWaitCount(), 0u);
}

// A thread takes its count's slot at its first call, through either entry: that call is
// counted and sampled like any first one, and the thread's later calls after it.
TEST_F(LimiterFixture, AThreadsFirstCallIsCountedAndSampledThroughEitherEntry) {
  for (bool report : {false, true}) {
    SCOPED_TRACE(report ? "WaitAndReport" : "Wait");
    ThrottleAwareCpuLimiter lim({}, {}, source());
    uint64_t afterFirst = 0;
    // A new thread for each entry makes its first call a true first call. It is joined before the
    // final count is read.
    std::jthread([&] {
      // The cast to void gives both branches of the conditional the same type.
      auto wait = [&] { report ? (void)lim.WaitAndReport("On Rx") : lim.Wait("On Rx"); };
      wait();
      afterFirst = lim.GetWaitCount();
      for (int i = 1; i < 100; ++i) wait();
    }).join();
    EXPECT_EQ(afterFirst, 2u);
    EXPECT_EQ(lim.GetWaitCount(), 102u);  // calls 1 and 100 sampled
  }
}

TEST_F(LimiterFixture, WaitsFromManyThreadsAreAllCounted) {
  // Every call counts once and about one call in a hundred (each thread's first, then
  // every 99th) once more; none is lost between the threads.
  ThrottleAwareCpuLimiter lim({}, {}, source());
  constexpr int kThreads = 4;
  constexpr uint64_t kCalls = 10'000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kCalls; ++i) lim.Wait("On Rx");
    });
  }
  // Destroying the jthreads joins them, so the counts below are final.
  threads.clear();
  const uint64_t calls = kThreads * kCalls;
  // The bounds are 40,400 and 40,408. A thread with a slot to itself samples calls 1, 100, 199 and
  // so on up to 10,000, which is 102 calls, so four such threads land exactly on the upper bound.
  EXPECT_GE(lim.GetWaitCount(), calls + calls / 100);
  EXPECT_LE(lim.GetWaitCount(), calls + kThreads * (kCalls / 99 + 1));
  lim.ResetStats();
  EXPECT_EQ(lim.GetWaitCount(), 0u);
}

TEST_F(LimiterFixture, SampledWaitOverOneMillisecondReportsThrottle) {
  // The limit is strict: a wait of exactly 1 ms is not a throttle, one nanosecond more is.
  struct Case {
    std::chrono::nanoseconds waited;
    bool reported;
  } cases[] = {{1ms, false}, {1ms + 1ns, true}, {250ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waited.count());
    // Declared before the limiter, whose clock refers to it, so it outlives the limiter.
    std::atomic<int64_t> fakeNow{0};
    ThrottleAwareCpuLimiter lim(
        {.maxPercent = 25}, GetOrCreateLogger("cpu_limiter_test", LogLevel::Warn), source(), [&] {
          return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fakeNow.load()));
        });
    CpuLimiter& l = lim.limiter();
    ASSERT_TRUE(l.MeasureOnce().has_value());
    interval(l, 100);
    std::atomic<int> result{-1};
    std::jthread t([&] { result = lim.WaitAndReport("Control Run") ? 1 : 0; });
    // A blocked caller has already read its start time of 0. Moving the clock earlier could make
    // the measured wait 0.
    ASSERT_TRUE(eventually([&] { return l.blockedWaiters() == 1; }));
    fakeNow = c.waited.count();
    // The first two zeros leave the 100 in the ring (average 33.3). The third opens the gate, when
    // the clock already shows the full wait.
    interval(l, 0);
    interval(l, 0);
    interval(l, 0);
    ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load() == 1, c.reported);
    EXPECT_EQ(lim.GetThrottle100thCount(), c.reported ? 1u : 0u);
    // A sampled call counts twice whether or not it was throttled.
    EXPECT_EQ(lim.GetWaitCount(), 2u);
  }
}

TEST_F(LimiterFixture, FailedSampleOpensGate) {
  CpuLimiter l({.maxPercent = 25}, source());
  ASSERT_TRUE(l.MeasureOnce().has_value());
  interval(l, 100);
  ASSERT_FALSE(l.gateOpen());
  // A closed gate must not outlast the measurements that justify it, so a failure opens it even
  // though the last average was above the limit.
  st.fail = true;
  auto r = l.MeasureOnce();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sample failed");
  EXPECT_TRUE(l.gateOpen());
  // The next good sample is a new baseline, not an interval.
  st.fail = false;
  st.process += 50'000'000'000;
  ASSERT_TRUE(l.MeasureOnce().has_value());
  EXPECT_TRUE(l.gateOpen());
}

TEST_F(LimiterFixture, StartStopAndStopReleasesWaiters) {
  {
    st.fail = true;
    CpuLimiter failing({}, source());
    auto r = failing.Start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "sample failed");
    st.fail = false;
  }
  // A one-hour interval keeps periodic measurements out of the test, so it is Stop that releases
  // the waiter. The gate is closed by hand before Start, because afterwards MeasureOnce belongs to
  // the measuring thread.
  CpuLimiter l({.maxPercent = 25, .interval = 1h}, source());
  ASSERT_TRUE(l.MeasureOnce().has_value());
  interval(l, 100);
  ASSERT_TRUE(l.Start().has_value());
  EXPECT_FALSE(l.Start().has_value());  // already running
  EXPECT_FALSE(l.gateOpen());
  std::atomic<bool> passed{false};
  // Declared after the limiter, so it is joined before the limiter is destroyed.
  std::jthread t([&] {
    l.WaitGate();
    passed = true;
  });
  ASSERT_TRUE(eventually([&] { return l.blockedWaiters() == 1; }));
  l.Stop();
  ASSERT_TRUE(eventually([&] { return passed.load(); }));
}

TEST_F(LimiterFixture, MeasuringThreadSamplesEveryInterval) {
  CpuLimiter l({.maxPercent = 25, .interval = 1ms}, source());
  ASSERT_TRUE(l.Start().has_value());
  // A process using the whole machine: the thread closes the gate within a few intervals.
  std::jthread feeder([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Both totals grow by the same amount, so an interval's usage is close to 100 percent. A
      // single one already lifts the average to about 33, above 25.
      st.total += 1000;
      st.process += 1000;
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(eventually([&] { return !l.gateOpen(); }));
  feeder.request_stop();
  feeder.join();
  l.Stop();
  // Usage was still high at the end, so the open gate is Stop's doing.
  EXPECT_TRUE(l.gateOpen());
}

TEST(SystemCpuSampleSource, ProcessAndMachineTimesAdvance) {
  auto src = makeSystemCpuSampleSource();
  auto a = src->Sample();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // Burn about 30 ms of CPU (bounded by wall time).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  Result<CpuSample> b;
  // Volatile keeps the compiler from dropping the loop that burns the CPU time.
  volatile uint64_t sink = 0;
  do {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
    b = src->Sample();
    ASSERT_TRUE(b.has_value());
  } while (b->process - a->process < 30ms && std::chrono::steady_clock::now() < deadline);
  EXPECT_GE(b->process - a->process, 30ms);
  EXPECT_GE(b->total, a->total);
}

TEST(CpuLimiterPublish, WaitReportUsesPublishedLimiter) {
  EXPECT_FALSE(cpuLimiterWaitReport("Udp Reader Read Packets"));  // nothing published
  FakeSource::State st;
  ThrottleAwareCpuLimiter lim({}, {}, std::make_unique<FakeSource>(&st));
  publishCpuLimiter(&lim);
  EXPECT_FALSE(cpuLimiterWaitReport("Udp Reader Read Packets"));
  cpuLimiterWait("Main loop");
  // The published pointer owns nothing, so it is cleared before the limiter leaves scope.
  publishCpuLimiter(nullptr);
  // The reporting call is this limiter's first and counts twice; the plain wait adds one.
  EXPECT_EQ(lim.GetWaitCount(), 3u);
}

TEST(DurationText, ShortForms) {
  using std::chrono::nanoseconds;
  // Leading zero units are dropped but those after the first shown unit stay, as in 1h0m0s.
  // Fractions lose their trailing zeros, and a minus sign goes in front of the whole text.
  struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},
      {1ms + 1ns, "1.000001ms"},
      {2s + 1us, "2.000001s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-1500us, "-1.5ms"},
      {3h + 2min + 1500ms, "3h2m1.5s"},
  };
  for (auto& c : cases) EXPECT_EQ(internal::durationText(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace zel
