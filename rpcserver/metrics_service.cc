#include "rpcserver/metrics_service.h"

#include <fmt/format.h>

#include "core/metrics.h"
#include "rpcserver/http_rpc_server.h"

namespace zel::rpcserver {

namespace {

// PrometheusHttpHandler: hands each request to the registerer's scrape handler. The HTTP
// server compresses text replies itself for clients that accept it (gzip, or brotli when
// asked for), so the scrape is taken uncompressed here rather than compressed twice.
class PrometheusHttpHandler final : public HttpHandler {
 public:
  void ServeHTTP(CThreadCtx*, httplib::Response& res, const httplib::Request&) override {
    metrics::ScrapeReply r = metrics::prometheusRegisterer().Scrape("");
    res.status = r.status;
    if (!r.contentEncoding.empty()) res.set_header("Content-Encoding", r.contentEncoding);
    res.set_content(std::move(r.body), r.contentType);
  }
};

}  // namespace

void RegisterPrometheusService(std::string_view service) {
  if (!metrics::prometheusEnabled()) return;
  RegisterHttpCB(fmt::format("/api/services/{}/metrics", service),
                 std::make_shared<PrometheusHttpHandler>());
}

}  // namespace zel::rpcserver
