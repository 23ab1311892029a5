// The proxy's management methods on the running program: statistics after datagrams, the
// clear baseline, stop and start, the configuration with its tokens redacted, the
// exporters list and the native reader's counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/data_endpoint.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Returns member names in document order. Json is ordered_json, so a caller comparing the result
// also checks the order of keys in the reply, not just their presence. A null document gives an
// empty list.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

constexpr const char* kExporterIp = "127.0.0.2";
// ConfigurationHidesTokens searches the whole reply for these two strings, so they must not
// resemble other configured values.
constexpr const char* kTenantToken = "tenant-secret-token";
constexpr const char* kAgentToken = "agent-secret-token";

// A new program is started for each test, so its counters begin at zero and the tests can expect
// exact numbers.
class ProxyMethods : public ::testing::Test {
 protected:
  // The order matters: ports go into the configuration, the program starts with it, and requests
  // begin once it is up. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    rpcPort_ = freePort(SOCK_STREAM);
    rxPort_ = freePort(SOCK_DGRAM);
    ASSERT_NE(rpcPort_, 0);
    ASSERT_NE(rxPort_, 0);
    Json cfg = forwardingAgentConfig(rpcPort_, rxPort_, endpoint_.port());
    cfg["device_id"] = "agent-9";
    cfg["control_cfg"]["agent_token"] = kAgentToken;
    cfg["udp_proxy"]["netflow"]["pkts_batch_max_interval"] = 50'000'000;  // 50 ms
    // The uuid and tenant given here become the keys that devicePkts looks up in the statistics,
    // so the two must change together.
    cfg["traffic_filter"] = {{"enable_allowlist", true},
                             {"ip_list", Json::array({Json{{"is_allowlist", true},
                                                           {"ip", kExporterIp},
                                                           {"name", "router-a"},
                                                           {"uuid", "uuid-a"},
                                                           {"tenant", "alpha"}}})}};
    cfg["tenants"] = {{"alpha", {{"jwt", kTenantToken}}}};
    const std::string path = dir_.write("zel-proxy.json", cfg.dump());
    proc_ =
        std::make_unique<Process>(ZEL_PROXY_BIN, ProcOptions({"-config-file", path}, dir_.path()));
    ASSERT_TRUE(proc_->waitForStdout("Start packet processing", 20s))
        << proc_->out() << proc_->err();
    rpc_.setPort(rpcPort_);
    // The && stops at a server that never answered, so the handshake is tried only after waitReady
    // succeeded.
    ASSERT_TRUE(rpc_.waitReady() && rpc_.handshake()) << proc_->out();

    // The port stays 0, so the kernel picks one. What matters is the source address: it makes the
    // datagrams match the allowlist entry for uuid-a.
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kExporterIp, &a.sin_addr);
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  void TearDown() override {
    // The descriptor is still -1 if SetUp stopped before opening the socket.
    if (sock_ >= 0) close(sock_);
  }

  // EXPECT is used because ASSERT cannot return from a function with a value. After an error
  // reply, the lookup below adds a null "result" and returns that.
  Json stats(bool ignoreClear = false) {
    Json r = rpc_.call("zel_proxy_get_stats", {{"ignore_clear", ignoreClear}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"];
  }

  void send(int n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rxPort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
      const std::string payload = "datagram-" + std::to_string(i);
      // A failed ASSERT leaves this helper only; the calling test goes on.
      ASSERT_EQ(sendto(sock_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)),
                static_cast<ssize_t>(payload.size()));
    }
  }
  // Polls the statistics (bounded) until `done` holds; returns the last document.
  Json waitStats(const std::function<bool(const Json&)>& done, bool ignoreClear = false) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // One read happens before the loop, so there is a document to return even if the condition
    // already holds. On timeout the last one is returned, and the caller's own checks then show
    // its numbers.
    Json s = stats(ignoreClear);
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      s = stats(ignoreClear);
    }
    return s;
  }
  static uint64_t rxPkts(const Json& s) {
    return s["udp_proxy"]["netflow"]["proxy"]["udp_rx_pkts"].get<uint64_t>();
  }
  static uint64_t devicePkts(const Json& s) {
    const Json& t = s["udp_proxy"]["netflow"]["tenants"];
    // A tenant or device may have no entry before its first datagram. Looking up a missing key on
    // a const document is undefined, so presence is tested first; 0 keeps waitStats polling.
    if (!t.contains("alpha") || !t["alpha"]["devices"].contains("uuid-a")) return 0;
    return t["alpha"]["devices"]["uuid-a"]["counters"]["udp_pkts_received"].get<uint64_t>();
  }

  // Members are destroyed in reverse order, so the process object goes before the directory with
  // its configuration and the endpoint it was given.
  DataEndpoint endpoint_;
  TempDir dir_;
  uint16_t rpcPort_ = 0;
  uint16_t rxPort_ = 0;
  std::unique_ptr<Process> proc_;
  AgentRpc rpc_;
  int sock_ = -1;
};

TEST_F(ProxyMethods, StatisticsCountDatagramsAndClearSetsABaseline) {
  send(5);
  // Waits on the device counter, then takes the other counters from the same document.
  Json s = waitStats([](const Json& j) { return devicePkts(j) >= 5; });
  EXPECT_EQ(keysOf(s),
            (std::vector<std::string>{"general", "control", "udp_proxy", "http_proxy", "usage"}));
  EXPECT_EQ(rxPkts(s), 5u) << s.dump();
  EXPECT_EQ(devicePkts(s), 5u) << s.dump();
  const Json& dev = s["udp_proxy"]["netflow"]["tenants"]["alpha"]["devices"]["uuid-a"];
  EXPECT_EQ(dev["tenant"], "alpha");
  EXPECT_FALSE(dev["last_receive_time"].get<std::string>().empty());
  EXPECT_EQ(s["udp_proxy"]["netflow"]["interface"]["reader_stats"]["packets_received"], 5u);
  EXPECT_EQ(s["http_proxy"]["request_error"], 0u);
  EXPECT_GT(s["usage"]["mem_rss"].get<int64_t>(), 0);

  ASSERT_EQ(rpc_.call("zel_proxy_clear_stats")["result"], true);
  // A single read is enough: the five datagrams were already counted, and no more are sent until
  // later.
  Json cleared = stats();
  EXPECT_EQ(rxPkts(cleared), 0u);
  EXPECT_EQ(devicePkts(cleared), 0u);
  EXPECT_EQ(cleared["udp_proxy"]["netflow"]["interface"]["rx_pkts"], 0u);
  // Current values are not differences.
  EXPECT_GT(cleared["usage"]["mem_rss"].get<int64_t>(), 0);
  // The totals since start are still there.
  EXPECT_EQ(rxPkts(stats(true)), 5u);

  send(3);
  // The threshold is relative to the baseline: 8 datagrams in total minus the 5 present at the
  // clear leaves 3.
  Json after = waitStats([](const Json& j) { return devicePkts(j) >= 3; });
  EXPECT_EQ(rxPkts(after), 3u);
  EXPECT_EQ(devicePkts(after), 3u);
  EXPECT_EQ(rxPkts(stats(true)), 8u);
}

TEST_F(ProxyMethods, BadStatsParamsAndGate) {
  // A string where a boolean is expected must be refused, not converted.
  Json bad = rpc_.call("zel_proxy_get_stats", {{"ignore_clear", "yes"}});
  ASSERT_TRUE(bad.contains("error")) << bad.dump();
  EXPECT_EQ(bad["error"]["code"], -32600);
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("Could not parse params: "))
      << bad.dump();
  // Gated: without the handle the method is refused.
  Json noHandle = rpc_.rawCall("zel_proxy_get_stats", Json::object());
  EXPECT_TRUE(noHandle.contains("error")) << noHandle.dump();
}

TEST_F(ProxyMethods, StopAndStartAreCounted) {
  ASSERT_EQ(rpc_.call("zel_proxy_stop")["result"], true);
  ASSERT_EQ(rpc_.call("zel_proxy_start")["result"], true);
  ASSERT_EQ(rpc_.call("zel_proxy_start")["result"], true);  // already running: counted only
  Json s = stats();
  const Json& p = s["udp_proxy"]["netflow"]["proxy"];
  // These count requests, not state changes: one stop and two starts, including the start that
  // found the proxy running.
  EXPECT_EQ(p["rpc_stop"], 1u);
  EXPECT_EQ(p["rpc_start"], 2u);
  // Datagrams flow again after the restart.
  send(4);
  Json after = waitStats([](const Json& j) { return devicePkts(j) >= 4; });
  EXPECT_EQ(devicePkts(after), 4u) << after.dump();
}

TEST_F(ProxyMethods, ConfigurationHidesTokens) {
  Json r = rpc_.call("zel_proxy_get_conf");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const Json& c = r["result"];
  EXPECT_EQ(keysOf(c).front(), "verbose");
  EXPECT_EQ(c["device_id"], "agent-9");
  EXPECT_EQ(c["udp_proxy"]["netflow"]["rx_udp_port"], rxPort_);
  EXPECT_EQ(c["control_cfg"]["agent_token"], "<redacted>");
  EXPECT_EQ(c["tenants"]["alpha"]["jwt"], "<redacted>");
  // Checking the two fields is not enough. Searching the serialized reply also catches a token
  // that shows up under some other key.
  const std::string text = r.dump();
  EXPECT_EQ(text.find(kTenantToken), std::string::npos);
  EXPECT_EQ(text.find(kAgentToken), std::string::npos);
}

TEST_F(ProxyMethods, ExportersListAndReaderCounters) {
  send(2);
  // The returned document is not needed; the wait makes sure both datagrams were counted before
  // the exporters are asked for.
  waitStats([](const Json& j) { return devicePkts(j) >= 2; });
  Json ex = rpc_.call("zel_proxy_get_exporters");
  ASSERT_TRUE(ex.contains("result")) << ex.dump();
  ASSERT_TRUE(ex["result"]["exporters"].contains(kExporterIp)) << ex.dump();
  // Without a control plane the last-seen clock still runs: a real time, not the epoch.
  const Json& udp = ex["result"]["exporters"][kExporterIp]["apps"]["netflow"]["udp"];
  EXPECT_TRUE(udp["seen"].get<bool>()) << ex.dump();
  EXPECT_EQ(udp["last_received"].get<std::string>().find("1970-"), std::string::npos) << ex.dump();

  Json rc = rpc_.call("zel_proxy_get_interface_reader_counters");
  ASSERT_TRUE(rc.contains("result")) << rc.dump();
  const Json& n = rc["result"]["netflow"];
  const std::vector<std::string> head = {"packets_received", "queue_full",   "cpu_limited_100th",
                                         "packets_written",  "packets_read", "parse_error"};
  const auto keys = keysOf(n);
  // Guards the next comparison, which would run past the end of a shorter list. Only the first six
  // keys and their order are fixed; further ones may follow.
  ASSERT_GE(keys.size(), head.size()) << n.dump();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head);
  EXPECT_EQ(n["packets_received"], 2u);
}

}  // namespace
}  // namespace zel::test
