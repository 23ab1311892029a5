// Pieces shared by the IPv4 and IPv6 mirror connections.
//
// A mirror connection (`IPv4Mirror`, `IPv6Mirror`) owns one raw socket with header
// inclusion and a batch of up to 64 prepared messages. It is created and configured on a
// control thread, then handed to the mirror's sending thread, which alone pushes, sends
// and counts through it until a later task takes it out again; the control thread then
// destroys it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace zel {

// Per-family counters of the mirror feature. Written only by the sending thread (single
// writer, relaxed), read lock-free by control threads.
struct MirrorConnCounters {
  std::atomic<uint64_t> packets_queued{0};
  std::atomic<uint64_t> bytes_queued{0};
  std::atomic<uint64_t> packets_dropped{0};
  std::atomic<uint64_t> packets_sent{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> send_errors{0};
};

// Single-writer increment: a plain load and store, no locked instruction.
inline void bumpCounter(std::atomic<uint64_t>& c, uint64_t n) noexcept {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// What one SendPackets call did: datagrams the kernel accepted and failed send calls.
struct MirrorSendOutcome {
  uint32_t accepted = 0;
  uint32_t failed_calls = 0;
};

inline constexpr uint32_t kMirrorBatch = 64;

// Common base of the two mirror connections.
class IPConn {
 public:
  virtual ~IPConn() = default;
};

namespace mirror_internal {

// Opens a raw socket of `family` with header inclusion (`hdrincl_level`/`hdrincl_opt`)
// and binds it to `device` when one is named. Returns the descriptor, or -1 with errno
// set and nothing left open.
int openRawSocket(int family, int hdrincl_level, int hdrincl_opt, const char* device) noexcept;

// Closes `fd` when it is open, keeping the caller's errno.
void closeKeepErrno(int& fd) noexcept;

// Sends `queued` prepared two-part messages with sendmmsg and counts the outcome in `c`.
// A datagram that cannot leave (larger than the outgoing interface's MTU) is counted as
// dropped and the messages after it are still sent; any other failure drops the rest of
// the batch.
MirrorSendOutcome sendBatch(int sock, mmsghdr* msgs, uint32_t queued,
                            MirrorConnCounters& c) noexcept;

}  // namespace mirror_internal
}  // namespace zel
