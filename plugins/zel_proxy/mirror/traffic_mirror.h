// TrafficMirror: the mirroring control of one UDP proxy. It attaches one native mirror
// feature to the proxy's reader, turns `traffic_mirroring` settings (configuration file
// and every control-plane response) into installed, replaced or removed mirrors, finds the
// network interface through which each destination is reached (an rtnetlink RTM_GETROUTE
// query, so local and loopback destinations resolve as the kernel would route them),
// insists on CAP_NET_RAW (root's or granted) and keeps the mirroring counters of the statistics.
//
//   TrafficMirror mirror(veth);   // the UDP proxy makes one for its interface in OnCreate
//   if (auto r = mirror.Init(); !r) ...;
//
// Threads: every method runs on the main thread. The native feature is reached only
// through its binding: mirror changes are handed to the feature's sending thread and
// waited for there; counters are read lock-free. The mirror owns the feature binding and
// both connections; the virtual interface (and its reader) must outlive Destroy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/config_params.h"
#include "core/error.h"
#include "packet_handling/mirror_binding.h"
#include "plugins/fnf_veth/veth_if_udp.h"
#include "plugins/zel_proxy/mirror/mirror_if.h"
#include "plugins/zel_proxy/mirror/traffic_mirror_counters.h"

namespace zel::proxy {

inline constexpr int kTrafficMirrorSlots = 2048;
inline constexpr std::string_view kMirrorNeedsRoot =
    "enabling traffic mirroring requires root privilages";
inline constexpr std::string_view kInvalidMirrorDest = "invalid destination IP address";

enum class ConnectionType : uint8_t { Ipv4 = 0, Ipv6 = 1 };
std::string_view to_string(ConnectionType t);

// True when the process's effective user id is 0.
bool CheckIsRootUser();

// The name of the network interface the kernel would send a datagram to `ip` through,
// asked of the routing table over rtnetlink. Errors: the netlink socket failing, "invalid
// destination IP address", or the kernel's answer (for example no route to the address).
Result<std::string> RouteInterfaceFor(const std::string& ip);

// One family's mirror.
class TrafficMirrorConn {
 public:
  void Init(ConnectionType type, packet_handling::TrafficMirrorFeature* feature) {
    connType = type;
    mirrorFeature = feature;
  }
  // Acts only when the destination differs from the state in force.
  Result<void> SetConfig(const TrafficMirorDestConfig& dest);
  Result<void> SetConfigEnable(const TrafficMirorDestConfig& dest);
  void SetConfigDisable(const TrafficMirorDestConfig& dest);
  // The control counters with the native packet counters of this family.
  TrafficMirrorConnCounters GetCounters() const;

  bool installed() const noexcept { return isInit; }
  ConnectionType type() const noexcept { return connType; }

 private:
  ConnectionType connType = ConnectionType::Ipv4;
  bool isInit = false;
  std::string dstIpAddr;
  int64_t dstPort = 0;
  TrafficMirrorConnCounters counters;
  packet_handling::TrafficMirrorFeature* mirrorFeature = nullptr;
};

class TrafficMirror final : public UdpTrafficMirrorIF {
 public:
  explicit TrafficMirror(fnf_veth::VethIFUdp& veth) : veth(&veth) {}
  ~TrafficMirror() override;
  TrafficMirror(const TrafficMirror&) = delete;
  TrafficMirror& operator=(const TrafficMirror&) = delete;

  // Creates the feature (2048 slots of the interface's MTU per sending lane), starts its
  // sending threads and attaches it to the reader. On failure nothing is left running.
  Result<void> Init() override;
  // Both families, IPv4 first. Enabling either without CAP_NET_RAW changes nothing and
  // fails both with kMirrorNeedsRoot.
  std::pair<Result<void>, Result<void>> SetConfig(const TrafficMirrorConfig& cfg) override;
  // One family; the capability check covers the family asked for.
  Result<void> ConfigureIpv4(const TrafficMirorDestConfig& cfg) override;
  Result<void> ConfigureIpv6(const TrafficMirorDestConfig& cfg) override;
  // Removes the installed mirrors, detaches the feature (its error is returned), stops and
  // destroys it. Idempotent.
  Result<void> Destroy() override;
  TrafficMirrorConfig GetConfig() const override { return Config; }
  TrafficMirrorCounters GetCounters() const;
  TrafficMirroringStats GetStats() const override;

  const TrafficMirrorConn& ipv4() const noexcept { return ipv4Conn; }
  const TrafficMirrorConn& ipv6() const noexcept { return ipv6Conn; }
  packet_handling::TrafficMirrorFeature& feature() noexcept { return mirrorFeature; }

 private:
  Result<void> configureOne(TrafficMirrorConn& conn, const TrafficMirorDestConfig& dest,
                            TrafficMirorDestConfig& stored);

  fnf_veth::VethIFUdp* veth = nullptr;
  TrafficMirrorConfig Config;
  packet_handling::TrafficMirrorFeature mirrorFeature;
  TrafficMirrorConn ipv4Conn;
  TrafficMirrorConn ipv6Conn;
  bool attached_ = false;
};

}  // namespace zel::proxy
