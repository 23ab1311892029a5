#include "core/timer_wheel.h"

#include <algorithm>
#include <bit>

#include "core/error.h"

namespace zel {

std::string_view toString(RCtw rc) noexcept {
  switch (rc) {
    case RCtw::RC_HTW_OK:
      return "RC_HTW_OK";
    case RCtw::RC_HTW_ERR_NO_RESOURCES:
      return "RC_HTW_ERR_NO_RESOURCES";
    case RCtw::RC_HTW_ERR_TIMER_IS_ON:
      return "RC_HTW_ERR_TIMER_IS_ON";
    case RCtw::RC_HTW_ERR_NO_LOG2:
      return "RC_HTW_ERR_NO_LOG2";
    case RCtw::RC_HTW_ERR_MAX_WHEELS:
      return "RC_HTW_ERR_MAX_WHEELS";
    case RCtw::RC_HTW_ERR_NOT_ENOUGH_BITS:
      return "RC_HTW_ERR_NOT_ENOUGH_BITS";
  }
  return "Unknown RC_HTW_ERR";
}

// A running timer points into a bucket of its wheel; letting it go would leave a dangling
// link there and corrupt the wheel later.
CHTimerObj::~CHTimerObj() {
  ZEL_CHECK(!IsRunning(), "timer destroyed while running");
}

namespace {

bool isPow2InRange(uint32_t v) {
  return v >= 1 && v <= (1u << 30) && std::has_single_bit(v);
}

void unlink(CHTimerObj* t) noexcept {
  t->prev->next = t->next;
  t->next->prev = t->prev;
  t->next = nullptr;
  t->prev = nullptr;
  t->root = nullptr;
}

}  // namespace

// Timers still linked are owned elsewhere and may outlive the wheel: leave them idle.
CNATimerWheel::~CNATimerWheel() {
  ReleaseAll();
}

void CNATimerWheel::ReleaseAll() noexcept {
  for (auto& w : timerw_) {
    if (!w.buckets) continue;
    for (uint32_t i = 0; i < w.wheelSize; ++i) {
      while (popFront(&w.buckets[i]) != nullptr) {
      }
    }
  }
  activeTimers_ = 0;
}

RCtw CNATimerWheel::InitTW(uint32_t size, uint32_t levelDivider, uint32_t levels) {
  if (!isPow2InRange(size)) return RCtw::RC_HTW_ERR_NO_LOG2;
  for (int l = 0; l < kMaxLevels; ++l) {
    cHTimerOneWheel& w = timerw_[l];
    w.buckets = std::make_unique<cHTimerBucket[]>(size);
    for (uint32_t i = 0; i < size; ++i) {
      w.buckets[i].head.next = w.buckets[i].head.prev = &w.buckets[i].head;
      w.buckets[i].count = 0;
    }
    w.wheelSize = size;
    w.wheelMask = size - 1;
    w.bucketIndex = 0;
    w.activeBucket = &w.buckets[0];
    w.ticks = 0;
    w.tickDone = false;
    ticks_[l] = 0;
  }
  if (!isPow2InRange(levelDivider)) return RCtw::RC_HTW_ERR_NO_LOG2;
  if (levelDivider > size) return RCtw::RC_HTW_ERR_NOT_ENOUGH_BITS;
  wheelShift_ = static_cast<uint32_t>(std::countr_zero(size));
  wheelMask_ = size - 1;
  wheelSize_ = size;
  wheelLevel1Shift_ = wheelShift_ - static_cast<uint32_t>(std::countr_zero(levelDivider));
  wheelLevel1Err_ = (1u << wheelLevel1Shift_) - 1;
  if (levels > kMaxLevels) return RCtw::RC_HTW_ERR_NO_LOG2;
  // One level cannot hold timers longer than itself: parking needs a level above 0.
  if (levels < 2) return RCtw::RC_HTW_ERR_MAX_WHEELS;
  maxLevels_ = static_cast<uint8_t>(levels);
  cntDiv_ = static_cast<uint16_t>(1u << std::min(wheelLevel1Shift_, 15u));
  exData_[0] = ExData{};
  for (uint32_t l = 1; l < kMaxLevels; ++l) {
    uint32_t bits = wheelLevel1Shift_ * l;
    exData_[l] = ExData{};
    if (bits > 31) {
      if (l < levels) return RCtw::RC_HTW_ERR_NOT_ENOUGH_BITS;
      continue;
    }
    exData_[l].cntDiv = 1u << bits;
  }
  activeTimers_ = 0;
  processedEvents_ = 0;
  return RCtw::RC_HTW_OK;
}

void CNATimerWheel::append(int level, uint32_t bucket, CHTimerObj* t) noexcept {
  cHTimerBucket* b = &timerw_[level].buckets[bucket];
  t->next = &b->head;
  t->prev = b->head.prev;
  b->head.prev->next = t;
  b->head.prev = t;
  t->root = b;
  ++b->count;
}

CHTimerObj* CNATimerWheel::popFront(cHTimerBucket* b) noexcept {
  if (b->head.next == &b->head) return nullptr;
  auto* t = static_cast<CHTimerObj*>(b->head.next);
  unlink(t);
  --b->count;
  return t;
}

RCtw CNATimerWheel::Start(CHTimerObj* t, uint32_t ticks) {
  if (t->IsRunning()) ZEL_PANIC(" can't start a running timer ");
  ++activeTimers_;
  if (ticks < wheelSize_) {
    t->ticksLeft = 0;
    t->wheel = 0;
    append(0, (timerw_[0].bucketIndex + ticks) & wheelMask_, t);
    return RCtw::RC_HTW_OK;
  }
  return restart(t, ticks);
}

// Places a timer `ticks` ahead on the lowest level whose span holds it, never in the
// level's active bucket; parks it on the top level when no level does.
RCtw CNATimerWheel::restart(CHTimerObj* t, uint32_t ticks) {
  if (t->IsRunning()) return RCtw::RC_HTW_ERR_TIMER_IS_ON;
  for (uint32_t l = 1; l < maxLevels_; ++l) {
    uint32_t bits = wheelLevel1Shift_ * l;
    // 64-bit so that counts near 2^32 do not wrap into a short delay.
    uint64_t d = (static_cast<uint64_t>(ticks) + (uint64_t{1} << bits) - 1) >> bits;
    if (d < wheelSize_) {
      t->ticksLeft = 0;
      t->wheel = static_cast<uint8_t>(l);
      uint32_t off = static_cast<uint32_t>(std::max<uint64_t>(d, 2) - 1);
      append(static_cast<int>(l), (timerw_[l].bucketIndex + off) & wheelMask_, t);
      return RCtw::RC_HTW_OK;
    }
  }
  uint32_t top = maxLevels_ - 1u;
  uint64_t span = static_cast<uint64_t>(wheelSize_ - 1) << (wheelLevel1Shift_ * top);
  t->ticksLeft = static_cast<uint32_t>(ticks - span);
  t->wheel = static_cast<uint8_t>(top);
  append(static_cast<int>(top), (wheelSize_ + timerw_[top].bucketIndex - 1) & wheelMask_, t);
  return RCtw::RC_HTW_OK;
}

RCtw CNATimerWheel::Stop(CHTimerObj* t) {
  if (t->next == nullptr) return RCtw::RC_HTW_OK;
  cHTimerBucket* b = t->root;
  ZEL_CHECK(t->prev != nullptr && b != nullptr, " next can't zero ");
  ZEL_CHECK(b->count != 0, " counter can't be zero ");
  unlink(t);
  --b->count;
  --activeTimers_;
  return RCtw::RC_HTW_OK;
}

void CNATimerWheel::RefreshTimer(CHTimerObj*, uint32_t) {
  ZEL_PANIC(" not implemented yet ");
}

// The timer is already unlinked (idle), so its callback may start it again.
void CNATimerWheel::fire(CHTimerObj* t) {
  --activeTimers_;
  if (t->cb != nullptr) t->cb->OnEvent(t->cbA, t->cbB);
  ++processedEvents_;
}

void CNATimerWheel::advance(int level) noexcept {
  cHTimerOneWheel& w = timerw_[level];
  ++w.ticks;
  ++w.bucketIndex;
  w.tickDone = false;
  if (w.bucketIndex == w.wheelSize) {
    w.bucketIndex = 0;
    w.tickDone = true;
  }
  w.activeBucket = &w.buckets[w.bucketIndex];
  ++ticks_[level];
}

void CNATimerWheel::OnTick(uint32_t minEvents) {
  // Level 0 has no budget: everything due in this tick runs, including timers that
  // callbacks start with 0 ticks (they join the bucket being drained).
  cHTimerBucket* b = timerw_[0].activeBucket;
  while (CHTimerObj* t = popFront(b)) fire(t);
  advance(0);
  for (int l = 1; l < maxLevels_; ++l) onTickLevel(l, minEvents);
}

void CNATimerWheel::onTickLevel(int level, uint32_t minEvents) {
  cHTimerOneWheel& w = timerw_[level];
  ExData& ex = exData_[level];
  cHTimerBucket* b = w.activeBucket;
  // Nothing can join an active bucket of a level above 0, so its size at the first tick
  // of its period fixes how many timers each tick of the period handles.
  if (b->count != 0 && ex.cntState == 0) {
    uint64_t per = (static_cast<uint64_t>(b->count) + ex.cntDiv - 1) / ex.cntDiv;
    ex.cntPerIte = static_cast<uint32_t>(std::max<uint64_t>(per, minEvents));
  }
  uint32_t handled = 0;
  while (CHTimerObj* t = popFront(b)) {
    if (t->ticksLeft != 0) {
      restart(t, t->ticksLeft);  // a parked timer: still active, placed again
    } else {
      fire(t);
    }
    if (++handled == ex.cntPerIte) break;
  }
  if (++ex.cntState == ex.cntDiv) {
    advance(level);
    ex.cntState = 0;
  }
}

}  // namespace zel
