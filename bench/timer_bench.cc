// Cost of the timer wheel's hot operations, with ratios against an empty std::function
// call measured in the same run (absolute figures are noisy on shared machines).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/timer_wheel.h"

namespace {

// Nanoseconds of one call through an empty std::function, measured once per run.
double baselineNs() {
  static const double ns = [] {
    std::function<void()> f = [] {};
    benchmark::DoNotOptimize(f);
    constexpr int kN = 20'000'000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kN; ++i) {
      f();
      benchmark::ClobberMemory();
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kN;
  }();
  return ns;
}

void reportRatio(benchmark::State& state, double opsPerIteration) {
  state.counters["ns_per_op"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * opsPerIteration,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["baseline_ns"] = baselineNs();
}

struct Noop : zel::CHTimerOnEvent {
  void OnEvent(void*, void*) override { ++n; }
  uint64_t n = 0;
};

// Start + stop of one timer, for a short (level 0) and long (level 1, level 2) delay.
void BM_TimerStartStop(benchmark::State& state) {
  zel::CNATimerWheel w;
  w.InitTW(1024, 16, 3);
  Noop cb;
  zel::CHTimerObj t;
  t.SetCB(&cb, nullptr, nullptr);
  auto ticks = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    w.Start(&t, ticks);
    w.Stop(&t);
    benchmark::ClobberMemory();
  }
  reportRatio(state, 1);
  double perPair = 0;
  {
    // Same loop timed by hand to form the ratio.
    constexpr int kN = 5'000'000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kN; ++i) {
      w.Start(&t, ticks);
      w.Stop(&t);
      benchmark::ClobberMemory();
    }
    perPair =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        kN;
  }
  state.counters["x_std_function_call"] = perPair / baselineNs();
}
BENCHMARK(BM_TimerStartStop)->Arg(10)->Arg(5000)->Arg(1'000'000);

// One tick with 10,000 timers armed that re-arm when they fire (steady state of many
// short timers): cost per fired callback.
void BM_TickWithManyTimers(benchmark::State& state) {
  struct Rearm : zel::CHTimerOnEvent {
    void OnEvent(void* a, void*) override {
      auto* t = static_cast<zel::CHTimerObj*>(a);
      w->Start(t, 100);
      ++fired;
    }
    zel::CNATimerWheel* w;
    uint64_t fired = 0;
  };
  zel::CNATimerWheel w;
  w.InitTW(1024, 16, 3);
  Rearm cb;
  cb.w = &w;
  constexpr int kTimers = 10'000;
  auto timers = std::make_unique<zel::CHTimerObj[]>(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    timers[i].SetCB(&cb, &timers[i], nullptr);
    w.Start(&timers[i], static_cast<uint32_t>(i % 100));
  }
  uint64_t before = cb.fired;
  for (auto _ : state) w.OnTick(32);
  double fired = static_cast<double>(cb.fired - before);
  state.counters["callbacks_per_tick"] = fired / static_cast<double>(state.iterations());
  double nsPerCallback = 0;
  {
    constexpr int kTicks = 2000;
    uint64_t b = cb.fired;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTicks; ++i) w.OnTick(32);
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    nsPerCallback = ns / static_cast<double>(cb.fired - b);
  }
  state.counters["ns_per_callback"] = nsPerCallback;
  state.counters["x_std_function_call"] = nsPerCallback / baselineNs();
  for (int i = 0; i < kTimers; ++i) w.Stop(&timers[i]);
}
BENCHMARK(BM_TickWithManyTimers);

}  // namespace

BENCHMARK_MAIN();
