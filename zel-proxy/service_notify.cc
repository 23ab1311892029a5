#include "zel-proxy/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

namespace zel::app {

ServiceNotifier::ServiceNotifier(TimerCtx& timerCtx) : timerCtx_(timerCtx) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket != nullptr && *socket != '\0';
  if (!active_) return;
  uint64_t usec = 0;
  // Above 0 when WATCHDOG_USEC is set (and WATCHDOG_PID, if set, names this process).
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Half the manager's interval, and never below one timer tick.
    period_ =
        std::max<std::chrono::microseconds>(std::chrono::microseconds(usec / 2), TimerCtx::kTick);
  }
  timer_.SetCB(this, nullptr, nullptr);
  // Fires at the main loop's first tick: the loop turns, start-up is over.
  timerCtx_.Start(&timer_, std::chrono::nanoseconds(0));
}

ServiceNotifier::~ServiceNotifier() {
  if (timer_.IsRunning()) timerCtx_.Stop(&timer_);
}

void ServiceNotifier::OnEvent(void*, void*) {
  if (!readySent_) {
    readySent_ = true;
    sd_notify(0, "READY=1");
  } else {
    sd_notify(0, "WATCHDOG=1");
  }
  if (period_.count() > 0) timerCtx_.Start(&timer_, period_);
}

}  // namespace zel::app
