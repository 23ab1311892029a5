#include "plugins/zel_proxy/http_proxy/http_proxy_stats.h"

namespace zel::proxy::live {

namespace {

uint64_t load(const Counter& c) noexcept {
  return c.load(std::memory_order_relaxed);
}

}  // namespace

namespace {
// The 2xx..5xx counter of an application's or a device's set for `status`; none for others.
template <class Counters>
Counter* statusClassCounter(Counters& c, long status) {
  switch (status / 100) {
    case 2:
      return &c.HttpProxyRespStatus2xx;
    case 3:
      return &c.HttpProxyRespStatus3xx;
    case 4:
      return &c.HttpProxyRespStatus4xx;
    case 5:
      return &c.HttpProxyRespStatus5xx;
    default:
      return nullptr;
  }
}
}  // namespace

void countStatusClass(HttpProxyStatsBase& app, HttpProxyDeviceCounters* device, long status) {
  if (Counter* a = statusClassCounter(app, status)) inc(*a);
  if (device == nullptr) return;
  if (Counter* d = statusClassCounter(*device, status)) inc(*d);
}

HttpProxyDeviceStats* HttpProxyFeatureStats::GetOrAddDevice(std::string_view tenant,
                                                            std::string_view device) {
  auto t = tenants_.find(tenant);
  if (t == tenants_.end()) {
    t = tenants_
            .emplace(std::string(tenant),
                     std::make_unique<HttpProxyTenantStats>(std::string(tenant)))
            .first;
  }
  auto& devices = t->second->Devices;
  auto d = devices.find(device);
  if (d == devices.end()) {
    d = devices
            .emplace(std::string(device),
                     std::make_unique<HttpProxyDeviceStats>(std::string(tenant)))
            .first;
  }
  return d->second.get();
}

HttpProxyAppStatsJson HttpProxyFeatureStats::ToJson() const {
  HttpProxyAppStatsJson j;
  j.MessagesReceived = load(Base.MessagesReceived);
  j.BytesReceived = load(Base.BytesReceived);
  j.MessagesBlocked = load(Base.MessagesBlocked);
  j.UrlFormattingErr = load(Base.UrlForamtError);
  j.ServiceUnavailableErr = load(Base.ServiceUnavailableError);
  j.ProxyRespStatus2xx = load(Base.HttpProxyRespStatus2xx);
  j.ProxyRespStatus3xx = load(Base.HttpProxyRespStatus3xx);
  j.ProxyRespStatus4xx = load(Base.HttpProxyRespStatus4xx);
  j.ProxyRespStatus5xx = load(Base.HttpProxyRespStatus5xx);
  j.BytesSent = load(Base.BytesSent);
  j.DroppedDisabled = load(Base.DroppedDisabled);
  for (const auto& [tenant, t] : tenants_) {
    auto& jt = j.Tenants[tenant];
    for (const auto& [name, d] : t->Devices) {
      zel::proxy::HttpProxyDeviceStats& jd = jt.Devices[name];
      jd.Tenant = d->Tenant;
      jd.LastPostTime = timefmt::utcSeconds(d->LastPostTime.load(std::memory_order_relaxed));
      const HttpProxyDeviceCounters& c = d->Counters;
      jd.Counters.MessagesReceived = load(c.MessagesReceived);
      jd.Counters.UrlFormatError = load(c.UrlForamtError);
      jd.Counters.ServiceUnavailableError = load(c.ServiceUnavailableError);
      jd.Counters.ProxyRespStatus2xx = load(c.HttpProxyRespStatus2xx);
      jd.Counters.ProxyRespStatus3xx = load(c.HttpProxyRespStatus3xx);
      jd.Counters.ProxyRespStatus4xx = load(c.HttpProxyRespStatus4xx);
      jd.Counters.ProxyRespStatus5xx = load(c.HttpProxyRespStatus5xx);
    }
  }
  return j;
}

HttpProxyStatsJson HttpProxyStats::ToJson() const {
  HttpProxyStatsJson j;
  j.RequestError = load(RequestError);
  j.Netflow = NetflowProxy.ToJson();
  j.Plexo = PlexoProxy.ToJson();
  j.ConnsRefused = Server.ConnsRefused.load(std::memory_order_relaxed);
  j.BodiesTooLarge = Server.BodiesTooLarge.load(std::memory_order_relaxed);
  j.OutOfMemory = Server.OutOfMemory.load(std::memory_order_relaxed);
  return j;
}

}  // namespace zel::proxy::live
