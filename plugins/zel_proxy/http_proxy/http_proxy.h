// HttpProxyS: the HTTP reverse proxy through which devices of the `netflow` and `plexo`
// applications reach their cloud endpoints.
//
// A device sends its request to the agent; the proxy judges the device's address with the
// traffic filter (in a main-thread task), and, when the device is allowed, forwards the
// request to the application's target URL (rendered from its template, with the device's
// query), adding the device's metadata (x-exporter-metadata), its tenant's bearer token
// and the application's configured headers, and passes the upstream's answer back. A
// request whose path starts with "/plexo-" belongs to `plexo`, every other to `netflow`.
// Answers of the proxy itself: 500 "Internal Server Error" (no context could be built),
// 404 "Not Found" (application switched off), 401 "Unauthorized" (device not allowed),
// 503 with an empty body (forwarding failed). Everything is counted per application, per
// tenant and per device.
//
//   HttpProxyS proxy(tctx, deviceId, filterManager, &config.tenants, logger, eventLogger);
//   if (auto r = proxy.Init(config.http_proxy); !r) ...;
//   if (config.http_proxy.enabled) proxy.Start();       // listens on "address:port"
//   ...
//   proxy.Shutdown();                                    // graceful, at most 5 s
//
// Listening: a failure to listen is reported once (event id 3, "Failed to start http proxy
// server: ...") and leaves the proxy marked started, so it is not retried until the port
// changes or the proxy is switched off and on. Every start makes a fresh server.
//
// Server: an event-driven server (EventHttpServer) bounded by the `limits` setting: idle or
// half-sent device connections hold no thread; complete requests are handled by a pool of
// kServerThreads threads; connections beyond the caps are closed at accept and counted
// (conns_refused), bodies above max_body_size answered 413 and counted (bodies_too_large).
// A forwarded exchange as a whole is limited by `upstream_timeout`; an upstream that does
// not answer within it is a forwarding failure (503).
//
// Threads: construction, Init, Start, Shutdown, ReplacePort, UpdateControlPlaneConfig,
// GetConfig and GetStats on the main thread. Requests are handled on the server's threads;
// they reach main-thread state (filter, tenants, device records) only through a
// main-thread task, count with atomics and read the application switches atomically.
// Destroy the proxy when no main-thread task of its requests can be pending (the main
// loop has ended or no request is in flight).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config_params.h"
#include "core/event_http_server.h"
#include "core/error.h"
#include "core/json_codec.h"
#include "core/log.h"
#include "core/thread_ctx.h"
#include "core/url_template.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"
#include "plugins/zel_proxy/http_proxy/http_forwarder.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_if.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_stats.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_url.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zel::proxy {

// What the proxy knows of the device behind a request (built on the main thread).
struct ClientInfo {
  bool Allow = false;
  std::string ClientName;
  std::vector<uint8_t> ClientIP;  // 4 bytes (IPv4) or 16
  std::string ClientIPText;       // dotted for IPv4, canonical IPv6 text otherwise
  std::string Tenant;
  ControlPlaneTenantInfoConfig TenantInfo;      // jwt empty when the tenant is unknown
  live::HttpProxyDeviceStats* Stats = nullptr;  // null when not allowed
  std::string OpaqueInfo;                       // raw JSON from the filter; empty: none
};

// Attached to a request while it is handled.
struct RequestContext {
  bool Enabled = false;
  ClientInfo Client;
  TargetUrl TargetURL;
  const HttpHeaderList* HttpHeaders = nullptr;  // the application's, canonical names
  live::HttpProxyFeatureStats* BaseStats = nullptr;
  uint64_t RequestLength = 0;
};

class HttpProxyS final : public HttpProxyIF {
 public:
  static constexpr size_t kServerThreads = 64;
  static constexpr std::chrono::seconds kShutdownLimit{5};

  // `filter` and `tenants` must outlive the proxy; `events` may be null.
  HttpProxyS(CThreadCtx& tctx, std::string deviceId, HttpProxyTrafficFilter* filter,
             const SharedTenants* tenants, Logger logger, EventLogger* events);
  ~HttpProxyS() override;
  HttpProxyS(const HttpProxyS&) = delete;
  HttpProxyS& operator=(const HttpProxyS&) = delete;

  // Copies the configuration and prepares both applications (templates, headers). Does
  // not listen.
  Result<void> Init(const HttpProxyConfig& cfg);
  // Listens on the configured address and serves on a new thread; returns once the
  // listen attempt has finished. Nothing when already started.
  void Start();
  // Stops listening and lets requests in progress finish, waiting at most kShutdownLimit.
  void Shutdown();
  // Shuts down when started, takes the new port and starts again when enabled.
  void ReplacePort(int64_t port);

  // HttpProxyIF
  void UpdateControlPlaneConfig(const ControlPlaneHttpProxyConfig& cfg, bool flag) override;
  HttpProxyStatsJson GetStats() const override;
  HttpProxyConfig GetConfig() const override;

  // Main thread. Whether the proxy is marked started, and the port it listens on now
  // (0 when not listening; the kernel's choice when the configured port is 0).
  bool Started() const noexcept { return started_; }
  int ListenPort() const;

 private:
  enum class App : uint8_t { Netflow = 0, Plexo = 1 };
  // One application, prepared at Init; only `enabled` changes afterwards.
  struct AppRuntime {
    std::string_view name;
    std::atomic<bool> enabled{false};
    std::optional<UrlTemplate> tmpl;
    std::string tmplError;
    json::Value targetData;  // DeviceId and the target fields
    HttpHeaderList headers;  // configured headers, canonical names
    live::HttpProxyFeatureStats* stats = nullptr;
  };
  struct ServerRun;

  static App chooseApp(std::string_view path) noexcept;
  AppRuntime& app(App a) noexcept { return apps_[static_cast<size_t>(a)]; }

  // Request threads.
  void handleRequest(const httplib::Request& req, httplib::Response& res);
  std::optional<RequestContext> getRequestContext(const httplib::Request& req);
  Result<TargetUrl> getTargetUrl(const AppRuntime& a, const httplib::Request& req,
                                 const ClientInfo& client) const;
  void serveProxy(RequestContext& ctx, const httplib::Request& req, HttpHeaderList headers,
                  httplib::Response& res);
  void director(RequestContext* ctx, ForwardRequest& out);
  void proxyResponseHandler(RequestContext* ctx, const ForwardResponse& resp);
  void errorHandler(RequestContext* ctx, httplib::Response& res, const Error& err);

  // Main thread (the client lookup task).
  ClientInfo getClientInfo(App a, const std::string& remoteAddr, int remotePort);

  void reapRetired();

  CThreadCtx& tctx_;
  const std::string deviceId_;
  HttpProxyTrafficFilter* const filter_;
  const SharedTenants* const tenants_;
  Logger logger_;
  EventLogger* const events_;

  HttpProxyConfig config_;
  bool started_ = false;
  std::unique_ptr<ServerRun> server_;
  // Servers that did not finish within the shutdown limit; joined once they end.
  std::vector<std::unique_ptr<ServerRun>> retired_;

  AppRuntime apps_[2];
  live::HttpProxyStats stats_;
  HttpForwarder forwarder_;
};

}  // namespace zel::proxy
