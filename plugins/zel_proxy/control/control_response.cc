/*
 * Converts control-plane answers in three ways: a JSON body into a record, a local configuration
 * into the same record, and a body into text fit for the log. Sharing one record type lets a
 * reloaded file and a remote answer take the same path when applied.
 */
#include "plugins/zel_proxy/control/control_response.h"

#include <fmt/format.h>

namespace zel::proxy {
namespace {

void redactJwts(json::Value& v) {
  if (v.is_object()) {
    for (auto& [key, item] : v.items()) {
      if (key == "jwt" && !item.is_object() && !item.is_array()) {
        item = "<redacted>";
      } else {
        redactJwts(item);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) redactJwts(item);
  }
}

}  // namespace

Result<ControlPlaneResponseJSON> DecodeControlPlaneResponse(std::string_view body,
                                                            uint64_t currentPollPeriod) {
  ControlPlaneResponseJSON r;
  // These values must be set before decoding, because decoding overwrites only the keys the body
  // has: with a current period of 300, "{}" yields 300.
  r.control_cfg.poll_period_sec = currentPollPeriod;
  r.traffic_filter.Clear();
  if (auto d = json::decode(body, r); !d) return std::unexpected(d.error());
  return r;
}

std::string RedactJwtsForLog(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fmt::format("<not JSON, {} bytes>", body.size());
  redactJwts(*v);
  return json::dump(*v);
}

ControlPlaneResponseJSON ResponseFromConfig(const ZelProxyConfigParams& cfg) {
  ControlPlaneResponseJSON r;
  r.traffic_filter = cfg.traffic_filter;
  if (auto t = cfg.tenants.get()) r.tenants = *t;
  const NetflowUdpProxyConfig& nf = cfg.udp_proxy.netflow;
  r.udp_proxy.netflow.enabled = nf.enabled;
  r.udp_proxy.netflow.port = nf.rx_udp_port;
  r.udp_proxy.netflow.traffic_mirroring = nf.traffic_mirroring;
  const HttpProxyConfig& hp = cfg.http_proxy;
  r.http_proxy.enabled = hp.enabled;
  // A port outside 1 to 65535 leaves the optional empty; a bare cast would turn 70000 into 4464.
  if (hp.port > 0 && hp.port <= 0xFFFF) r.http_proxy.port = static_cast<uint16_t>(hp.port);
  r.http_proxy.netflow.enabled = hp.netflow.enabled;
  r.http_proxy.plexo.enabled = hp.plexo.enabled;
  return r;
}

}  // namespace zel::proxy
