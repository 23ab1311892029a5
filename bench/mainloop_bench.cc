// Cost of one main-loop iteration, with ratios against baselines measured in the same
// run: a select round on one thread against an empty std::function call, and a
// cross-thread hand-off through the main loop against a plain mutex + condition-variable
// queue between two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/chan.h"
#include "core/thread_ctx.h"

namespace {

using Clock = std::chrono::steady_clock;

double nsSince(Clock::time_point t0, double n) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

double stdFunctionNs() {
  static const double ns = [] {
    std::function<void()> f = [] {};
    benchmark::DoNotOptimize(f);
    constexpr int kN = 20'000'000;
    auto t0 = Clock::now();
    for (int i = 0; i < kN; ++i) {
      f();
      benchmark::ClobberMemory();
    }
    return nsSince(t0, kN);
  }();
  return ns;
}

// One producer, one consumer, a bounded (32) mutex + condvar queue: ns per item.
double condvarHandoffNs() {
  static const double ns = [] {
    constexpr int kN = 300'000;
    std::mutex mu;
    std::condition_variable notEmpty, notFull;
    std::deque<uint64_t> q;
    uint64_t sum = 0;
    auto t0 = Clock::now();
    std::thread consumer([&] {
      for (int i = 0; i < kN; ++i) {
        std::unique_lock lk(mu);
        notEmpty.wait(lk, [&] { return !q.empty(); });
        sum += q.front();
        q.pop_front();
        notFull.notify_one();
      }
    });
    for (int i = 0; i < kN; ++i) {
      std::unique_lock lk(mu);
      notFull.wait(lk, [&] { return q.size() < 32; });
      q.push_back(static_cast<uint64_t>(i));
      notEmpty.notify_one();
    }
    consumer.join();
    benchmark::DoNotOptimize(sum);
    return nsSince(t0, kN);
  }();
  return ns;
}

// A select round on one thread: six sources as in the main loop, one always ready.
void BM_SelectRoundSingleThread(benchmark::State& state) {
  zel::Chan<int> ready(4), a(1), b(1), c(1), d(1), e(1);
  uint64_t n = 0;
  zel::Select sel;
  for (auto* ch : {&a, &b, &c, &d, &e}) sel.addRecv(*ch, [&](int) { ++n; });
  sel.addRecv(ready, [&](int v) { n += static_cast<uint64_t>(v); });
  ready.send(1);
  for (auto _ : state) {
    sel.runOnce();
    ready.trySend(1);
  }
  constexpr int kN = 2'000'000;
  auto t0 = Clock::now();
  for (int i = 0; i < kN; ++i) {
    sel.runOnce();
    ready.trySend(1);
  }
  double ns = nsSince(t0, kN);
  benchmark::DoNotOptimize(n);
  state.counters["ns_per_round"] = ns;
  state.counters["x_std_function_call"] = ns / stdFunctionNs();
}
BENCHMARK(BM_SelectRoundSingleThread);

struct CountingVeth : zel::VethIF {
  uint16_t GetListenPort() const override { return 0; }
  void OnRemove() override {}
  void OnRxStream(uint64_t) override { done.fetch_add(1, std::memory_order_release); }
  void StartRxThread() override {}
  std::atomic<uint64_t> done{0};
};

// Veth notifications from another thread through the running main loop: ns per
// iteration, against the plain condvar queue.
void BM_MainLoopIterationCrossThread(benchmark::State& state) {
  zel::CThreadCtx ctx(zel::CThreadCtx::Options{.startTickThread = false});
  CountingVeth veth;
  std::jthread loop([&] { ctx.MainLoop(nullptr, nullptr); });
  uint64_t sent = 0;
  for (auto _ : state) {
    ctx.GetVethChan().send(zel::VethChanItem{sent++, &veth});
  }
  while (veth.done.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  constexpr int kN = 300'000;
  uint64_t base = veth.done.load();
  auto t0 = Clock::now();
  for (int i = 0; i < kN; ++i) ctx.GetVethChan().send(zel::VethChanItem{0, &veth});
  while (veth.done.load(std::memory_order_acquire) < base + kN) std::this_thread::yield();
  double ns = nsSince(t0, kN);
  (void)zel::runOnMainThread(ctx.GetTasksMgr(), [&] { ctx.Shutdown(std::chrono::nanoseconds(0)); });
  loop.join();
  state.counters["ns_per_iteration"] = ns;
  state.counters["x_condvar_queue"] = ns / condvarHandoffNs();
}
BENCHMARK(BM_MainLoopIterationCrossThread)->UseRealTime();

// RunTaskWithResult round trip against a condvar request/response round trip.
void BM_RunTaskWithResult(benchmark::State& state) {
  zel::CThreadCtx ctx(zel::CThreadCtx::Options{.startTickThread = false});
  std::jthread loop([&] { ctx.MainLoop(nullptr, nullptr); });
  int v = 0;
  for (auto _ : state) {
    auto r = zel::runOnMainThread(ctx.GetTasksMgr(), [&] { return ++v; });
    benchmark::DoNotOptimize(r);
  }
  constexpr int kN = 50'000;
  auto t0 = Clock::now();
  for (int i = 0; i < kN; ++i) (void)zel::runOnMainThread(ctx.GetTasksMgr(), [&] { return ++v; });
  double ns = nsSince(t0, kN);
  (void)zel::runOnMainThread(ctx.GetTasksMgr(), [&] { ctx.Shutdown(std::chrono::nanoseconds(0)); });
  loop.join();

  // Baseline: request and response over one mutex and two condition variables.
  double base = 0;
  {
    std::mutex mu;
    std::condition_variable reqCv, respCv;
    bool req = false, resp = false, stop = false;
    int served = 0;
    std::thread server([&] {
      std::unique_lock lk(mu);
      for (;;) {
        reqCv.wait(lk, [&] { return req || stop; });
        if (stop) return;
        req = false;
        ++served;
        resp = true;
        respCv.notify_one();
      }
    });
    auto b0 = Clock::now();
    for (int i = 0; i < kN; ++i) {
      std::unique_lock lk(mu);
      req = true;
      reqCv.notify_one();
      respCv.wait(lk, [&] { return resp; });
      resp = false;
    }
    base = nsSince(b0, kN);
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    reqCv.notify_one();
    server.join();
  }
  state.counters["ns_per_task"] = ns;
  state.counters["x_condvar_round_trip"] = ns / base;
}
BENCHMARK(BM_RunTaskWithResult)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
