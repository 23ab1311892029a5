/*
 * Wires a UDP interface to a batching receiver and an HTTP transmitter, and runs that pipeline
 * from the main thread. OnCreate builds the parts in dependency order, because sizes flow from the
 * interface's MTU through the factory's message size to the pool and the transmitter. Each
 * datagram then passes from the interface callback to the receiver, whose batches the transmitter
 * posts to a URL rendered per tenant. Start, Stop and the control-plane update share isStarted_,
 * while removed_ makes the teardown run once. The getters merge live counters with the filter's
 * and the tenants' figures into copies for reporting.
 */
#include "plugins/zel_proxy/forwarding/udp_proxy.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "core/url_template.h"
#include "plugins/zel_proxy/mirror/traffic_mirror.h"

namespace zel::proxy {

// The transmitter's view of tenants: the data URL rendered from the target's template
// over the target, the tenant and the device id, and the bearer token from the plugin's
// tenants holder (which the control plane replaces whole; every lookup takes the map in
// force). Thread-safe: the template and the base data are immutable after construction.
class UdpProxy::TenantsDirectory final : public TenantDirectory {
 public:
  // A template that does not parse does not stop construction: the error is kept, and dstUrl
  // returns it for every tenant.
  TenantsDirectory(const TargetURLConfig& target, const std::string& deviceId,
                   const SharedTenants* tenants)
      : tenants_(tenants) {
    auto t = UrlTemplate::parse(target.url_format);
    if (t) {
      template_.emplace(std::move(*t));
    } else {
      parseError_ = t.error();
    }
    base_ = target.templateData();
    base_["UrlFormat"] = target.url_format;
    json::Value headers = json::Value::object();
    for (const auto& [k, v] : target.http_headers) headers[k] = v;
    base_["HTTPHeaders"] = std::move(headers);
    base_["Base"] = json::Value{{"DeviceId", deviceId}};
  }

  // Renders from a copy of base_, because workers may ask for URLs at the same time and only
  // "Tenant" differs between requests.
  Result<std::string> dstUrl(std::string_view tenant) const override {
    if (!template_) return std::unexpected(parseError_);
    json::Value data = base_;
    data["Tenant"] = std::string(tenant);
    return template_->render(data);
  }

  TenantAuth tenantAuth(std::string_view tenant) const override {
    if (tenants_ == nullptr) return {};
    // The shared_ptr keeps this map alive through the lookup even if the control plane puts
    // another in its place meanwhile.
    std::shared_ptr<const TenantsMap> m = tenants_->get();
    auto it = m->find(std::string(tenant));
    if (it == m->end()) return {};
    return {true, it->second.jwt};
  }

 private:
  const SharedTenants* tenants_;
  std::optional<UrlTemplate> template_;
  // Has meaning only while template_ is empty.
  Error parseError_{""};
  json::Value base_;
};

UdpProxy::UdpProxy(CThreadCtx& tctx, std::string proxyAppName, Logger logger, Logger sampledLogger,
                   EventLogger* eventLogger)
    : proxyAppName_(std::move(proxyAppName)),
      tctx_(tctx),
      logger_(std::move(logger)),
      sampledLogger_(std::move(sampledLogger)),
      eventLogger_(eventLogger) {}

// udpVeth_ is set early in OnCreate, so a proxy whose creation failed after that point is torn
// down here too. An earlier OnRemove() makes this a no-op.
UdpProxy::~UdpProxy() {
  if (udpVeth_ && !removed_) OnRemove();
}

Result<void> UdpProxy::fail(std::string text) {
  logger_.error(text);
  return std::unexpected(Error(std::move(text)));
}

Result<void> UdpProxy::OnCreate(const UdpProxyParams& params, ExporterUdpReceiverFactory& factory) {
  config_ = params.Config;
  deviceId_ = params.DeviceId;
  trafficFilter_ = params.TrafficFilter;
  // A negative timeout counts as zero, so the deadline in Stop() is never earlier than its own
  // start.
  stopDrainTimeout_ = std::max(params.StopDrainTimeout, std::chrono::nanoseconds{0});

  auto monitor = std::make_unique<ResMonitor>();
  if (auto r = monitor->Init(); !r) {
    return fail(fmt::format("failed to init resource monitor, err: {}", r.error().text()));
  }
  resMonitor_ = std::move(monitor);

  udpVeth_ = std::make_unique<fnf_veth::VethIFUdp>();
  // The configured values are 64-bit, so they are clamped before narrowing: an oversized queue
  // becomes INT32_MAX instead of wrapping, and zero or less becomes 1.
  const int queueSize =
      static_cast<int>(std::clamp<int64_t>(config_.receive_pkt_queue_size, 1, INT32_MAX));
  // Zero stays valid here, as it selects the size by MTU.
  const int maxDatagram =
      static_cast<int>(std::clamp<int64_t>(params.MaxDatagramSize, 0, kMaxRxDatagramSize));
  if (auto r = udpVeth_->Create(config_.rx_udp_port, queueSize, tctx_.GetVethChan(),
                                tctx_.GetTimerCtx(), maxDatagram);
      !r) {
    return fail(fmt::format("failed to create UDP veth, err: {}", r.error().text()));
  }

  // The factory may raise the chunk size to fit the interface's MTU: let it do so before
  // the pool and the transmitter size their buffers from it.
  factory.init(udpVeth_->GetMtu());
  // At least 1, because the batch budget is divided by it below.
  const int64_t maxMsgSize = std::max<int64_t>(factory.getMaxMsgSize(), 1);
  pktsBatchPool_.SetNew(poolNewPktsBatch(counters_, maxMsgSize, config_.pkts_batch_max_mem));

  // The same clamped count sizes the per-worker counters and the transmitter, and the vector gets
  // its size before the transmitter exists.
  const int64_t workers = std::clamp<int64_t>(config_.http_tx_parallel, 1, 4096);
  counters_.HttpTxWorkerCalls.assign(static_cast<std::size_t>(workers), 0);

  HttpTransmitterSettings s;
  s.httpTxParallel = static_cast<int>(workers);
  s.httpTxChanSize = static_cast<int>(std::clamp<int64_t>(config_.http_tx_chan_size, 0, INT32_MAX));
  s.isCompress = config_.is_compress;
  s.httpTxMaxPostFailRetries =
      static_cast<int>(std::clamp<int64_t>(config_.http_tx_max_post_fail_retries, 0, INT32_MAX));
  s.httpTxMaxPost5xxRetries =
      static_cast<int>(std::clamp<int64_t>(config_.http_tx_max_post_5xx_retries, 0, INT32_MAX));
  // Ten minutes on top of the longest aggregation time: with batches open for up to 1 s, the limit
  // is 601 s.
  s.maxBatchAge = factory.getMaxAggDur() + std::chrono::seconds(600);
  s.maxMsgSize = static_cast<std::size_t>(maxMsgSize);
  for (const auto& [k, v] : config_.target_url.http_headers) s.httpHeaders.emplace_back(k, v);
  s.client.timeout = config_.http_client_timeout;
  const DeliveryConfig& dl = params.Delivery;
  s.tenantSharePercent = static_cast<int>(std::clamp<int64_t>(dl.tenant_share_percent, 1, 100));
  // The floor is applied before the cast, which truncates: 200 us would become 0 ms, but is raised
  // to 1 ms. The maximum is then never below the base, so a base of 500 ms with a maximum of 100
  // ms gives 500 ms for both.
  s.backoff.base = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(dl.retry_backoff_base, std::chrono::nanoseconds(std::chrono::milliseconds(1))));
  s.backoff.max = std::max(s.backoff.base, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               dl.retry_backoff_max));
  s.backoff.circuitThreshold =
      static_cast<int>(std::clamp<int64_t>(dl.circuit_failures, 0, INT32_MAX));
  s.spool.dir = dl.spool_dir;
  // A negative limit becomes 0 first, since -1 converted to unsigned would be an enormous limit.
  s.spool.maxBytes = static_cast<uint64_t>(std::max<int64_t>(dl.spool_max_bytes, 0));
  s.spool.maxAge = std::chrono::duration_cast<std::chrono::seconds>(dl.spool_max_age);
  // Copied out because s is moved into the transmitter before the share is needed.
  const int tenantShare = s.tenantSharePercent;
  // Declared ahead of httpTransmitter_ in the class, as are the counters and the pool, so the
  // transmitter is destroyed before the objects it is handed here.
  tenantsDirectory_ =
      std::make_unique<TenantsDirectory>(config_.target_url, deviceId_, params.TenantsInfo);
  httpTransmitter_ = std::make_unique<HttpTransmitter>(
      std::move(s), HttpTransmitterDeps{counters_.httpTx(), counters_.batch(), pktsBatchPool_,
                                        *tenantsDirectory_, logger_});
  // A tenant's part of the batch budget, in batches.
  const int64_t poolBatches = std::max<int64_t>(config_.pkts_batch_max_mem / maxMsgSize, 1);
  // A 64 MiB budget with 64 KiB messages is 1024 batches, and a 25 percent share of it is 256. The
  // floor of 1 matters for small budgets: 10 percent of 3 batches would round down to 0.
  httpTransmitter_->shares().setMaxHeld(std::max<int64_t>(poolBatches * tenantShare / 100, 1));

  UdpReceiverParams rp;
  rp.proxyAppName = proxyAppName_;
  rp.counters = &counters_;
  rp.timerCtx = &tctx_.GetTimerCtx();
  rp.pktsBatchPool = &pktsBatchPool_;
  rp.httpTransmitter = httpTransmitter_.get();
  rp.trafficFilter = params.TrafficFilter;
  rp.logger = logger_;
  rp.sampledLogger = sampledLogger_;
  // The receiver gets one hook that installs onDatagram on the interface and one that removes it.
  // Both hold the raw pointer, so the interface must outlive the receiver; the member order sees
  // to that at destruction.
  fnf_veth::VethIFUdp* veth = udpVeth_.get();
  udpReceiver_ = std::make_unique<UdpReceiver>(
      std::move(rp), factory,
      [this, veth] { veth->SetFnfCb([this](fnf_veth::UdpDataForCb* d) { return onDatagram(d); }); },
      [veth] { veth->CbDel(); });
  udpReceiver_->SetLimits(params.Limits);

  // The mirror attaches to the interface's reader once its notification thread runs.
  udpVeth_->SetEventLogger(eventLogger_);
  udpVeth_->StartRxThread();
  if (!trafficMirror_) trafficMirror_ = std::make_unique<TrafficMirror>(*udpVeth_);
  if (auto r = trafficMirror_->Init(); !r) {
    return fail(
        fmt::format("failed to init {} traffic mirror, err: {}", proxyAppName_, r.error().text()));
  }
  // A mirroring error is only logged and does not fail the creation.
  applyMirroring(config_.traffic_mirroring, false);

  // With enabled false this starts neither part but still sets isStarted_, the case Start() allows
  // for when a later request comes.
  if (auto r = Start(config_.enabled, config_.enabled); !r) {
    return fail(fmt::format("failed to start UDP proxy, err: {}", r.error().text()));
  }
  logger_.info("OnCreate event - udp-proxy plugin initialization finished successfully");
  return {};
}

fnf_veth::RC UdpProxy::onDatagram(fnf_veth::UdpDataForCb* d) {
  // The oversize view has an empty payload: only the sender's address and port, the datagram's
  // length and the interface's MTU go on.
  if (d->OversizeLen != 0) [[unlikely]] {
    udpReceiver_->handleOversizeDatagram(RxDatagramView{d->ExpIp, d->ExpPort, {}}, d->OversizeLen,
                                         static_cast<uint32_t>(udpVeth_->GetMtu()));
    return fnf_veth::RC::RCOk;
  }
  udpReceiver_->handleRxPacket(RxDatagramView{d->ExpIp, d->ExpPort, d->FnfData});
  // Blocked senders and over-long uuids are counted by the receiver; for the interface
  // every datagram is handled.
  return fnf_veth::RC::RCOk;
}

// The two address families are reported separately, so an error in one does not hide the other's.
// Ids 1 and 2 tell them apart in the event log, where 0 is a failed port change.
void UdpProxy::applyMirroring(const TrafficMirrorConfig& cfg, bool toEventLog) {
  auto report = [&](std::string msg, int id) {
    logger_.error(msg);
    if (toEventLog && eventLogger_ != nullptr) eventLogger_->error(msg, {F("id", id)});
  };
  auto [r4, r6] = trafficMirror_->SetConfig(cfg);
  if (auto& r = r4; !r) {
    report(fmt::format("error configuring {} IPv4 traffic mirroring, err: {}", proxyAppName_,
                       r.error().text()),
           1);
  }
  if (auto& r = r6; !r) {
    report(fmt::format("error configuring {} IPv6 traffic mirroring, err: {}", proxyAppName_,
                       r.error().text()),
           2);
  }
}

Result<void> UdpProxy::Start(bool startTransmitter, bool startReceiver) {
  if (!httpTransmitter_ || !udpReceiver_) return std::unexpected(Error("udp proxy not created"));
  const bool txDue = startTransmitter && !httpTransmitter_->isStarted();
  const bool rxDue = startReceiver && !udpReceiver_->started();
  // A proxy marked started keeps running as it is; one created disabled (marked started
  // with nothing running) still starts what a later request asks for.
  const bool nothingRunning = !httpTransmitter_->isStarted() && !udpReceiver_->started();
  // With both parts running, Start(true, true) finds nothing due and returns. After creation in
  // the disabled state both are due and nothing runs, so it goes on, as it does after Stop() has
  // cleared isStarted_.
  if (isStarted_ && !(nothingRunning && (txDue || rxDue))) return {};
  logger_.info("Start packet processing");
  if (txDue) {
    // The workers start before the receiver can take datagrams. A failure leaves before isStarted_
    // is set, so a later call tries again.
    if (auto r = httpTransmitter_->Start(); !r) return r;
  }
  if (rxDue) udpReceiver_->Start();
  isStarted_ = true;
  return {};
}

Result<void> UdpProxy::Stop() {
  if (!isStarted_) return {};
  logger_.info("Stop packet processing");
  const auto started = std::chrono::steady_clock::now();
  // The counter is cumulative, so this snapshot is subtracted at the end to report only what this
  // stop dropped.
  const uint64_t droppedBefore =
      counters_.batch().Datagrams.NonAtomic().DroppedStop;
  // No datagram reaches the receiver while this runs on the main thread: what the reader
  // has published goes in first (a notification may still be on its way), the open
  // batches go to the workers, then the receiver lets go of the interface.
  if (udpVeth_ && udpReceiver_->started()) udpVeth_->TakePublished();
  // Open batches are flushed only if there are workers to post them.
  if (httpTransmitter_->isStarted()) udpReceiver_->Flush();
  // The receiver stops before the drain, so no new batches arrive while the queues empty.
  udpReceiver_->Stop();
  // The deadline runs from the start of the stop, so flushing uses up part of it: with a 5 s
  // timeout and 1 s spent above, 4 s remain.
  const bool drained = httpTransmitter_->Drain(started + stopDrainTimeout_);
  // Cleared after the drain, because workers hand batches back to the pool while they finish.
  pktsBatchPool_.Clear();
  isStarted_ = false;
  const uint64_t dropped =
      counters_.batch().Datagrams.NonAtomic().DroppedStop - droppedBefore;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const LogLevel level = drained ? LogLevel::Info : LogLevel::Warn;
  logger_.log(level, "Stopped packet processing",
              {F("drained", drained), F("drain_ms", static_cast<uint64_t>(took.count())),
               F("pkts_dropped_at_stop", dropped)});
  return {};
}

void UdpProxy::OnRemove() {
  if (removed_) return;
  removed_ = true;
  logger_.info("Handling udp-proxy OnRemove event");
  (void)Stop();
  // Stop() returns early when the proxy is not marked started, for example after a failed
  // creation, so both parts are stopped here directly as well, each only if it was built.
  if (udpReceiver_) udpReceiver_->Stop();
  if (httpTransmitter_) (void)httpTransmitter_->Stop();
  if (trafficMirror_) {
    if (auto r = trafficMirror_->Destroy(); !r) {
      logger_.error(fmt::format("failed to destroy traffic mirror, err: {}", r.error().text()));
    }
  }
  // The interface goes last, since the mirror and the receiver's detach hook both use it.
  if (udpVeth_) udpVeth_->OnRemove();
}

void UdpProxy::UpdateControlPlaneConfig(const ControlPlaneUDPProxyFeatureConfig& cfg) {
  applyMirroring(cfg.traffic_mirroring, true);
  // Without an enabled value only the mirroring is applied; a port sent along is ignored.
  if (!cfg.enabled) return;
  if (*cfg.enabled) {
    // The port is looked at only when enabling. config_ takes the new number only on success, so
    // after a failure the next update with that port tries again.
    if (cfg.port && *cfg.port != config_.rx_udp_port && udpVeth_) {
      if (auto r = udpVeth_->SetPort(*cfg.port); !r) {
        std::string msg = fmt::format("error intializing {} UDP socket, err: {}", proxyAppName_,
                                      r.error().text());
        if (eventLogger_ != nullptr) eventLogger_->error(msg, {F("id", 0)});
        logger_.error(msg);
      } else {
        config_.rx_udp_port = *cfg.port;
      }
    }
    (void)Start(true, true);
    logger_.debug(fmt::format("{} UDP proxy started, listening on port {}", proxyAppName_,
                              config_.rx_udp_port));
  } else {
    (void)Stop();
    logger_.debug(fmt::format("{} UDP proxy stopped", proxyAppName_));
  }
  config_.enabled = *cfg.enabled;
}

zel::UdpProxyConfig UdpProxy::GetConfig() const {
  zel::UdpProxyConfig c = config_;
  // Control-plane updates go to the mirror and not into config_, so the mirror holds the current
  // setting.
  if (trafficMirror_) c.traffic_mirroring = trafficMirror_->GetConfig();
  return c;
}

zel::NetfolwUdpReceiverConfig UdpProxy::GetReceiverConfig() const {
  return udpReceiver_ ? udpReceiver_->getConfig() : zel::NetfolwUdpReceiverConfig{};
}

UdpProxyCountersNonAtomic UdpProxy::GetNonAtomicCounters() const {
  // Gauges are refreshed first so that the copy below includes their current values.
  if (httpTransmitter_) httpTransmitter_->refreshGauges();
  UdpProxyCountersNonAtomic c = counters_.NonAtomic();
  // The filter keeps these two counts itself, so they are filled into the copy; without a filter
  // they stay 0.
  if (trafficFilter_ != nullptr) {
    const SourceTableCounters s = trafficFilter_->sourceCounters();
    c.SourcesForgotten = s.SourcesForgotten;
    c.SourcesExpired = s.SourcesExpired;
  }
  return c;
}

fnf_veth::VethIfUdpStatsWithReader UdpProxy::GetIfStats() const {
  return udpVeth_ ? udpVeth_->GetStats() : fnf_veth::VethIfUdpStatsWithReader{};
}

// Adds to whatever the caller's map already holds, creating entries for tenants it lacks, and then
// lets the receiver add its exporters' part.
void UdpProxy::GetTenantsStats(TenantsStats& tenants) const {
  if (httpTransmitter_) {
    TenantTxCountersMap tx;
    httpTransmitter_->AddTenantsStats(tx);
    for (auto& [tenant, c] : tx) {
      auto it = tenants.find(tenant);
      if (it == tenants.end()) it = tenants.emplace(tenant, TenantStats{}).first;
      it->second.httpTransmitter.Add(c);
    }
  }
  if (udpReceiver_) udpReceiver_->GetExportersStats(tenants);
}

TrafficMirroringStats UdpProxy::GetTrafficMirroringStats() const {
  return trafficMirror_ ? trafficMirror_->GetStats() : TrafficMirroringStats{};
}

UsageCounters UdpProxy::GetUsageStats() {
  UsageCounters u;
  if (resMonitor_) {
    // A failed reading leaves these three fields at their defaults, while MemSys is still filled
    // in below.
    if (auto t = resMonitor_->GetUsageTotal()) {
      u.CpuSec = t->cpuSec;
      u.UptimeSec = t->uptimeSec;
      u.MemRss = t->memRss;
    }
  }
  struct mallinfo2 mi = mallinfo2();
  // Heap bytes plus bytes in separately mapped blocks: what the allocator holds from the system,
  // including freed memory it has kept. A 40 MiB arena and 24 MiB mapped give 64 MiB.
  u.MemSys = static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
  return u;
}

}  // namespace zel::proxy
