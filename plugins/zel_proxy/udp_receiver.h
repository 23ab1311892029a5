// UdpReceiver: what the virtual interface calls for every datagram of one UDP
// application. It asks the traffic filter whether the sender is allowed and who it is,
// and hands the datagram to the per-exporter receiver of (tenant, uuid), made on first
// sight by the exporter receiver factory. Blocked senders and over-long uuids are counted
// and dropped; neither is a parse error of the interface.
//
// Start() attaches the receiver to the interface and Stop() detaches it (through the
// hooks given at construction) and discards what every per-exporter receiver's
// accumulator holds; the per-exporter receivers stay for the life of the proxy.
//
// Main thread only. Nothing is allocated per datagram once an exporter has been seen:
// the lookup takes the filter's views directly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/zel_proxy/exporter_receiver.h"

namespace zel::proxy {

struct ExporterKey {
  std::string Tenant;
  std::string Uuid;
};

// Orders keys by (tenant, uuid) and finds them by a pair of views.
struct ExporterKeyLess {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View view(const ExporterKey& k) noexcept { return {k.Tenant, k.Uuid}; }
  static View view(const View& v) noexcept { return v; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) < view(b);
  }
};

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

  void Start();
  void Stop();
  void OnRemove() { Stop(); }
  bool started() const noexcept { return params_.started; }

  // One datagram; the views are valid for the call only.
  void handleRxPacket(const RxDatagramView& d);

  // Adds every exporter's statistics into `tenants`.
  void GetExportersStats(TenantsStats& tenants) const;
  zel::NetfolwUdpReceiverConfig getConfig() const { return factory_.getConfig(); }
  int64_t getMaxMsgSize() const { return factory_.getMaxMsgSize(); }

  const std::map<ExporterKey, std::unique_ptr<ExporterUdpReceiverIF>, ExporterKeyLess>&
  perExporterReceivers() const noexcept {
    return perExporterReceivers_;
  }

 private:
  UdpReceiverParams params_;
  ExporterUdpReceiverFactory& factory_;
  Hook attach_;
  Hook detach_;
  std::map<ExporterKey, std::unique_ptr<ExporterUdpReceiverIF>, ExporterKeyLess>
      perExporterReceivers_;
};

}  // namespace zel::proxy
