#include "plugins/zel_proxy/filter/exporter_description.h"

#include <nlohmann/json.hpp>

#include "plugins/zel_proxy/filter/traffic_filter.h"

namespace zel::proxy {

namespace {

void appendJsonString(std::string& out, std::string_view s) {
  // Invalid UTF-8 in a configured name must not stop the description from being built.
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string marshalExporterMetadata(std::string_view name, std::span<const uint8_t> ip,
                                    std::string_view info) {
  std::string out;
  out.reserve(32 + name.size() + info.size());
  out += "{\"name\":";
  appendJsonString(out, name);
  out += ",\"ip\":";
  appendJsonString(out, Ipv6Key::fromBytes(ip).toString());
  if (!info.empty()) {
    out += ",\"info\":";
    out += info;
  }
  out += '}';
  return out;
}

}  // namespace zel::proxy
