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

}  // namespace zel::proxy
