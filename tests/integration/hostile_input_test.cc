// The running program under hostile input: many idle and half-sent connections from one
// address against the management server and the device reverse proxy, request bodies far
// above the cap (plain and chunked), an upstream that never answers, a log file on a full
// disk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/test_util.h"
#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/proc.h"
#include "test_support/tcp_client.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kAttacker = "127.0.0.2";
constexpr int kHeld = 1000;                // idle connections, and as many half-sent ones
constexpr uint64_t kPerAddrCap = 1500;     // so 500 of the 2000 are refused
constexpr uint64_t kBodyCap = 4ull << 20;  // 4 MiB

void raiseFdLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// kHeld idle connections and kHeld that sent half a request header, all from kAttacker.
struct HeldConnections {
  std::vector<int> fds;
  HeldConnections(uint16_t port) {
    for (int i = 0; i < 2 * kHeld; ++i) {
      const int fd = connectFrom(kAttacker, port);
      if (fd < 0) continue;
      if (i >= kHeld) {
        const char* half = "POST /rpc HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        (void)::send(fd, half, std::strlen(half), MSG_NOSIGNAL);
      }
      fds.push_back(fd);
    }
  }
  ~HeldConnections() {
    for (int fd : fds) ::close(fd);
  }
};

uint64_t rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

Json limits() {
  return {{"max_conns", 4096},
          {"max_conns_per_addr", kPerAddrCap},
          {"idle_timeout", int64_t{60'000'000'000}},
          {"max_body_size", kBodyCap}};
}

// The agent: management server limited by limits(); with `proxyPort`, the reverse proxy
// too, with the same limits, its netflow application going to `upstreamPort` and the
// given exchange limit.
class Agent {
 public:
  Agent(uint16_t proxyPort = 0, uint16_t upstreamPort = 0, int64_t upstreamTimeoutNs = 0,
        std::string logFile = "stdout") {
    raiseFdLimit();
    rpcPort_ = freePort(SOCK_STREAM);
    Json cfg = quietAgentConfig(rpcPort_);
    cfg["rpc_limits"] = limits();
    cfg["logger"]["file_name"] = logFile;
    if (proxyPort != 0) {
      cfg["http_proxy"] = {
          {"enabled", true},
          {"address", "127.0.0.1"},
          {"port", proxyPort},
          {"netflow",
           {{"enabled", true},
            {"target_url", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", upstreamPort}}}}},
          {"limits", limits()},
          {"upstream_timeout", upstreamTimeoutNs}};
      cfg["traffic_filter"] = {{"enable_allowlist", true},
                               {"ip_list", Json::array({{{"is_allowlist", true},
                                                         {"ip", "127.0.0.1"},
                                                         {"name", "dev"},
                                                         {"uuid", "dev"},
                                                         {"tenant", "t"}}})}};
    }
    const std::string path = dir_.write("zel-proxy.json", cfg.dump());
    proc_ =
        std::make_unique<Process>(ZEL_PROXY_BIN, ProcOptions({"-config-file", path}, dir_.path()));
    rpc_.setPort(rpcPort_);
    ok_ = rpc_.waitReady() && rpc_.handshake();
  }
  ~Agent() { proc_->stop(); }
  bool ok() const { return ok_; }
  uint16_t rpcPort() const { return rpcPort_; }
  pid_t pid() const { return proc_->pid(); }
  Process& proc() { return *proc_; }
  AgentRpc& rpc() { return rpc_; }
  std::string diag() const { return proc_->out() + proc_->err(); }
  uint64_t rpcCounter(const std::string& name) {
    Json r = rpc_.call("ctx_cnt", {{"zero", true}, {"mask", Json::array({"rpcserver"})}});
    const Json* dbs = &r["result"];
    // Any nesting: find the counter by name.
    uint64_t v = 0;
    std::function<void(const Json&)> walk = [&](const Json& j) {
      if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (it.key() == name && it.value().is_number()) v = it.value().get<uint64_t>();
          walk(it.value());
        }
      } else if (j.is_array()) {
        for (const Json& e : j) walk(e);
      }
    };
    walk(*dbs);
    return v;
  }
  Json proxyStats() {
    return rpc_.call("zel_proxy_get_stats", {{"ignore_clear", true}})["result"]["http_proxy"];
  }

 private:
  TempDir dir_;
  uint16_t rpcPort_ = 0;
  std::unique_ptr<Process> proc_;
  AgentRpc rpc_;
  bool ok_ = false;
};

// One request from 127.0.0.1 with a 10 s limit: its status and how long it took.
std::pair<int, double> timedRequest(uint16_t port, const std::string& method,
                                    const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(10);
  c.set_read_timeout(10);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = method == "GET" ? c.Get(path) : c.Post(path, body, "application/json");
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {r ? r->status : -1, ms};
}

// A loopback port that accepts connections (in the kernel's queue) and never answers.
struct HungUpstream {
  int fd = -1;
  uint16_t port = 0;
  HungUpstream() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HungUpstream() { ::close(fd); }
};

TEST(HostileInput, ManagementServerAnswersWhileOneAddressHoldsTwoThousandConnections) {
  Agent agent;
  ASSERT_TRUE(agent.ok()) << agent.diag();
  HeldConnections held(agent.rpcPort());
  ASSERT_EQ(held.fds.size(), 2u * kHeld);
  // The accept queue is drained by the server's event thread: wait until it has seen all.
  ASSERT_TRUE(
      eventually([&] { return agent.rpcCounter("conns_refused") >= 2 * kHeld - kPerAddrCap; }, 20s))
      << agent.rpcCounter("conns_refused");
  auto [status, ms] = timedRequest(agent.rpcPort(), "POST", "/ping", R"({"ping":7})");
  std::printf("management /ping with %d held connections: %.1f ms\n", 2 * kHeld, ms);
  EXPECT_EQ(status, 200);
  EXPECT_LT(ms, 1000.0);
  auto [rpcStatus, rpcMs] =
      timedRequest(agent.rpcPort(), "POST", "/rpc", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::printf("management rpc ping with %d held connections: %.1f ms\n", 2 * kHeld, rpcMs);
  EXPECT_EQ(rpcStatus, 200);
  EXPECT_EQ(agent.rpcCounter("conns_refused"), 2 * kHeld - kPerAddrCap);
}

TEST(HostileInput, ManagementServerRefusesHugeBodiesAtOnce) {
  Agent agent;
  ASSERT_TRUE(agent.ok()) << agent.diag();
  const uint64_t before = rssKiB(agent.pid());
  // Announced length: 413 before any byte of the body is read. Chunked: refused once past
  // the cap (413, or the connection closed when the server cannot answer mid-body).
  EXPECT_EQ(streamHugeBody(agent.rpcPort(), "/rpc", false).substr(0, 12), "HTTP/1.1 413");
  const std::string chunkedAnswer = streamHugeBody(agent.rpcPort(), "/rpc", true);
  EXPECT_TRUE(chunkedAnswer.empty() || chunkedAnswer.starts_with("HTTP/1.1 413")) << chunkedAnswer;
  const uint64_t after = rssKiB(agent.pid());
  std::printf("management RSS %llu KiB -> %llu KiB\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(after));
  if (!kSanitizedBuild) {
    EXPECT_LT(after, before + kBodyCap / 1024);
  }
  EXPECT_EQ(agent.rpcCounter("bodies_too_large"), 2u);
  // Still serving.
  EXPECT_EQ(timedRequest(agent.rpcPort(), "GET", "/helloworld", "").first, 200);
}

TEST(HostileInput, ReverseProxyUnderHeldConnectionsHugeBodiesAndAHungUpstream) {
  HungUpstream upstream;
  const uint16_t proxyPort = freePort(SOCK_STREAM);
  Agent agent(proxyPort, upstream.port, 1'000'000'000);
  ASSERT_TRUE(agent.ok()) << agent.diag();
  ASSERT_TRUE(agent.proc().waitForStdout("Http proxy server listening on", 20s)) << agent.diag();

  const uint64_t before = rssKiB(agent.pid());
  EXPECT_EQ(streamHugeBody(proxyPort, "/device", false).substr(0, 12), "HTTP/1.1 413");
  const std::string chunkedAnswer = streamHugeBody(proxyPort, "/device", true);
  EXPECT_TRUE(chunkedAnswer.empty() || chunkedAnswer.starts_with("HTTP/1.1 413")) << chunkedAnswer;
  const uint64_t after = rssKiB(agent.pid());
  std::printf("reverse proxy RSS %llu KiB -> %llu KiB\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(after));
  if (!kSanitizedBuild) {
    EXPECT_LT(after, before + kBodyCap / 1024);
  }
  EXPECT_EQ(agent.proxyStats()["bodies_too_large"], 2);

  {
    HeldConnections held(proxyPort);
    ASSERT_EQ(held.fds.size(), 2u * kHeld);
    ASSERT_TRUE(eventually(
        [&] { return agent.proxyStats().value("conns_refused", 0u) >= 2 * kHeld - kPerAddrCap; },
        20s))
        << agent.proxyStats().dump();
    // An answer of the proxy itself (plexo is off: 404) comes at once.
    auto [offStatus, offMs] = timedRequest(proxyPort, "GET", "/plexo-x", "");
    std::printf("reverse proxy 404 with %d held connections: %.1f ms\n", 2 * kHeld, offMs);
    EXPECT_EQ(offStatus, 404);
    EXPECT_LT(offMs, 1000.0);
    // The upstream never answers: 503 after the exchange limit (1 s), counted as today.
    auto [status, ms] = timedRequest(proxyPort, "POST", "/device", "report");
    std::printf("reverse proxy request with %d held connections: %.1f ms (1 s upstream limit)\n",
                2 * kHeld, ms);
    EXPECT_EQ(status, 503);
    EXPECT_GE(ms, 900.0);
    EXPECT_LT(ms, 5000.0);
  }
  Json s = agent.proxyStats();
  EXPECT_EQ(s["conns_refused"], 2 * kHeld - kPerAddrCap);
  EXPECT_EQ(s["request_error"], 1);
  EXPECT_EQ(s["netflow"]["service_unavailable_err"], 1);
}

TEST(HostileInput, FullLogDiskCostsAFewLinesNotOnePerLostLine) {
  TempDir dir;
  const std::string log = dir.file("agent.log");
  if (::symlink("/dev/full", log.c_str()) != 0) GTEST_SKIP() << "no symlink to /dev/full";
  {
    std::ofstream probe(log);
    if (!probe) GTEST_SKIP() << "/dev/full cannot be opened";
  }
  // An upstream port nothing listens on: every request fails fast with 503.
  const uint16_t proxyPort = freePort(SOCK_STREAM);
  Agent agent(proxyPort, freePort(SOCK_STREAM), 1'000'000'000, log);
  ASSERT_TRUE(agent.ok()) << agent.diag();
  // Every device request logs two debug lines once the proxy's logger is at debug level.
  ASSERT_TRUE(agent.proc().waitForStderr("write error", 10s)) << agent.diag();
  Json info = agent.rpc().call("logger_get_info");
  for (const Json& e : info["result"]) {
    agent.rpc().call("logger_set_level", {{"service", e["service"]}, {"level", "debug"}});
  }
  int answered = 0;
  for (int i = 0; i < 300; ++i) {
    answered += timedRequest(proxyPort, "GET", "/device", "").first == 503 ? 1 : 0;
  }
  EXPECT_EQ(answered, 300);                         // the proxy goes on serving
  agent.proc().waitForStderr("never written", 1s);  // collects what the agent wrote
  const std::string all = agent.proc().out() + agent.proc().err();
  size_t lines = 0;
  for (size_t p = all.find("write error"); p != std::string::npos;
       p = all.find("write error", p + 1))
    ++lines;
  std::printf("log write error lines for 600+ lost log lines: %zu\n", lines);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u);
}

}  // namespace
}  // namespace zel::test
