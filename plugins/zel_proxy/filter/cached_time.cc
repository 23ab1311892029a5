/*
 * Keeps the process-wide clock second, which the ticker refreshes when built and again from a
 * timer callback that arms the next tick itself.
 */
#include "plugins/zel_proxy/filter/cached_time.h"

#include <chrono>

namespace zel::proxy {

std::atomic<int64_t> cachedUnixTime{0};

int64_t refreshCachedUnixTime() noexcept {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  cachedUnixTime.exchange(now, std::memory_order_relaxed);
  return now;
}

CachedTimeTicker::CachedTimeTicker(TimerCtx& timerCtx) : timerCtx_(timerCtx) {
  timer_.SetCB(this, nullptr, nullptr);
  // Refreshed before the first tick, so readers need not see 0 for a second.
  refreshCachedUnixTime();
  timerCtx_.Start(&timer_, std::chrono::seconds(1));
}

CachedTimeTicker::~CachedTimeTicker() {
  if (timer_.IsRunning()) timerCtx_.Stop(&timer_);
}

void CachedTimeTicker::OnEvent(void*, void*) {
  refreshCachedUnixTime();
  timerCtx_.Start(&timer_, std::chrono::seconds(1));
}

}  // namespace zel::proxy
