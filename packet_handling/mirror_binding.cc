#include "packet_handling/mirror_binding.h"

#include <cerrno>
#include <system_error>

#include "packet_handling/mirror_feature.h"

namespace zel::packet_handling {

namespace {

Error sysError(int err) {
  return Error(std::system_category().message(err), err);
}

}  // namespace

TrafficMirrorFeature::~TrafficMirrorFeature() {
  Destroy();
}

Result<void> TrafficMirrorFeature::Create(ThreadedUdpReader& reader, int count, int size) {
  if (featurePtr != nullptr)
    return std::unexpected(Error("traffic mirror feature already created"));
  errno = 0;
  // As many sending lanes as suit the machine, `count` slots each.
  void* p = traffic_mirror_feature_create_lanes(count, size, 0);
  if (p == nullptr) {
    const int err = errno != 0 ? errno : ENOMEM;
    return std::unexpected(sysError(err));
  }
  reader_ = &reader;
  featurePtr = p;
  return {};
}

Result<void> TrafficMirrorFeature::Start() {
  if (featurePtr == nullptr) return std::unexpected(Error("traffic mirror feature not created"));
  errno = 0;
  const uint64_t handle = traffic_mirror_feature_start(featurePtr);
  started_ = handle != 0;
  if (handle == 0 || errno != 0) return std::unexpected(sysError(errno != 0 ? errno : EINVAL));
  return {};
}

void TrafficMirrorFeature::Stop() {
  if (featurePtr == nullptr || !started_) return;
  (void)traffic_mirror_feature_stop(featurePtr);
  started_ = false;
}

void TrafficMirrorFeature::Destroy() {
  if (featurePtr == nullptr) return;
  Stop();
  traffic_mirror_feature_destroy(featurePtr);
  featurePtr = nullptr;
  featureId = -1;
}

void TrafficMirrorFeature::Abandon() {
  if (featurePtr == nullptr) return;
  Stop();
  featurePtr = nullptr;
  featureId = -1;
}

MirrorSetResult TrafficMirrorFeature::SetIpv4Mirror(const std::string& ip, int port,
                                                    const std::string& device) {
  if (featurePtr == nullptr) return {false, 0};
  errno = 0;
  const int32_t rc =
      traffic_mirror_feature_set_ipv4_mirror(featurePtr, ip.c_str(), port, device.c_str());
  if (rc == 0) return {true, 0};
  return {false, errno};
}

MirrorSetResult TrafficMirrorFeature::SetIpv6Mirror(const std::string& ip, int port,
                                                    const std::string& device) {
  if (featurePtr == nullptr) return {false, 0};
  errno = 0;
  const int32_t rc =
      traffic_mirror_feature_set_ipv6_mirror(featurePtr, ip.c_str(), port, device.c_str());
  if (rc == 0) return {true, 0};
  return {false, errno};
}

bool TrafficMirrorFeature::RemoveIpv4Mirror() {
  return featurePtr != nullptr && traffic_mirror_feature_remove_ipv4_mirror(featurePtr) == 0;
}

bool TrafficMirrorFeature::RemoveIpv6Mirror() {
  return featurePtr != nullptr && traffic_mirror_feature_remove_ipv6_mirror(featurePtr) == 0;
}

MirrorGlobalCounters TrafficMirrorFeature::GetCounters() const {
  MirrorGlobalCounters c;
  if (featurePtr != nullptr) {
    traffic_mirror_feature_get_counters(featurePtr, &c.Received, &c.Sent, &c.Errors);
    traffic_mirror_feature_get_drop_counters(featurePtr, &c.RingFullDrops, &c.BadAddressDrops,
                                             &c.OversizeDrops);
  }
  return c;
}

MirrorFamilyCounters TrafficMirrorFeature::GetIpv4Counters() const {
  MirrorFamilyCounters c;
  if (featurePtr != nullptr) {
    traffic_mirror_feature_get_ipv4_counters(featurePtr, &c.PacketsReceived, &c.BytesReceived,
                                             &c.PacketsDropped, &c.PacketsSent, &c.BytesSent,
                                             &c.SendErrors);
  }
  return c;
}

MirrorFamilyCounters TrafficMirrorFeature::GetIpv6Counters() const {
  MirrorFamilyCounters c;
  if (featurePtr != nullptr) {
    traffic_mirror_feature_get_ipv6_counters(featurePtr, &c.PacketsReceived, &c.BytesReceived,
                                             &c.PacketsDropped, &c.PacketsSent, &c.BytesSent,
                                             &c.SendErrors);
  }
  return c;
}

}  // namespace zel::packet_handling
