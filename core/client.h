// An emulated client: one endpoint inside a namespace, identified by its MAC address and
// optionally by IPv4 and IPv6 addresses.
//
// A client carries its own plugin container (client level), the address logic plugins
// need (link-local and SLAAC addresses, source address choice, gateways and their MACs,
// MTU) and the resolution of its gateways: AttemptResolve() checks at once and then every
// 100 ticks, at most 5 more times, whether the IPv4 and IPv6 gateways are known, and
// broadcasts "dg_mac_resolved" with the resolved bits to its plugins when one becomes so.
//
// Ownership: the namespace owns its clients (CNSCtx::AddClient takes them); a client is
// destroyed when it is removed or when its namespace goes away. Its resolution timer runs
// on the thread context's timer wheel and is stopped on removal and on destruction.
// Main thread only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/addr_keys.h"
#include "core/ds/dlist.h"
#include "core/error.h"
#include "core/json_codec.h"
#include "core/l2_header.h"
#include "core/plugin_ctx.h"
#include "core/timer_wheel.h"
#include "core/tunnel_key.h"

namespace zel {

class CNSCtx;
class CThreadCtx;

// A gateway whose MAC is learnt: {"resolve": learnt, "rmac": its MAC}.
struct CClientDg {
  bool Resolve = false;
  MACKey Rmac;
  static constexpr auto jsonFields() {
    using T = CClientDg;
    return json::fields(json::field("resolve", &T::Resolve), json::field("rmac", &T::Rmac));
  }
};

// What the IPv6 router advertised.
struct CClientIpv6Nd {
  uint16_t Mtu = 0;
  MACKey Dgmac;
  Ipv6Key Prefix;
  uint8_t PrefixLen = 0;
  Ipv6Key Ipv6;  // the router's address
  static constexpr auto jsonFields() {
    using T = CClientIpv6Nd;
    return json::fields(json::field("mtu", &T::Mtu), json::field("dgmac", &T::Dgmac),
                        json::field("prefix", &T::Prefix), json::field("prefix_len", &T::PrefixLen),
                        json::field("ipv6", &T::Ipv6));
  }
};

// One client of "ctx_client_add".
struct CClientCmd {
  MACKey Mac;
  Ipv4Key Ipv4;
  Ipv4Key DgIpv4;
  uint16_t Ipv4Mtu = 0;
  Ipv6Key Ipv6;
  Ipv6Key DgIpv6;
  bool Ipv6ForceDGW = false;
  MACKey Ipv6ForcedgMac;
  bool Ipv4ForceDGW = false;
  MACKey Ipv4ForcedgMac;
  std::optional<PluginInitMap> Plugins;

  static constexpr auto jsonFields() {
    using T = CClientCmd;
    namespace j = json;
    return j::fields(
        j::field("mac", &T::Mac, j::required), j::field("ipv4", &T::Ipv4),
        j::field("ipv4_dg", &T::DgIpv4), j::field("ipv4_mtu", &T::Ipv4Mtu),
        j::field("ipv6", &T::Ipv6), j::field("dg_ipv6", &T::DgIpv6),
        j::field("ipv6_force_dg", &T::Ipv6ForceDGW), j::field("ipv6_force_mac", &T::Ipv6ForcedgMac),
        j::field("ipv4_force_dg", &T::Ipv4ForceDGW), j::field("ipv4_force_mac", &T::Ipv4ForcedgMac),
        j::field("plugs", &T::Plugins, j::omitEmpty));
  }
};

// What "ctx_client_get_info" answers for one client.
struct CClientInfo {
  MACKey Mac;
  Ipv4Key Ipv4;
  Ipv4Key DgIpv4;
  uint16_t Ipv4Mtu = 0;
  Ipv6Key Ipv6Local;
  Ipv6Key Ipv6Slaac;
  Ipv6Key Ipv6;
  Ipv6Key DgIpv6;
  Ipv6Key DhcpIpv6;
  bool Ipv6ForceDGW = false;
  MACKey Ipv6ForcedgMac;
  bool Ipv4ForceDGW = false;
  MACKey Ipv4ForcedgMac;
  std::optional<CClientDg> DGW;
  std::optional<CClientIpv6Nd> Ipv6Router;
  std::optional<CClientDg> Ipv6DGW;
  std::vector<std::string> PlugNames;

  static constexpr auto jsonFields() {
    using T = CClientInfo;
    namespace j = json;
    return j::fields(
        j::field("mac", &T::Mac), j::field("ipv4", &T::Ipv4), j::field("ipv4_dg", &T::DgIpv4),
        j::field("ipv4_mtu", &T::Ipv4Mtu), j::field("ipv6_local", &T::Ipv6Local),
        j::field("ipv6_slaac", &T::Ipv6Slaac), j::field("ipv6", &T::Ipv6),
        j::field("dg_ipv6", &T::DgIpv6), j::field("dhcp_ipv6", &T::DhcpIpv6),
        j::field("ipv6_force_dg", &T::Ipv6ForceDGW), j::field("ipv6_force_mac", &T::Ipv6ForcedgMac),
        j::field("ipv4_force_dg", &T::Ipv4ForceDGW), j::field("ipv4_force_mac", &T::Ipv4ForcedgMac),
        j::field("dgw", &T::DGW), j::field("ipv6_router", &T::Ipv6Router),
        j::field("ipv6_dgw", &T::Ipv6DGW), j::field("plug_names", &T::PlugNames));
  }
};

class CClient : public ds::DList, private CHTimerOnEvent {
 public:
  static constexpr uint16_t kDefaultMtu = 1500;
  static constexpr uint8_t kMaxResolveAttempts = 5;
  static constexpr uint32_t kResolveIntervalTicks = 100;
  static constexpr uint8_t kIpv4Resolved = 0x01;
  static constexpr uint8_t kIpv6Resolved = 0x02;

  // Mask 255.255.255.255, MTU 1500, an empty client-level plugin container.
  CClient(CNSCtx* ns, const MACKey& mac, const Ipv4Key& ipv4, const Ipv4Key& dgIpv4,
          const Ipv6Key& ipv6);
  // The same from a command: its non-zero "ipv4_mtu" replaces the MTU; the IPv6 gateway
  // and the forced gateways are copied.
  static std::unique_ptr<CClient> NewClientCmd(CNSCtx* ns, const CClientCmd& cmd);
  ~CClient();

  // Gateway resolution: checks now, then every 100 ticks up to 5 more times.
  void AttemptResolve();
  // Stops resolution, removes every plugin and clears the event subscriptions.
  void OnRemove();

  // fe80::/64 with the modified EUI-64 interface id of the MAC.
  Ipv6Key GetIpv6LocalLink() const noexcept;
  // The router's /64 prefix with the same interface id; none without such a router.
  std::optional<Ipv6Key> GetIpv6Slaac() const noexcept;
  // The address is link-local (fe80::/64) or in the router's /64 prefix.
  bool IsValidPrefix(const Ipv6Key& addr) const noexcept;
  // DHCPv6, static, SLAAC or link-local address of this client.
  bool OwnsIPv6(const Ipv6Key& addr) const noexcept;
  // DHCPv6, else static, else SLAAC; " No IPv6 found for this client! client <mac> ".
  Result<Ipv6Key> GetSourceIPv6() const;
  // The same without the error (zero when there is none).
  Ipv6Key ResolveSourceIPv6() const noexcept;
  std::optional<MACKey> ResolveIPv4DGMac() const noexcept;
  std::optional<MACKey> ResolveIPv6DGMac() const noexcept;
  std::optional<Ipv6Key> ResolveDGIPv6() const noexcept;
  std::optional<std::pair<Ipv6Key, MACKey>> ResolveDGv6() const noexcept;
  bool IsDGIpv6(const Ipv6Key& addr) const noexcept;
  uint16_t GetIPv6MTU() const noexcept;

  // Change an address through the namespace (which keeps its indexes in step).
  Result<void> UpdateIPv4(const Ipv4Key& v);
  Result<void> UpdateIPv6(const Ipv6Key& v);
  Result<void> UpdateDIPv6(const Ipv6Key& v);
  // Replaces the IPv4 gateway and broadcasts "update_dgipv4" (old, new).
  void UpdateDgIpv4(const Ipv4Key& v);

  // The frame is longer than 6 bytes and addressed to this client's MAC.
  bool IsUnicastToMe(std::span<const uint8_t> frame) const noexcept;
  L2Header GetL2Header(bool broadcast, uint16_t ethertype) const noexcept;
  CClientInfo GetInfo() const;

  void SetTransportCtx(void* t) noexcept { transport_ = t; }
  void* GetTransportCtx() const noexcept { return transport_; }

  uint8_t BitMask() const noexcept { return bitMask_; }
  uint8_t ResolveAttempts() const noexcept { return resolveAttempts_; }
  bool ResolveTimerRunning() const noexcept { return timer_.IsRunning(); }

  CNSCtx* Ns;
  Ipv4Key Ipv4;
  Ipv4Key Maskv4;
  Ipv4Key DgIpv4;
  MACKey Mac;
  uint16_t MTU = kDefaultMtu;
  std::optional<CClientDg> DGW;
  std::optional<CClientIpv6Nd> Ipv6Router;
  std::optional<CClientDg> Ipv6DGW;
  Ipv6Key Ipv6;
  Ipv6Key DgIpv6;
  Ipv6Key Dhcpv6;
  bool Ipv6ForceDGW = false;
  MACKey Ipv6ForcedgMac;
  bool ForceDGW = false;
  MACKey Ipv4ForcedgMac;
  PluginCtx PlugCtx;

 private:
  // The resolution timer fired (or AttemptResolve runs the first check).
  void OnEvent(void* a, void* b) override;
  CThreadCtx* tctx() const noexcept;
  // The 8-byte interface id of the MAC written into bytes 8..15 of `out`.
  void setInterfaceId(Ipv6Key& out) const noexcept;
  bool routerHas64Prefix() const noexcept { return Ipv6Router && Ipv6Router->PrefixLen == 64; }

  void* transport_ = nullptr;
  CHTimerObj timer_;
  bool timerBound_ = false;
  uint8_t bitMask_ = 0;
  uint8_t resolveAttempts_ = 0;
  uint8_t maxResolveAttempts_ = 0;
};

}  // namespace zel
