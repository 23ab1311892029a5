// Telling the service manager how the agent is doing, through sd_notify: "READY=1" once
// start-up has finished and the main loop turns, then "WATCHDOG=1" keep-alives from the
// main loop at half the interval the manager asked for (WATCHDOG_USEC), so that a main
// loop that stops turning stops the keep-alives and the manager restarts the agent.
//
// Started by anything but a service manager (no NOTIFY_SOCKET), it sends nothing and
// arms no timer.
//
//   ServiceNotifier notifier(ctx->GetTimerCtx());   // just before ctx->MainLoop(...)
//
// Main thread only: the messages are sent from timers of the main thread's timer wheel,
// which must outlive the notifier.
#pragma once

#include <chrono>

#include "core/timer_ctx.h"

namespace zel::app {

class ServiceNotifier final : private CHTimerOnEvent {
 public:
  explicit ServiceNotifier(TimerCtx& timerCtx);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Whether a service manager listens (NOTIFY_SOCKET was set at construction).
  bool active() const noexcept { return active_; }
  // The keep-alive period; zero when the manager asked for no watchdog.
  std::chrono::microseconds watchdogPeriod() const noexcept { return period_; }

 private:
  void OnEvent(void*, void*) override;

  TimerCtx& timerCtx_;
  CHTimerObj timer_;
  bool active_ = false;
  bool readySent_ = false;
  std::chrono::microseconds period_{0};
};

}  // namespace zel::app
