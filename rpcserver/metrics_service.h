// The Prometheus metrics path of the management server.
//
// RegisterPrometheusService("zel-proxy") registers "/api/services/zel-proxy/metrics" with
// the path registry when ENABLE_PROMETHEUS is true, and does nothing otherwise. Call it
// during initialisation, before the server starts. Scrapes run on the HTTP server's
// threads (metrics::PrometheusRegisterer::Scrape).
#pragma once

#include <string_view>

namespace zel::rpcserver {

void RegisterPrometheusService(std::string_view service);

}  // namespace zel::rpcserver
