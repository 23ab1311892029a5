// ProxyStats: the agent's statistics document, a tree of counters gathered from every
// component, and the arithmetic on whole documents (deep copy, Add, Sub).
//
// Counters take part in Add and Sub (unsigned ones wrap modulo 2^64; no check is made that
// the receiving document holds the larger value); current values (mem_rss, mem_sys and the
// strings) are kept from the receiving document. Maps (tenants, devices) are matched by
// key: Sub ignores keys only the other side has, Add inserts them.
//
//   ProxyStats now = AssembleProxyStats(udpProxy, httpProxy);   // main thread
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
#include "plugins/zel_proxy/forwarding/udp_proxy_counters.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_if.h"
#include "plugins/zel_proxy/forwarding/udp_receiver.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_stats_json.h"
#include "plugins/zel_proxy/mirror/traffic_mirror_counters.h"

namespace zel::proxy {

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
  uint64_t OutOfMemory = 0;  // polls or statistics posts given up for want of memory

  static constexpr auto jsonFields() {
    using T = ControlCounters;
    return json::fields(json::field("num_requests", &T::NumRequests),
                        json::field("request_failed", &T::RequestFailed),
                        json::field("request_unauthorized", &T::RequestUnauthorized),
                        json::field("response_parse_failed", &T::ResponseParseFailed),
                        json::field("stats_posts", &T::StatsPosts),
                        json::field("stats_posts_failed", &T::StatsPostsFailed),
                        json::field("out_of_memory", &T::OutOfMemory));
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
void to_json(nlohmann::ordered_json& j, const ProxyStats& s);

// Assembles the current document from the components (main thread); either may be null:
// its sections stay zero. `control` is left zero: callers overlay the control-plane
// client's counters.
ProxyStats AssembleProxyStats(UdpProxyIF* udpProxy, HttpProxyIF* httpProxy);

}  // namespace zel::proxy
