#include "plugins/zel_proxy/stats/proxy_stats.h"

#include "core/cpu_limiter.h"
#include "core/cpu_limiter_if.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_if.h"

namespace zel::proxy {

namespace {

nlohmann::ordered_json countersJson(const auto& rec) {
  return json::toJson(rec);
}

}  // namespace

void AddUsage(UsageCounters& into, const UsageCounters& o) {
  into.CpuSec += o.CpuSec;
  into.UptimeSec += o.UptimeSec;
}

void SubUsage(UsageCounters& into, const UsageCounters& o) {
  into.CpuSec -= o.CpuSec;
  into.UptimeSec -= o.UptimeSec;
}

void AddTenant(TenantStats& into, const TenantStats& o) {
  into.httpTransmitter.Add(o.httpTransmitter);
  into.udpReceiver.Add(o.udpReceiver);
  MergeByKey(into.devices, o.devices, true,
             [](ExporterUdpReceiverStats& a, const ExporterUdpReceiverStats& b) { a.Add(b); });
}

void SubTenant(TenantStats& into, const TenantStats& o) {
  into.httpTransmitter.Sub(o.httpTransmitter);
  into.udpReceiver.Sub(o.udpReceiver);
  MergeByKey(into.devices, o.devices, false,
             [](ExporterUdpReceiverStats& a, const ExporterUdpReceiverStats& b) { a.Sub(b); });
}

void UdpProxyFeatureStats::Add(const UdpProxyFeatureStats& o) {
  Proxy.Add(o.Proxy);
  Interface.Add(o.Interface);
  MergeByKey(Tenants, o.Tenants, true,
             [](TenantStats& a, const TenantStats& b) { AddTenant(a, b); });
  TrafficMirroring.Add(o.TrafficMirroring);
}

void UdpProxyFeatureStats::Sub(const UdpProxyFeatureStats& o) {
  Proxy.Sub(o.Proxy);
  Interface.Sub(o.Interface);
  MergeByKey(Tenants, o.Tenants, false,
             [](TenantStats& a, const TenantStats& b) { SubTenant(a, b); });
  TrafficMirroring.Sub(o.TrafficMirroring);
}

void ProxyStats::Add(const ProxyStats& o) {
  General.Add(o.General);
  Control.Add(o.Control);
  Udp.Add(o.Udp);
  HttpProxy.Add(o.HttpProxy);
  AddUsage(Usage, o.Usage);
}

void ProxyStats::Sub(const ProxyStats& o) {
  General.Sub(o.General);
  Control.Sub(o.Control);
  Udp.Sub(o.Udp);
  HttpProxy.Sub(o.HttpProxy);
  SubUsage(Usage, o.Usage);
}

void to_json(nlohmann::ordered_json& j, const TenantStats& s) {
  j = nlohmann::ordered_json::object();
  j["http_transmitter"] = countersJson(s.httpTransmitter);
  j["udp_receiver"] = countersJson(s.udpReceiver);
  auto devices = nlohmann::ordered_json::object();
  for (const auto& [uuid, d] : s.devices) {
    devices[uuid] = {{"tenant", d.Tenant},
                     {"last_receive_time", d.LastReceiveTime},
                     {"counters", countersJson(d.Counters)}};
  }
  j["devices"] = std::move(devices);
}

void to_json(nlohmann::ordered_json& j, const UdpProxyFeatureStats& s) {
  j = nlohmann::ordered_json::object();
  j["proxy"] = s.Proxy;
  j["interface"] = s.Interface;
  auto tenants = nlohmann::ordered_json::object();
  for (const auto& [name, t] : s.Tenants) tenants[name] = t;
  j["tenants"] = std::move(tenants);
  j["traffic_mirroring"] = countersJson(s.TrafficMirroring);
}

void to_json(nlohmann::ordered_json& j, const ProxyStats& s) {
  j = nlohmann::ordered_json::object();
  j["general"] = countersJson(s.General);
  j["control"] = countersJson(s.Control);
  j["udp_proxy"] = {{"netflow", s.Udp.Netflow}};
  j["http_proxy"] = s.HttpProxy;
  j["usage"] = {{"cpu_sec", s.Usage.CpuSec},
                {"mem_rss", s.Usage.MemRss},
                {"mem_sys", s.Usage.MemSys},
                {"uptime_sec", s.Usage.UptimeSec}};
}

ProxyStats AssembleProxyStats(UdpProxyIF* udpProxy, HttpProxyIF* httpProxy) {
  ProxyStats s;
  if (auto* lim = dynamic_cast<ThrottleAwareCpuLimiter*>(
          g_publishedCpuLimiter.load(std::memory_order_acquire))) {
    s.General.NumCpuWaitEvents = lim->GetWaitCount();
    s.General.NumCpuThrottle100thEvents = lim->GetThrottle100thCount();
  }
  if (udpProxy != nullptr) {
    UdpProxyFeatureStats& nf = s.Udp.Netflow;
    nf.Proxy = udpProxy->GetNonAtomicCounters();
    nf.Interface = udpProxy->GetIfStats();
    udpProxy->GetTenantsStats(nf.Tenants);
    nf.TrafficMirroring = udpProxy->GetTrafficMirroringStats();
    s.Usage = udpProxy->GetUsageStats();
  }
  if (httpProxy != nullptr) s.HttpProxy = httpProxy->GetStats();
  return s;
}

}  // namespace zel::proxy
