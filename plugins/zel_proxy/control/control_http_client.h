// ControlHttpClient: the control-plane client's HTTP side: the two URLs rendered from the
// target's templates, and one libcurl client set up for the control plane (connections
// forced to the target's IP family, 30 s to connect and 30 s per whole request, TCP
// keep-alive every 30 s, idle connections closed after 90 s, HTTP/2 where the server
// offers it, certificates checked against the system's roots, proxy from the environment
// except for loopback).
//
//   ControlHttpClient http;
//   if (auto r = http.Init(cfg.target_url, stop); !r) return r;   // bad network, template
//   HttpResponse res;
//   auto sent = http.Get(http.GetConfigURL + "?" + query, headers, res);
//
// Owned by the control-plane client and used only on its thread, except wake(), which any
// thread may call while the client lives. The free functions are pure.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/config_params.h"
#include "core/error.h"
#include "plugins/zel_proxy/http_client/http_post_client.h"

namespace zel::proxy {

// Checks `network` ("tcp", "tcp4" or "tcp6") and gives the IP family it forces.
Result<HttpClientSettings::IpFamily> ControlNetworkFamily(std::string_view network);

// Renders the configuration and statistics URLs from the target's templates.
Result<std::string> GetConfigUrl(const ProxyControlTargetUrl& target);
Result<std::string> GetStatsUrl(const ProxyControlTargetUrl& target);

// The query of a configuration request: agentId, then tenants (the names joined by
// commas) when there are any, each value escaped as in an HTML form ("a b,c" ->
// "a+b%2Cc").
std::string BuildConfigQuery(std::string_view agentId, std::string_view tenantsJoined);
// Form escaping of one query value.
std::string QueryEscape(std::string_view v);

// "GET http://h/p HTTP/1.1\r\nName: value\r\n...\r\n\r\nbody": a request as the debug log
// shows it, the Authorization value replaced by "<redacted>".
std::string DumpHttpRequest(std::string_view method, std::string_view url,
                            const HttpHeaderList& headers, std::string_view body);

class ControlHttpClient {
 public:
  // The biggest configuration answer read; a longer one is a read failure.
  static constexpr std::size_t kMaxAnswerBytes = 64u << 20;

  // Checks the network, renders both URLs and sets the client up. `stop` ends requests
  // in flight when raised (with wake()); it must outlive the client.
  Result<void> Init(const ProxyControlTargetUrl& target, const std::atomic<bool>& stop);

  Result<void> Get(const std::string& url, const HttpHeaderList& headers, HttpResponse& out);
  Result<void> Post(const std::string& url, const HttpHeaderList& headers, std::string_view body,
                    HttpResponse& out);
  void wake() noexcept;

  std::string GetConfigURL;
  std::string PostStatsURL;

 private:
  std::unique_ptr<HttpPostClient> client_;
};

}  // namespace zel::proxy
