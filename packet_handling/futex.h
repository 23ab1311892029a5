// Futex waits and wake-ups on the low 32-bit word of a 64-bit ring index.
//
// The native rings (reader, mirror) keep 64-bit monotonically growing indexes, but Linux
// futexes work on 32-bit words. A waiter compares the low word of the index with the low
// word of the value it last saw; the index never moves by a multiple of 2^32 while someone
// waits on it (a ring holds fewer than 2^31 slots), so the low word is enough to tell a
// change. Thread-safe; no state of its own.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <ctime>

namespace zel::native {

static_assert(std::endian::native == std::endian::little,
              "the futex word must be the low half of the 64-bit index");
static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
              std::atomic<uint64_t>::is_always_lock_free);

inline uint32_t* lowWord(std::atomic<uint64_t>& index) noexcept {
  return reinterpret_cast<uint32_t*>(&index);
}

// Sleeps while the low word of `index` equals the low word of `expected`, at most
// `timeout` (null: no limit). Returns 0 on a wake-up, -1 with errno set otherwise
// (EAGAIN: the word had already changed; ETIMEDOUT; EINTR).
inline int futexWaitLow(std::atomic<uint64_t>& index, uint64_t expected,
                        const timespec* timeout) noexcept {
  return static_cast<int>(syscall(SYS_futex, lowWord(index), FUTEX_WAIT_PRIVATE,
                                  static_cast<uint32_t>(expected), timeout, nullptr, 0));
}

// Wakes at most `count` threads waiting on the low word of `index`.
inline void futexWakeLow(std::atomic<uint64_t>& index, int count) noexcept {
  syscall(SYS_futex, lowWord(index), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline constexpr timespec kTenMs{0, 10'000'000};

}  // namespace zel::native
