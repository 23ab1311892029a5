#include "plugins/zel_proxy/forwarding/udp_receiver.h"

#include <chrono>

#include "plugins/zel_proxy/filter/cached_time.h"

namespace zel::proxy {

UdpReceiver::UdpReceiver(UdpReceiverParams params, ExporterUdpReceiverFactory& factory, Hook attach,
                         Hook detach)
    : params_(std::move(params)),
      factory_(factory),
      attach_(std::move(attach)),
      detach_(std::move(detach)) {
  params_.started = false;
}

UdpReceiver::~UdpReceiver() = default;

void UdpReceiver::SetLimits(const zel::SourceLimits& limits) {
  maxUnlisted_ = limits.max_unlisted_exporters;
  idleSec_ = std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count();
  if (idleSec_ == 0 && limits.idle_timeout.count() > 0) idleSec_ = 1;
}

void UdpReceiver::forget(UnlistedExporter& e) {
  recent_.fill(RecentReceiver{});
  unlistedLru_.unlink(e);
  auto it = perExporterReceivers_.find(*e.key);
  if (it != perExporterReceivers_.end()) {
    it->second->RemoveExpInfo();
    const ExporterUdpReceiverStats s = it->second->getStats();
    auto f = forgottenCounters_.find(s.Tenant);
    if (f == forgottenCounters_.end())
      f = forgottenCounters_.emplace(s.Tenant, ExporterUdpReceiverCounters{}).first;
    f->second.Add(s.Counters);
    perExporterReceivers_.erase(it);
  }
  params_.counters->ExportersForgotten += 1;
  unlisted_.erase(*e.key);  // destroys `e` and the key it points to
}

void UdpReceiver::expireOldest() {
  const int64_t now = loadCachedUnixTime();
  while (UnlistedExporter* old = unlistedLru_.oldest()) {
    if (!idleExpired(old->lastSeen, idleSec_, now)) break;
    forget(*old);
  }
}

void UdpReceiver::Start() {
  if (params_.started) return;
  if (attach_) attach_();
  params_.started = true;
}

void UdpReceiver::Stop() {
  if (!params_.started) return;
  if (detach_) detach_();
  for (auto& [key, r] : perExporterReceivers_) r->Stop();
  params_.started = false;
}

void UdpReceiver::Flush() {
  for (auto& [key, r] : perExporterReceivers_) r->Flush();
}

ExporterUdpReceiverIF& UdpReceiver::findOrCreate(const ProcessIpResult& res,
                                                 std::span<const uint8_t> ip) {
  const ExporterKeyView::View key{res.tenant, res.uuid};
  auto it = perExporterReceivers_.find(key);
  if (it != perExporterReceivers_.end()) {
    it->second->UpdateExpInfo(res.name, ip, res.opaqueInfo, res.source);
    if (res.unlisted) {
      if (auto u = unlisted_.find(key); u != unlisted_.end())
        unlistedLru_.touch(u->second, loadCachedUnixTime());
    }
  } else {
    if (res.unlisted && maxUnlisted_ != 0) {
      while (unlistedLru_.size() >= maxUnlisted_) forget(*unlistedLru_.oldest());
    }
    auto r = factory_.create(params_, res.uuid, res.tenant);
    r->SetExpInfo(res.name, ip, res.opaqueInfo, res.source);
    it = perExporterReceivers_
             .emplace(ExporterKey{std::string(res.tenant), std::string(res.uuid)}, std::move(r))
             .first;
    if (res.unlisted) {
      auto u = unlisted_.emplace(it->first, UnlistedExporter{}).first;
      u->second.key = &u->first;
      unlistedLru_.touch(u->second, loadCachedUnixTime());
    }
  }
  // Unlisted exporters take the map's way every time: their recency is kept there.
  if (!res.unlisted && res.source != 0) recentSlot(res.source) = {res.source, it->second.get()};
  return *it->second;
}

void UdpReceiver::handleOversizeDatagram(const RxDatagramView& d, uint32_t len, uint32_t limit) {
  UdpProxyCounters& c = *params_.counters;
  c.UdpRxPkts += 1;
  const ProcessIpResult res =
      params_.trafficFilter->ProcessIp(d.expIp, d.expPort, params_.proxyAppName, TrafficType::UDP);
  if (!res.allowed) {
    c.UdpRxPktsBlocked += 1;  // blocked first: it would have been dropped whatever its size
    return;
  }
  c.UdpRxPktsOversize += 1;
  params_.trafficFilter->CountOversize(d.expIp, params_.proxyAppName);
  params_.sampledLogger.warn(
      "datagram longer than rx_max_datagram_size, dropped",
      {F("exporter", Ipv6Key::fromBytes(d.expIp).toString()), F("port", uint64_t{d.expPort}),
       F("length", uint64_t{len}), F("rx_max_datagram_size", uint64_t{limit})});
  if (res.uuid.size() > kMaxDeviceUuidLen) return;  // no exporter record for such a uuid
  exporterReceiver(res, d.expIp).countOversize();
}

void UdpReceiver::GetExportersStats(TenantsStats& tenants) const {
  for (const auto& [key, r] : perExporterReceivers_) {
    ExporterUdpReceiverStats s = r->getStats();
    auto it = tenants.find(s.Tenant);
    if (it == tenants.end()) it = tenants.emplace(s.Tenant, TenantStats{}).first;
    it->second.udpReceiver.Add(s.Counters);
    it->second.devices[key.Uuid] = std::move(s);
  }
  for (const auto& [tenant, c] : forgottenCounters_) {
    auto it = tenants.find(tenant);
    if (it == tenants.end()) it = tenants.emplace(tenant, TenantStats{}).first;
    it->second.udpReceiver.Add(c);
  }
}

}  // namespace zel::proxy
