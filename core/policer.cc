#include "core/policer.h"

#include "core/timer_ctx.h"

namespace zel {

bool Policer::getTokens(uint64_t n) noexcept {
  const uint64_t now = tctx_->Ticks;
  if (lastTimeTicks_ == 0) {
    lastTimeTicks_ = now;
    level_ = maxBucket_;
  }
  if (cidr_ == 0) return true;
  if (now > lastTimeTicks_) {
    // cidr tokens per second at 100 ticks per second. Computed wide so that a long pause
    // (or a large rate) fills the bucket instead of wrapping around.
    const unsigned __int128 add =
        static_cast<unsigned __int128>(now - lastTimeTicks_) * cidr_ * 5 / 500;
    const unsigned __int128 level = static_cast<unsigned __int128>(level_) + add;
    level_ = level > maxBucket_ ? maxBucket_ : static_cast<uint64_t>(level);
    lastTimeTicks_ = now;
  }
  if (level_ < n) return false;
  level_ -= n;
  return true;
}

}  // namespace zel
