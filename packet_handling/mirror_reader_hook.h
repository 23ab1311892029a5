// The reader-side hook the traffic mirror plugs into.
//
// The native UDP reader shows every freshly received batch to its packet-processing
// feature on the receive thread: `msgs` is the first of `count` contiguous ring slots
// (never wrapping, `count` may be 0). The feature may copy what it needs but must not
// keep the pointers, and adds 1 to `*cpu_limited_counter` whenever its own CPU-limiter
// wait reports a throttle event. The reader owns the slots; the feature is owned by
// whoever created it and outlives its attachment to the reader. The reader receives a
// feature as an opaque pointer to this interface.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace zel {

class UdpReaderFeatureInterface {
 public:
  virtual ~UdpReaderFeatureInterface() = default;
  virtual void ProcessPackets(mmsghdr* msgs, int32_t count, uint64_t* cpu_limited_counter) = 0;
};

// CPU-limiter context label of the reader's receive thread; the mirror passes it for
// the work it does on that thread.
inline constexpr const char* kUdpReaderCpuLimiterLabel = "Threaded Udp Reader";

}  // namespace zel
