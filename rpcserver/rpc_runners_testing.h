// Request runners for tests that drive the management server without HTTP: the API handle
// is cleared while they run (gated methods pass without "api_h") and restored afterwards.
// RunRpcChanNoApiValidate goes through the server's queues (call it from another thread
// while the main loop runs); RunRpcsNoApiValidate runs the requests on the calling thread,
// stopping at the first error.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpcserver/http_rpc_server.h"

namespace zel::rpcserver {

// Clears the repository's API handle for its lifetime, then puts the old one back.
class ApiHandleCleared {
 public:
  explicit ApiHandleCleared(jsonrpc::MethodRepository& mr) : mr_(mr), saved_(mr.GetAPI()) {
    mr_.SetAPI("");
  }
  ~ApiHandleCleared() { mr_.SetAPI(saved_); }
  ApiHandleCleared(const ApiHandleCleared&) = delete;
  ApiHandleCleared& operator=(const ApiHandleCleared&) = delete;

 private:
  jsonrpc::MethodRepository& mr_;
  const std::string saved_;
};

inline Result<jsonrpc::Response> RunRpcChanNoApiValidate(CHttpJsonRPC2& rpc,
                                                         std::string_view body) {
  const ApiHandleCleared cleared(rpc.Mr());
  if (!rpc.GetC().send(std::string(body))) return std::unexpected(Error("rpc queue closed"));
  std::optional<std::string> reply = rpc.GetReplyC().recv();
  if (!reply) return std::unexpected(Error("rpc queue closed"));
  return jsonrpc::ParseResponseBytes(*reply);
}

inline Result<std::vector<jsonrpc::Response>> RunRpcsNoApiValidate(CHttpJsonRPC2& rpc,
                                                                   std::string_view body) {
  jsonrpc::MethodRepository& mr = rpc.Mr();
  const ApiHandleCleared cleared(mr);
  auto parsed = jsonrpc::ParseRequestBytes(body);
  if (!parsed) {
    return std::unexpected(
        Error(fmt::format("error parsing JSON RPC '{}': {}", body, parsed.error().message)));
  }
  std::vector<jsonrpc::Response> out;
  for (jsonrpc::Request& req : parsed->requests) {
    if (!req.params) req.params = "{}";
    if (req.version.empty()) req.version = "2.0";
    if (mr.Verbose()) {
      std::printf("[verbose] Request:\n%s, params: %s\n", req.method.c_str(), req.params->c_str());
    }
    jsonrpc::Response res = mr.InvokeMethod(req);
    if (res.error) {
      return std::unexpected(
          Error(fmt::format("invoking RPC {} with params: {}, resulted in error: {}", req.method,
                            *req.params, res.error->message)));
    }
    if (mr.Verbose()) {
      std::printf("[verbose] Response:\n%s\n\n", res.result ? res.result->dump().c_str() : "<nil>");
    }
    out.push_back(std::move(res));
  }
  return out;
}

}  // namespace zel::rpcserver
