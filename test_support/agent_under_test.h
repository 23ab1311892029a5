// An agent under test and its statistics: the built program started from a configuration
// (and an agent file, when given) with the management API on a port from the kernel, and
// the statistics document with the sums the datagram accounting rests on.
//
//   AgentUnderTest agent(forwardingAgentConfig(0, rxPort, dataPort));
//   ASSERT_TRUE(agent.ready) << agent.proc->out();
//   ASSERT_TRUE(agent.settle(n));                 // took n datagrams, none in flight
//   const AgentStats s = agent.stats();
//
// For tests only (uses ZEL_PROXY_BIN). One per test thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/test_util.h"
#include "test_support/agent_rpc.h"
#include "test_support/proc.h"

namespace zel::test {

// `j[key]`, or an empty object where `j` has no such key.
inline const nlohmann::ordered_json& member(const nlohmann::ordered_json& j,
                                            const std::string& key) {
  static const nlohmann::ordered_json kNone = nlohmann::ordered_json::object();
  return j.is_object() && j.contains(key) ? j[key] : kNone;
}

// The statistics document and the sums the accounting rests on.
struct AgentStats {
  using Json = nlohmann::ordered_json;

  Json doc;  // the result of zel_proxy_get_stats

  const Json& netflow() const { return member(member(doc, "udp_proxy"), "netflow"); }
  const Json& proxy() const { return member(netflow(), "proxy"); }
  const Json& tenants() const { return member(netflow(), "tenants"); }
  const Json& tenantTx(const std::string& t) const {
    return member(member(tenants(), t), "http_transmitter");
  }
  static uint64_t num(const Json& o, const std::string& key) {
    return o.contains(key) && o[key].is_number_unsigned() ? o[key].get<uint64_t>() : 0;
  }
  // Every key of `o` starting with `prefix`, but `except`: keys added later still count.
  static uint64_t sumPrefix(const Json& o, const std::string& prefix,
                            const std::string& except = "") {
    uint64_t sum = 0;
    for (const auto& [k, v] : o.items()) {
      if (k.rfind(prefix, 0) == 0 && k != except && v.is_number_unsigned())
        sum += v.get<uint64_t>();
    }
    return sum;
  }
  uint64_t batched() const { return num(proxy(), "pkts_batched"); }
  uint64_t delivered() const { return num(proxy(), "pkts_delivered"); }
  // Dropped after batching: every pkts_dropped_* but the datagrams that never got a batch.
  uint64_t droppedAfterBatching() const {
    return sumPrefix(proxy(), "pkts_dropped_", "pkts_dropped_no_batch");
  }
  // Written to the spool: out of flight, delivered later from there.
  uint64_t spooled() const { return num(proxy(), "pkts_spooled"); }
  uint64_t inFlight() const { return batched() - delivered() - spooled() - droppedAfterBatching(); }
};

// The program with the management API, started from `cfg` (and an agent file, when given).
struct AgentUnderTest {
  using Json = nlohmann::ordered_json;

  explicit AgentUnderTest(Json c) : cfg(std::move(c)) { start({}); }
  // With an agent file (-qx-config-file) holding `agentFile`.
  AgentUnderTest(Json c, const Json& agentFile) : cfg(std::move(c)) {
    start({"-qx-config-file", dir.write("agent.json", agentFile.dump())});
  }

  AgentStats stats(bool sinceClear = false) const {
    Json params = Json::object();
    if (!sinceClear) params["ignore_clear"] = true;
    return AgentStats{rpc.call("zel_proxy_get_stats", params)["result"]};
  }
  Json result(const std::string& method) const { return rpc.call(method)["result"]; }
  bool forwardingEnabled() const {
    return result("zel_proxy_get_conf")["udp_proxy"]["netflow"]["enabled"] == true;
  }
  // Bounded wait until the agent took `n` datagrams and nothing batched is in flight.
  bool settle(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(40)) const {
    return eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const AgentStats s = stats();
          return AgentStats::num(s.proxy(), "udp_rx_pkts") >= n && s.inFlight() == 0;
        },
        limit);
  }

  TempDir dir;
  Json cfg;
  int rpcPort = 0;
  std::optional<Process> proc;
  AgentRpc rpc;
  bool ready = false;

 private:
  void start(std::vector<std::string> extraArgs) {
    rpcPort = freePort(SOCK_STREAM);
    cfg["rpc_port"] = rpcPort;
    std::vector<std::string> args = {"-config-file", dir.write("zel-proxy.json", cfg.dump())};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    proc.emplace(ZEL_PROXY_BIN, ProcOptions(args, dir.path()));
    rpc.setPort(static_cast<uint16_t>(rpcPort));
    ready = rpc.waitReady() && rpc.handshake();
  }
};

}  // namespace zel::test
