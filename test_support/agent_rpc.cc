#include "test_support/agent_rpc.h"

#include <httplib.h>

#include <thread>

namespace zel::test {

bool AgentRpc::waitReady(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client cl("127.0.0.1", port_);
    cl.set_connection_timeout(0, 200000);
    if (auto r = cl.Get("/helloworld"); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool AgentRpc::handshake() {
  Json r = rawCall("api_sync_v2", {{"name", "ZUV"}, {"major", 1}, {"minor", 1}});
  if (!r.contains("result") || !r["result"].contains("api_h")) return false;
  apiH_ = r["result"]["api_h"].get<std::string>();
  return true;
}

AgentRpc::Json AgentRpc::rawCall(const std::string& method, Json params) const {
  httplib::Client cl("127.0.0.1", port_);
  cl.set_read_timeout(10, 0);
  Json req = {{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}, {"params", std::move(params)}};
  auto r = cl.Post("/rpc", req.dump(), "application/json");
  if (!r) return Json{{"transport_error", httplib::to_string(r.error())}};
  Json answer = Json::parse(r->body, nullptr, false);
  if (answer.is_discarded()) return Json{{"transport_error", "not JSON: " + r->body}};
  return answer;
}

AgentRpc::Json AgentRpc::call(const std::string& method, Json params) const {
  params["api_h"] = apiH_;
  return rawCall(method, std::move(params));
}

}  // namespace zel::test
