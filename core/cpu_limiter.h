// The process CPU limiter: keeps the process under a share of the machine's CPU time.
//
// `CpuLimiter` measures, every interval (333 ms), the process's CPU time against the total CPU
// time of all CPUs, averages the last 3 interval usages and closes its gate while the average
// is above the maximum; busy threads pass the gate at the top of every unit of work and are
// held while it is closed, all released together when it opens.
// `ThrottleAwareCpuLimiter` wraps it for the program: it is the `CpuLimiterIF` that the main
// loop publishes, counts the waits and warns about (sampled) long throttles.
//
//   auto lim = std::make_unique<ThrottleAwareCpuLimiter>(
//       CpuLimiterSettings{.maxPercent = cfg.cpu_limit_percent_cpus_avg}, proxyLogger);
//   if (auto r = lim->Start(); !r) ...;
//   // main loop: publishCpuLimiter(lim.get()); busy loops: cpuLimiterWait("Control Run");
//
// Threads: Wait/WaitAndReport from any thread (lock-free while the gate is open). Start, Stop
// and the destructor from one owning thread. The measuring thread alone runs MeasureOnce after
// Start; tests that never Start call MeasureOnce themselves with an injected sample source.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cpu_limiter_if.h"
#include "core/error.h"
#include "core/log.h"

namespace zel {

// CPU time consumed so far: by this process, and by all CPUs of the machine together
// (idle included). Only differences between two samples are used.
struct CpuSample {
  std::chrono::nanoseconds process{0};
  std::chrono::nanoseconds total{0};
};

class CpuSampleSourceIF {
 public:
  virtual ~CpuSampleSourceIF() = default;
  virtual Result<CpuSample> Sample() = 0;
};

// The real source: CLOCK_PROCESS_CPUTIME_ID for the process (all threads), the "cpu" line of
// /proc/stat for the machine (wall time × online CPUs when /proc/stat cannot be read).
std::unique_ptr<CpuSampleSourceIF> makeSystemCpuSampleSource();

struct CpuLimiterSettings {
  double maxPercent = 0;                  // percent of all CPUs' time; 0: 80
  std::chrono::milliseconds interval{0};  // 0: 333 ms
  unsigned measurements = 0;              // usages averaged; 0: 3
};

class CpuLimiter {
 public:
  explicit CpuLimiter(CpuLimiterSettings settings,
                      std::unique_ptr<CpuSampleSourceIF> source = nullptr);
  ~CpuLimiter();
  CpuLimiter(const CpuLimiter&) = delete;
  CpuLimiter& operator=(const CpuLimiter&) = delete;

  // The settings in force (zeros replaced by the defaults).
  const CpuLimiterSettings& settings() const noexcept { return settings_; }

  // Takes the first sample and starts the measuring thread. Fails when the source cannot be
  // read or the thread is already running.
  Result<void> Start();
  // Stops the measuring thread and waits for it; then opens the gate for good, so that no
  // thread stays held by a limiter that no longer measures.
  void Stop();

  // One measurement: sample, compute the usage since the previous sample, update the ring and
  // open or close the gate. The first call only takes the baseline. A failed sample opens the
  // gate and restarts from a new baseline.
  Result<void> MeasureOnce();

  // Returns at once while the gate is open, else blocks until it opens.
  void WaitGate() {
    if (open_.load(std::memory_order_acquire)) [[likely]]
      return;
    waitSlow();
  }

  bool gateOpen() const noexcept { return open_.load(std::memory_order_acquire); }
  // The latest average of the ring, in percent.
  double averageUsage() const noexcept { return average_.load(std::memory_order_relaxed); }
  // Threads blocked at the closed gate right now.
  unsigned blockedWaiters() const noexcept { return blocked_.load(std::memory_order_acquire); }

 private:
  void waitSlow();
  void setGate(bool open);
  void run(std::stop_token st);

  CpuLimiterSettings settings_;
  std::unique_ptr<CpuSampleSourceIF> source_;

  // Measuring state: the measuring thread's (or the test's) alone.
  std::vector<double> ring_;
  size_t ringPos_ = 0;
  bool haveBase_ = false;
  CpuSample base_;

  std::atomic<double> average_{0};

  // The gate: read by every waiter, so kept on its own cache line.
  alignas(64) std::atomic<bool> open_{true};
  std::atomic<unsigned> blocked_{0};
  std::mutex gateMu_;
  std::condition_variable gateCv_;

  std::mutex sleepMu_;
  std::condition_variable_any sleepCv_;
  std::jthread thread_;
};

class ThrottleAwareCpuLimiter final : public CpuLimiterIF {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `logger`: where throttling warnings go (a default Logger drops them). `source` and `now`
  // replace the system sample source and the clock that times sampled waits (tests).
  explicit ThrottleAwareCpuLimiter(CpuLimiterSettings settings, Logger logger = {},
                                   std::unique_ptr<CpuSampleSourceIF> source = nullptr,
                                   SteadyNow now = nullptr);

  // Passes the gate; see WaitAndReport (the same counting and sampling, without the report).
  void Wait(std::string_view label) override;
  // Passes the gate, counting the call in the calling thread's slot. Every hundredth count
  // of a slot (its first, then every 99th call after it) is timed and counted once more;
  // when it waited more than 1 ms the throttle count grows, a warning naming `label` is
  // logged and true is returned.
  bool WaitAndReport(std::string_view label);

  Result<void> Start() { return limiter_.Start(); }
  void Stop() { limiter_.Stop(); }

  uint64_t GetWaitCount() const noexcept;
  uint64_t GetThrottle100thCount() const noexcept {
    return throttle100thCount_.load(std::memory_order_relaxed);
  }
  void ResetStats();

  CpuLimiter& limiter() noexcept { return limiter_; }

 private:
  // WaitAndReport's sampled call: timed, counted once more, reported when throttled. Kept
  // apart so that the other calls cost a few instructions.
  [[gnu::noinline]] bool sampledWait(std::string_view label, std::atomic<uint64_t>& waitCount);
  // Wait's first call on a thread: takes the thread's wait-count slot, then waits.
  [[gnu::noinline]] void firstWait(std::string_view label);

  CpuLimiter limiter_;
  // The wait count, kept in per-thread slots (summed when read): the receive, main and
  // worker threads pass the gate for every datagram or batch, and one shared counter
  // would bounce its cache line between their cores on every call.
  struct alignas(64) WaitCountSlot {
    std::atomic<uint64_t> n{0};
  };
  static constexpr std::size_t kWaitCountSlots = 16;
  std::array<WaitCountSlot, kWaitCountSlots> waitCounts_{};
  alignas(64) std::atomic<uint64_t> throttle100thCount_{0};
  Logger logger_;
  SteadyNow now_;
};

// For callers that need the throttle report (the native reader's callback): waits on the
// published limiter and returns what its WaitAndReport returned; false when none is published
// or it is not a ThrottleAwareCpuLimiter.
bool cpuLimiterWaitReport(std::string_view label);

namespace internal {
// A duration in the usual short text form: "0s", "999ns", "1.5µs", "1.5ms", "2.000001s",
// "1m30s", "1h0m0s".
std::string durationText(std::chrono::nanoseconds d);
}  // namespace internal

}  // namespace zel
