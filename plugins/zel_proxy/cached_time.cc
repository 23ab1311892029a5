/*
 * Defines the shared seconds clock and its refresh, which cuts the system time down to whole
 * seconds, publishes that value and returns it.
 */
#include "plugins/zel_proxy/cached_time.h"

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

}  // namespace zel::proxy
