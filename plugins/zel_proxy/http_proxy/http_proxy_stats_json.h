// The HTTP reverse proxy's section of the statistics document: plain counter records per
// application, tenant and device, their arithmetic (Add, Sub) and their JSON form. The
// live, atomic forms the proxy raises are in http_proxy_stats.h.
//
// Threads: plain values, owned by whoever holds them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/counter_fields.h"
#include "core/json_codec.h"

namespace zel::proxy {

// One device's counters in the HTTP reverse proxy.
struct HttpProxyDeviceCounters {
  uint64_t MessagesReceived = 0;
  uint64_t UrlFormatError = 0;
  uint64_t ServiceUnavailableError = 0;
  uint64_t ProxyRespStatus2xx = 0;
  uint64_t ProxyRespStatus3xx = 0;
  uint64_t ProxyRespStatus4xx = 0;
  uint64_t ProxyRespStatus5xx = 0;

  static constexpr auto jsonFields() {
    using T = HttpProxyDeviceCounters;
    return json::fields(json::field("messages_received", &T::MessagesReceived),
                        json::field("url_format_error", &T::UrlFormatError),
                        json::field("service_unavailable_error", &T::ServiceUnavailableError),
                        json::field("proxy_resp_status_2xx", &T::ProxyRespStatus2xx),
                        json::field("proxy_resp_status_3xx", &T::ProxyRespStatus3xx),
                        json::field("proxy_resp_status_4xx", &T::ProxyRespStatus4xx),
                        json::field("proxy_resp_status_5xx", &T::ProxyRespStatus5xx));
  }
  bool operator==(const HttpProxyDeviceCounters&) const = default;
};

struct HttpProxyDeviceStats {
  std::string Tenant;                // tenant
  std::string LastPostTime;          // last_post_time
  HttpProxyDeviceCounters Counters;  // counters
};

struct HttpProxyTenantStats {
  std::map<std::string, HttpProxyDeviceStats> Devices;  // devices
};

// One application of the HTTP reverse proxy.
struct HttpProxyAppStatsJson {
  uint64_t MessagesReceived = 0;
  uint64_t BytesReceived = 0;
  uint64_t MessagesBlocked = 0;
  uint64_t UrlFormattingErr = 0;
  uint64_t ServiceUnavailableErr = 0;
  uint64_t ProxyRespStatus2xx = 0;
  uint64_t ProxyRespStatus3xx = 0;
  uint64_t ProxyRespStatus4xx = 0;
  uint64_t ProxyRespStatus5xx = 0;
  uint64_t BytesSent = 0;
  uint64_t DroppedDisabled = 0;
  std::map<std::string, HttpProxyTenantStats> Tenants;  // tenants (written by hand)

  // The eleven counters, in key order.
  static constexpr auto jsonFields() {
    using T = HttpProxyAppStatsJson;
    return json::fields(json::field("messages_received", &T::MessagesReceived),
                        json::field("bytes_received", &T::BytesReceived),
                        json::field("messages_blocked", &T::MessagesBlocked),
                        json::field("url_formatting_err", &T::UrlFormattingErr),
                        json::field("service_unavailable_err", &T::ServiceUnavailableErr),
                        json::field("proxy_resp_status_2xx", &T::ProxyRespStatus2xx),
                        json::field("proxy_resp_status_3xx", &T::ProxyRespStatus3xx),
                        json::field("proxy_resp_status_4xx", &T::ProxyRespStatus4xx),
                        json::field("proxy_resp_status_5xx", &T::ProxyRespStatus5xx),
                        json::field("bytes_sent", &T::BytesSent),
                        json::field("dropped_disabled", &T::DroppedDisabled));
  }
  void Add(const HttpProxyAppStatsJson& o);
  void Sub(const HttpProxyAppStatsJson& o);
};

// The HTTP reverse proxy's statistics; zero until it is built.
struct HttpProxyStatsJson {
  uint64_t RequestError = 0;      // request_error
  HttpProxyAppStatsJson Netflow;  // netflow
  HttpProxyAppStatsJson Plexo;    // plexo
  uint64_t ConnsRefused = 0;      // conns_refused: device connections closed by a cap
  uint64_t BodiesTooLarge = 0;    // bodies_too_large: device requests answered 413
  uint64_t OutOfMemory = 0;       // out_of_memory: device connections closed for want of memory

  void Add(const HttpProxyStatsJson& o);
  void Sub(const HttpProxyStatsJson& o);
};

void to_json(nlohmann::ordered_json& j, const HttpProxyAppStatsJson& s);
void to_json(nlohmann::ordered_json& j, const HttpProxyStatsJson& s);

}  // namespace zel::proxy
