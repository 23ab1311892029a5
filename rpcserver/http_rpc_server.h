// The management server: JSON-RPC 2.0 over plain HTTP, plus endpoints registered by path.
//
// `CHttpJsonRPC2` serves "/rpc" (any HTTP method): each request body is handed to the main
// loop through a rendezvous queue (`chRx2Main`), the main loop runs it with
// rpccompress::ServeBytesCompress and hands the reply back through a second rendezvous
// queue (`chMain2Rx`). Every method therefore runs on the main-loop thread, one body at
// a time; concurrent HTTP requests are served one after another, each with its own reply.
// Further endpoints come from the process-wide path registry (RegisterHttpCB): the
// built-in "/helloworld" and "/ping", and the metrics path. Unrouted paths get 404.
//
// Use:
//   registerCoreMethods(); ...                       // process initialisation
//   auto ctx = CThreadCtx::NewThreadCtx(port);
//   rpcserver::AttachHttpRpc(*ctx);                  // server object, queues plugged in
//   ctx->SetRpcParams(verbose, false);
//   if (port != 0) ctx->StartRpcThread();            // serves until the process ends
//
// Connections: an event-driven server (EventHttpServer) bounded by the `rpc_limits`
// setting (SetLimits before the server starts): idle or half-sent connections hold no
// thread, so a peer that opens many cannot take the API from others. What the limits
// refused is counted in the counter database "rpcserver" of the context's vector
// (conns_refused, bodies_too_large).
//
// Threads: the object is created on the main thread before the loop runs. StartRxThread
// runs on the RPC thread and the HTTP server's worker threads run the handlers; path
// handlers run there too, never on the main loop. The method repository is used on the
// main-loop thread only (its API handle may be read anywhere).
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/config_params.h"
#include "core/counters.h"
#include "core/event_http_server.h"
#include "core/error.h"
#include "core/json_codec.h"
#include "core/log.h"
#include "core/thread_ctx.h"
#include "jsonrpc/method_repository.h"

namespace zel::rpcserver {

// A handler of one URL path. Runs on an HTTP server thread with the server's context
// value (the thread context).
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(CThreadCtx* ctx, httplib::Response& res, const httplib::Request& req) = 0;
};

using HttpHandlerFn =
    std::function<void(CThreadCtx* ctx, httplib::Response& res, const httplib::Request& req)>;
std::shared_ptr<HttpHandler> HttpHandlerFunc(HttpHandlerFn fn);

// Adds a path handler to the process-wide path registry; a path registered twice aborts
// the process with "http path <path> already registered". Call during initialisation,
// before a server starts serving (servers route the paths present when they start).
void RegisterHttpCB(std::string path, std::shared_ptr<HttpHandler> handler);
// Registers "/helloworld" and "/ping" (once per process).
void registerBuiltinPaths();

// The "/ping" records.
struct ApiHttpPingParams {
  int64_t PingId = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ping", &ApiHttpPingParams::PingId));
  }
};
struct ApiHttpPingResult {
  std::string Timestamp;
  int64_t PongId = 0;
  uint64_t Ticks = 0;
  static constexpr auto jsonFields() {
    using T = ApiHttpPingResult;
    return json::fields(json::field("timestamp", &T::Timestamp), json::field("pong", &T::PongId),
                        json::field("ticks", &T::Ticks));
  }
};

class CHttpJsonRPC2 final : public RpcServerIF {
 public:
  // NewHttpRpc: the queues, the "HttpJsonRpc2" logger and a repository filled from the
  // method registry (an entry with an empty name or handler is a fatal log line).
  // `bindAddress` empty: every local address (IPv6 and IPv4, or IPv4 alone when the host
  // has no IPv6); otherwise that address only (e.g. "127.0.0.1", "::1").
  CHttpJsonRPC2(CThreadCtx* ctx, uint16_t port, std::string bindAddress = {});
  ~CHttpJsonRPC2() override;
  CHttpJsonRPC2(const CHttpJsonRPC2&) = delete;
  CHttpJsonRPC2& operator=(const CHttpJsonRPC2&) = delete;

  void SetCtx(CThreadCtx* ctx);
  // The bounds of the server's connections and request bodies; before StartRxThread.
  void SetLimits(const HttpServerLimits& limits) { limits_ = limits; }
  CCounterDb& CountersDb() noexcept { return countersDb_; }
  const HttpServerCounters& Counters() const noexcept { return counters_; }
  void SetRpcRecorder(jsonrpc::RpcRecorder* list) { mr_.SetRpcRecorder(list); }
  // The request queue the main loop waits on, and the reply queue it answers on.
  Chan<std::string>& GetC() noexcept { return chRx2Main_; }
  Chan<std::string>& GetReplyC() noexcept { return chMain2Rx_; }
  jsonrpc::MethodRepository& Mr() noexcept { return mr_; }

  // ServeBytesCompress on the calling thread.
  std::string HandleReq(std::string_view body);
  // The same, then the reply goes to the reply queue (waits for the RPC thread).
  void HandleReqToChan(std::string_view body);

  // RpcServerIF
  void StartRxThread() override;
  void SetRpcParams(bool verbose, bool capture) override;
  std::string GetListenAddr() const override;
  void Stop() override;

  void Delete() {}

 private:
  static constexpr size_t kWorkers = 8;  // handler threads; connections hold none

  void serveRpc(const httplib::Request& req, httplib::Response& res);

  Chan<std::string> chMain2Rx_{0};
  Chan<std::string> chRx2Main_{0};
  CThreadCtx* ctx_ = nullptr;
  mutable std::mutex mu_;  // guards listenAddr_, serving_, stopped_
  std::condition_variable cv_;
  std::string listenAddr_;
  bool serving_ = false;
  bool stopped_ = false;
  Logger logger_;
  jsonrpc::MethodRepository mr_;
  uint16_t serverPort_;
  std::string bindAddress_;
  HttpServerLimits limits_;
  HttpServerCounters counters_;
  // Requests answered with an error because memory ran out while serving them (main
  // thread only).
  CCounterDb countersDb_{"rpcserver"};
  std::unique_ptr<EventHttpServer> server_;  // created by StartRxThread (guarded by mu_)
};

// Creates the server object for the context's RPC port, plugs its queues into the main
// loop and hands it to the context. Returns the server (owned by the context).
// `bindAddress` as for CHttpJsonRPC2.
CHttpJsonRPC2& AttachHttpRpc(CThreadCtx& ctx, std::string bindAddress = {});

}  // namespace zel::rpcserver
