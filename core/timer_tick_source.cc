#include "core/timer_tick_source.h"

#include <pthread.h>

#include "core/cpu_limiter_if.h"

namespace zel {

Result<std::unique_ptr<BufferedTimer>> BufferedTimer::NewBufferedTimer(
    std::chrono::nanoseconds interval, int capacity, bool startThread) {
  if (capacity <= 0) return unexpected("invalid parameter");
  return std::make_unique<BufferedTimer>(interval, static_cast<size_t>(capacity), startThread);
}

BufferedTimer::BufferedTimer(std::chrono::nanoseconds interval, size_t capacity, bool startThread)
    : interval_(interval), ticks_(capacity) {
  if (startThread) thread_ = std::jthread([this] { run(); });
}

void BufferedTimer::Stop() {
  stop_.close();
  ticks_.close();
  if (thread_.joinable()) thread_.join();
}

void BufferedTimer::run() {
  pthread_setname_np(pthread_self(), "zel-tick");
  auto expiry = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    cpuLimiterWait("Timer Thread");
    bool unused = false;
    if (stop_.recvUntil(unused, expiry) != ChanStatus::Timeout) return;
    TickTime fired = expiry;
    expiry = std::chrono::steady_clock::now() + interval_;
    if (!ticks_.send(TickTime{fired})) return;  // closed by Stop
  }
}

}  // namespace zel
