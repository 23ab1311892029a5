#include "core/timer_ctx.h"

#include <algorithm>
#include <limits>

#include "core/error.h"

namespace zel {

TimerCtx::TimerCtx(bool startTickThread)
    : ticker_(kTick, static_cast<size_t>(kTickQueueCapacity), startTickThread) {
  if (wheel_.InitTW(1024, 16, 3) != RCtw::RC_HTW_OK) ZEL_PANIC("can't init timew");
}

void TimerCtx::Start(CHTimerObj* timer, std::chrono::nanoseconds d) {
  ZEL_CHECK(d.count() >= 0, "negative timer duration");
  // Durations beyond 2^32 ticks (about 497 days) are held at the largest count rather
  // than wrapping to a short one.
  auto ticks = static_cast<uint64_t>(d / kTick);
  StartTicks(timer, static_cast<uint32_t>(
                        std::min<uint64_t>(ticks, std::numeric_limits<uint32_t>::max())));
}

void TimerCtx::StartTicks(CHTimerObj* timer, uint32_t ticks) {
  wheel_.Start(timer, ticks);
}

}  // namespace zel
