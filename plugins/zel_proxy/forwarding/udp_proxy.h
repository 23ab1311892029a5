// UdpProxy: the flow-forwarding engine of one UDP application ("netflow").
//
// It owns the UDP virtual interface (and through it the native reader), the UDP receiver
// with its per-exporter receivers, the HTTP transmitter, the pool of packet batches, the
// traffic mirror hook and a resource monitor. It starts and stops packet processing,
// applies the control plane's settings for the application (enable, listening port,
// mirroring) and hands counters and statistics to the statistics model.
//
//   UdpProxy proxy(tctx, "netflow", logger, sampledLogger, eventLogger);
//   NetflowExporterUdpReceiverFactory factory(cfg.udp_proxy.netflow);
//   if (auto r = proxy.OnCreate(params, factory); !r) ...;
//
// Main thread only: creation, start/stop, control-plane updates (through main-thread
// tasks), statistics collection and the interface's datagram callback. The transmitter
// workers write only the atomic counters and the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config_params.h"
#include "core/error.h"
#include "core/log.h"
#include "core/res_monitor.h"
#include "core/thread_ctx.h"
#include "plugins/fnf_veth/veth_if_udp.h"
#include "plugins/zel_proxy/batch/batch_pool.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"
#include "plugins/zel_proxy/forwarding/exporter_receiver.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_counters.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_if.h"
#include "plugins/zel_proxy/forwarding/udp_receiver.h"
#include "plugins/zel_proxy/mirror/mirror_if.h"
#include "plugins/zel_proxy/transmit/http_transmitter.h"

namespace zel::proxy {

// What the UDP proxy is created with.
struct UdpProxyParams {
  zel::UdpProxyConfig Config;  // the application's keys but the three batch keys
  zel::DeliveryConfig Delivery;  // back-off, circuit, tenant shares, spool
  std::string DeviceId;
  UdpProxyTrafficFilter* TrafficFilter = nullptr;
  // The plugin's tenants holder: replaced whole by the control plane, read by the
  // transmitter workers for every request. Must outlive the proxy.
  const SharedTenants* TenantsInfo = nullptr;
  // udp_proxy.netflow.rx_max_datagram_size: the longest datagram taken (0: the largest
  // MTU of the host's non-loopback interfaces).
  int64_t MaxDatagramSize = 0;
  // The bounds of unlisted exporters' receivers (by default none).
  zel::SourceLimits Limits;
  // udp_proxy.netflow.stop_drain_timeout: how long Stop() lets the workers post.
  std::chrono::nanoseconds StopDrainTimeout{0};
};

class UdpProxy final : public UdpProxyIF {
 public:
  // `tctx` and `eventLogger` must outlive the proxy. `logger` is the proxy's logger,
  // `sampledLogger` its sampled form.
  UdpProxy(CThreadCtx& tctx, std::string proxyAppName, Logger logger, Logger sampledLogger,
           EventLogger* eventLogger);
  ~UdpProxy() override;
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  // Builds every component and starts packet processing when the application is
  // enabled. `factory` is used until the proxy goes and must be destroyed before it (its
  // accumulators return batches to the proxy's pool). A failure leaves the proxy partly
  // built.
  Result<void> OnCreate(const UdpProxyParams& params, ExporterUdpReceiverFactory& factory);
  void OnRemove();
  // Starts the transmitter and/or the receiver. A proxy already started but with
  // neither running (created disabled) starts both parts asked for.
  Result<void> Start(bool startTransmitter, bool startReceiver);
  // Stops packet processing after a drain: the open batches go to their workers, which
  // post what is queued until StopDrainTimeout has passed; what is left then is dropped
  // and counted (pkts_dropped_stop). Blocks the calling (main) thread for the
  // drain; logs "Stopped packet processing" with what the deadline cut off.
  Result<void> Stop();
  bool IsStarted() const noexcept { return isStarted_; }

  zel::UdpProxyConfig GetConfig() const;
  zel::NetfolwUdpReceiverConfig GetReceiverConfig() const;

  // UdpProxyIF.
  fnf_veth::VethIfUdpStatsWithReader GetIfStats() const override;
  UdpProxyCountersNonAtomic GetNonAtomicCounters() const override;
  void GetTenantsStats(TenantsStats& tenants) const override;
  TrafficMirroringStats GetTrafficMirroringStats() const override;
  UsageCounters GetUsageStats() override;
  void UpdateControlPlaneConfig(const ControlPlaneUDPProxyFeatureConfig& cfg) override;

  // Installs the mirror used from OnCreate on (before OnCreate only); without one the
  // proxy makes a TrafficMirror for its interface.
  void SetTrafficMirror(std::unique_ptr<UdpTrafficMirrorIF> mirror) {
    trafficMirror_ = std::move(mirror);
  }

  // For tests and the management methods.
  UdpProxyCounters& counters() noexcept { return counters_; }
  fnf_veth::VethIFUdp* veth() noexcept { return udpVeth_.get(); }
  UdpReceiver* udpReceiver() noexcept { return udpReceiver_.get(); }
  HttpTransmitter* httpTransmitter() noexcept { return httpTransmitter_.get(); }
  const std::string& proxyAppName() const noexcept { return proxyAppName_; }

 private:
  class TenantsDirectory;

  Result<void> fail(std::string text);
  void applyMirroring(const TrafficMirrorConfig& cfg, bool toEventLog);
  fnf_veth::RC onDatagram(fnf_veth::UdpDataForCb* d);

  zel::UdpProxyConfig config_;
  std::string proxyAppName_;
  std::string deviceId_;
  bool isStarted_ = false;
  CThreadCtx& tctx_;
  Logger logger_;
  Logger sampledLogger_;
  EventLogger* eventLogger_;
  UdpProxyCounters counters_;
  UdpProxyTrafficFilter* trafficFilter_ = nullptr;  // for its source-table counters
  PktsBatchPool pktsBatchPool_;
  std::unique_ptr<TenantsDirectory> tenantsDirectory_;
  std::unique_ptr<fnf_veth::VethIFUdp> udpVeth_;
  std::unique_ptr<HttpTransmitter> httpTransmitter_;
  std::unique_ptr<UdpReceiver> udpReceiver_;
  std::unique_ptr<UdpTrafficMirrorIF> trafficMirror_;
  std::unique_ptr<ResMonitorIf> resMonitor_;
  bool removed_ = false;
  std::chrono::nanoseconds stopDrainTimeout_{0};
};

}  // namespace zel::proxy
