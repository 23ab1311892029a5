#include "rpcserver/metrics_service.h"

#include <fmt/format.h>

#include "core/metrics.h"
#include "rpcserver/http_rpc_server.h"

namespace zel::rpcserver {

namespace {

// PrometheusHttpHandler: hands each request to the registerer's scrape handler, which
// compresses the reply for clients that accept it.
class PrometheusHttpHandler final : public HttpHandler {
 public:
  void ServeHTTP(CThreadCtx*, httplib::Response& res, const httplib::Request& req) override {
    metrics::ScrapeReply r =
        metrics::prometheusRegisterer().Scrape(req.get_header_value("Accept-Encoding"));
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
