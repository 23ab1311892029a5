// ProxyStats: the agent's statistics document, a tree of counters gathered from every
// component, and the arithmetic on whole documents (deep copy, Add, Sub).
//
// Counters take part in Add and Sub (unsigned ones wrap modulo 2^64; no check is made that
// the receiving document holds the larger value); current values (mem_rss, mem_sys and the
// strings) are kept from the receiving document. Maps (tenants, devices) are matched by
// key: Sub ignores keys only the other side has, Add inserts them.
//
//   ProxyStats now = AssembleProxyStats(plugin);   // main thread
//   now.Sub(baseline);                             // growth since the baseline
//   nlohmann::ordered_json doc = now;              // the document, keys in fixed order
//
// Threads: a document is assembled on the main thread; afterwards it is a plain value
// owned by whoever asked for it, and GetCopy, Add and Sub take no locks.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/counter_fields.h"
#include "core/json_codec.h"
#include "plugins/fnf_veth/veth_if_udp.h"
#include "plugins/zel_proxy/traffic_mirror_counters.h"
#include "plugins/zel_proxy/udp_proxy.h"
#include "plugins/zel_proxy/udp_proxy_counters.h"
#include "plugins/zel_proxy/udp_receiver.h"

namespace zel::proxy {

class ZelProxyS;
class HttpProxyIF;

// The process CPU limiter's counts; both 0 when no limiter runs.
struct GeneralCounters {
  uint64_t NumCpuWaitEvents = 0;
  uint64_t NumCpuThrottle100thEvents = 0;

  static constexpr auto jsonFields() {
    using T = GeneralCounters;
    return json::fields(
        json::field("num_cpu_wait_events", &T::NumCpuWaitEvents),
        json::field("num_cpu_throttle_100th_events", &T::NumCpuThrottle100thEvents));
  }
  void Add(const GeneralCounters& o) { AddCounters(*this, o); }
  void Sub(const GeneralCounters& o) { SubCounters(*this, o); }
  bool operator==(const GeneralCounters&) const = default;
};

// The control-plane client's counters.
struct ControlCounters {
  uint64_t NumRequests = 0;
  uint64_t RequestFailed = 0;
  uint64_t RequestUnauthorized = 0;
  uint64_t ResponseParseFailed = 0;
  uint64_t StatsPosts = 0;
  uint64_t StatsPostsFailed = 0;

  static constexpr auto jsonFields() {
    using T = ControlCounters;
    return json::fields(json::field("num_requests", &T::NumRequests),
                        json::field("request_failed", &T::RequestFailed),
                        json::field("request_unauthorized", &T::RequestUnauthorized),
                        json::field("response_parse_failed", &T::ResponseParseFailed),
                        json::field("stats_posts", &T::StatsPosts),
                        json::field("stats_posts_failed", &T::StatsPostsFailed));
  }
  void Add(const ControlCounters& o) { AddCounters(*this, o); }
  void Sub(const ControlCounters& o) { SubCounters(*this, o); }
  bool operator==(const ControlCounters&) const = default;
};

// One UDP application's statistics ("netflow").
struct UdpProxyFeatureStats {
  UdpProxyCountersNonAtomic Proxy;               // proxy
  fnf_veth::VethIfUdpStatsWithReader Interface;  // interface
  TenantsStats Tenants;                          // tenants
  TrafficMirroringStats TrafficMirroring;        // traffic_mirroring

  UdpProxyFeatureStats GetCopy() const { return *this; }
  void Add(const UdpProxyFeatureStats& o);
  void Sub(const UdpProxyFeatureStats& o);
};

struct UdpProxyStats {
  UdpProxyFeatureStats Netflow;  // netflow

  UdpProxyStats GetCopy() const { return *this; }
  void Add(const UdpProxyStats& o) { Netflow.Add(o.Netflow); }
  void Sub(const UdpProxyStats& o) { Netflow.Sub(o.Netflow); }
};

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

  void Add(const HttpProxyStatsJson& o);
  void Sub(const HttpProxyStatsJson& o);
};

struct ProxyStats {
  GeneralCounters General;       // general
  ControlCounters Control;       // control
  UdpProxyStats Udp;             // udp_proxy
  HttpProxyStatsJson HttpProxy;  // http_proxy
  UsageCounters Usage;           // usage

  // A deep copy: every map at every level is a new map of copied values.
  ProxyStats GetCopy() const { return *this; }
  // Receiver plus `o`; `o` is unchanged.
  void Add(const ProxyStats& o);
  // Receiver minus `o`; `o` is unchanged.
  void Sub(const ProxyStats& o);
};

// Usage figures: only the CPU and uptime seconds are counters; mem_rss and mem_sys are
// current values, kept from the receiver.
void AddUsage(UsageCounters& into, const UsageCounters& o);
void SubUsage(UsageCounters& into, const UsageCounters& o);

// One tenant: counters field by field, devices matched by uuid (receiver's strings kept).
void AddTenant(TenantStats& into, const TenantStats& o);
void SubTenant(TenantStats& into, const TenantStats& o);

void to_json(nlohmann::ordered_json& j, const TenantStats& s);
void to_json(nlohmann::ordered_json& j, const UdpProxyFeatureStats& s);
void to_json(nlohmann::ordered_json& j, const HttpProxyAppStatsJson& s);
void to_json(nlohmann::ordered_json& j, const HttpProxyStatsJson& s);
void to_json(nlohmann::ordered_json& j, const ProxyStats& s);

// Assembles the current document from the plugin's components (main thread). `control`
// is left zero: callers overlay the control-plane client's counters.
ProxyStats AssembleProxyStats(ZelProxyS& plugin);
// The same from the components themselves (either may be null: its sections stay zero).
ProxyStats AssembleProxyStats(UdpProxyIF* udpProxy, HttpProxyIF* httpProxy);

}  // namespace zel::proxy
