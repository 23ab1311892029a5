// The timer context: the main thread's timer service.
//
// It joins the tick source (a 10 ms thread feeding a queue of 50 ticks) and the timer
// wheel (InitTW(1024, 16, 3): 1024 buckets of 1 tick, 64 ticks and 4096 ticks). The main
// loop takes each tick from GetC() and calls HandleTicks(), which counts the tick and
// advances the wheel with a budget of at least 32 callbacks per tick on levels 1 and 2.
//
// Owned by the thread context, one per process. Everything except GetC() belongs to the
// main thread: timers are started, stopped and fired there only; other threads that need
// a timer go through a main-thread task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/timer_tick_source.h"
#include "core/timer_wheel.h"

namespace zel {

// Where the "timerw" counters live, for the counter database: live fields that the
// database reads on the main thread.
struct TimerwCounterFields {
  const uint64_t* activeTimer;      // timers started and not yet fired or stopped
  const uint64_t* processedEvents;  // callbacks run
  const uint64_t* ticks;            // ticks processed
};

class TimerCtx {
 public:
  static constexpr std::chrono::milliseconds kTick{10};
  static constexpr int kTickQueueCapacity = 50;
  static constexpr uint32_t kMinEventsPerTick = 32;

  // Starts the tick thread unless `startTickThread` is false; then ticks are fed by hand
  // into GetC() or handled directly with HandleTicks().
  explicit TimerCtx(bool startTickThread = true);
  TimerCtx(const TimerCtx&) = delete;
  TimerCtx& operator=(const TimerCtx&) = delete;

  // Arms `timer` to fire after `d`, rounded down to whole ticks (9.999 ms gives 0 ticks,
  // which fires at the next tick). A negative duration aborts.
  void Start(CHTimerObj* timer, std::chrono::nanoseconds d);
  void StartTicks(CHTimerObj* timer, uint32_t ticks);
  // Disarms; a timer that is not running is left alone.
  void Stop(CHTimerObj* timer) { wheel_.Stop(timer); }
  bool IsRunning(const CHTimerObj* timer) const noexcept { return timer->IsRunning(); }

  // Counts one tick and advances the wheel (what the main loop does per tick).
  void HandleTicks() {
    ++Ticks;
    ticksShared_.store(Ticks, std::memory_order_relaxed);
    wheel_.OnTick(kMinEventsPerTick);
  }
  // Ticks processed, readable from any thread (the HTTP "/ping" handler reads it).
  uint64_t TicksAnyThread() const noexcept { return ticksShared_.load(std::memory_order_relaxed); }

  // The tick queue the main loop waits on.
  Chan<BufferedTimer::TickTime>& GetC() noexcept { return ticker_.GetC(); }
  // Stops the tick thread (idempotent); queued ticks can still be taken.
  void StopTicker() { ticker_.Stop(); }

  uint64_t ActiveTimers() const noexcept { return wheel_.ActiveTimers(); }
  uint64_t ProcessedEvents() const noexcept { return wheel_.ProcessedEvents(); }
  double TicksInSec() const noexcept {
    return static_cast<double>(TicksAnyThread()) * std::chrono::duration<double>(kTick).count();
  }
  TimerwCounterFields timerwCounters() const noexcept {
    return {wheel_.activeTimersField(), wheel_.processedEventsField(), &Ticks};
  }
  CNATimerWheel& wheel() noexcept { return wheel_; }

  // Ticks processed so far (main thread).
  uint64_t Ticks = 0;

 private:
  std::atomic<uint64_t> ticksShared_{0};
  CNATimerWheel wheel_;
  BufferedTimer ticker_;
};

}  // namespace zel
