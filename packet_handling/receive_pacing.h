// How long the receive thread pauses after a receive call that emptied its socket.
//
// Waking a thread costs far more than taking a datagram: on a blocking socket the receive
// thread would otherwise sleep and wake once for every burst an exporter sends. After a
// call that took everything the socket held (fewer datagrams than asked for), the thread
// sleeps for about the time a batch takes to arrive at the rate just seen, and then takes
// what gathered in one call. A call that fills its batch means more is waiting: no pause.
//
// A pause never lets more than a quarter of the socket's receive buffer fill, even when
// traffic jumps to a million datagrams a second during it, so that pausing never costs a
// datagram the buffer would have held; with a buffer too small for that (no right to raise
// it past the system's cap) the thread does not pause. Where the rate is so high that a
// batch gathers in less than the shortest pause, it does not pause either. Pure functions.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zel::native {

// Bounds of a pause. A thread paused for the longest adds that much latency to a datagram,
// which is nothing next to the time a datagram waits in its batch.
inline constexpr int64_t kMinReceivePauseNs = 20'000;
inline constexpr int64_t kMaxReceivePauseNs = 1'000'000;
// The arrival rate a pause is made safe for, in nanoseconds per datagram.
inline constexpr int64_t kPauseSafeArrivalNs = 1'000;

// Kernel memory one queued datagram of at most `slot_size` bytes takes from the socket's
// receive buffer, estimated on the high side (buffer plus the kernel's bookkeeping).
inline constexpr uint64_t receiveBufferCostPerDatagram(uint32_t slot_size) {
  return uint64_t{slot_size} + 1024;
}

// What pausing may do on a socket whose receive buffer holds `buffer_bytes`.
struct ReceivePacing {
  uint64_t target = 1;       // datagrams a pause lets gather at the rate seen
  int64_t max_pause_ns = 0;  // the longest pause; below kMinReceivePauseNs: never pause
};

// Three quarters of a batch of `max_batch` (so that a steady rate settles on batches that
// do not fill, each followed by a pause), and never more than a quarter of the buffer,
// neither at the rate seen nor at the safe arrival rate above.
inline constexpr ReceivePacing receivePacing(uint64_t buffer_bytes, uint32_t slot_size,
                                             uint64_t max_batch) {
  const uint64_t quarter = buffer_bytes / receiveBufferCostPerDatagram(slot_size) / 4;
  ReceivePacing p;
  p.target = std::clamp<uint64_t>(quarter, 1, std::max<uint64_t>(max_batch * 3 / 4, 1));
  p.max_pause_ns =
      std::min(kMaxReceivePauseNs,
               static_cast<int64_t>(std::min<uint64_t>(quarter, 1u << 20)) * kPauseSafeArrivalNs);
  return p;
}

// The pause after a receive that asked for `asked` datagrams and got `got`, `elapsed_ns`
// after the previous receive returned: the time the target takes to gather at that rate,
// at most the longest pause; 0 (no pause) when the batch was filled, when the time is
// below the shortest pause, or when `pacing` allows no pause.
inline constexpr int64_t receivePause(uint64_t got, uint64_t asked, int64_t elapsed_ns,
                                      const ReceivePacing& pacing) {
  if (got == 0 || got >= asked || elapsed_ns <= 0 || pacing.max_pause_ns < kMinReceivePauseNs) {
    return 0;
  }
  const double ideal = static_cast<double>(elapsed_ns) * static_cast<double>(pacing.target) /
                       static_cast<double>(got);
  if (ideal < static_cast<double>(kMinReceivePauseNs)) return 0;
  return std::min(static_cast<int64_t>(ideal), pacing.max_pause_ns);
}

}  // namespace zel::native
