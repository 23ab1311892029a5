// HttpProxyIF: what the control-plane client and the statistics model see of the HTTP
// reverse proxy, and the control plane's settings for it.
//
// Main thread only: every call comes from a main-thread task.
#pragma once

#include <cstdint>
#include <optional>

#include "core/config_params.h"
#include "core/json_codec.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_stats_json.h"

namespace zel::proxy {

// The control plane's switch for one application of the HTTP proxy; absent changes nothing.
struct ControlPlaneHttpProxyAppConfig {
  std::optional<bool> enabled;

  static constexpr auto jsonFields() {
    return json::fields(json::field("enabled", &ControlPlaneHttpProxyAppConfig::enabled));
  }
};

// The control plane's settings for the HTTP proxy; absent members change nothing.
struct ControlPlaneHttpProxyConfig {
  std::optional<bool> enabled;
  std::optional<uint16_t> port;
  ControlPlaneHttpProxyAppConfig netflow;
  ControlPlaneHttpProxyAppConfig plexo;

  static constexpr auto jsonFields() {
    using T = ControlPlaneHttpProxyConfig;
    return json::fields(json::field("enabled", &T::enabled), json::field("port", &T::port),
                        json::field("netflow", &T::netflow), json::field("plexo", &T::plexo));
  }
};

class HttpProxyIF {
 public:
  virtual ~HttpProxyIF() = default;
  // Applies the control plane's settings; the flag is reserved and unused.
  virtual void UpdateControlPlaneConfig(const ControlPlaneHttpProxyConfig& cfg, bool flag) = 0;
  // The statistics in their JSON form (the document's `http_proxy` section).
  virtual HttpProxyStatsJson GetStats() const = 0;
  // The configuration in force now.
  virtual zel::HttpProxyConfig GetConfig() const = 0;
};

}  // namespace zel::proxy
