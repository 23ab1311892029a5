// Runs build/zel-ctl against the running agent (with zel-sink as its data endpoint), and
// against an address where no agent answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "test_support/agent_config.h"
#include "test_support/proc.h"
#include "tools/test_support.h"

namespace zel::tools {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::ProcOptions;
using test::ProcResult;
using Json = nlohmann::json;

constexpr const char* kExporterIp = "127.0.0.2";
// Goes into the agent's configuration as the tenant's jwt; ReadingCommands then checks that this
// text does not appear in the output of conf.
constexpr const char* kTenantToken = "tenant-secret-token";

// The value column of the row whose first column is `key` in a two-column table.
std::string rowValue(const std::string& table, std::string_view key) {
  for (const auto& line : test::completeLines(table)) {
    // The character after the key must be a space, so "udp_rx_pkts" does not match the row
    // "udp_rx_pkts_blocked". Pass the whole label: "exporters" alone would match "exporters seen"
    // and return "seen ...".
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    const auto v = line.find_first_not_of(' ', key.size());
    return v == std::string::npos ? std::string() : line.substr(v);
  }
  // A marker instead of an empty string lets a test assert that a row is absent, and puts the key
  // in the failure message.
  return "<no row " + std::string(key) + ">";
}

ProcResult ctl(std::vector<std::string> args) {
  ProcOptions o(std::move(args));
  // Three times the client's default timeout of 5 s, so zel-ctl can report a silent agent itself
  // before this limit is reached.
  o.timeout = 15s;
  return test::runProcess(ZEL_CTL_BIN, o);
}

// One agent for the whole suite: the subcommands are checked in an order that follows
// its state (datagrams, then statistics, clear, stop and start).
class CtlAgent : public ::testing::Test {
 protected:
  // The sink starts first because its port goes into the agent's configuration. The tests may run
  // once a ping has succeeded.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    sink_ = std::make_unique<Process>(ZEL_SINK_BIN,
                                      testing::toolArgs({"--port", "0", "--allow-unknown-uuid"}));
    auto line = sink_->waitForStdoutLine(
        [](std::string_view l) { return l.starts_with("listening on "); }, 10s);
    ASSERT_TRUE(line);
    const int sinkPort = std::stoi(line->substr(line->rfind(':') + 1));
    // Both ports are needed before the agent starts, since they are written to its configuration:
    // a TCP one for the RPC server and a UDP one for the datagrams. 0 means that no port was
    // found.
    rpcPort_ = test::freePort(SOCK_STREAM);
    rxPort_ = test::freePort(SOCK_DGRAM);
    ASSERT_NE(rpcPort_, 0);
    ASSERT_NE(rxPort_, 0);
    Json cfg = test::forwardingAgentConfig(rpcPort_, rxPort_, sinkPort);
    cfg["device_id"] = "agent-ctl";
    cfg["udp_proxy"]["netflow"]["pkts_batch_max_interval"] = 50'000'000;  // 50 ms
    // The tests rely on this single entry: it ties kExporterIp to the name, uuid and tenant that
    // later appear in the exporters table, the statistics paths and the top frame.
    cfg["traffic_filter"] = {{"enable_allowlist", true},
                             {"ip_list", Json::array({Json{{"is_allowlist", true},
                                                           {"ip", kExporterIp},
                                                           {"name", "router-a"},
                                                           {"uuid", "uuid-a"},
                                                           {"tenant", "alpha"}}})}};
    cfg["tenants"] = {{"alpha", {{"jwt", kTenantToken}}}};
    const std::string path = dir_->write("zel-proxy.json", cfg.dump());
    agent_ =
        std::make_unique<Process>(ZEL_PROXY_BIN, ProcOptions({"-config-file", path}, dir_->path()));
    ASSERT_TRUE(agent_->waitForStdout("Start packet processing", 20s)) << agent_->out();
    // The RPC server starts after the packet path; wait until zel-ctl gets an answer.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each round is a full zel-ctl run, handshake included, so leaving the loop proves that the
    // management API answers and not just that the port is open.
    while (ctl(addr({"ping"})).exitCode != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent never answered";
      std::this_thread::sleep_for(50ms);
    }
  }
  static void TearDownTestSuite() {
    // The agent goes before the sink it forwards to, and the directory goes last because it holds
    // the agent's configuration file.
    agent_.reset();
    sink_.reset();
    dir_.reset();
  }

  static std::vector<std::string> addr(std::vector<std::string> args) {
    args.insert(args.begin(), {"--addr", "127.0.0.1:" + std::to_string(rpcPort_)});
    return args;
  }
  // The final command line is "--addr HOST:PORT --json COMMAND ...", because addr() puts its words
  // in front of "--json".
  static Json ctlJson(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const ProcResult r = ctl(addr(std::move(args)));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With exceptions turned off, output that is not JSON yields a discarded value instead of a
    // throw from the parser.
    return Json::parse(r.out, nullptr, false);
  }
  // The total of received datagrams. The const operator[] does not insert missing keys, so the
  // whole path has to be present in `stats`.
  static uint64_t rxPkts(const Json& stats) {
    return stats["udp_proxy"]["netflow"]["proxy"]["udp_rx_pkts"].get<uint64_t>();
  }

  static void send(int n) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kExporterIp, &a.sin_addr);
    // The bind sets the source address the agent sees. Without it the kernel would choose the
    // loopback source itself, and the allowlist entry would not match. The port stays 0, so any
    // free one is used.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rxPort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
      const std::string payload = "datagram-" + std::to_string(i);
      ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                static_cast<ssize_t>(payload.size()));
    }
    ::close(fd);
  }
  // Polls the totals (bounded) until the agent has counted `n` datagrams.
  static Json waitForRx(uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Json s = ctlJson({"stats"});
    // The loop also ends when the deadline passes, and the last sample is returned either way.
    // Callers therefore compare the count themselves.
    while (rxPkts(s) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      s = ctlJson({"stats"});
    }
    return s;
  }

  // Static because googletest creates a new fixture object for each test, while the processes and
  // ports must last for the whole suite.
  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::unique_ptr<Process> sink_;
  static inline std::unique_ptr<Process> agent_;
  static inline uint16_t rpcPort_ = 0;
  static inline uint16_t rxPort_ = 0;
};

// Has to run first: it expects exactly 5 datagrams since the agent started. The later tests read a
// starting count and check differences, so they do not depend on this number.
TEST_F(CtlAgent, ReadingCommands) {
  send(5);
  const Json total = waitForRx(5);
  ASSERT_EQ(rxPkts(total), 5u) << total.dump();

  ProcResult r = ctl(addr({"ping"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("pong from 127.0.0.1:")) << r.out;
  EXPECT_TRUE(ctlJson({"ping"})["ts"].is_number());

  r = ctl(addr({"status"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(rowValue(r.out, "datagrams received"),
            "5 (0 blocked, 0 dropped at the full socket buffer)")
      << r.out;
  EXPECT_EQ(rowValue(r.out, "tenants"), "alpha") << r.out;
  EXPECT_EQ(rowValue(r.out, "exporters seen"), "1 (0 blocked)") << r.out;
  // The same figures again through --json, where they are numbers under the method's own keys
  // instead of the text of the status table.
  const Json status = ctlJson({"status"});
  EXPECT_EQ(status["udp_rx_pkts"], 5u) << status.dump();
  EXPECT_EQ(status["udp_socket_drops"], 0u) << status.dump();
  EXPECT_EQ(status["exporters"], 1u) << status.dump();

  r = ctl(addr({"stats"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("statistics since the agent started"), std::string::npos) << r.out;
  // The path contains the tenant and uuid of the allowlist entry, so this row shows that datagrams
  // from kExporterIp were attributed through the filter.
  EXPECT_EQ(
      rowValue(r.out, "udp_proxy.netflow.tenants.alpha.devices.uuid-a.counters.udp_pkts_received"),
      "5")
      << r.out;

  // Zero values are left out of the table unless asked for.
  EXPECT_EQ(rowValue(r.out, "udp_proxy.netflow.proxy.udp_rx_pkts_blocked"),
            "<no row udp_proxy.netflow.proxy.udp_rx_pkts_blocked>");
  r = ctl(addr({"stats", "--all"}));
  EXPECT_EQ(rowValue(r.out, "udp_proxy.netflow.proxy.udp_rx_pkts_blocked"), "0") << r.out;

  r = ctl(addr({"exporters"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("127.0.0.2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("router-a"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("alpha"), std::string::npos) << r.out;
  EXPECT_TRUE(ctlJson({"exporters"})["exporters"].contains(kExporterIp));

  r = ctl(addr({"conf"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"device_id\": \"agent-ctl\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<redacted>"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kTenantToken), std::string::npos) << r.out;
  // The RPC result is compared with the port the fixture chose, which shows that conf reports the
  // configuration this agent was started with.
  EXPECT_EQ(ctlJson({"conf"})["udp_proxy"]["netflow"]["rx_udp_port"], rxPort_);

  r = ctl(addr({"counters"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(rowValue(r.out, "netflow.packets_received"), "5") << r.out;
  EXPECT_EQ(ctlJson({"counters"})["netflow"]["packets_received"], 5u);
}

// zel-ctl top --once: one frame whose figures are the agent's statistics; nothing is
// sent while it samples, so every rate reads 0.
TEST_F(CtlAgent, TopFrameShowsTheStatistics) {
  // Earlier tests have already raised the count, so everything is measured from this value.
  const uint64_t start = rxPkts(ctlJson({"stats"}));
  send(7);
  // Waiting until all 7 are counted before top starts keeps them out of its sampling interval;
  // otherwise the rates below could be above 0.
  const Json s = waitForRx(start + 7);
  ASSERT_EQ(rxPkts(s), start + 7) << s.dump();
  const Json& nf = s["udp_proxy"]["netflow"];
  // Read from the same snapshot as the total, so the frame's device row can be compared without
  // assuming what earlier tests sent.
  const uint64_t device =
      nf["tenants"]["alpha"]["devices"]["uuid-a"]["counters"]["udp_pkts_received"];

  ProcResult r = ctl(addr({"top", "--once", "--interval", "0.5"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& f = r.out;
  EXPECT_EQ(f.find("\033"), std::string::npos) << "--once draws no terminal codes";
  EXPECT_NE(f.find("agent 127.0.0.1:" + std::to_string(rpcPort_)), std::string::npos) << f;
  EXPECT_NE(f.find("last control-plane answer n/a"), std::string::npos) << f;
  // Splits the first row that begins with `head` into its cells. Two or more spaces separate cells
  // and a single space belongs to the text, so "datagrams received    0.0   12" gives "datagrams
  // received", "0.0" and "12". No matching row gives an empty list.
  auto cells = [&](std::string_view head) {
    std::vector<std::string> out;
    for (const auto& line : test::completeLines(f)) {
      const auto b = line.find_first_not_of(' ');
      if (b == std::string::npos || !line.substr(b).starts_with(head)) continue;
      for (std::size_t i = b; i < line.size();) {
        std::size_t j = line.find("  ", i);
        std::string w = line.substr(i, j == std::string::npos ? std::string::npos : j - i);
        // A wide gap yields empty pieces, which are dropped. A gap with an odd number of spaces
        // leaves one in front of the next cell, which is cut off here.
        if (auto k = w.find_first_not_of(' '); k != std::string::npos) out.push_back(w.substr(k));
        if (j == std::string::npos) break;
        i = j + 2;
      }
      break;
    }
    return out;
  };
  EXPECT_EQ(cells("datagrams received"),
            (std::vector<std::string>{"datagrams received", "0.0", std::to_string(start + 7)}))
      << f;
  EXPECT_EQ(cells("kernel drops"),
            (std::vector<std::string>{
                "kernel drops (full socket buffer)", "0.0",
                std::to_string(nf["interface"]["reader_stats"]["socket_drops"].get<uint64_t>())}))
      << f;
  EXPECT_EQ(cells("uuid-a"), (std::vector<std::string>{"uuid-a", "alpha", "router-a", kExporterIp,
                                                       "0.0", std::to_string(device)}))
      << f;
  // Finds the tenant's row: the device row also contains "alpha", but begins with "uuid-a". The
  // size is asserted first because the next check indexes the list.
  const auto alpha = cells("alpha");
  ASSERT_EQ(alpha.size(), 5u) << f;
  EXPECT_EQ(alpha[1], "0.0") << f;
}

// Clearing moves only the starting point of --since-clear. With a total of T before the clear and
// 3 datagrams after it, the totals read T + 3 and the cleared view reads 3.
TEST_F(CtlAgent, ClearStatsThenSinceClearCountsFromThere) {
  const uint64_t start = rxPkts(ctlJson({"stats"}));
  send(2);
  // Both datagrams must be counted before the clear; one arriving later would be included in the
  // --since-clear figure.
  const uint64_t before = rxPkts(waitForRx(start + 2));
  ASSERT_EQ(before, start + 2);
  ProcResult r = ctl(addr({"clear-stats"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("ok"), std::string::npos);
  EXPECT_EQ(rxPkts(ctlJson({"stats", "--since-clear"})), 0u);
  send(3);
  // Waits on the totals, so that the --since-clear query below runs when the 3 new datagrams have
  // been counted.
  const Json total = waitForRx(before + 3);
  EXPECT_EQ(rxPkts(total), before + 3);
  EXPECT_EQ(rxPkts(ctlJson({"stats", "--since-clear"})), 3u);
}

TEST_F(CtlAgent, StopStartAndLogLevel) {
  // Must outlive `p0`, which is a reference into it. The counters are compared as differences
  // because the agent is shared by the suite.
  const Json s0 = ctlJson({"stats"});
  const auto& p0 = s0["udp_proxy"]["netflow"]["proxy"];
  ProcResult r = ctl(addr({"stop"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "ok: the UDP proxy is stopped\n");
  // Starting again leaves the shared agent as this test found it.
  r = ctl(addr({"start"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "ok: the UDP proxy is started\n");
  const Json s1 = ctlJson({"stats"});
  const auto& p1 = s1["udp_proxy"]["netflow"]["proxy"];
  EXPECT_EQ(p1["rpc_stop"].get<uint64_t>(), p0["rpc_stop"].get<uint64_t>() + 1);
  EXPECT_EQ(p1["rpc_start"].get<uint64_t>(), p0["rpc_start"].get<uint64_t>() + 1);

  r = ctl(addr({"log-level", "HttpJsonRpc2", "debug"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  bool found = false;
  // Without arguments log-level returns a list of service and level pairs, so the change is
  // confirmed by a separate run and not only by the setter's exit status.
  for (const auto& e : ctlJson({"log-level"})) {
    if (e["service"] == "HttpJsonRpc2") {
      found = true;
      EXPECT_EQ(e["level"], "debug");
    }
  }
  EXPECT_TRUE(found);
  r = ctl(addr({"log-level"}));
  EXPECT_NE(r.out.find("HttpJsonRpc2"), std::string::npos) << r.out;
  // Sets the level to info, so that the debug level does not stay on in the shared agent.
  ASSERT_EQ(ctl(addr({"log-level", "HttpJsonRpc2", "info"})).exitCode, 0);
}

// The agent's errors reach the user with their text and a failing status.
TEST_F(CtlAgent, AgentErrorsFail) {
  ProcResult r = ctl(addr({"log-level", "NoSuchService", "debug"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  // The message holds what RpcClient::call adds, the method name, followed by the agent's own
  // error code and text.
  EXPECT_NE(r.err.find("zel-ctl: logger_set_level failed: error -32600: can't find logger for "
                       "service NoSuchService"),
            std::string::npos)
      << r.err;
  // Three words are a valid log-level command line, so parsing accepts them; the level name is
  // refused only after parsing, hence status 1 and not 2.
  r = ctl(addr({"log-level", "HttpJsonRpc2", "verbose"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("unrecognized level"), std::string::npos) << r.err;
  // A usage mistake never reaches the agent.
  r = ctl(addr({"log-level", "HttpJsonRpc2"}));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("usage: zel-ctl log-level"), std::string::npos) << r.err;
}

// No agent at the address: refused connections and a listener that never answers both
// end with a clear message and status 1, within the time limit.
TEST(CtlNoAgent, UnreachableAndSilentAgent) {
  // Nothing listens on this port, so a connection to it is refused at once.
  const uint16_t port = test::freePort(SOCK_STREAM);
  ASSERT_NE(port, 0);
  for (const char* cmd : {"status", "stats", "exporters", "conf", "start", "stop", "clear-stats",
                          "counters", "ping"}) {
    ProcResult r = ctl({"--addr", "127.0.0.1:" + std::to_string(port), cmd});
    EXPECT_EQ(r.exitCode, 1) << cmd;
    // Standard output has to stay empty on failure, so that a script reading it does not take an
    // error for a result.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("zel-ctl: cannot reach the agent at 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << cmd << ": " << r.err;
  }

  // Accepted by the kernel's backlog but never served.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody calls accept(), yet the kernel completes the TCP connection. zel-ctl can therefore
  // connect and send its request, and only its own timeout ends the wait.
  ASSERT_EQ(::listen(fd, 8), 0);
  // The bind used port 0, so getsockname has to supply the port the kernel chose.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ProcResult r =
      ctl({"--timeout", "0.3", "--addr", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "ping"});
  ::close(fd);
  EXPECT_EQ(r.exitCode, 1);
  // The message names api_sync_v2 although the command is ping, because the handshake is the first
  // call of a run.
  EXPECT_NE(r.err.find("no answer to api_sync_v2 from the agent"), std::string::npos) << r.err;

  // top --once fails as the other commands do; the live view says so and keeps trying
  // until Ctrl-C.
  r = ctl({"--addr", "127.0.0.1:" + std::to_string(port), "top", "--once"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("zel-ctl: cannot reach the agent"), std::string::npos) << r.err;
  // The short interval makes the live view retry often; its "agent unreachable" text shows that it
  // stays up where --once gives up.
  Process live(ZEL_CTL_BIN, ProcOptions({"--addr", "127.0.0.1:" + std::to_string(port), "top",
                                         "--interval", "0.2"}));
  ASSERT_TRUE(live.waitForStdout("agent unreachable", 10s)) << live.out();
  // Ctrl-C is the normal way out of the live view, so the status is 0 even though no agent was
  // ever reached.
  ProcResult end = live.stop(SIGINT);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_NE(end.out.find("\033[?1049l"), std::string::npos) << "the terminal is put back";
}

}  // namespace
}  // namespace zel::tools
