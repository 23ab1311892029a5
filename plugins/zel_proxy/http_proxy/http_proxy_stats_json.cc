/*
 * Does the arithmetic on the proxy's plain counter records and writes them as JSON. Add and Sub on
 * the whole record handle its own counters and pass each application on to the same-named method,
 * which goes down through tenants to devices. The JSON writers nest the same way. Nothing here
 * locks, so the caller must own both records.
 */
#include "plugins/zel_proxy/http_proxy/http_proxy_stats_json.h"

namespace zel::proxy {

// Counters field by field; tenants and devices matched by key (Add takes in the ones
// only `o` has, Sub leaves them out); the receiver's strings are kept.
void HttpProxyAppStatsJson::Add(const HttpProxyAppStatsJson& o) {
  AddCounters(*this, o);
  MergeByKey(Tenants, o.Tenants, true, [](HttpProxyTenantStats& t, const HttpProxyTenantStats& ot) {
    MergeByKey(t.Devices, ot.Devices, true,
               [](HttpProxyDeviceStats& a, const HttpProxyDeviceStats& b) {
                 AddCounters(a.Counters, b.Counters);
               });
  });
}

void HttpProxyAppStatsJson::Sub(const HttpProxyAppStatsJson& o) {
  SubCounters(*this, o);
  MergeByKey(Tenants, o.Tenants, false,
             [](HttpProxyTenantStats& t, const HttpProxyTenantStats& ot) {
               MergeByKey(t.Devices, ot.Devices, false,
                          [](HttpProxyDeviceStats& a, const HttpProxyDeviceStats& b) {
                            SubCounters(a.Counters, b.Counters);
                          });
             });
}

void HttpProxyStatsJson::Add(const HttpProxyStatsJson& o) {
  // Unlike Tenants, these scalars need no key matching; an `o` of all zeros changes nothing.
  RequestError += o.RequestError;
  Netflow.Add(o.Netflow);
  Plexo.Add(o.Plexo);
  ConnsRefused += o.ConnsRefused;
  BodiesTooLarge += o.BodiesTooLarge;
  OutOfMemory += o.OutOfMemory;
}

void HttpProxyStatsJson::Sub(const HttpProxyStatsJson& o) {
  // The counters are unsigned, so `o` must not exceed the receiver: 3 - 5 would wrap to 2^64 - 2.
  RequestError -= o.RequestError;
  Netflow.Sub(o.Netflow);
  Plexo.Sub(o.Plexo);
  ConnsRefused -= o.ConnsRefused;
  BodiesTooLarge -= o.BodiesTooLarge;
  OutOfMemory -= o.OutOfMemory;
}

void to_json(nlohmann::ordered_json& j, const HttpProxyAppStatsJson& s) {
  // Replaces all of `j`, so it must come before "tenants" is set; jsonFields leaves Tenants out.
  j = json::toJson(s);
  // Starting from an explicit object makes an application without tenants print {} rather than
  // null.
  auto tenants = nlohmann::ordered_json::object();
  for (const auto& [name, t] : s.Tenants) {
    auto devices = nlohmann::ordered_json::object();
    for (const auto& [dev, d] : t.Devices) {
      devices[dev] = {{"tenant", d.Tenant},
                      {"last_post_time", d.LastPostTime},
                      {"counters", json::toJson(d.Counters)}};
    }
    tenants[name] = {{"devices", std::move(devices)}};
  }
  j["tenants"] = std::move(tenants);
}

void to_json(nlohmann::ordered_json& j, const HttpProxyStatsJson& s) {
  j = nlohmann::ordered_json::object();
  j["request_error"] = s.RequestError;
  // The assignment picks the application's to_json above, which adds the tenants.
  j["netflow"] = s.Netflow;
  j["plexo"] = s.Plexo;
  j["conns_refused"] = s.ConnsRefused;
  j["bodies_too_large"] = s.BodiesTooLarge;
  j["out_of_memory"] = s.OutOfMemory;
}

}  // namespace zel::proxy
