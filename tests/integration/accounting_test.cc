// Every datagram accounted for, on the built program: under a refusing, failing or hung
// data endpoint each batched datagram ends delivered or in exactly one drop counter, and
// the endpoint holds exactly the delivered ones; a restart of the sender (zel_proxy_stop
// and zel_proxy_start, or the control plane turning forwarding off and on) keeps every
// counter going forward; under a tight memory limit a hung tenant, a healthy tenant and a
// 1 GiB management body leave the agent answering and the healthy tenant whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/test_util.h"
#include "plugins/zel_proxy/control/control_plane_double_testing.h"
#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/agent_under_test.h"
#include "test_support/fault_endpoint.h"
#include "test_support/proc.h"
#include "test_support/seq_exporter.h"
#include "test_support/tcp_client.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr uint64_t kWrapped = uint64_t{1} << 63;

// Sends seq [from, to) from each exporter in turn at a modest rate: `perTick` datagrams
// from each every 10 ms.
void sendSteadily(std::vector<SeqExporter*> exporters, int port, int from, int to, int perTick) {
  for (int i = from; i < to; ++i) {
    for (SeqExporter* e : exporters) e->send(port, i);
    if ((i - from) % perTick == perTick - 1) std::this_thread::sleep_for(10ms);
  }
}

// Every number in `j` with its path where it is negative or at least 2^63: a counter or
// a delta that went below zero.
void collectWrapped(const Json& j, const std::string& path, std::vector<std::string>& out) {
  if (j.is_structured()) {
    for (const auto& [k, v] : j.items()) collectWrapped(v, path + "." + k, out);
  } else if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() >= kWrapped) out.push_back(path + "=" + j.dump());
  } else if (j.is_number_integer()) {
    if (j.get<int64_t>() < 0) out.push_back(path + "=" + j.dump());
  } else if (j.is_number_float()) {
    if (j.get<double>() < 0 || j.get<double>() >= 9.2e18) out.push_back(path + "=" + j.dump());
  }
}
std::string wrapped(const Json& j) {
  std::vector<std::string> out;
  collectWrapped(j, "", out);
  std::string s;
  for (const auto& w : out) s += w + " ";
  return s;
}

// Forwarding from 127.0.0.2 (tenant alpha) to `dataPort`, small batches posted every
// 200 ms, two workers with short queues, a 1 s client timeout and one retry of each kind.
Json faultAgentConfig(int rxPort, int dataPort) {
  Json cfg = forwardingAgentConfig(0, rxPort, dataPort);
  Json& nf = cfg["udp_proxy"]["netflow"];
  nf["http_tx_parallel"] = 2;
  nf["http_tx_chan_size"] = 2;
  nf["receive_pkt_queue_size"] = 4096;
  nf["pkts_batch_max_interval"] = 200'000'000;
  nf["pkts_batch_max_chunk_size"] = 8192;
  nf["pkts_batch_max_chunks"] = 4;
  nf["http_client_timeout"] = 1'000'000'000;
  nf["http_tx_max_post_fail_retries"] = 1;
  nf["http_tx_max_post_5xx_retries"] = 1;
  cfg["traffic_filter"] = {
      {"enable_allowlist", true},
      {"ip_list", Json::array({allowedExporter("127.0.0.2", "uuid-2", "alpha")})}};
  return cfg;
}

// --- The datagram identity under endpoint faults -----------------------------------------

enum class Fault { Refused, Unavailable, Hung };

struct FaultCase {
  const char* name;
  Fault fault;
  bool someDelivered;  // the fault lets some posts through
};

class AccountingUnderFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AccountingUnderFault, EveryBatchedDatagramIsDeliveredOrDroppedOnce) {
  const FaultCase& fc = GetParam();
  // Two posts of every three fail (503 or no answer); with one retry some batches get
  // through and some are dropped.
  const auto failing =
      fc.fault == Fault::Hung ? FaultEndpoint::Answer::Hang : FaultEndpoint::Answer::Unavailable;
  FaultEndpoint endpoint("127.0.0.1", 0, [failing](const std::string&, int n) {
    return n % 3 == 0 ? FaultEndpoint::Answer::Ok : failing;
  });
  const int dataPort = fc.fault == Fault::Refused ? freePort(SOCK_STREAM) : endpoint.port();
  const int rxPort = freePort(SOCK_DGRAM);
  AgentUnderTest agent(faultAgentConfig(rxPort, dataPort));
  ASSERT_TRUE(agent.ready) << agent.proc->out();

  constexpr int kN = 3000;  // 12 every 10 ms: about 2.5 s
  SeqExporter e("127.0.0.2");
  sendSteadily({&e}, rxPort, 0, kN, 12);
  ASSERT_TRUE(agent.settle(kN)) << agent.stats().proxy().dump();

  const AgentStats s = agent.stats();
  const Json& p = s.proxy();
  const Json& t = s.tenantTx("alpha");
  SCOPED_TRACE(p.dump() + "\n" + t.dump());
  std::printf("%s: batched %llu, delivered %llu, dropped after batching %llu\n", fc.name,
              static_cast<unsigned long long>(s.batched()),
              static_cast<unsigned long long>(s.delivered()),
              static_cast<unsigned long long>(s.droppedAfterBatching()));
  // Every datagram the agent took got a batch or says why not.
  EXPECT_EQ(s.batched() + AgentStats::num(p, "pkts_dropped_no_batch"), static_cast<uint64_t>(kN));
  EXPECT_EQ(s.batched(), s.delivered() + s.droppedAfterBatching());
  EXPECT_GT(s.droppedAfterBatching(), 0u) << "the fault dropped nothing";
  if (fc.someDelivered) {
    EXPECT_GT(s.delivered(), 0u);
  } else {
    EXPECT_EQ(s.delivered(), 0u);
  }

  // The one tenant: its own counters add up to what it was handed, and each of its drop
  // causes is the proxy-wide one.
  EXPECT_EQ(AgentStats::num(t, "tx_pkts_delivered"), s.delivered());
  const uint64_t notPerTenant =
      AgentStats::num(p, "pkts_dropped_queue_full") + AgentStats::num(p, "pkts_dropped_no_tenant");
  EXPECT_EQ(s.batched(), AgentStats::num(t, "tx_pkts_delivered") +
                             AgentStats::sumPrefix(t, "tx_pkts_dropped_") + notPerTenant);
  for (const auto& [k, v] : t.items()) {
    if (k.rfind("tx_pkts_dropped_", 0) != 0) continue;
    EXPECT_EQ(v, member(p, k.substr(3))) << k;
  }

  // The endpoint holds exactly the delivered datagrams, each once.
  const std::vector<int> got = endpoint.received("alpha");
  EXPECT_EQ(endpoint.undecodable(), 0);
  EXPECT_EQ(got.size(), s.delivered());
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << "a datagram twice";
  for (int seq : got) ASSERT_TRUE(seq >= 0 && seq < kN) << seq;
  EXPECT_EQ(wrapped(s.doc), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, AccountingUnderFault,
                         ::testing::Values(FaultCase{"Refused", Fault::Refused, false},
                                           FaultCase{"Unavailable", Fault::Unavailable, true},
                                           FaultCase{"Hung", Fault::Hung, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Counters across a restart of the sender ---------------------------------------------

// Every tenant transmitter counter of `after` is at least its value in `before`, and none
// wrapped.
void expectTenantCountersCarriedOn(const AgentStats& before, const AgentStats& after) {
  ASSERT_TRUE(after.tenants().contains("alpha")) << after.doc.dump();
  for (const auto& [name, entry] : before.tenants().items()) {
    const Json& was = before.tenantTx(name);
    const Json& now = after.tenantTx(name);
    for (const auto& [k, v] : was.items()) {
      if (!v.is_number()) continue;
      ASSERT_TRUE(now.contains(k)) << name << "." << k;
      EXPECT_GE(now[k].get<uint64_t>(), v.get<uint64_t>()) << name << "." << k;
      EXPECT_LT(now[k].get<uint64_t>(), kWrapped) << name << "." << k;
    }
  }
}

TEST(AccountingAcrossRestart, ProxyStopAndStartKeepEveryCounterGoing) {
  FaultEndpoint endpoint;
  const int rxPort = freePort(SOCK_DGRAM);
  Json cfg = faultAgentConfig(rxPort, endpoint.port());
  cfg["udp_proxy"]["netflow"]["http_tx_chan_size"] = 16;  // nothing lost on a slow machine
  AgentUnderTest agent(cfg);
  ASSERT_TRUE(agent.ready) << agent.proc->out();
  SeqExporter e("127.0.0.2");

  sendSteadily({&e}, rxPort, 0, 1000, 20);
  ASSERT_TRUE(agent.settle(1000));
  const AgentStats first = agent.stats();
  ASSERT_EQ(first.delivered(), 1000u) << first.proxy().dump();
  ASSERT_EQ(AgentStats::num(first.tenantTx("alpha"), "tx_pkts_delivered"), 1000u);
  ASSERT_EQ(agent.result("zel_proxy_clear_stats"), true);

  ASSERT_EQ(agent.result("zel_proxy_stop"), true);
  ASSERT_EQ(agent.result("zel_proxy_start"), true);
  sendSteadily({&e}, rxPort, 1000, 2000, 20);
  ASSERT_TRUE(agent.settle(2000)) << agent.stats().proxy().dump();

  const AgentStats second = agent.stats();
  expectTenantCountersCarriedOn(first, second);
  EXPECT_EQ(AgentStats::num(second.tenantTx("alpha"), "tx_pkts_delivered"), 2000u);
  EXPECT_EQ(second.delivered(), 2000u);
  EXPECT_EQ(wrapped(second.doc), "");
  // Since the clear: the second thousand, and no counter below zero.
  const AgentStats delta = agent.stats(true);
  EXPECT_EQ(wrapped(delta.doc), "");
  EXPECT_EQ(AgentStats::num(delta.tenantTx("alpha"), "tx_pkts_delivered"), 1000u)
      << delta.tenantTx("alpha").dump();
  EXPECT_EQ(delta.delivered(), 1000u);
  EXPECT_EQ(endpoint.received("alpha").size(), 2000u);
}

TEST(AccountingAcrossRestart, ControlPlaneDisablingAndEnablingKeepsEveryCounterGoing) {
  ControlPlaneDouble cp;
  FaultEndpoint endpoint;
  const int rxPort = freePort(SOCK_DGRAM);
  auto answer = [](bool enabled) {
    return CpAnswer{
        200, Json{{"control_cfg", {{"poll_period_sec", 1}}},
                  {"traffic_filter",
                   {{"enable_allowlist", true},
                    {"ip_list", Json::array({allowedExporter("127.0.0.2", "uuid-2", "alpha")})}}},
                  {"udp_proxy", {{"netflow", {{"enabled", enabled}}}}},
                  {"tenants", {{"alpha", {{"jwt", "t-a"}}}}}}
                 .dump()};
  };
  cp.setDefaultConfig(answer(true));

  Json cfg = faultAgentConfig(rxPort, endpoint.port());
  cfg["control_cfg"] = {{"enabled", true}, {"poll_period_sec", 1}};
  cfg["udp_proxy"]["netflow"].erase("target_url");
  cfg["udp_proxy"]["netflow"]["http_tx_chan_size"] = 16;
  const Json agentFile = {
      {"agent_id", 77},
      {"agent_token", "s3cret"},
      {"control",
       {{"target_url", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", cp.port()}}}}},
      {"data",
       {{"target_url", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", endpoint.port()}}}}}};
  AgentUnderTest agent(cfg, agentFile);
  ASSERT_TRUE(agent.ready) << agent.proc->out();
  SeqExporter e("127.0.0.2");

  sendSteadily({&e}, rxPort, 0, 1000, 20);
  ASSERT_TRUE(agent.settle(1000)) << agent.stats().proxy().dump();
  const AgentStats first = agent.stats();
  ASSERT_EQ(AgentStats::num(first.tenantTx("alpha"), "tx_pkts_delivered"), 1000u)
      << first.doc.dump();
  ASSERT_EQ(agent.result("zel_proxy_clear_stats"), true);

  cp.setDefaultConfig(answer(false));
  ASSERT_TRUE(eventually([&] { return !agent.forwardingEnabled(); }, 15s));
  cp.setDefaultConfig(answer(true));
  ASSERT_TRUE(eventually([&] { return agent.forwardingEnabled(); }, 15s));
  const size_t seenBefore = cp.requests().size();

  sendSteadily({&e}, rxPort, 1000, 2000, 20);
  ASSERT_TRUE(agent.settle(2000)) << agent.stats().proxy().dump();
  const AgentStats second = agent.stats();
  expectTenantCountersCarriedOn(first, second);
  EXPECT_EQ(AgentStats::num(second.tenantTx("alpha"), "tx_pkts_delivered"), 2000u);
  EXPECT_EQ(wrapped(second.doc), "");
  const AgentStats delta = agent.stats(true);
  EXPECT_EQ(wrapped(delta.doc), "");
  EXPECT_EQ(AgentStats::num(delta.tenantTx("alpha"), "tx_pkts_delivered"), 1000u)
      << delta.tenantTx("alpha").dump();

  // The deltas posted to the control plane, across the restart and after it.
  auto reqs = cp.waitFor(
      [&](const std::vector<CpRequest>& r) {
        size_t posts = 0;
        for (size_t i = seenBefore; i < r.size(); ++i) posts += r[i].isStats() ? 1 : 0;
        return posts >= 2;
      },
      15s);
  size_t checked = 0;
  for (const CpRequest& r : reqs) {
    if (!r.isStats()) continue;
    const Json doc = Json::parse(r.body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.body;
    EXPECT_EQ(wrapped(doc), "") << r.body;
    ++checked;
  }
  EXPECT_GE(checked, 2u);
}

// --- A tight memory limit -----------------------------------------------------------------

uint64_t memTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb * 1024;
    in.ignore(256, '\n');
  }
  return 0;
}

TEST(AccountingUnderMemoryLimit, HungTenantAndHugeBodyLeaveTheAgentAndTheHealthyTenantWhole) {
  const uint64_t total = memTotalBytes();
  ASSERT_GT(total, 0u);
  constexpr uint64_t kTarget = 700ull << 20;
  const uint64_t percent = std::max<uint64_t>(1, (kTarget * 100 + total / 2) / total);
  const uint64_t limit = percent * total / 100;
  std::printf("memory: %llu MB total, mem_limit_percent %llu, limit about %llu MB%s\n",
              static_cast<unsigned long long>(total >> 20),
              static_cast<unsigned long long>(percent),
              static_cast<unsigned long long>(limit >> 20),
              limit > 2 * kTarget ? " (the smallest percent; far above 700 MB)" : "");

  FaultEndpoint endpoint("127.0.0.1", 0, [](const std::string& tenant, int) {
    return tenant == "alpha" ? FaultEndpoint::Answer::Hang : FaultEndpoint::Answer::Ok;
  });
  const int rxPort = freePort(SOCK_DGRAM);
  Json cfg = faultAgentConfig(rxPort, endpoint.port());
  cfg["resources_limits"]["mem_limit_percent"] = percent;
  Json& nf = cfg["udp_proxy"]["netflow"];
  nf["http_tx_parallel"] = 4;
  nf["http_tx_chan_size"] = 150;
  nf["pkts_batch_max_mem"] = int64_t{8} << 30;  // above a quarter of any limit chosen here
  nf["http_tx_max_post_fail_retries"] = 0;
  cfg["traffic_filter"]["ip_list"] = Json::array({allowedExporter("127.0.0.2", "uuid-2", "alpha"),
                                                  allowedExporter("127.0.0.3", "uuid-3", "beta")});
  AgentUnderTest agent(cfg);
  ASSERT_TRUE(agent.ready) << agent.proc->out();
  // The batch budget is capped to a quarter of the limit, and the agent says so.
  const auto cappedLine = agent.proc->waitForStdoutLine(
      [](std::string_view l) { return l.find("pkts_batch_max_mem") != std::string_view::npos; },
      5s);
  ASSERT_TRUE(cappedLine) << agent.proc->out();
  const auto at = cappedLine->find("capped to ");
  ASSERT_NE(at, std::string::npos) << *cappedLine;
  const double share = std::stod(cappedLine->substr(at + 10));
  EXPECT_NEAR(share, static_cast<double>(limit) / 4, static_cast<double>(limit) / 400)
      << *cappedLine;

  std::string bodyAnswer;
  std::thread huge(
      [&] { bodyAnswer = streamHugeBody(static_cast<uint16_t>(agent.rpcPort), "/rpc", false); });
  constexpr int kN = 3000;  // 10 every 10 ms from each: about 3 s
  SeqExporter hungSender("127.0.0.2");
  SeqExporter healthySender("127.0.0.3");
  sendSteadily({&hungSender, &healthySender}, rxPort, 0, kN, 10);
  huge.join();
  std::printf("1 GiB management body answered: %s\n", bodyAnswer.c_str());
  EXPECT_NE(bodyAnswer.find(" 413 "), std::string::npos) << "refused before it was read";

  const Json pong = agent.rpc.call("ping");
  EXPECT_TRUE(pong.contains("result")) << pong.dump();
  std::vector<int> beta;
  EXPECT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(20ms);
        beta = endpoint.received("beta");
        return beta.size() >= static_cast<size_t>(kN);
      },
      30s))
      << beta.size() << " " << agent.stats().proxy().dump();
  std::sort(beta.begin(), beta.end());
  ASSERT_EQ(beta.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) ASSERT_EQ(beta[i], i) << "healthy tenant's datagram " << i;
  EXPECT_TRUE(endpoint.received("alpha").empty());

  // The hung tenant's batches end as counted drops; the books balance over both tenants.
  ASSERT_TRUE(agent.settle(2 * kN, 60s)) << agent.stats().proxy().dump();
  const AgentStats s = agent.stats();
  EXPECT_EQ(s.batched() + AgentStats::num(s.proxy(), "pkts_dropped_no_batch"),
            static_cast<uint64_t>(2 * kN))
      << s.proxy().dump();
  EXPECT_EQ(s.delivered(), static_cast<uint64_t>(kN)) << s.proxy().dump();
  EXPECT_EQ(AgentStats::num(s.tenantTx("beta"), "tx_pkts_delivered"), static_cast<uint64_t>(kN));
  EXPECT_EQ(AgentStats::num(s.tenantTx("alpha"), "tx_pkts_delivered"), 0u);
}

}  // namespace
}  // namespace zel::test
