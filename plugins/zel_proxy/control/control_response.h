// The control plane's configuration answer (ControlPlaneResponseJSON) and how it is read.
//
// Every key is optional. The answer is decoded over a record pre-filled with the current
// poll period, no JWT, an empty tenants map and the empty allowlist, so an absent
// `control_cfg.poll_period_sec` keeps the period while an absent JWT, tenants map or
// traffic filter means none, no tenants and "block every source". Members that may be
// absent in `udp_proxy` and `http_proxy` are optionals, so an absent key is told apart from
// false or zero.
//
//   auto r = DecodeControlPlaneResponse(body, currentPeriod);
//   if (!r) log("Error decoding JSON response: " + r.error().text());
//
// Plain values; the functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config_params.h"
#include "core/error.h"
#include "core/json_codec.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_if.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_if.h"

namespace zel::proxy {

// The part of the control-plane client's settings that the control plane may change.
struct ProxyControlCloudModifiedConfig {
  uint64_t poll_period_sec = 0;
  std::string jwt;

  static constexpr auto jsonFields() {
    using T = ProxyControlCloudModifiedConfig;
    return json::fields(json::field("poll_period_sec", &T::poll_period_sec),
                        json::field("jwt", &T::jwt));
  }
};

// Only `netflow` is applied; `plexo` is read and ignored.
struct ControlPlaneUDPProxyConfig {
  ControlPlaneUDPProxyFeatureConfig netflow;
  ControlPlaneUDPProxyFeatureConfig plexo;

  static constexpr auto jsonFields() {
    using T = ControlPlaneUDPProxyConfig;
    return json::fields(json::field("netflow", &T::netflow), json::field("plexo", &T::plexo));
  }
};

struct ControlPlaneResponseJSON {
  ProxyControlCloudModifiedConfig control_cfg;
  IpsFilterList traffic_filter;
  ControlPlaneUDPProxyConfig udp_proxy;
  ControlPlaneHttpProxyConfig http_proxy;
  TenantsMap tenants;

  static constexpr auto jsonFields() {
    using T = ControlPlaneResponseJSON;
    return json::fields(
        json::field("control_cfg", &T::control_cfg),
        json::field("traffic_filter", &T::traffic_filter), json::field("udp_proxy", &T::udp_proxy),
        json::field("http_proxy", &T::http_proxy), json::field("tenants", &T::tenants));
  }
};

// Decodes an answer body over the pre-filled record described above.
Result<ControlPlaneResponseJSON> DecodeControlPlaneResponse(std::string_view body,
                                                            uint64_t currentPollPeriod);

// What a configuration file says about the settings an answer carries (traffic filter,
// tenants and tokens, the netflow UDP proxy, the HTTP proxy), as an answer, so that a
// reloaded file is applied exactly as an answer would be. control_cfg stays empty: the
// poll period and JWT are the client's own.
ControlPlaneResponseJSON ResponseFromConfig(const ZelProxyConfigParams& cfg);

// The body for the debug log: every "jwt" value at any depth shown as "<redacted>". A
// body that is not JSON is not shown ("<not JSON, N bytes>"): it may hold a token in
// a form that cannot be found.
std::string RedactJwtsForLog(std::string_view body);

}  // namespace zel::proxy
