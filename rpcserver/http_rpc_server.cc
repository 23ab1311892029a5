#include "rpcserver/http_rpc_server.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "core/timefmt.h"
#include "jsonrpc/method_registry.h"
#include "rpccompress/rpccompress.h"

namespace zel::rpcserver {

namespace {

class FuncHttpHandler final : public HttpHandler {
 public:
  explicit FuncHttpHandler(HttpHandlerFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(CThreadCtx* ctx, httplib::Response& res, const httplib::Request& req) override {
    fn_(ctx, res, req);
  }

 private:
  HttpHandlerFn fn_;
};

struct PathRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<HttpHandler>, std::less<>> paths;
};

PathRegistry& pathRegistry() {
  static PathRegistry* r = new PathRegistry();  // never destroyed: servers read it
  return *r;
}

std::map<std::string, std::shared_ptr<HttpHandler>, std::less<>> registeredPaths() {
  PathRegistry& r = pathRegistry();
  std::lock_guard lk(r.mu);
  return r.paths;
}

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// A plain-text error reply: the text and a line feed.
void httpError(httplib::Response& res, std::string_view text, int status) {
  res.status = status;
  std::string body(text);
  body.push_back('\n');
  res.set_content(body, kTextPlain);
}

// <, > and & inside JSON strings as \u003c, \u003e, \u0026 (they only occur in strings).
std::string escapeHtml(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

void apiHelloWorldHandler(CThreadCtx*, httplib::Response& res, const httplib::Request&) {
  res.status = 200;
  res.set_content("Hello World!", kTextPlain);
}

void apiHttpPingHandler(CThreadCtx* ctx, httplib::Response& res, const httplib::Request& req) {
  ApiHttpPingParams params;
  auto parsed = json::parse(req.body);
  if (!parsed) return httpError(res, parsed.error().text(), 400);
  if (!parsed->is_object()) {
    return httpError(res,
                     fmt::format("json: cannot unmarshal {} into a ping request object",
                                 json::describeValue(*parsed)),
                     400);
  }
  if (auto r = json::decodeValue(*parsed, params); !r) return httpError(res, r.error().text(), 400);
  ApiHttpPingResult result;
  result.Timestamp = timefmt::pingTimestamp(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      std::chrono::steady_clock::now() - kProcessStart);
  result.PongId = params.PingId;
  result.Ticks = ctx != nullptr ? ctx->GetTickSim() : 0;
  res.status = 200;
  res.set_content(escapeHtml(json::encode(result)) + "\n", "application/json");
}

}  // namespace

std::shared_ptr<HttpHandler> HttpHandlerFunc(HttpHandlerFn fn) {
  return std::make_shared<FuncHttpHandler>(std::move(fn));
}

void RegisterHttpCB(std::string path, std::shared_ptr<HttpHandler> handler) {
  PathRegistry& r = pathRegistry();
  std::lock_guard lk(r.mu);
  if (r.paths.contains(path)) ZEL_PANIC(fmt::format("http path {} already registered", path));
  r.paths.emplace(std::move(path), std::move(handler));
}

void registerBuiltinPaths() {
  RegisterHttpCB("/helloworld", HttpHandlerFunc(apiHelloWorldHandler));
  RegisterHttpCB("/ping", HttpHandlerFunc(apiHttpPingHandler));
}

CHttpJsonRPC2::CHttpJsonRPC2(CThreadCtx* ctx, uint16_t port, std::string bindAddress)
    : logger_(GetOrCreateLogger("HttpJsonRpc2", LogLevel::Info)),
      mr_(logger_),
      serverPort_(port),
      bindAddress_(std::move(bindAddress)) {
  limits_.SetDefault();
  countersDb_.Add({
      {&counters_.ConnsRefused, "conns_refused", "connections refused by a connection cap",
       "conns"},
      {&counters_.BodiesTooLarge, "bodies_too_large", "requests refused with 413", "reqs"},
      {&counters_.OutOfMemory, "out_of_memory", "requests failed for want of memory", "reqs"},
  });
  for (auto& [name, rec] : jsonrpc::RegisteredMethods()) {
    if (auto r = mr_.RegisterMethod(name, rec.h, rec.noApi); !r) {
      logger_.fatal("failed registering method", {F("method", name), F("err", r.error().text())});
    }
  }
  SetCtx(ctx);
}

CHttpJsonRPC2::~CHttpJsonRPC2() {
  Stop();
  // Handlers may still run on the server's threads; they use this object.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !serving_; });
}

void CHttpJsonRPC2::SetCtx(CThreadCtx* ctx) {
  ctx_ = ctx;
  mr_.SetCtx(ctx);
}

void CHttpJsonRPC2::SetRpcParams(bool verbose, bool capture) {
  mr_.SetVerbose(verbose);
  mr_.SetCapture(capture);
}

std::string CHttpJsonRPC2::GetListenAddr() const {
  std::lock_guard lk(mu_);
  return listenAddr_;
}

std::string CHttpJsonRPC2::HandleReq(std::string_view body) {
  // Under a memory limit an allocation can fail while a request is decoded or its answer
  // (a statistics document, a counter dump) built: that request fails, the agent goes on.
  try {
    return rpccompress::ServeBytesCompress(mr_, body);
  } catch (const std::bad_alloc&) {
    counters_.OutOfMemory.fetch_add(1, std::memory_order_relaxed);
    logger_.error("request failed: out of memory", {F("length", uint64_t{body.size()})});
    return R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"out of memory"},"id":null})";
  }
}

void CHttpJsonRPC2::HandleReqToChan(std::string_view body) {
  chMain2Rx_.send(HandleReq(body));
}

void CHttpJsonRPC2::serveRpc(const httplib::Request& req, httplib::Response& res) {
  // Both queues are hand-overs and the main loop takes the next body only after its
  // previous reply was taken, so the reply received here is the one to this body.
  if (!chRx2Main_.send(std::string(req.body))) {
    return httpError(res, "server is shutting down", 503);
  }
  std::optional<std::string> reply = chMain2Rx_.recv();
  if (!reply) return httpError(res, "server is shutting down", 503);
  res.status = 200;
  res.body = std::move(*reply);
}

void CHttpJsonRPC2::StartRxThread() {
  {
    std::lock_guard lk(mu_);
    if (serving_ || stopped_) return;
    serving_ = true;
  }
  auto paths = registeredPaths();
  auto route = [this, paths = std::move(paths)](const httplib::Request& req,
                                                httplib::Response& res) {
    if (req.path == "/rpc") return serveRpc(req, res);
    auto it = paths.find(req.path);
    if (it == paths.end()) return httpError(res, "404 page not found", 404);
    it->second->ServeHTTP(ctx_, res, req);
  };
  // All local addresses: IPv6 and IPv4 when the host has IPv6, else IPv4 only; or the
  // one address configured.
  std::string host = bindAddress_.empty() ? std::string("::") : bindAddress_;
  int bound = 0;
  int fd = listenTcp(host, serverPort_, bound);
  int err = errno;
  if (fd < 0 && bindAddress_.empty()) {
    host = "0.0.0.0";
    fd = listenTcp(host, serverPort_, bound);
    if (fd < 0) err = errno;
  }
  if (fd < 0) {
    logger_.fatal("Could not listen to JSON-RPC",
                  {F("err", fmt::format("listen tcp {}:{}: {}",
                                         bindAddress_.find(':') != std::string::npos
                                             ? "[" + bindAddress_ + "]"
                                             : bindAddress_,
                                         serverPort_, std::strerror(err)))});
  }
  auto server = std::make_unique<EventHttpServer>(
      EventHttpServer::Options{
          .limits = limits_, .workers = kWorkers, .name = "rpc-http", .counters = &counters_},
      std::move(route));
  if (auto r = server->Start(fd); !r) {
    logger_.fatal("Could not run JSON-RPC server", {F("err", r.error().text())});
  }
  {
    std::lock_guard lk(mu_);
    listenAddr_ = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, serverPort_)
                                                      : fmt::format("{}:{}", host, serverPort_);
    server_ = std::move(server);
  }
  logger_.info("JSON-RPC server listening", {F("addr", GetListenAddr())});
  // Serves until Stop.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return stopped_; });
  serving_ = false;
  cv_.notify_all();
}

void CHttpJsonRPC2::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  chRx2Main_.close();
  chMain2Rx_.close();
  cv_.notify_all();
  // Replies already handed over are written; handlers waiting on the closed queues return
  // at once, so this takes little of the limit.
  std::unique_lock lk(mu_);
  if (server_ && server_->Stop(std::chrono::seconds(1))) server_.reset();
  cv_.wait_for(lk, std::chrono::seconds(1), [this] { return !serving_; });
}

CHttpJsonRPC2& AttachHttpRpc(CThreadCtx& ctx, std::string bindAddress) {
  auto rpc = std::make_unique<CHttpJsonRPC2>(&ctx, ctx.GetRpcPort(), std::move(bindAddress));
  CHttpJsonRPC2& ref = *rpc;
  ctx.PlugRpcQueues(ref.GetC(), ref.GetReplyC(),
                    [&ref](std::string&& body) { return ref.HandleReq(body); });
  ctx.GetCounterDbVec().Add(&ref.CountersDb());
  ctx.SetRpcServer(std::move(rpc));
  return ref;
}

}  // namespace zel::rpcserver
