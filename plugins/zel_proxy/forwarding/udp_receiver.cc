#include "plugins/zel_proxy/forwarding/udp_receiver.h"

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

void UdpReceiver::handleRxPacket(const RxDatagramView& d) {
  UdpProxyCounters& c = *params_.counters;
  c.UdpRxPkts += 1;
  const ProcessIpResult res =
      params_.trafficFilter->ProcessIp(d.expIp, d.expPort, params_.proxyAppName, TrafficType::UDP);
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

ExporterUdpReceiverIF& UdpReceiver::exporterReceiver(const ProcessIpResult& res,
                                                     std::span<const uint8_t> ip) {
  auto it = perExporterReceivers_.find(ExporterKeyView::View{res.tenant, res.uuid});
  if (it != perExporterReceivers_.end()) {
    it->second->UpdateExpInfo(res.name, ip, res.opaqueInfo);
  } else {
    auto r = factory_.create(params_, res.uuid, res.tenant);
    r->SetExpInfo(res.name, ip, res.opaqueInfo);
    it = perExporterReceivers_
             .emplace(ExporterKey{std::string(res.tenant), std::string(res.uuid)}, std::move(r))
             .first;
  }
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
}

}  // namespace zel::proxy
