// Stopping and reloading the built program: every stop (shutdown, SIGTERM, SIGINT,
// zel_proxy_stop) posts the open and queued batches before it ends, within
// stop_drain_timeout, and counts what that deadline cuts off; SIGHUP re-reads the
// configuration file, and a file that does not load leaves the running one in force.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/test_util.h"
#include "plugins/zel_proxy/batch/batch_decoder.h"
#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/data_endpoint.h"
#include "test_support/fault_endpoint.h"
#include "test_support/proc.h"
#include "test_support/seq_exporter.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Post = DataEndpoint::Post;

// The sequence numbers that arrived, from every post's messages.
std::vector<int> sequences(const std::vector<Post>& posts) {
  std::vector<int> seqs;
  for (const Post& p : posts) {
    auto body = proxy::DecodeRequestBody(
        {reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size()}, false);
    if (!body) continue;
    for (const auto& chunk : body->batch.chunks) {
      for (const auto& m : chunk.messages) {
        const std::string_view d(reinterpret_cast<const char*>(m.datagram.data()),
                                 m.datagram.size());
        seqs.push_back(seqOf(d).value_or(-1));
      }
    }
  }
  return seqs;
}

Json allow(const std::string& ip, const std::string& uuid) {
  return Json{{"is_allowlist", true}, {"ip", ip},          {"name", uuid},
              {"uuid", uuid},         {"tenant", "alpha"}, {"exporter_info", Json::object()}};
}

// An agent with a 120 s batch interval (nothing is posted before a stop), one allowed
// exporter 127.0.0.2 and the management API.
struct Agent {
  explicit Agent(int dataPort, Json extra = Json::object()) {
    rpcPort = freePort(SOCK_STREAM);
    rxPort = freePort(SOCK_DGRAM);
    cfg = forwardingAgentConfig(rpcPort, rxPort, dataPort);
    Json& nf = cfg["udp_proxy"]["netflow"];
    nf["http_tx_parallel"] = 2;
    nf["receive_pkt_queue_size"] = 4096;
    nf["pkts_batch_max_interval"] = 120'000'000'000;
    nf["pkts_batch_max_chunk_size"] = 8192;
    nf["pkts_batch_max_chunks"] = 8;  // a few batches are queued before the stop
    cfg["traffic_filter"] = {{"enable_allowlist", true},
                             {"ip_list", Json::array({allow("127.0.0.2", "uuid-2")})}};
    cfg.merge_patch(extra);
    cfgPath = dir.write("zel-proxy.json", cfg.dump());
    proc.emplace(ZEL_PROXY_BIN, ProcOptions({"-config-file", cfgPath}, dir.path()));
    rpc.setPort(static_cast<uint16_t>(rpcPort));
    EXPECT_TRUE(rpc.waitReady() && rpc.handshake()) << proc->out();
  }

  uint64_t stat(const std::string& key) const {
    Json s = rpc.call("zel_proxy_get_stats", {{"ignore_clear", true}});
    const Json& v = s["result"]["udp_proxy"]["netflow"]["proxy"][key];
    return v.is_number() ? v.get<uint64_t>() : 0;
  }
  uint64_t received() const { return stat("udp_rx_pkts"); }
  // Sends seq [from, to) from the allowed exporter and waits until the agent took them.
  void sendAndWait(int from, int to) {
    SeqExporter e("127.0.0.2");
    for (int i = from; i < to; ++i) {
      e.send(static_cast<uint16_t>(rxPort), i);
      if (i % 200 == 199) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(eventually([&] { return received() >= static_cast<uint64_t>(to); }, 10s))
        << received();
  }

  TempDir dir;
  int rpcPort = 0;
  int rxPort = 0;
  Json cfg;
  std::string cfgPath;
  std::optional<Process> proc;
  AgentRpc rpc;
};

void expectAll(const std::vector<int>& got, int n) {
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i) << "datagram " << i;
}

// Each way of stopping the agent, after traffic: it exits 0 and every datagram it took
// is at the endpoint, in order.
enum class StopBy { Shutdown, Sigterm, Sigint };

class StopDrains : public ::testing::TestWithParam<StopBy> {};

TEST_P(StopDrains, ExitsZeroWithEveryDatagramDelivered) {
  DataEndpoint endpoint;
  Agent agent(endpoint.port());
  constexpr int kN = 1500;
  agent.sendAndWait(0, kN);
  switch (GetParam()) {
    case StopBy::Shutdown: {
      Json r = agent.rpc.call("shutdown", {{"time", 0}});
      EXPECT_EQ(r["result"], true) << r;
      break;
    }
    case StopBy::Sigterm:
      kill(agent.proc->pid(), SIGTERM);
      break;
    case StopBy::Sigint:
      kill(agent.proc->pid(), SIGINT);
      break;
  }
  ProcResult res = agent.proc->wait(20s);
  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.termSignal, 0) << res.out;
  EXPECT_EQ(res.exitCode, 0) << res.out;
  auto posts = endpoint.waitFor([](const auto&) { return true; }, 0ms);
  expectAll(sequences(posts), kN);
  EXPECT_NE(res.out.find("Stopped packet processing"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, StopDrains,
                         ::testing::Values(StopBy::Shutdown, StopBy::Sigterm, StopBy::Sigint),
                         [](const auto& info) {
                           switch (info.param) {
                             case StopBy::Shutdown:
                               return "Shutdown";
                             case StopBy::Sigterm:
                               return "Sigterm";
                             default:
                               return "Sigint";
                           }
                         });

TEST(StopDrain, ProxyStopPostsWhatItHoldsAndTheAgentGoesOn) {
  DataEndpoint endpoint;
  Agent agent(endpoint.port());
  agent.sendAndWait(0, 300);
  ASSERT_EQ(agent.rpc.call("zel_proxy_stop")["result"], true);
  // Posted before the answer: no wait needed.
  auto posts = endpoint.waitFor([](const auto&) { return true; }, 0ms);
  expectAll(sequences(posts), 300);
  EXPECT_EQ(agent.received(), 300u) << "the agent still answers";
  ProcResult res = agent.proc->stop(SIGTERM, 20s);
  EXPECT_EQ(res.exitCode, 0) << res.out;
}

TEST(StopDrain, HungEndpointEndsWithinTheDeadlineAndCountsWhatWasCutOff) {
  FaultEndpoint endpoint("127.0.0.1", 0, FaultEndpoint::always(FaultEndpoint::Answer::Hang));
  Agent agent(
      endpoint.port(),
      Json{{"udp_proxy",
            {{"netflow",
              {{"stop_drain_timeout", 1'000'000'000}, {"http_client_timeout", 60'000'000'000}}}}}});
  constexpr int kN = 1500;
  agent.sendAndWait(0, kN);
  const auto t0 = std::chrono::steady_clock::now();
  kill(agent.proc->pid(), SIGTERM);
  ProcResult res = agent.proc->wait(20s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(res.exitCode, 0) << res.out;
  EXPECT_LT(took, 8s) << "a hung endpoint held the stop past its deadline";
  // The last word of the sender: every datagram it held was cut off, and says so.
  std::optional<Json> stopped;
  for (const std::string& line : completeLines(res.out)) {
    if (line.find("Stopped packet processing") == std::string::npos) continue;
    stopped = Json::parse(line, nullptr, false);
  }
  ASSERT_TRUE(stopped) << res.out;
  EXPECT_EQ((*stopped)["drained"], false) << stopped->dump();
  EXPECT_EQ((*stopped)["pkts_dropped_at_stop"], kN) << stopped->dump();
}

TEST(StopSignals, SecondSignalEndsAtOnce) {
  FaultEndpoint endpoint("127.0.0.1", 0, FaultEndpoint::always(FaultEndpoint::Answer::Hang));
  Agent agent(endpoint.port(),
              Json{{"udp_proxy", {{"netflow", {{"stop_drain_timeout", 60'000'000'000}}}}}});
  agent.sendAndWait(0, 100);
  kill(agent.proc->pid(), SIGTERM);
  ASSERT_TRUE(agent.proc->waitForStdout("Stop packet processing", 10s)) << agent.proc->out();
  kill(agent.proc->pid(), SIGTERM);
  ProcResult res = agent.proc->wait(5s);
  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.termSignal, SIGTERM);
}

// SIGHUP under steady traffic: a second exporter allowed by the new file gets through,
// the first loses nothing; then a broken file is refused and the running filter kept.
TEST(Reload, NewFilterTakesEffectWithoutLossAndABadFileIsRefused) {
  DataEndpoint endpoint;
  Agent agent(endpoint.port(),
              Json{{"udp_proxy", {{"netflow", {{"pkts_batch_max_interval", 100'000'000}}}}}});
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread steady([&] {
    SeqExporter e("127.0.0.2");
    while (sending) {
      e.send(static_cast<uint16_t>(agent.rxPort), sent.load());
      sent.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });
  SeqExporter second("127.0.0.3");
  second.send(static_cast<uint16_t>(agent.rxPort), 100000);  // not allowed yet
  ASSERT_TRUE(eventually([&] { return agent.stat("udp_rx_pkts_blocked") >= 1; }, 10s));

  Json cfg = agent.cfg;
  cfg["traffic_filter"]["ip_list"].push_back(allow("127.0.0.3", "uuid-3"));
  agent.dir.write("zel-proxy.json", cfg.dump());
  kill(agent.proc->pid(), SIGHUP);
  ASSERT_TRUE(agent.proc->waitForStdout("Configuration reloaded", 10s)) << agent.proc->out();
  second.send(static_cast<uint16_t>(agent.rxPort), 100001);

  agent.dir.write("zel-proxy.json", "{ this is not JSON");
  kill(agent.proc->pid(), SIGHUP);
  ASSERT_TRUE(agent.proc->waitForStdout("Configuration reload failed", 10s)) << agent.proc->out();
  second.send(static_cast<uint16_t>(agent.rxPort), 100002);  // the reloaded filter holds

  std::this_thread::sleep_for(200ms);
  sending = false;
  steady.join();
  const int n = sent.load();
  // The steady exporter's n, the blocked one and the two allowed after the reload.
  ASSERT_TRUE(eventually([&] { return agent.received() >= static_cast<uint64_t>(n + 3); }, 10s));
  Json r = agent.rpc.call("shutdown", {{"time", 0}});
  ProcResult res = agent.proc->wait(20s);
  EXPECT_EQ(res.exitCode, 0) << res.out;

  std::vector<int> got = sequences(endpoint.waitFor([](const auto&) { return true; }, 0ms));
  std::vector<int> first, other;
  for (int s : got) (s >= 100000 ? other : first).push_back(s);
  expectAll(first, n);
  EXPECT_EQ(other, (std::vector<int>{100001, 100002}));
}

}  // namespace
}  // namespace zel::test
