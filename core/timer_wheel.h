// Hierarchical timer wheel driven by explicit ticks (one tick = 10 ms in this program).
//
// `CHTimerObj` is embedded by value in its owner and linked into the wheel's buckets
// without allocation; the wheel never owns or frees timers. The owner keeps a timer alive
// while it runs (destroying a running timer aborts).
//
// Levels: level 0 has one bucket per tick; level L > 0 buckets are 2^(6L) ticks wide
// (64 ticks, then 4096 ticks with the program's InitTW(1024, 16, 3)). A timer shorter than
// the level-0 span fires exactly: started between ticks with n ticks, it fires while the
// (n+1)-th following tick is processed; started from a callback of the current tick, at
// the n-th following one (0 ticks: in the same tick). Longer timers fire when their
// level-1 or level-2 bucket is drained, i.e. up to two bucket widths early; the draining
// of one bucket is spread over its period, at least `minEvents` callbacks per tick.
// Timers longer than the whole wheel are parked on the top level with `ticksLeft` and
// placed again when reached. Within a bucket timers run in insertion order.
//
// Not thread-safe: every operation on the wheel and its timers happens on the owning
// (main) thread. Start and Stop are O(1) and allocation-free.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace zel {

// Result codes of the wheel.
enum class RCtw : int8_t {
  RC_HTW_OK = 0,
  RC_HTW_ERR_NO_RESOURCES = -1,
  RC_HTW_ERR_TIMER_IS_ON = -2,
  RC_HTW_ERR_NO_LOG2 = -3,
  RC_HTW_ERR_MAX_WHEELS = -4,
  RC_HTW_ERR_NOT_ENOUGH_BITS = -5,
};
// "RC_HTW_OK", ... ; any other value gives "Unknown RC_HTW_ERR".
std::string_view toString(RCtw rc) noexcept;

// What runs when a timer fires. `a` and `b` are the values given to SetCB.
class CHTimerOnEvent {
 public:
  virtual void OnEvent(void* a, void* b) = 0;

 protected:
  ~CHTimerOnEvent() = default;
};

struct CHTimerLink {
  CHTimerLink* next = nullptr;
  CHTimerLink* prev = nullptr;
};

struct cHTimerBucket;

class CHTimerObj : public CHTimerLink {
 public:
  CHTimerObj() = default;
  CHTimerObj(const CHTimerObj&) = delete;
  CHTimerObj& operator=(const CHTimerObj&) = delete;
  ~CHTimerObj();

  void SetCB(CHTimerOnEvent* cb, void* a, void* b) noexcept {
    this->cb = cb;
    cbA = a;
    cbB = b;
  }
  bool IsRunning() const noexcept { return next != nullptr; }

  cHTimerBucket* root = nullptr;  // bucket the timer sits in, null when idle
  uint32_t ticksLeft = 0;         // ticks still to wait once the bucket is reached
  uint8_t wheel = 0;              // level of that bucket
  uint8_t typeFlags = 0;          // free for the owner; the wheel ignores it
  CHTimerOnEvent* cb = nullptr;
  void* cbA = nullptr;
  void* cbB = nullptr;
};

// Head of a circular list of timers (points to itself when empty) and their number.
struct cHTimerBucket {
  CHTimerLink head;
  uint32_t count = 0;
};

// One level of the wheel.
struct cHTimerOneWheel {
  std::unique_ptr<cHTimerBucket[]> buckets;
  cHTimerBucket* activeBucket = nullptr;
  uint32_t bucketIndex = 0;
  uint32_t ticks = 0;  // how many times this level advanced
  uint32_t wheelSize = 0;
  uint32_t wheelMask = 0;
  bool tickDone = false;  // true right after bucketIndex wrapped to 0
};

class CNATimerWheel {
 public:
  static constexpr int kMaxLevels = 4;

  // Per-level spreading state: ticks since the level last advanced, callbacks per tick
  // for the current bucket, level-0 ticks per advance of the level.
  struct ExData {
    uint32_t cntState = 0;
    uint32_t cntPerIte = 0;
    uint32_t cntDiv = 0;
  };

  CNATimerWheel() = default;
  // Timers still running are left idle (unlinked), so their owners may outlive the wheel.
  ~CNATimerWheel();
  CNATimerWheel(const CNATimerWheel&) = delete;
  CNATimerWheel& operator=(const CNATimerWheel&) = delete;

  // Sizes the wheel: `size` buckets per level and a level divider (both powers of two
  // between 1 and 2^30; the divider not above the size) and `levels` levels (1..4).
  RCtw InitTW(uint32_t size, uint32_t levelDivider, uint32_t levels);

  // Arms an idle timer; aborts on a running one.
  RCtw Start(CHTimerObj* t, uint32_t ticks);
  // Disarms a timer; harmless on an idle one.
  RCtw Stop(CHTimerObj* t);
  // Advances the wheel by one tick, running what expires.
  void OnTick(uint32_t minEvents);
  // Leaves every running timer idle (unlinked, not fired). For owners going away with
  // timers of other objects still armed.
  void ReleaseAll() noexcept;
  // Declared for completeness; aborts.
  [[noreturn]] void RefreshTimer(CHTimerObj* t, uint32_t ticks);

  uint64_t ActiveTimers() const noexcept { return activeTimers_; }
  uint64_t ProcessedEvents() const noexcept { return processedEvents_; }
  // Live counter fields, for the counter database.
  const uint64_t* activeTimersField() const noexcept { return &activeTimers_; }
  const uint64_t* processedEventsField() const noexcept { return &processedEvents_; }

  // Read-only views for tests and diagnostics.
  const cHTimerOneWheel& level(int l) const noexcept { return timerw_[l]; }
  const ExData& exData(int l) const noexcept { return exData_[l]; }
  uint32_t levelTicks(int l) const noexcept { return ticks_[l]; }
  uint8_t maxLevels() const noexcept { return maxLevels_; }

 private:
  RCtw restart(CHTimerObj* t, uint32_t ticks);
  void append(int level, uint32_t bucket, CHTimerObj* t) noexcept;
  CHTimerObj* popFront(cHTimerBucket* b) noexcept;
  void fire(CHTimerObj* t);
  void advance(int level) noexcept;
  void onTickLevel(int level, uint32_t minEvents);

  uint32_t ticks_[kMaxLevels] = {};
  uint32_t wheelSize_ = 0;
  uint32_t wheelMask_ = 0;
  uint32_t wheelShift_ = 0;
  uint32_t wheelLevel1Shift_ = 0;
  uint32_t wheelLevel1Err_ = 0;
  uint64_t activeTimers_ = 0;
  uint64_t processedEvents_ = 0;
  cHTimerOneWheel timerw_[kMaxLevels];
  uint8_t state_ = 0;
  uint16_t cntDiv_ = 0;
  uint8_t maxLevels_ = 0;
  ExData exData_[kMaxLevels];
};

}  // namespace zel
