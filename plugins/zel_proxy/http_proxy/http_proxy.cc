/*
 * Accepts HTTP requests from devices, picks one of two applications by path, checks the client
 * with the traffic filter, and forwards the request to a URL rendered from that application's
 * template. The main thread owns the configuration and the server's life; server threads run
 * handleRequest and go to the main thread for the client lookup. From there getRequestContext,
 * serveProxy, director and the response or error handler share one RequestContext. Application
 * switches are atomics, so they change under a running server, whereas templates and configured
 * headers are read without a lock.
 */
#include "plugins/zel_proxy/http_proxy/http_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/ip_family.h"
#include "core/tasks_mgr.h"
#include "plugins/zel_proxy/filter/cached_time.h"
#include "plugins/zel_proxy/filter/exporter_description.h"

namespace zel::proxy {

namespace {

using live::inc;

constexpr std::string_view kNetflowApp = "netflow";
constexpr std::string_view kPlexoApp = "plexo";
constexpr std::string_view kPlexoPrefix = "/plexo-";

// Entries HTTP servers add to a request's headers; never forwarded.
constexpr std::array<std::string_view, 4> kServerAdded = {"REMOTE_ADDR", "REMOTE_PORT",
                                                          "LOCAL_ADDR", "LOCAL_PORT"};

// For the proxy's own answers; upstream answers are copied over in serveProxy.
void plainText(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

// Sum over header names of the name's length plus 2, plus, for each value, the value's
// length plus 2 (names compared without regard to case).
uint64_t headerSize(const HttpHeaderList& headers) {
  // For "A: xy" and "a: z" the values give 4 and 3 and the shared name 3 once, 10 in all.
  uint64_t n = 0;
  for (size_t i = 0; i < headers.size(); ++i) {
    n += headers[i].second.size() + 2;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j)
      seen = headerNameEquals(headers[j].first, headers[i].first);
    if (!seen) n += headers[i].first.size() + 2;
  }
  return n;
}

// The device's headers as it sent them, without Host (carried apart) and without the
// server's own entries.
HttpHeaderList collectHeaders(const httplib::Request& req) {
  HttpHeaderList out;
  out.reserve(req.headers.size());
  for (const auto& [key, value] : req.headers) {
    std::string_view name = key;
    // serveProxy passes Host in its own field; left here as well, it would be sent twice.
    if (headerNameEquals(name, "Host")) {
      continue;
    } else {
      bool added = false;
      // Matched by name alone, so a device's own header with one of these names is dropped too.
      for (std::string_view s : kServerAdded) added = added || headerNameEquals(name, s);
      if (added) continue;
    }
    out.emplace_back(std::string(name), value);
  }
  return out;
}

// The device's address: IPv4 (also when the server reports it IPv4-mapped) as 4 bytes,
// IPv6 as 16; false when it is not an IP address.
bool parseClientIp(const std::string& text, std::vector<uint8_t>& bytes, std::string& canonical) {
  // The span points into this local buffer, so the bytes are copied out before returning. Text
  // that inet_pton refuses, such as an address with a "%eth0" suffix, gives false.
  uint8_t a[16];
  std::span<const uint8_t> ip;
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    ip = {a, 4};
  } else if (inet_pton(AF_INET6, text.c_str(), a) == 1) {
    // A device reached over a dual-stack socket thus gets the same 4 bytes as over a plain IPv4
    // one, and the filter sees one address.
    ip = unmappedIp({a, 16});
  } else {
    return false;
  }
  bytes.assign(ip.begin(), ip.end());
  canonical = ipText(ip);
  return !canonical.empty();
}

// Fits strerror's text into a longer message: "Address already in use" becomes "address already in
// use".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// Keeps a server and its port together, so that both move as one from server_ to retired_.
struct HttpProxyS::ServerRun {
  std::unique_ptr<EventHttpServer> server;
  int port = 0;
};

// `filter` is used without a null check and must be set; `tenants` and `events` may be null. The
// pointers are kept, so what they point to must outlive the proxy.
HttpProxyS::HttpProxyS(CThreadCtx& tctx, std::string deviceId, HttpProxyTrafficFilter* filter,
                       const SharedTenants* tenants, Logger logger, EventLogger* events)
    : tctx_(tctx),
      deviceId_(std::move(deviceId)),
      filter_(filter),
      tenants_(tenants),
      logger_(std::move(logger)),
      events_(events) {
  app(App::Netflow).name = kNetflowApp;
  app(App::Netflow).stats = &stats_.NetflowProxy;
  app(App::Plexo).name = kPlexoApp;
  app(App::Plexo).stats = &stats_.PlexoProxy;
}

// Servers are destroyed here, while the forwarder and counters that their handlers use through
// `this` still exist.
HttpProxyS::~HttpProxyS() {
  Shutdown();
  retired_.clear();  // joins servers that outlived their shutdown limit
}

// Call it only while no request is being served: server threads read the template, its data and
// the headers without a lock. A template that does not parse does not fail Init; its error text is
// kept, and each request to that application then ends in a 500.
Result<void> HttpProxyS::Init(const HttpProxyConfig& cfg) {
  config_ = cfg;
  auto prepare = [&](AppRuntime& a, const ProxyAppConfig& c) {
    a.enabled.store(c.enabled, std::memory_order_release);
    const TargetURLConfig& t = c.target_url;
    // The part of the template data that is the same for all requests; getTargetUrl adds the
    // request and client to a copy.
    a.targetData = t.templateData();
    a.targetData["DeviceId"] = deviceId_;
    a.targetData["UrlFormat"] = t.url_format;
    a.targetData["HttpHeaders"] = json::Value::object();
    for (const auto& [k, v] : t.http_headers) a.targetData["HttpHeaders"][k] = v;
    a.tmpl.reset();
    a.tmplError.clear();
    if (auto tmpl = UrlTemplate::parse(t.url_format)) {
      a.tmpl = std::move(*tmpl);
    } else {
      a.tmplError = tmpl.error().text();
    }
    a.headers.clear();
    // Sent names get the usual capitalisation, while the template data above keeps them as
    // configured.
    for (const auto& [k, v] : t.http_headers) a.headers.emplace_back(canonicalHeaderName(k), v);
  };
  prepare(app(App::Netflow), config_.netflow);
  prepare(app(App::Plexo), config_.plexo);
  return {};
}

// ---- lifecycle (main thread) ------------------------------------------------------------

void HttpProxyS::Start() {
  // A second call does nothing. started_ stays set even when listening fails, until Shutdown
  // clears it.
  if (started_) return;
  started_ = true;
  reapRetired();

  const std::string addr = fmt::format("{}:{}", config_.address, config_.port);
  std::vector<std::string> hosts;
  if (config_.address.empty()) {
    hosts = {"::", "0.0.0.0"};  // all interfaces: dual stack, else IPv4 only
  } else {
    std::string h = config_.address;
    // "[::1]" becomes "::1"; the brackets belong to the address:port notation, not to the address.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    hosts = {h};
  }
  const int64_t port = config_.port;
  int fd = -1;
  int bound = 0;
  std::string bindError;
  // Checked as 64 bits, before the cast to int could turn an out-of-range number into a usable
  // port.
  if (port < 0 || port > 65535) {
    bindError = fmt::format("listen tcp {}: address {}: invalid port", addr, port);
  } else {
    for (const std::string& h : hosts) {
      // Cleared so that a failure that sets no errno is reported as "cannot listen" and not with a
      // stale reason.
      errno = 0;
      fd = listenTcp(h, static_cast<int>(port), bound);
      if (fd >= 0) break;
      const int e = errno;
      bindError = fmt::format("listen tcp {}: bind: {}", addr,
                              e != 0 ? lowerFirst(std::strerror(e)) : "cannot listen");
      // When the port is taken or forbidden, the search ends and that error is reported. The IPv4
      // fallback is for other failures, such as a host without IPv6.
      if (e == EADDRINUSE || e == EACCES) break;
    }
  }
  auto run = std::make_unique<ServerRun>();
  if (fd >= 0) {
    // Set before the server starts, so that the first request is already limited.
    forwarder_.SetExchangeLimit(
        std::chrono::duration_cast<std::chrono::milliseconds>(config_.upstream_timeout));
    run->server = std::make_unique<EventHttpServer>(
        EventHttpServer::Options{.limits = config_.limits,
                                 .workers = kServerThreads,
                                 .name = "zel-httpproxy",
                                 .counters = &stats_.Server},
        [this](const httplib::Request& req, httplib::Response& res) { handleRequest(req, res); });
    if (auto r = run->server->Start(fd); !r) {
      bindError = fmt::format("listen tcp {}: {}", addr, r.error().text());
      // Sends this failure through the same report as a failed bind.
      fd = -1;
    }
  }
  // The caller gets no error: the failure shows in the log, the event, and a ListenPort() of 0.
  if (fd < 0) {
    const std::string msg = fmt::format("Failed to start http proxy server: {}", bindError);
    logger_.error(msg);
    if (events_ != nullptr) events_->error(msg, {F("id", int64_t{3})});
    return;
  }
  run->port = bound;
  logger_.info("Http proxy server listening on " + addr);
  // Stored only once the server runs, so a non-null server_ means that listening succeeded.
  server_ = std::move(run);
}

// Stops the server and waits up to kShutdownLimit. If requests are still running then, the server
// moves to retired_ instead of being destroyed, since its threads still use it.
void HttpProxyS::Shutdown() {
  if (!started_) return;
  started_ = false;
  if (!server_) return;  // the listen attempt failed
  // Requests in progress are answered first; the forwarder's exchange limit bounds them.
  if (server_->server->Stop(kShutdownLimit)) {
    server_.reset();
    return;
  }
  std::fputs("Error shutting down server: context deadline exceeded\n", stdout);
  std::fflush(stdout);
  retired_.push_back(std::move(server_));
}

// A zero limit only asks whether a server has finished; those that have are destroyed, the others
// stay for the next Start or the destructor.
void HttpProxyS::reapRetired() {
  std::erase_if(retired_, [](const std::unique_ptr<ServerRun>& r) {
    return r->server->Stop(std::chrono::milliseconds(0));
  });
}

// The old server is shut down first, which can block for the shutdown limit. The new port is kept
// even when the proxy is disabled, for a later Start.
void HttpProxyS::ReplacePort(int64_t port) {
  if (started_) Shutdown();
  config_.port = port;
  if (config_.enabled) Start();
}

// Absent fields leave their settings alone. The application switches apply at once and without a
// restart, even when the proxy's own switch is absent. With the proxy on port 8080, enabled plus
// port 9090 restarts it there; disabled plus a port only stops it.
void HttpProxyS::UpdateControlPlaneConfig(const ControlPlaneHttpProxyConfig& cfg, bool) {
  if (cfg.netflow.enabled) {
    config_.netflow.enabled = *cfg.netflow.enabled;
    app(App::Netflow).enabled.store(*cfg.netflow.enabled, std::memory_order_release);
  }
  if (cfg.plexo.enabled) {
    config_.plexo.enabled = *cfg.plexo.enabled;
    app(App::Plexo).enabled.store(*cfg.plexo.enabled, std::memory_order_release);
  }
  if (!cfg.enabled) return;  // a port alone changes nothing
  // Must be stored before ReplacePort, which starts the server only if the configuration says
  // enabled.
  config_.enabled = *cfg.enabled;
  if (*cfg.enabled) {
    if (cfg.port && static_cast<int64_t>(*cfg.port) != config_.port) {
      ReplacePort(*cfg.port);
    } else {
      Start();
    }
    logger_.debug(fmt::format("Http proxy started. Port: {}", config_.port));
  } else {
    Shutdown();
    logger_.debug("Http proxy stopped");
  }
}

HttpProxyStatsJson HttpProxyS::GetStats() const {
  return stats_.ToJson();
}

// Copies a structure that the main thread changes without a lock, so call it there.
HttpProxyConfig HttpProxyS::GetConfig() const {
  return config_;
}

int HttpProxyS::ListenPort() const {
  return server_ ? server_->port : 0;
}

// ---- requests (server threads) ----------------------------------------------------------

HttpProxyS::App HttpProxyS::chooseApp(std::string_view path) noexcept {
  // "/plexo-a" goes to Plexo; "/plexo" and "/plexo/a" lack the hyphen and go to Netflow.
  return path.size() >= kPlexoPrefix.size() && path.starts_with(kPlexoPrefix) ? App::Plexo
                                                                              : App::Netflow;
}

// No context gives 500, a disabled application 404, a client that is not allowed 401; the rest is
// forwarded. Blocked requests also count as received, with their bytes, but those for a disabled
// application do not.
void HttpProxyS::handleRequest(const httplib::Request& req, httplib::Response& res) {
  try {
    std::optional<RequestContext> ctx = getRequestContext(req);
    if (!ctx) {
      inc(stats_.RequestError);
      return plainText(res, 500, "Internal Server Error");
    }
    live::HttpProxyStatsBase& base = ctx->BaseStats->Base;
    if (!ctx->Enabled) {
      inc(base.DroppedDisabled);
      return plainText(res, 404, "Not Found");
    }
    inc(base.MessagesReceived);
    HttpHeaderList headers = collectHeaders(req);
    ctx->RequestLength = req.body.size();
    inc(base.BytesReceived, headerSize(headers) + req.body.size());
    if (!ctx->Client.Allow) {
      inc(base.MessagesBlocked);
      return plainText(res, 401, "Unauthorized");
    }
    if (live::HttpProxyDeviceStats* d = ctx->Client.Stats) {
      inc(d->Counters.MessagesReceived);
      d->LastPostTime.store(loadCachedUnixTime(), std::memory_order_relaxed);
    }
    serveProxy(*ctx, req, std::move(headers), res);
  } catch (const std::exception& e) {
    // Nothing of the failure reaches the device; the request counts as a request error.
    // Counted first: out of memory, the log line and the answer may fail too (the server
    // then closes the connection).
    inc(stats_.RequestError);
    // serveProxy may have filled part of the answer before the failure.
    res.headers.clear();
    res.body.clear();
    logger_.error(fmt::format("Http proxy request failed: {}", e.what()));
    plainText(res, 500, "Internal Server Error");
  }
}

// Returns nullopt when the lookup or the URL fails. A disabled application returns early, without
// Enabled being set, which spares the main thread a lookup.
std::optional<RequestContext> HttpProxyS::getRequestContext(const httplib::Request& req) {
  const App which = chooseApp(req.path);
  AppRuntime& a = app(which);
  RequestContext ctx;
  ctx.BaseStats = a.stats;
  if (!a.enabled.load(std::memory_order_acquire)) return ctx;

  // The lambda refers to this thread's locals, so the result has to be awaited here; the request
  // waits for the main thread.
  auto client = runOnMainThread(
      tctx_.GetTasksMgr(), [&] { return getClientInfo(which, req.remote_addr, req.remote_port); });
  if (!client) {
    logger_.debug("Http proxy client lookup failed: " + client.error().text());
    return std::nullopt;
  }
  ctx.Client = std::move(*client);

  // Built before handleRequest looks at Allow, so a bad template gives 500 even to a client that
  // would get 401.
  Result<TargetUrl> url = getTargetUrl(a, req, ctx.Client);
  if (!url) {
    logger_.debug("Error while formatting target URL: " + url.error().text());
    inc(a.stats->Base.UrlForamtError);
    if (ctx.Client.Stats != nullptr) inc(ctx.Client.Stats->Counters.UrlForamtError);
    return std::nullopt;
  }
  ctx.TargetURL = std::move(*url);
  if (logger_.enabled(LogLevel::Debug)) {
    logger_.debug("Http proxy target URL: " + ctx.TargetURL.toString());
  }
  ctx.Enabled = true;
  // Points into the application's own list, which must therefore stay unchanged while requests
  // run.
  ctx.HttpHeaders = &a.headers;
  ctx.RequestLength = 0;
  return ctx;
}

// Runs on the main thread, where the filter is asked and the device's counters are found or
// created. An early return leaves Allow unset. Names are copied into the result because a server
// thread uses it afterwards.
ClientInfo HttpProxyS::getClientInfo(App which, const std::string& remoteAddr, int remotePort) {
  ClientInfo info;
  // An address or port that does not parse leaves the client not allowed, unlogged.
  if (remotePort < 0 || remotePort > 65535) return info;
  if (!parseClientIp(remoteAddr, info.ClientIP, info.ClientIPText)) return info;
  AppRuntime& a = app(which);
  const ProcessIpResult r = filter_->ProcessIp(info.ClientIP, static_cast<uint16_t>(remotePort),
                                               a.name, TrafficType::HTTP);
  if (!r.allowed) return info;
  info.Allow = true;
  info.ClientName.assign(r.name);
  info.Tenant.assign(r.tenant);
  info.OpaqueInfo.assign(r.opaqueInfo);
  info.Stats = a.stats->GetOrAddDevice(info.Tenant, info.ClientName);
  if (tenants_ != nullptr) {
    // Holding the shared pointer keeps this map alive during the lookup, even if a newer one is
    // published meanwhile.
    const std::shared_ptr<const TenantsMap> tenants = tenants_->get();
    if (auto it = tenants->find(info.Tenant); it != tenants->end()) info.TenantInfo = it->second;
  }
  return info;
}

Result<TargetUrl> HttpProxyS::getTargetUrl(const AppRuntime& a, const httplib::Request& req,
                                           const ClientInfo& client) const {
  if (!a.tmpl) return std::unexpected(Error(a.tmplError));
  const std::string_view rawQuery = rawQueryOf(req.target);
  // A copy, because parallel requests each add their own values.
  json::Value data = a.targetData;
  const std::string host = req.get_header_value("Host");
  const bool v6 = req.remote_addr.find(':') != std::string::npos;
  data["Request"] = {
      {"Method", req.method},
      {"Host", host},
      {"RequestURI", req.target},
      {"Proto", req.version},
      {"RemoteAddr", v6 ? fmt::format("[{}]:{}", req.remote_addr, req.remote_port)
                        : fmt::format("{}:{}", req.remote_addr, req.remote_port)},
      {"URL",
       {{"Scheme", ""},
        {"Host", ""},
        {"Path", req.path},
        {"RawQuery", rawQuery},
        {"Fragment", ""}}},
  };
  data["Client"] = {{"Allow", client.Allow},
                    {"ClientName", client.ClientName},
                    {"ClientIP", client.ClientIPText},
                    {"Tenant", client.Tenant}};
  Result<std::string> text = a.tmpl->render(data);
  if (!text) return std::unexpected(text.error());
  Result<TargetUrl> url = parseTargetUrl(*text);
  if (!url) return url;
  // The request's query replaces any query the template produced, even when the request has none.
  url->rawQuery.assign(rawQuery);
  return url;
}

// The device's address is appended after the per-connection headers are stripped, so a Connection
// header naming X-Forwarded-For cannot remove it. The body is only viewed, which holds because
// `req` outlives the call.
void HttpProxyS::serveProxy(RequestContext& ctx, const httplib::Request& req,
                            HttpHeaderList headers, httplib::Response& res) {
  ForwardRequest out;
  out.method = req.method;
  out.headers = std::move(headers);
  out.host = req.get_header_value("Host");
  out.body = req.body;
  director(&ctx, out);
  // What any reverse proxy does after the rewrite: per-connection headers stay behind and
  // the device's address joins the forwarding chain. The body is sent whole, with its own
  // length; the server has answered any 100-continue already.
  removeHopByHopHeaders(out.headers);
  appendForwardedFor(out.headers, ctx.Client.ClientIPText);
  removeHeader(out.headers, "Content-Length");
  removeHeader(out.headers, "Expect");

  ForwardResponse resp;
  if (auto r = forwarder_.Forward(out, resp); !r) return errorHandler(&ctx, res, r.error());
  proxyResponseHandler(&ctx, resp);
  removeHopByHopHeaders(resp.headers);
  res.status = static_cast<int>(resp.status);
  // Repeated names such as Set-Cookie stay separate entries.
  for (auto& [name, value] : resp.headers) {
    if (headerNameEquals(name, "Content-Length")) continue;  // the server writes its own
    res.headers.emplace(std::move(name), std::move(value));
  }
  res.body = std::move(resp.body);
}

// setHeader replaces whatever the device sent under the same names. Configured headers come last,
// so a configured Authorization wins over the tenant's token.
void HttpProxyS::director(RequestContext* ctx, ForwardRequest& out) {
  if (ctx == nullptr) {
    logger_.error("Unable to get request context in http director");
    return;
  }
  const ClientInfo& c = ctx->Client;
  setHeader(out.headers, "X-Exporter-Metadata",
            marshalExporterMetadata(c.ClientName, c.ClientIP, c.OpaqueInfo));
  if (!c.TenantInfo.jwt.empty())
    setHeader(out.headers, "Authorization", "Bearer " + c.TenantInfo.jwt);
  if (ctx->HttpHeaders != nullptr) {
    for (const auto& [name, value] : *ctx->HttpHeaders) setHeader(out.headers, name, value);
  }
  out.url = ctx->TargetURL.toString();
  // handleRequest stored the body size; the rewritten headers are added here, before the later
  // removals and X-Forwarded-For. A body of 100 and headers of 10 give 110.
  ctx->RequestLength += headerSize(out.headers);
}

// Reached only after a complete answer, so a failed transfer adds nothing to BytesSent.
void HttpProxyS::proxyResponseHandler(RequestContext* ctx, const ForwardResponse& resp) {
  if (ctx == nullptr) {
    logger_.error("Unable to get request context in response handler");
    return;
  }
  live::HttpProxyStatsBase& base = ctx->BaseStats->Base;
  inc(base.BytesSent, ctx->RequestLength);
  live::countStatusClass(
      base, ctx->Client.Stats != nullptr ? &ctx->Client.Stats->Counters : nullptr, resp.status);
}

// The status is set before the context check, so the device gets an empty 503 either way. The
// failure counts as a request error and, with a context, also against the application and any
// known device.
void HttpProxyS::errorHandler(RequestContext* ctx, httplib::Response& res, const Error& err) {
  inc(stats_.RequestError);
  res.status = 503;
  res.body.clear();
  if (ctx == nullptr) {
    logger_.error("Unable to get request context during http proxy response error");
    return;
  }
  logger_.debug("Http proxy forwarding failed: " + err.text());
  inc(ctx->BaseStats->Base.ServiceUnavailableError);
  if (ctx->Client.Stats != nullptr) inc(ctx->Client.Stats->Counters.ServiceUnavailableError);
}

}  // namespace zel::proxy
