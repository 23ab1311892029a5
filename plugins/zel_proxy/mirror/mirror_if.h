// UdpTrafficMirrorIF: the seam through which a UDP proxy drives its traffic mirror. The
// mirroring control (choosing the outgoing interface, opening the raw sockets, attaching
// the mirror feature to the interface's reader) lives behind it (TrafficMirror); tests
// plug in their own.
//
// Main thread only.
#pragma once

#include <utility>

#include "core/config_params.h"
#include "core/error.h"
#include "plugins/zel_proxy/mirror/traffic_mirror_counters.h"

namespace zel::proxy {

class UdpTrafficMirrorIF {
 public:
  virtual ~UdpTrafficMirrorIF() = default;
  virtual Result<void> Init() = 0;
  virtual Result<void> ConfigureIpv4(const TrafficMirorDestConfig& cfg) = 0;
  virtual Result<void> ConfigureIpv6(const TrafficMirorDestConfig& cfg) = 0;
  // Both families at once (IPv4 result first), for checks that cover both.
  virtual std::pair<Result<void>, Result<void>> SetConfig(const TrafficMirrorConfig& cfg) {
    auto r4 = ConfigureIpv4(cfg.ipv4);
    auto r6 = ConfigureIpv6(cfg.ipv6);
    return {std::move(r4), std::move(r6)};
  }
  virtual Result<void> Destroy() = 0;
  // The destinations in force now.
  virtual TrafficMirrorConfig GetConfig() const = 0;
  // The statistics section; all zero when nothing mirrors.
  virtual TrafficMirroringStats GetStats() const { return {}; }
};

}  // namespace zel::proxy
