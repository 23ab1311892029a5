// An exponentially smoothed rate (per second) of a growing counter, measured on a main-thread
// timer: the UDP virtual interface measures its packet rate this way (alpha 0.5, every 1 s).
//
// The measurer drives one timer through `RateMeasurerTimerIF`; its owner backs that with a
// timer of the thread's timer wheel and calls OnEvent() from the timer's callback:
//
//   struct PktRate : RateMeasurerTimerIF, CHTimerOnEvent {
//     void StartTicks(uint32_t t) override { timerCtx->StartTicks(&obj, t); }
//     void Stop() override { timerCtx->Stop(&obj); }
//     void OnEvent(void*, void*) override { measurer->OnEvent(); }
//     ...
//   };
//
// Threads: main thread only (construction, OnEvent, OnRemove, GetLastRate).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zel {

class RateMeasureUser {
 public:
  virtual ~RateMeasureUser() = default;
  virtual uint64_t GetMeasuredValueNow() = 0;
  virtual void UpdateRate(uint64_t rate) = 0;
};

// A one-shot timer counted in wheel ticks of 10 ms.
class RateMeasurerTimerIF {
 public:
  virtual ~RateMeasurerTimerIF() = default;
  virtual void StartTicks(uint32_t ticks) = 0;
  virtual void Stop() = 0;  // harmless when not running
};

struct RateMeasurerConfig {
  double Alpha = 0.5;                                // weight of the newest measurement
  std::chrono::nanoseconds Duration{1'000'000'000};  // measuring period
};

class RateMeasurer {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr uint32_t kFirstTicks = 500;  // the first measurement comes after 5 s

  // Starts the timer with kFirstTicks, whatever the period. `now` replaces the clock (tests).
  RateMeasurer(RateMeasureUser& user, RateMeasurerTimerIF& timer, RateMeasurerConfig config,
               SteadyNow now = nullptr);
  RateMeasurer(const RateMeasurer&) = delete;
  RateMeasurer& operator=(const RateMeasurer&) = delete;

  // The timer expired: measure and start the timer again for one period (at least one tick).
  // The first expiry only takes the starting value; later ones compute
  //   rate = trunc(lastRate × (1 − Alpha)) + trunc(Alpha × (value − lastValue) / seconds)
  // with the difference taken as unsigned (a counter that went back gives a huge rate).
  void OnEvent();
  // Stops the timer.
  void OnRemove() { timer_.Stop(); }
  uint64_t GetLastRate() const noexcept { return lastRate_; }

 private:
  RateMeasureUser& user_;
  RateMeasurerTimerIF& timer_;
  RateMeasurerConfig config_;
  bool firstEvent_ = true;
  uint64_t lastMeasuredValue_ = 0;
  uint64_t lastRate_ = 0;
  std::chrono::steady_clock::time_point lastTime_{};
  SteadyNow now_;
};

}  // namespace zel
