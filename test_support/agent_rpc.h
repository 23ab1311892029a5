// AgentRpc: a JSON-RPC client of the running program's management port, for integration
// tests: wait for the server, open a session, call methods with or without the handle.
//
//   AgentRpc rpc(port);
//   ASSERT_TRUE(rpc.waitReady() && rpc.handshake());
//   Json stats = rpc.call("zel_proxy_get_stats", {{"ignore_clear", true}});
//
// Every call is bounded (a 10 s read limit); a transport failure answers
// {"transport_error": "..."} instead of throwing. Not thread-safe: one per test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace zel::test {

class AgentRpc {
 public:
  using Json = nlohmann::ordered_json;

  explicit AgentRpc(uint16_t port = 0) : port_(port) {}
  void setPort(uint16_t port) { port_ = port; }

  // Bounded wait until the server answers GET /helloworld.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The handshake; true when a handle came back (kept for call()).
  bool handshake();
  // An ungated call: the whole answer.
  Json rawCall(const std::string& method, Json params) const;
  // A gated call (params carry the handle): the whole answer.
  Json call(const std::string& method, Json params = Json::object()) const;
  const std::string& handle() const noexcept { return apiH_; }

 private:
  uint16_t port_;
  std::string apiH_;
};

}  // namespace zel::test
