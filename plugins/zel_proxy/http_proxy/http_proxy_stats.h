// The HTTP reverse proxy's live statistics: atomic counters per application, per tenant and
// per device, and their JSON form (HttpProxyStatsJson in http_proxy_stats_json.h).
//
//   live::HttpProxyStats stats;
//   stats.NetflowProxy.Base.MessagesReceived.fetch_add(1, std::memory_order_relaxed);
//   live::HttpProxyDeviceStats* d = stats.NetflowProxy.GetOrAddDevice("alpha", "router-a");
//   d->Counters.MessagesReceived.fetch_add(1, std::memory_order_relaxed);
//   HttpProxyStatsJson j = stats.ToJson();
//
// The JSON types already carry the plain names of these records, so the live forms live in
// the namespace `live`.
//
// Threads: counters are atomic and may be raised from any thread (the proxy's request
// threads) through a pointer to their record. The tenant and device maps are changed
// (GetOrAddDevice) and walked (ToJson) on the main thread only; records are never removed,
// so a pointer handed out stays valid for the life of the statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/event_http_server.h"
#include "core/timefmt.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_stats_json.h"

namespace zel::proxy::live {

using Counter = std::atomic<uint64_t>;

inline void inc(Counter& c, uint64_t n = 1) noexcept {
  c.fetch_add(n, std::memory_order_relaxed);
}

// Counters of one application.
struct HttpProxyStatsBase {
  Counter MessagesReceived{0};
  Counter BytesReceived{0};
  Counter MessagesBlocked{0};
  Counter UrlForamtError{0};
  Counter ServiceUnavailableError{0};
  Counter HttpProxyRespStatus2xx{0};
  Counter HttpProxyRespStatus3xx{0};
  Counter HttpProxyRespStatus4xx{0};
  Counter HttpProxyRespStatus5xx{0};
  Counter BytesSent{0};
  Counter DroppedDisabled{0};
};

struct HttpProxyDeviceCounters {
  Counter MessagesReceived{0};
  Counter UrlForamtError{0};
  Counter ServiceUnavailableError{0};
  Counter HttpProxyRespStatus2xx{0};
  Counter HttpProxyRespStatus3xx{0};
  Counter HttpProxyRespStatus4xx{0};
  Counter HttpProxyRespStatus5xx{0};
};

// One device. `Tenant` is fixed at creation; `LastPostTime` is Unix seconds, the zero time
// (0001-01-01) until the first request sets it.
struct HttpProxyDeviceStats {
  explicit HttpProxyDeviceStats(std::string tenant) : Tenant(std::move(tenant)) {}
  const std::string Tenant;
  std::atomic<int64_t> LastPostTime{timefmt::kZeroTimeUnixSeconds};
  HttpProxyDeviceCounters Counters;
};

struct HttpProxyTenantStats {
  explicit HttpProxyTenantStats(std::string tenant) : Tenant(std::move(tenant)) {}
  const std::string Tenant;
  std::map<std::string, std::unique_ptr<HttpProxyDeviceStats>, std::less<>> Devices;
};

// Counts an upstream answer's status by class (2xx to 5xx; others are not counted).
void countStatusClass(HttpProxyStatsBase& app, HttpProxyDeviceCounters* device, long status);

// One application: its counters and its tenants.
class HttpProxyFeatureStats {
 public:
  HttpProxyStatsBase Base;

  // Main thread. The device's record under the tenant, created (with its tenant record)
  // when missing; new records carry the tenant name.
  HttpProxyDeviceStats* GetOrAddDevice(std::string_view tenant, std::string_view device);
  // Main thread.
  HttpProxyAppStatsJson ToJson() const;

 private:
  std::map<std::string, std::unique_ptr<HttpProxyTenantStats>, std::less<>> tenants_;
};

struct HttpProxyStats {
  Counter RequestError{0};
  HttpProxyFeatureStats NetflowProxy;
  HttpProxyFeatureStats PlexoProxy;
  HttpServerCounters Server;  // what the device server's limits refused

  // Main thread: every counter read atomically, tenant and device maps copied.
  HttpProxyStatsJson ToJson() const;
};

}  // namespace zel::proxy::live
