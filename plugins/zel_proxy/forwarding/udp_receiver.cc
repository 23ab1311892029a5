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
  auto it = perExporterReceivers_.find(ExporterKeyView::View{res.tenant, res.uuid});
  if (it != perExporterReceivers_.end()) {
    it->second->UpdateExpInfo(res.name, d.expIp, res.opaqueInfo);
  } else {
    auto r = factory_.create(params_, res.uuid, res.tenant);
    r->SetExpInfo(res.name, d.expIp, res.opaqueInfo);
    it = perExporterReceivers_
             .emplace(ExporterKey{std::string(res.tenant), std::string(res.uuid)}, std::move(r))
             .first;
  }
  it->second->handleRxPacket(d);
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
