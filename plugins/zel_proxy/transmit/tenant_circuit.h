// Back-off and circuit breaking for one tenant's endpoint.
//
// backoffDelay() spaces the repeated attempts of one batch: exponential from `base`, at
// most `max`, with the upper half jittered so that workers failing together do not retry
// together.
//
// TenantCircuit counts the tenant's batches that failed in a row (transport errors or
// 5xx answers after the retry budgets). At `threshold` it opens: the tenant's batches are
// no longer posted (they are set aside: spooled or dropped) except one probe at a time,
// the first after one back-off step and each later one after a step more, up to `max`.
// A probe that gets an answer closes it. Any answer (also 3xx/4xx) shows the endpoint is
// reachable and ends a run of failures.
//
// Not thread-safe: the transmitter's queues guard it with their lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace zel::proxy {

struct BackoffSettings {
  std::chrono::milliseconds base{200};
  std::chrono::milliseconds max{10000};
  int circuitThreshold = 3;  // failed batches in a row that open the circuit; 0: never
};

inline std::chrono::milliseconds backoffDelay(int step, const BackoffSettings& s,
                                              std::minstd_rand& rng) {
  const int64_t base = std::max<int64_t>(s.base.count(), 1);
  const int64_t cap = std::max<int64_t>(s.max.count(), base);
  int64_t d = base;
  for (int i = 0; i < step && d < cap; ++i) d *= 2;
  d = std::min(d, cap);
  std::uniform_int_distribution<int64_t> half(d / 2, d);
  return std::chrono::milliseconds(half(rng));
}

class TenantCircuit {
 public:
  using Clock = std::chrono::steady_clock;

  bool open() const noexcept { return open_; }
  uint64_t opens() const noexcept { return opens_; }
  // Open, no probe out, and the probe time has come.
  bool probeDue(Clock::time_point now) const noexcept {
    return open_ && !probing_ && now >= probeAt_;
  }
  void probeTaken() noexcept { probing_ = true; }
  Clock::time_point probeAt() const noexcept { return probeAt_; }

  void answered() noexcept {
    failures_ = 0;
    open_ = false;
    probing_ = false;
    step_ = 0;
  }
  void failed(Clock::time_point now, const BackoffSettings& s, std::minstd_rand& rng) {
    ++failures_;
    if (open_) {
      if (!probing_) return;  // a batch posted before the circuit opened
      probing_ = false;
      ++step_;
      probeAt_ = now + backoffDelay(step_, s, rng);
      return;
    }
    if (s.circuitThreshold > 0 && failures_ >= s.circuitThreshold) {
      open_ = true;
      ++opens_;
      step_ = 0;
      probeAt_ = now + backoffDelay(0, s, rng);
    }
  }
  // A probe that ended without an outcome (the agent stopping) leaves the circuit open.
  void probeAbandoned() noexcept { probing_ = false; }

 private:
  int failures_ = 0;
  bool open_ = false;
  bool probing_ = false;
  int step_ = 0;
  uint64_t opens_ = 0;
  Clock::time_point probeAt_{};
};

}  // namespace zel::proxy
