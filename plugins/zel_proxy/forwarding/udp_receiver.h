// UdpReceiver: what the virtual interface calls for every datagram of one UDP
// application. It asks the traffic filter whether the sender is allowed and who it is,
// and hands the datagram to the per-exporter receiver of (tenant, uuid), made on first
// sight by the exporter receiver factory. Blocked senders and over-long uuids are counted
// and dropped; neither is a parse error of the interface.
//
// Receivers of unlisted sources (allowed in blocklist mode, one per address or per
// "<address>:<port>") are bounded: at most max_unlisted_exporters, the one idle longest
// forgotten to make room, and forgotten after idle_timeout. A forgotten receiver's
// description leaves the tenant's metadata, its counters stay in the tenant's totals
// (ExportersForgotten counts it), and a sender that comes back gets a fresh receiver.
//
// Start() attaches the receiver to the interface and Stop() detaches it (through the
// hooks given at construction) and discards what every per-exporter receiver's
// accumulator holds; the per-exporter receivers stay for the life of the proxy.
//
// Main thread only. Nothing is allocated per datagram once an exporter has been seen:
// the lookup takes the filter's views directly, and a listed exporter seen lately is found
// in a small cache by the number of the filter record that named it (ProcessIpResult::
// source: one record always names the same tenant and uuid) without hashing or comparing
// texts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/config_params.h"
#include "plugins/zel_proxy/filter/recency_list.h"
#include "plugins/zel_proxy/forwarding/exporter_receiver.h"

namespace zel::proxy {

struct ExporterKey {
  std::string Tenant;
  std::string Uuid;
};

// Hashes and compares keys as (tenant, uuid), and finds them by a pair of views, so the
// per-datagram lookup builds no string.
struct ExporterKeyView {
  using View = std::pair<std::string_view, std::string_view>;
  static View view(const ExporterKey& k) noexcept { return {k.Tenant, k.Uuid}; }
  static View view(const View& v) noexcept { return v; }
};
struct ExporterKeyHash : ExporterKeyView {
  using is_transparent = void;
  template <typename K>
  std::size_t operator()(const K& k) const noexcept {
    const View v = view(k);
    const std::size_t h = std::hash<std::string_view>{}(v.first);
    return h ^
           (std::hash<std::string_view>{}(v.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
struct ExporterKeyEq : ExporterKeyView {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};
using ExporterReceivers = std::unordered_map<ExporterKey, std::unique_ptr<ExporterUdpReceiverIF>,
                                             ExporterKeyHash, ExporterKeyEq>;

// One tenant's statistics as the statistics walk collects them: its transmit counters
// summed over the workers, its exporters' receive counters summed, and each exporter's
// own statistics by uuid.
struct TenantStats {
  HttpTenantTransmitterCountersNonAtomic httpTransmitter;   // http_transmitter
  ExporterUdpReceiverCounters udpReceiver;                  // udp_receiver
  std::map<std::string, ExporterUdpReceiverStats> devices;  // devices
};
using TenantsStats = std::map<std::string, TenantStats, std::less<>>;

class UdpReceiver {
 public:
  using Hook = std::function<void()>;

  // `attach` registers handleRxPacket with the interface, `detach` removes it; either may
  // be empty (tests drive handleRxPacket directly).
  UdpReceiver(UdpReceiverParams params, ExporterUdpReceiverFactory& factory, Hook attach = {},
              Hook detach = {});
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // The bounds of unlisted exporters' receivers (by default none).
  void SetLimits(const zel::SourceLimits& limits);

  void Start();
  void Stop();
  // Hands every exporter's open batch to its worker (before Stop, when draining).
  void Flush();
  void OnRemove() { Stop(); }
  bool started() const noexcept { return params_.started; }

  // One datagram; the views are valid for the call only. Runs for every datagram: defined
  // here, inline, so that the interface's callback makes one call fewer.
  [[gnu::always_inline]] void handleRxPacket(const RxDatagramView& d) {
    UdpProxyCounters& c = *params_.counters;
    c.UdpRxPkts += 1;
    const ProcessIpResult res = params_.trafficFilter->ProcessIp(
        d.expIp, d.expPort, params_.proxyAppName, TrafficType::UDP);
    if (!res.allowed) {
      c.UdpRxPktsBlocked += 1;
      return;
    }
    if (res.uuid.size() > kMaxDeviceUuidLen) {
      c.UdpRxLongId += 1;
      return;
    }
    exporterReceiver(res, d.expIp).handleRxPacket(d);
  }
  // A datagram of `len` bytes from d's sender that the interface dropped for being longer
  // than `limit`: judged like any datagram, then counted (udp_rx_pkts_oversize, and
  // against its exporter) and warned about (sampled); nothing is forwarded.
  void handleOversizeDatagram(const RxDatagramView& d, uint32_t len, uint32_t limit);

  // Adds every exporter's statistics into `tenants`.
  void GetExportersStats(TenantsStats& tenants) const;
  zel::NetfolwUdpReceiverConfig getConfig() const { return factory_.getConfig(); }
  int64_t getMaxMsgSize() const { return factory_.getMaxMsgSize(); }

  const ExporterReceivers& perExporterReceivers() const noexcept { return perExporterReceivers_; }
  std::size_t unlistedExporters() const noexcept { return unlistedLru_.size(); }
  // Forgets the receivers of unlisted exporters idle for idle_timeout (also done on every
  // datagram).
  void ExpireIdle() {
    if (idleSec_ > 0 && unlistedLru_.oldest() != nullptr) expireOldest();
  }

 private:
  // The recency entry of an unlisted exporter's receiver; the node of unlisted_ keeps it
  // in place, and `key` points to that node's key.
  struct UnlistedExporter : RecencyLink {
    const ExporterKey* key = nullptr;
  };
  using UnlistedExporters =
      std::unordered_map<ExporterKey, UnlistedExporter, ExporterKeyHash, ExporterKeyEq>;

  void forget(UnlistedExporter& e);
  // ExpireIdle's walk from the oldest receiver.
  void expireOldest();

  // A listed exporter's receiver as last found for the filter record `source`.
  struct RecentReceiver {
    uint64_t source = 0;  // 0: empty
    ExporterUdpReceiverIF* receiver = nullptr;
  };
  static constexpr std::size_t kRecentReceivers = 64;
  // Records are numbered in the order the filter first sees them, so the low bits spread
  // up to 64 exporters over distinct slots.
  RecentReceiver& recentSlot(uint64_t source) noexcept {
    return recent_[source & (kRecentReceivers - 1)];
  }

  // The per-exporter receiver of an allowed sender, made on first sight.
  ExporterUdpReceiverIF& exporterReceiver(const ProcessIpResult& res, std::span<const uint8_t> ip) {
    // Forgetting happens before the lookup, so the receiver returned stays.
    ExpireIdle();
    const RecentReceiver& recent = recentSlot(res.source);
    if (!res.unlisted && res.source != 0 && recent.source == res.source) {
      if (!recent.receiver->describedBy(res.source)) [[unlikely]]
        recent.receiver->UpdateExpInfo(res.name, ip, res.opaqueInfo, res.source);
      return *recent.receiver;
    }
    return findOrCreate(res, ip);
  }
  // exporterReceiver past the recent-receiver cache: the map's way.
  [[gnu::noinline]] ExporterUdpReceiverIF& findOrCreate(const ProcessIpResult& res,
                                                        std::span<const uint8_t> ip);

  UdpReceiverParams params_;
  ExporterUdpReceiverFactory& factory_;
  Hook attach_;
  Hook detach_;
  ExporterReceivers perExporterReceivers_;
  UnlistedExporters unlisted_;
  RecencyList<UnlistedExporter> unlistedLru_;
  // Emptied whenever a receiver is forgotten.
  std::array<RecentReceiver, kRecentReceivers> recent_{};
  // The counters of forgotten receivers, by tenant: they stay in the tenant's totals.
  std::map<std::string, ExporterUdpReceiverCounters, std::less<>> forgottenCounters_;
  uint64_t maxUnlisted_ = 0;
  int64_t idleSec_ = 0;
};

}  // namespace zel::proxy
