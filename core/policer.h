// A token bucket that limits how fast the main thread hands out side jobs.
//
// The bucket holds up to `maxBucket` tokens and gains `cidr` tokens per second, counted
// on the timer context's tick clock (100 ticks a second): each time tokens are asked for
// after the clock moved on, (elapsed ticks * cidr * 5) / 500 tokens are added in integer
// arithmetic, and the bucket is capped at `maxBucket`. The first use (and any use while
// the clock still stands at 0) fills the bucket. `cidr` 0 grants everything.
//
// Main thread only: it reads the tick count that the main loop advances.
#pragma once

#include <cstdint>

namespace zel {

class TimerCtx;

class Policer {
 public:
  Policer(uint64_t cidr, uint64_t maxBucket, const TimerCtx& clock) noexcept
      : cidr_(cidr), maxBucket_(maxBucket), tctx_(&clock) {}

  // True, taking `n` tokens, when the bucket holds at least `n`; false otherwise.
  bool getTokens(uint64_t n) noexcept;

  uint64_t Level() const noexcept { return level_; }
  uint64_t LastTimeTicks() const noexcept { return lastTimeTicks_; }

 private:
  uint64_t cidr_;
  uint64_t maxBucket_;
  const TimerCtx* tctx_;
  uint64_t lastTimeTicks_ = 0;
  uint64_t level_ = 0;
};

}  // namespace zel
