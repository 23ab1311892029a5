// Configurations the integration tests start the agent with.
#pragma once

#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>

#include "test_support/proc.h"

namespace zel::test {

// An agent that reaches nothing outside the test: no control plane, no HTTP proxy, logs on
// stdout, the management API on `rpcPort` (0: none), the UDP socket on a free port.
inline nlohmann::ordered_json quietAgentConfig(int rpcPort) {
  nlohmann::ordered_json c;
  c["udp_proxy"]["netflow"]["rx_udp_port"] = freePort(SOCK_DGRAM);
  c["control_cfg"]["enabled"] = false;
  c["http_proxy"]["enabled"] = false;
  c["rpc_port"] = rpcPort;
  c["logger"]["file_name"] = "stdout";
  return c;
}

// The same agent forwarding what it receives on `rxPort` to a data endpoint on
// http://127.0.0.1:`dataPort`.
inline nlohmann::ordered_json forwardingAgentConfig(int rpcPort, int rxPort, int dataPort) {
  nlohmann::ordered_json c = quietAgentConfig(rpcPort);
  auto& nf = c["udp_proxy"]["netflow"];
  nf["enabled"] = true;
  nf["rx_udp_port"] = rxPort;
  nf["target_url"] = {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", dataPort}};
  return c;
}

// An allowlist entry of the traffic filter: the exporter at `ip`, named and identified by
// `uuid`, sending for `tenant`.
inline nlohmann::ordered_json allowedExporter(const std::string& ip, const std::string& uuid,
                                              const std::string& tenant) {
  return nlohmann::ordered_json{
      {"is_allowlist", true}, {"ip", ip},
      {"name", uuid},         {"uuid", uuid},
      {"tenant", tenant},     {"exporter_info", nlohmann::ordered_json::object()}};
}

}  // namespace zel::test
