/*
 * Counts proxied HTTP responses by status class and turns the live counters into the plain
 * structures that are reported. Devices are kept under their tenant and created on first use;
 * ToJson walks the same two levels. Counters are read one by one with relaxed loads, so a report
 * taken during traffic is not a snapshot of one instant. The maps are grown and walked without a
 * lock here, so nothing else may change them meanwhile.
 */
#include "plugins/zel_proxy/http_proxy_stats.h"

namespace zel::proxy::live {

namespace {

uint64_t load(const Counter& c) noexcept {
  return c.load(std::memory_order_relaxed);
}

}  // namespace

// Integer division picks the class: 404 / 100 is 4. Statuses outside 200 to 599 count nowhere. A
// null device is allowed and leaves only the application's counter raised.
void countStatusClass(HttpProxyStatsBase& app, HttpProxyDeviceCounters* device, long status) {
  Counter* a = nullptr;
  Counter* d = nullptr;
  switch (status / 100) {
    case 2:
      a = &app.HttpProxyRespStatus2xx;
      if (device != nullptr) d = &device->HttpProxyRespStatus2xx;
      break;
    case 3:
      a = &app.HttpProxyRespStatus3xx;
      if (device != nullptr) d = &device->HttpProxyRespStatus3xx;
      break;
    case 4:
      a = &app.HttpProxyRespStatus4xx;
      if (device != nullptr) d = &device->HttpProxyRespStatus4xx;
      break;
    case 5:
      a = &app.HttpProxyRespStatus5xx;
      if (device != nullptr) d = &device->HttpProxyRespStatus5xx;
      break;
    default:
      return;
  }
  inc(*a);
  if (d != nullptr) inc(*d);
}

// Looks up by view first, so strings are built only for a new entry. The same device name under
// two tenants gives two entries. The returned object is owned by the map through a unique_ptr, so
// its address survives the map growing.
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
      // Qualified because the live namespace has its own HttpProxyDeviceStats; this one is the
      // reported form. It carries no byte, blocked or dropped counts, which are reported per
      // application only.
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
  return j;
}

}  // namespace zel::proxy::live
