// JSON-RPC 2.0 method repository: turns one request body (a single request or a batch)
// into one response body.
//
// The repository holds the method table (name -> handler and whether the API-handle gate
// applies), the current API handle, the context value handed to every handler, and the
// optional printing ("[verbose]" lines on standard output) and capture (into a recorder
// list) of the traffic. It knows nothing of HTTP; the server moves bodies to the main
// loop, which calls ServeBytes / rpccompress::ServeBytesCompress.
//
// Usage:
//   jsonrpc::MethodRepository mr(logger);
//   mr.RegisterMethod("ping", jsonrpc::HandlerFunc([](CThreadCtx*, const jsonrpc::Params&)
//       -> jsonrpc::HandlerResult { return jsonrpc::Json{{"ts", 12.0}}; }), false);
//   std::string reply = mr.ServeBytes(R"({"jsonrpc":"2.0","method":"ping","params":{},"id":1})");
//
// Threads: the table, the context, the recorder and the print/capture switches belong to
// the main-loop thread (set them before serving; the table is not changed once serving
// starts). ServeBytes and InvokeMethod run there only, one body at a time. SetAPI/GetAPI
// may be called from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace zel {
class CThreadCtx;
}

namespace zel::jsonrpc {

// JSON values of results, error data and captured traffic; keeps the key order a
// handler wrote.
using Json = nlohmann::ordered_json;

// Codes of the errors the repository produces; handlers may use any other integer.
enum ErrorCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
};

// A JSON-RPC error object: {"code":..,"message":..,"data":..}, "data" left out when absent.
struct Error {
  int code = 0;
  std::string message;
  std::optional<Json> data;

  // "jsonrpc: code: <code>, message: <message>, data: <data or <nil>>".
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// The raw JSON text of a request's params, as the client sent it; absent when the key
// was missing or null.
using Params = std::optional<std::string>;

// What a method returns: a result value (none becomes `true` in the response) or an
// error, which is sent alone.
using HandlerResult = std::expected<std::optional<Json>, Error>;

inline std::unexpected<Error> rpcError(int code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message), std::nullopt});
}

// One JSON-RPC method. Runs on the main-loop thread with the repository's context value.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual HandlerResult ServeJSONRPC(CThreadCtx* ctx, const Params& params) = 0;
};

using HandlerFn = std::function<HandlerResult(CThreadCtx* ctx, const Params& params)>;
// A Handler that calls `fn`.
std::shared_ptr<Handler> HandlerFunc(HandlerFn fn);

// One entry of the method table. `noApi` true exempts the method from the API-handle gate.
struct Metadata {
  std::shared_ptr<Handler> handler;
  bool noApi = false;
};

// One decoded request object.
struct Request {
  std::string version;            // "jsonrpc"
  std::string method;             // "method"
  Params params;                  // "params", raw
  std::optional<std::string> id;  // "id", raw JSON text (white space outside strings removed)
};

// One response object, written in the order jsonrpc, result, error, id.
struct Response {
  std::string version;
  std::optional<Json> result;
  std::optional<Error> error;
  std::optional<std::string> id;  // raw JSON text
};

// The requests of one body and whether it was a batch ("[" as its first byte).
struct ParsedRequests {
  std::vector<Request> requests;
  bool batch = false;
};

// Decodes a body: -32600 "Invalid Request" when empty, -32700 "Parse error: ..." when it
// is not JSON of the request shape. Keys match in any letter case; unknown keys are
// ignored; a null request object decodes as an empty request.
std::expected<ParsedRequests, Error> ParseRequestBytes(std::string_view body);

// Encodes responses: an array for a batch or for more than one response, else the one
// object. Fails when a value cannot be encoded (invalid UTF-8, a non-finite number).
Result<std::string> GetResponseBytes(const std::vector<Response>& responses, bool batch);

// Decodes one response object, as a client reads an answer (the start-up request runner
// reads its own replies this way). Null "result", "error" and "id" count as absent.
Result<Response> ParseResponseBytes(std::string_view body);

// Decodes raw params for a method: `decode` is the codec call that fills the method's
// record from the text. Absent params or a failed decode give -32602 "Invalid params".
std::optional<Error> Unmarshal(const Params& params,
                               const std::function<Result<void>(std::string_view)>& decode);
// The same into a generic JSON value.
std::optional<Error> Unmarshal(const Params& params, Json& target);

// The list captured traffic is appended to: {"rpc-req": body} and {"rpc-res": body}.
using RpcRecorder = std::vector<Json>;

class MethodRepository {
 public:
  explicit MethodRepository(Logger logger = {});

  // Adds or replaces a method. An empty name or handler gives
  // "jsonrpc: method name and function should not be empty".
  Result<void> RegisterMethod(std::string name, std::shared_ptr<Handler> handler, bool noApi);
  // A copy of the table.
  std::map<std::string, Metadata> Methods() const { return r_; }

  // The handler of a request and its NoApi flag, or the error for an invalid version,
  // an empty name (-32602) or an unknown method (-32601).
  struct TakenMethod {
    std::shared_ptr<Handler> handler;
    std::optional<Error> error;
    bool noApi = false;
  };
  TakenMethod TakeMethod(const Request& request) const;

  void SetAPI(std::string handle);
  std::string GetAPI() const;
  void SetCtx(CThreadCtx* ctx) { ctx_ = ctx; }
  CThreadCtx* ctx() const { return ctx_; }
  // The recorder list stays owned by the caller and must outlive the repository's use.
  void SetRpcRecorder(RpcRecorder* list) { rpcRec_ = list; }

  void SetVerbose(bool on) { verbose_ = on; }
  bool Verbose() const { return verbose_; }
  void SetCapture(bool on) { capture_ = on; }
  bool Capture() const { return capture_; }
  // Where "[verbose]" lines go; standard output unless set (tests use a file).
  void SetVerboseOutput(std::FILE* out) { out_ = out; }

  // Executes one request.
  Response InvokeMethod(const Request& request);
  // Serves one plain JSON body and returns the response body.
  std::string ServeBytes(std::string_view body);

 private:
  void printAndCapture(std::string_view bytes, bool request);

  std::map<std::string, Metadata> r_;
  bool verbose_ = false;
  bool capture_ = false;
  RpcRecorder* rpcRec_ = nullptr;
  mutable std::mutex apiMu_;
  std::string api_;  // guarded by apiMu_
  CThreadCtx* ctx_ = nullptr;
  Logger logger_;
  std::FILE* out_ = nullptr;
};

}  // namespace zel::jsonrpc
