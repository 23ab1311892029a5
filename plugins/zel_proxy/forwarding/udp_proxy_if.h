// UdpProxyIF: what the control-plane client and the statistics model see of the UDP
// proxy, the control plane's settings for one UDP application, and the process usage
// figures reported with the statistics.
//
// Main thread only: every call comes from the main loop or a main-thread task.
#pragma once

#include <cstdint>
#include <optional>

#include "core/config_params.h"
#include "core/json_codec.h"
#include "plugins/fnf_veth/veth_if_udp.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_counters.h"
#include "plugins/zel_proxy/forwarding/udp_receiver.h"
#include "plugins/zel_proxy/mirror/traffic_mirror_counters.h"

namespace zel::proxy {

// The control plane's settings for one UDP application; absent members change nothing.
struct ControlPlaneUDPProxyFeatureConfig {
  std::optional<bool> enabled;
  std::optional<uint16_t> port;
  TrafficMirrorConfig traffic_mirroring;

  static constexpr auto jsonFields() {
    using T = ControlPlaneUDPProxyFeatureConfig;
    return json::fields(json::field("enabled", &T::enabled), json::field("port", &T::port),
                        json::field("traffic_mirroring", &T::traffic_mirroring));
  }
};

// Process usage reported with the statistics.
struct UsageCounters {
  double CpuSec = 0;     // cpu_sec: CPU seconds since the resource monitor started
  int64_t MemRss = 0;    // mem_rss: resident memory, bytes
  uint64_t MemSys = 0;   // mem_sys: memory obtained from the operating system, bytes
  double UptimeSec = 0;  // uptime_sec: seconds since the resource monitor started

};

// What the control-plane client and the statistics model see of the UDP proxy.
class UdpProxyIF {
 public:
  virtual ~UdpProxyIF() = default;
  virtual fnf_veth::VethIfUdpStatsWithReader GetIfStats() const = 0;
  virtual UdpProxyCountersNonAtomic GetNonAtomicCounters() const = 0;
  virtual void GetTenantsStats(TenantsStats& tenants) const = 0;
  virtual TrafficMirroringStats GetTrafficMirroringStats() const = 0;
  virtual UsageCounters GetUsageStats() = 0;
  virtual void UpdateControlPlaneConfig(const ControlPlaneUDPProxyFeatureConfig& cfg) = 0;
};

}  // namespace zel::proxy
