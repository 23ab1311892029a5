#include "core/rate_measurer.h"

#include <cmath>
#include <limits>

namespace zel {

namespace {

constexpr std::chrono::milliseconds kTick{10};

// The whole part of a non-negative double as uint64; out-of-range values (an elapsed time of
// zero, a wrapped difference over a short period) saturate instead of being undefined.
uint64_t wholePart(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

RateMeasurer::RateMeasurer(RateMeasureUser& user, RateMeasurerTimerIF& timer,
                           RateMeasurerConfig config, SteadyNow now)
    : user_(user), timer_(timer), config_(config), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  timer_.StartTicks(kFirstTicks);
}

void RateMeasurer::OnEvent() {
  uint64_t v = user_.GetMeasuredValueNow();
  auto now = now_();
  if (firstEvent_) {
    firstEvent_ = false;
    lastMeasuredValue_ = v;
  } else {
    double elapsed = std::chrono::duration<double>(now - lastTime_).count();
    uint64_t diff = v - lastMeasuredValue_;
    uint64_t older = wholePart(static_cast<double>(lastRate_) * (1 - config_.Alpha));
    uint64_t newer = wholePart(config_.Alpha * static_cast<double>(diff) / elapsed);
    uint64_t rate = newer > std::numeric_limits<uint64_t>::max() - older
                        ? std::numeric_limits<uint64_t>::max()
                        : older + newer;
    user_.UpdateRate(rate);
    lastMeasuredValue_ = v;
    lastRate_ = rate;
  }
  lastTime_ = now;
  // A zero-tick timer started from its own callback would fire again in the same tick, for
  // ever: measure at least once a tick.
  auto ticks = config_.Duration / kTick;
  if (ticks < 1) ticks = 1;
  if (ticks > std::numeric_limits<uint32_t>::max()) ticks = std::numeric_limits<uint32_t>::max();
  timer_.StartTicks(static_cast<uint32_t>(ticks));
}

}  // namespace zel
