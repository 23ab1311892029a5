// How an exporter is described to the cloud: in its tenant's metadata table of every data
// post, and in the X-Exporter-Metadata header of proxied device requests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zel::proxy {

// The JSON description of one exporter in its tenant's metadata table:
// {"name":...,"ip":...,"info":<raw>}, "info" left out when empty. `ip` is 4 or 16 bytes
// (dotted decimal for IPv4 and IPv4-mapped addresses).
std::string marshalExporterMetadata(std::string_view name, std::span<const uint8_t> ip,
                                    std::string_view info);

}  // namespace zel::proxy
