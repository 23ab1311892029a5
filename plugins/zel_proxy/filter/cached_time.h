// cachedUnixTime: the process-wide clock of whole seconds since the Unix epoch that stamps
// last-seen times (traffic filter, per-exporter receivers, HTTP reverse proxy).
//
// Reading the system clock per datagram is needlessly costly for a value shown with
// one-second resolution, so one writer refreshes it about once a second and every reader
// takes a plain relaxed load. The writer is the control-plane loop (once per pass) when
// the client runs, otherwise CachedTimeTicker on the main thread's timer wheel, so that
// last-seen times are real also without a control plane. It is 0 until the first refresh.
//
// Thread-safe: any thread may read; one thread refreshes.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/timer_ctx.h"

namespace zel::proxy {

extern std::atomic<int64_t> cachedUnixTime;

// The cached second (relaxed load).
inline int64_t loadCachedUnixTime() noexcept {
  return cachedUnixTime.load(std::memory_order_relaxed);
}

// Stores the current system time, in whole seconds, with an atomic exchange; returns it.
int64_t refreshCachedUnixTime() noexcept;

// Refreshes cachedUnixTime at once and then every second from the timer wheel: the
// clock's writer while the control-plane loop does not run. Main thread only; the timer
// context must outlive it.
class CachedTimeTicker final : private CHTimerOnEvent {
 public:
  explicit CachedTimeTicker(TimerCtx& timerCtx);
  ~CachedTimeTicker();
  CachedTimeTicker(const CachedTimeTicker&) = delete;
  CachedTimeTicker& operator=(const CachedTimeTicker&) = delete;

 private:
  void OnEvent(void*, void*) override;

  TimerCtx& timerCtx_;
  CHTimerObj timer_;
};

}  // namespace zel::proxy
