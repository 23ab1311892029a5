// The process CPU limiter as seen by busy loops.
//
// Every busy loop (main loop, reader threads, transmitter workers, ...) calls
// cpuLimiterWait(label) once per round; the limiter holds the caller while the process
// uses more than its CPU share. The main loop publishes the limiter when it starts;
// before that, waiting is a no-op. Thread-safe.
#pragma once

#include <atomic>
#include <string_view>

namespace zel {

class CpuLimiterIF {
 public:
  virtual ~CpuLimiterIF() = default;
  virtual void Wait(std::string_view label) = 0;
};

inline std::atomic<CpuLimiterIF*> g_publishedCpuLimiter{nullptr};

inline void publishCpuLimiter(CpuLimiterIF* limiter) noexcept {
  g_publishedCpuLimiter.store(limiter, std::memory_order_release);
}

inline void cpuLimiterWait(std::string_view label) {
  if (CpuLimiterIF* l = g_publishedCpuLimiter.load(std::memory_order_acquire)) l->Wait(label);
}

}  // namespace zel
