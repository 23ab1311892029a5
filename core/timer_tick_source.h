// The tick source: a thread that puts one tick (its expiry time) into a bounded queue
// every interval (10 ms in this program).
//
// Ticks are never dropped: when the queue is full the thread waits, so while the main
// loop stalls at most `capacity` ticks (plus one pending expiry) pile up and are then
// handled back to back. The timer is re-armed when it expires, before the tick is queued,
// so the period is the interval plus the time the thread needed.
//
// A source created without its thread (`startThread` false) is fed by hand through
// GetC() (tests, simulation). Thread-safe: GetC() may be read by one consumer while the
// tick thread writes; Stop() may be called from any thread, more than once.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "core/chan.h"
#include "core/error.h"

namespace zel {

class BufferedTimer {
 public:
  using TickTime = std::chrono::steady_clock::time_point;

  // "invalid parameter" when capacity is 0 or less.
  static Result<std::unique_ptr<BufferedTimer>> NewBufferedTimer(std::chrono::nanoseconds interval,
                                                                 int capacity,
                                                                 bool startThread = true);

  BufferedTimer(std::chrono::nanoseconds interval, size_t capacity, bool startThread);
  ~BufferedTimer() { Stop(); }
  BufferedTimer(const BufferedTimer&) = delete;
  BufferedTimer& operator=(const BufferedTimer&) = delete;

  Chan<TickTime>& GetC() noexcept { return ticks_; }
  std::chrono::nanoseconds interval() const noexcept { return interval_; }

  // Ends the thread and waits for it. The tick queue is closed too, so a thread blocked
  // on a full queue (nobody consuming any more) ends as well; ticks already queued can
  // still be taken.
  void Stop();

 private:
  void run();

  const std::chrono::nanoseconds interval_;
  Chan<TickTime> ticks_;
  Chan<bool> stop_{0};  // closed to stop the thread
  std::jthread thread_;
};

}  // namespace zel
