// How closely the process CPU limiter holds busy threads to its limit.
//
// One busy thread per CPU loops over small units of work, passing the published limiter's
// Wait before each. The process's CPU time over wall time × CPUs is measured first without a
// limiter (the baseline: what the threads take when nothing holds them back), then with a
// limiter at the target share, after the limiter's averaging window has filled. Printed:
// both shares and measured/target, which should be close to 1 (a few points of the machine
// either way). When the baseline leaves no room above the target (a busy machine), the
// target is lowered to half of the baseline, and the output says so.
//
//   cpu_limit_bench [target_percent=25] [seconds=10]
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "core/cpu_limiter.h"

namespace {

using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Share of the machine (percent of all CPUs) the process used during `d`. `gateOpen`, when
// given, is polled every 10 ms; the fraction of polls that found the gate open goes to
// `openFraction`.
double measureShare(std::chrono::duration<double> d, long cpus,
                    const zel::CpuLimiter* limiter = nullptr, double* openFraction = nullptr) {
  double cpu0 = processCpuSeconds();
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(d);
  uint64_t polls = 0, open = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ++polls;
    if (limiter != nullptr && limiter->gateOpen()) ++open;
  }
  if (openFraction != nullptr) *openFraction = polls ? double(open) / double(polls) : 0;
  double cpu = processCpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * cpu / (wall * double(cpus));
}

}  // namespace

int main(int argc, char** argv) {
  double target = argc > 1 ? std::atof(argv[1]) : 25.0;
  double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  if (target <= 0 || target > 100 || seconds <= 0) {
    std::fprintf(stderr, "usage: %s [target_percent (0,100]] [seconds]\n", argv[0]);
    return 2;
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  const double load = zel::bench::loadPerCpu();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> units{0};
  std::vector<std::thread> workers;
  for (long i = 0; i < cpus; ++i) {
    workers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "bench_busy");
      volatile uint64_t sink = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        zel::cpuLimiterWait("Bench Busy Loop");
        for (int k = 0; k < 20000; ++k) sink = sink + uint64_t(k);  // ~10-20 µs of work
        units.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  double baseline = measureShare(std::chrono::seconds(1), cpus);
  // On a busy machine the threads may not even reach the target; a limit they never hit would
  // show nothing, so the target then drops to half of what they got.
  bool lowered = false;
  if (baseline < 1.5 * target) {
    target = baseline / 2;
    lowered = true;
  }

  zel::ThrottleAwareCpuLimiter limiter({.maxPercent = target});
  if (auto r = limiter.Start(); !r) {
    std::fprintf(stderr, "cannot start the limiter: %s\n", r.error().text().c_str());
    stop = true;
    for (auto& t : workers) t.join();
    return 1;
  }
  zel::publishCpuLimiter(&limiter);
  // Let the averaging window (3 × 333 ms) fill with limited intervals before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uint64_t waits0 = limiter.GetWaitCount();
  double openFraction = 0;
  double limited =
      measureShare(std::chrono::duration<double>(seconds), cpus, &limiter.limiter(), &openFraction);
  uint64_t waits = limiter.GetWaitCount() - waits0;

  stop = true;
  limiter.Stop();  // opens the gate for good, so no worker stays held
  for (auto& t : workers) t.join();
  zel::publishCpuLimiter(nullptr);

  std::printf("cpus: %ld, busy threads: %ld, measured over %.1f s\n", cpus, cpus, seconds);
  std::printf("baseline (no limiter): %.1f%% of the machine\n", baseline);
  std::printf("limited: %.1f%% of the machine, target %.1f%%, %llu waits, %llu sampled throttles\n",
              limited, target, static_cast<unsigned long long>(waits),
              static_cast<unsigned long long>(limiter.GetThrottle100thCount()));
  std::printf("gate open %.0f%% of the time\n", 100 * openFraction);
  std::printf("measured/target: %.3f (within %.1f points)\n", limited / target,
              limited > target ? limited - target : target - limited);
  if (lowered)
    std::printf("note: the machine is busy; the target was lowered to half of the baseline\n");
  std::string note = zel::bench::loadNote(load);
  char detail[96];
  std::snprintf(detail, sizeof(detail), "; %.1f%% against target %.1f%%%s", limited, target,
                lowered ? " (target lowered: busy machine)" : "");
  zel::bench::benchResult("cpu_limit_measured_over_target", limited / target, "~1", note + detail);
  return 0;
}
