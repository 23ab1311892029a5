// The binding of the native traffic mirror feature: one object over the flat
// traffic_mirror_feature_* functions, with error values instead of errno. It is a reader
// feature (FeatureBase), so the reader binding attaches and detaches it.
//
// Threads: every method is called from the main thread. Mirror changes are handed to the
// feature's sending thread and waited for by the native side; counters are read without a
// lock. Owned by the traffic mirror control of one UDP proxy.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "packet_handling/reader_binding.h"

namespace zel::packet_handling {

struct MirrorFamilyCounters {
  uint64_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  uint64_t PacketsDropped = 0;
  uint64_t PacketsSent = 0;
  uint64_t BytesSent = 0;
  uint64_t SendErrors = 0;
};

struct MirrorGlobalCounters {
  uint64_t Received = 0;
  uint64_t Sent = 0;
  uint64_t Errors = 0;
  uint64_t RingFullDrops = 0;    // not copied: the copy ring was full
  uint64_t BadAddressDrops = 0;  // source neither IPv4 nor IPv6
  uint64_t OversizeDrops = 0;    // received cut (longer than the slot): not mirrored
};

// Outcome of installing a mirror: `ok` when the native call returned 0, else the system
// error of the failing step, which may be absent (errno left 0).
struct MirrorSetResult {
  bool ok = false;
  int err = 0;  // errno, 0 when the native side reported none
};

class TrafficMirrorFeature final : public FeatureBase {
 public:
  TrafficMirrorFeature() = default;
  // Stops and destroys the native feature if Destroy was not called.
  ~TrafficMirrorFeature() override;
  TrafficMirrorFeature(const TrafficMirrorFeature&) = delete;
  TrafficMirrorFeature& operator=(const TrafficMirrorFeature&) = delete;

  // A native feature of `count` slots of `size` bytes for `reader`.
  Result<void> Create(ThreadedUdpReader& reader, int count, int size);
  Result<void> Start();
  void Stop();
  void Destroy();
  // Stops the sending thread and lets go of the native feature without freeing it: for a
  // feature the reader could not detach, which the receive thread may still call.
  void Abandon();

  MirrorSetResult SetIpv4Mirror(const std::string& ip, int port, const std::string& device);
  MirrorSetResult SetIpv6Mirror(const std::string& ip, int port, const std::string& device);
  bool RemoveIpv4Mirror();
  bool RemoveIpv6Mirror();

  MirrorGlobalCounters GetCounters() const;
  MirrorFamilyCounters GetIpv4Counters() const;
  MirrorFamilyCounters GetIpv6Counters() const;

  ThreadedUdpReader* reader() const noexcept { return reader_; }
  bool created() const noexcept { return featurePtr != nullptr; }

 private:
  ThreadedUdpReader* reader_ = nullptr;
  bool started_ = false;
};

}  // namespace zel::packet_handling
