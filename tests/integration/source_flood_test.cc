// The running program under a flood of datagrams from many distinct (spoofable) source
// addresses while one allowed exporter sends steadily: what it remembers per source stays
// bounded, listing and statistics answer quickly, the allowed exporter loses nothing and
// the filter's decisions stay as they were.
//
// ZEL_FLOOD_SOURCES sets the number of flooding sources (default 30,000; `make soak` runs
// 200,000).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/test_util.h"
#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr uint64_t kMaxSources = 5000;
constexpr uint64_t kMaxUnlistedExporters = 2000;
// The agent's RSS may not exceed this under the flood (the bounds above keep it far below).
constexpr uint64_t kRssBoundKiB = 256 * 1024;

uint64_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// One datagram from `source` to 127.0.0.1:port.
bool sendFrom(in_addr_t source, uint16_t port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(payload.size());
  ::close(fd);
  return ok;
}

in_addr_t addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

double timedCallSec(AgentRpc& rpc, const std::string& method, Json params, Json* out) {
  const auto t0 = std::chrono::steady_clock::now();
  *out = rpc.call(method, std::move(params));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(SourceFlood, BoundedStateFastListingsNoLossForTheAllowedExporter) {
  uint32_t flood = 30000;
  if (const char* n = std::getenv("ZEL_FLOOD_SOURCES"))
    flood = static_cast<uint32_t>(std::atoll(n));

  const uint16_t rpcPort = freePort(SOCK_STREAM);
  const uint16_t rxPort = freePort(SOCK_DGRAM);
  Json cfg = forwardingAgentConfig(rpcPort, rxPort, freePort(SOCK_STREAM));
  Json& nf = cfg["udp_proxy"]["netflow"];
  nf["receive_pkt_queue_size"] = 65536;
  // Blocklist mode: unlisted sources are let through and each gets a receiver.
  cfg["traffic_filter"] = {
      {"enable_allowlist", false},
      {"ip_list",
       Json::array({Json{{"is_allowlist", true},
                         {"ip", "127.0.0.2"},
                         {"uuid", "steady"},
                         {"tenant", "alpha"}},
                    Json{{"is_blocklist", true}, {"ip", "127.0.0.3"}, {"tenant", "alpha"}}})}};
  cfg["source_limits"] = {{"max_sources", kMaxSources},
                          {"idle_timeout", 3'600'000'000'000},
                          {"max_unlisted_exporters", kMaxUnlistedExporters}};
  TempDir dir;
  const std::string cfgPath = dir.write("zel-proxy.json", cfg.dump());
  Process proc(ZEL_PROXY_BIN, ProcOptions({"-config-file", cfgPath}, dir.path()));
  ASSERT_TRUE(proc.waitForStdout("Start packet processing", 20s)) << proc.out() << proc.err();
  AgentRpc rpc(rpcPort);
  ASSERT_TRUE(rpc.waitReady() && rpc.handshake());

  // The flood from 127.1.0.0 upwards, interleaved with the steady exporter and the
  // blocked one; paced so that the kernel's socket buffer never overflows.
  const in_addr_t steady = addr("127.0.0.2");
  const in_addr_t blocked = addr("127.0.0.3");
  uint64_t steadySent = 0, blockedSent = 0;
  double slowest = 0;
  for (uint32_t i = 0; i < flood; ++i) {
    const uint32_t host = (127u << 24) | (1u << 16) | i;
    ASSERT_TRUE(sendFrom(htonl(host), rxPort, "flood")) << i;
    if (i % 50 == 0) {
      ASSERT_TRUE(sendFrom(steady, rxPort, "steady-" + std::to_string(steadySent)));
      ++steadySent;
      ASSERT_TRUE(sendFrom(blocked, rxPort, "blocked"));
      ++blockedSent;
    }
    if (i % 500 == 499) std::this_thread::sleep_for(2ms);
    if (i % (flood / 4 + 1) == flood / 8) {
      Json ans;
      slowest = std::max(slowest,
                         timedCallSec(rpc, "zel_proxy_get_stats", {{"ignore_clear", true}}, &ans));
      slowest =
          std::max(slowest, timedCallSec(rpc, "zel_proxy_get_exporters", Json::object(), &ans));
      ASSERT_TRUE(ans.contains("result")) << ans.dump().substr(0, 300);
    }
  }

  // Everything sent has been handled once udp_rx_pkts counts it all.
  const uint64_t total = flood + steadySent + blockedSent;
  Json stats;
  ASSERT_TRUE(eventually(
      [&] {
        stats = rpc.call("zel_proxy_get_stats", {{"ignore_clear", true}});
        return stats["result"]["udp_proxy"]["netflow"]["proxy"]["udp_rx_pkts"].get<uint64_t>() >=
               total;
      },
      20s))
      << stats.dump().substr(0, 500);
  const Json& proxy = stats["result"]["udp_proxy"]["netflow"]["proxy"];
  const Json& tenants = stats["result"]["udp_proxy"]["netflow"]["tenants"];

  // The steady exporter lost nothing; the blocked one stayed blocked; the flood (unlisted,
  // blocklist mode) was let through under "None", every datagram counted.
  EXPECT_EQ(tenants["alpha"]["devices"]["steady"]["counters"]["udp_pkts_received"], steadySent);
  EXPECT_EQ(proxy["udp_rx_pkts_blocked"], blockedSent);
  EXPECT_EQ(tenants["None"]["udp_receiver"]["udp_pkts_received"], flood);
  EXPECT_LE(tenants["None"]["devices"].size(), kMaxUnlistedExporters);

  // What the bounds refused is counted.
  EXPECT_EQ(proxy["sources_forgotten"].get<uint64_t>(),
            flood > kMaxSources ? flood - kMaxSources : 0);
  EXPECT_EQ(proxy["exporters_forgotten"].get<uint64_t>(),
            flood > kMaxUnlistedExporters ? flood - kMaxUnlistedExporters : 0);

  // The list holds the listed sources and at most max_sources others, and pages.
  Json ex;
  slowest = std::max(slowest, timedCallSec(rpc, "zel_proxy_get_exporters", Json::object(), &ex));
  const Json& list = ex["result"]["exporters"];
  EXPECT_LE(list.size(), kMaxSources + 2);
  EXPECT_EQ(list["127.0.0.2"]["blocked"], false);
  EXPECT_EQ(list["127.0.0.3"]["blocked"], true);
  Json page;
  slowest = std::max(slowest, timedCallSec(rpc, "zel_proxy_get_exporters", {{"limit", 10}}, &page));
  EXPECT_EQ(page["result"]["exporters"].size(), 10u);
  EXPECT_EQ(page["result"]["total"], list.size());

  // How long a listing takes is a figure of the machine's load as much as of the agent:
  // bounded here only in the soak run (a quiet machine, ZEL_FLOOD_SOURCES set). The size
  // bounds above are what keeps a listing short.
  if (!kSanitizedBuild && std::getenv("ZEL_FLOOD_SOURCES") != nullptr) {
    EXPECT_LT(slowest, 1.0) << "a listing took " << slowest << " s";
  }
  const uint64_t rss = rssKiB(proc.pid());
  std::cout << "agent RSS after " << flood << " sources: " << rss << " KiB; slowest listing "
            << slowest << " s\n";
  if (!kSanitizedBuild) {
    EXPECT_LT(rss, kRssBoundKiB);
  }
  proc.stop();
}

}  // namespace
}  // namespace zel::test
