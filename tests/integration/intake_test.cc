// Intake of the built program on a bad day: datagrams longer than the intake takes, and a
// receive socket that fails under the running agent. Both must show where an operator
// looks (statistics, exporters list, log, zel-ctl status, control-plane events), and
// intake must go on.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/zel_proxy/batch/batch_decoder.h"
#include "plugins/zel_proxy/control/control_plane_double_testing.h"
#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/data_endpoint.h"
#include "test_support/proc.h"
#include "test_support/seq_exporter.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Post = DataEndpoint::Post;

constexpr const char* kExporterIp = "127.0.0.2";

// Every datagram in the posts, in order.
std::vector<std::string> datagramsIn(const std::vector<Post>& posts) {
  std::vector<std::string> out;
  for (const Post& p : posts) {
    auto body = proxy::DecodeRequestBody(
        {reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size()}, false);
    if (!body) continue;
    for (const auto& chunk : body->batch.chunks) {
      for (const auto& m : chunk.messages) {
        out.emplace_back(reinterpret_cast<const char*>(m.datagram.data()), m.datagram.size());
      }
    }
  }
  return out;
}

// The value column of a `zel-ctl status` row.
std::string rowValue(const std::string& table, const std::string& name) {
  std::size_t at = table.find(name + " ");
  while (at != std::string::npos && at != 0 && table[at - 1] != '\n') {
    at = table.find(name + " ", at + 1);
  }
  if (at == std::string::npos) return "<no row " + name + ">";
  std::size_t v = table.find_first_not_of(' ', at + name.size());
  return table.substr(v, table.find('\n', v) - v);
}

// The forwarding agent with a management port and the one exporter allowed under "alpha".
class IntakeAgent {
 public:
  explicit IntakeAgent(Json cfg) {
    rpcPort_ = freePort(SOCK_STREAM);
    rxPort = freePort(SOCK_DGRAM);
    cfg["rpc_port"] = rpcPort_;
    cfg["logger"]["file_name"] = "stdout";
    cfg["http_proxy"]["enabled"] = false;
    Json& nf = cfg["udp_proxy"]["netflow"];
    nf["enabled"] = true;
    nf["rx_udp_port"] = rxPort;
    nf["receive_pkt_queue_size"] = 64;
    nf["pkts_batch_max_interval"] = 50'000'000;  // 50 ms
    cfg["traffic_filter"] = {{"enable_allowlist", true},
                             {"ip_list", Json::array({{{"is_allowlist", true},
                                                       {"ip", kExporterIp},
                                                       {"uuid", "uuid-2"},
                                                       {"tenant", "alpha"}}})}};
    cfg["tenants"] = {{"alpha", {{"jwt", "tok-alpha"}}}};
    // "agent_file" (test only): the agent file's content.
    const Json agentFile = cfg.contains("agent_file") ? cfg["agent_file"] : Json();
    cfg.erase("agent_file");
    std::vector<std::string> args = {"-config-file", dir_.write("zel-proxy.json", cfg.dump())};
    if (!agentFile.is_null()) {
      args.push_back("-qx-config-file");
      args.push_back(dir_.write("agent.json", agentFile.dump()));
    }
    proc_ = std::make_unique<Process>(ZEL_PROXY_BIN, ProcOptions(args, dir_.path()));
    rpc_.setPort(rpcPort_);
    ok = proc_->waitForStdout("Start packet processing", 20s) && rpc_.waitReady() &&
         rpc_.handshake();
  }

  Json call(const std::string& method, Json params = Json::object()) {
    Json r = rpc_.call(method, std::move(params));
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"];
  }
  Json netflow() {
    return call("zel_proxy_get_stats", {{"ignore_clear", true}})["udp_proxy"]["netflow"];
  }
  // Polls the statistics (bounded) until `done` holds for the netflow part.
  template <typename Pred>
  Json waitNetflow(Pred done) {
    Json nf = netflow();
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !done(nf) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      nf = netflow();
    }
    return nf;
  }
  ProcResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--addr", "127.0.0.1:" + std::to_string(rpcPort_)});
    return runProcess(ZEL_CTL_BIN, ProcOptions(args));
  }
  pid_t pid() const { return proc_->pid(); }
  std::string output() { return proc_->out(); }
  ProcResult stop() { return proc_->stop(); }

  uint16_t rxPort = 0;
  bool ok = false;

 private:
  TempDir dir_;
  uint16_t rpcPort_ = 0;
  AgentRpc rpc_;
  std::unique_ptr<Process> proc_;
};

// With rx_max_datagram_size set, datagrams up to it (past the 1,500-byte interface MTU)
// arrive whole; longer ones are dropped, and each drop is counted against its exporter in
// the statistics and the exporters list, shown by zel-ctl status and warned about with the
// exporter's address and the length.
TEST(Intake, DatagramsOverTheLimitAreCountedAgainstTheirExporter) {
  DataEndpoint endpoint;
  Json cfg = forwardingAgentConfig(0, 0, endpoint.port());
  cfg["udp_proxy"]["netflow"]["rx_max_datagram_size"] = 4000;
  IntakeAgent agent(cfg);
  ASSERT_TRUE(agent.ok) << agent.output();

  SeqExporter ex(kExporterIp);
  const std::vector<std::string> whole = {"small-1", std::string(1600, 'j'), std::string(4000, 'k'),
                                          "small-2"};
  ex.send(agent.rxPort, whole[0]);
  ex.send(agent.rxPort, whole[1]);
  ex.send(agent.rxPort, std::string(4001, 'x'));
  ex.send(agent.rxPort, whole[2]);
  ex.send(agent.rxPort, std::string(9000, 'y'));
  ex.send(agent.rxPort, whole[3]);

  auto posts = endpoint.waitFor(
      [&](const std::vector<Post>& p) { return datagramsIn(p).size() >= whole.size(); }, 10s);
  EXPECT_EQ(datagramsIn(posts), whole);

  const Json nf =
      agent.waitNetflow([](const Json& n) { return n["proxy"]["udp_rx_pkts_oversize"] == 2u; });
  EXPECT_EQ(nf["proxy"]["udp_rx_pkts_oversize"], 2u) << nf.dump();
  EXPECT_EQ(nf["proxy"]["udp_rx_pkts"], 6u) << nf.dump();
  EXPECT_EQ(nf["interface"]["reader_stats"]["truncated"], 2u) << nf.dump();
  const Json& dev = nf["tenants"]["alpha"]["devices"]["uuid-2"]["counters"];
  EXPECT_EQ(dev["udp_pkts_received"], 4u) << nf.dump();
  EXPECT_EQ(dev["udp_pkts_oversize"], 2u) << nf.dump();
  EXPECT_EQ(nf["tenants"]["alpha"]["udp_receiver"]["udp_pkts_oversize"], 2u) << nf.dump();

  const Json ex2 = agent.call("zel_proxy_get_exporters");
  EXPECT_EQ(ex2["exporters"][kExporterIp]["apps"]["netflow"]["udp"]["oversize"], 2u) << ex2.dump();

  ProcResult st = agent.ctl({"status"});
  EXPECT_EQ(st.exitCode, 0) << st.err;
  EXPECT_EQ(rowValue(st.out, "datagrams too long"), "2 (longer than rx_max_datagram_size, dropped)")
      << st.out;
  EXPECT_EQ(rowValue(st.out, "receive failures"), "0") << st.out;

  ProcResult r = agent.stop();
  EXPECT_NE(r.out.find("datagram longer than rx_max_datagram_size, dropped"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"exporter\":\"127.0.0.2\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"length\":4001"), std::string::npos) << r.out;
}

// The receive socket fails under the running agent: a real fault, made from outside. The
// test takes a duplicate of the agent's socket (pidfd_getfd), connects it to a closed port
// and sends: the port-unreachable answer becomes a pending error on the shared socket, and
// the agent's recvmmsg fails with ECONNREFUSED. The failure must be counted, logged and
// raised as event 4, and intake must resume on a fresh socket.
int takeAgentSocket(pid_t pid, uint16_t port) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
      if (fd < 0) continue;
      sockaddr_in6 a{};
      socklen_t len = sizeof(a);
      int type = 0;
      socklen_t tlen = sizeof(type);
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
          a.sin6_family == AF_INET6 && ntohs(a.sin6_port) == port &&
          getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_DGRAM) {
        found = fd;
        break;
      }
      close(fd);
    }
    closedir(d);
  }
  close(pidfd);
  return found;
}

TEST(Intake, ReceiveFailureIsCountedRaisedAndIntakeResumes) {
  DataEndpoint endpoint;
  ControlPlaneDouble cp;
  Json cfg = forwardingAgentConfig(0, 0, endpoint.port());
  cfg["control_cfg"] = {{"enabled", true}, {"poll_period_sec", 1}};
  cfg["agent_file"] = {
      {"agent_id", 77},
      {"agent_token", "s3cret"},
      {"control",
       {{"target_url", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", cp.port()}}}}},
      {"data",
       {{"target_url", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", endpoint.port()}}}}}};
  IntakeAgent agent(cfg);
  ASSERT_TRUE(agent.ok) << agent.output();
  SeqExporter ex(kExporterIp);
  ex.send(agent.rxPort, "before");
  Json nf = agent.waitNetflow([](const Json& n) { return n["proxy"]["udp_rx_pkts"] == 1u; });
  ASSERT_EQ(nf["proxy"]["udp_rx_pkts"], 1u) << nf.dump();

  const int sock = takeAgentSocket(agent.pid(), agent.rxPort);
  if (sock < 0) GTEST_SKIP() << "cannot take the agent's socket (pidfd_getfd): " << errno;
  // A port nobody listens on.
  const uint16_t closed = freePort(SOCK_DGRAM);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(closed);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_EQ(send(sock, "x", 1, 0), 1);
  close(sock);

  nf = agent.waitNetflow([](const Json& n) { return n["interface"]["err_rx_read"] >= 1u; });
  EXPECT_GE(nf["interface"]["err_rx_read"].get<uint64_t>(), 1u) << nf.dump();
  EXPECT_EQ(nf["interface"]["err_rx_read_last"], "recvmmsg: Connection refused") << nf.dump();
  EXPECT_GE(nf["interface"]["reader_stats"]["read_errors"].get<uint64_t>(), 1u) << nf.dump();

  // Intake resumes: datagrams sent once the socket is back are received and forwarded.
  int sent = 0;
  nf = agent.waitNetflow([&](const Json& n) {
    ex.send(agent.rxPort, "after-" + std::to_string(sent++));
    return n["proxy"]["udp_rx_pkts"] >= 2u;
  });
  ASSERT_GE(nf["proxy"]["udp_rx_pkts"].get<uint64_t>(), 2u) << nf.dump() << agent.output();
  auto posts = endpoint.waitFor(
      [](const std::vector<Post>& p) {
        for (const auto& d : datagramsIn(p))
          if (d.starts_with("after-")) return true;
        return false;
      },
      10s);
  bool forwarded = false;
  for (const auto& d : datagramsIn(posts)) forwarded = forwarded || d.starts_with("after-");
  EXPECT_TRUE(forwarded);

  // Raised as event 4 in a statistics post to the control plane.
  auto withEvent = [](const std::vector<CpRequest>& all) {
    for (const auto& p : all) {
      if (!p.isStats()) continue;
      Json d = Json::parse(p.body, nullptr, false);
      if (!d.is_object() || !d["events"].is_array()) continue;
      for (const auto& e : d["events"]) {
        if (e.value("id", -1) == 4 &&
            e.value("msg", "").find("UDP receive failed") != std::string::npos)
          return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(withEvent(cp.waitFor(withEvent, 10s)));

  ProcResult st = agent.ctl({"status"});
  EXPECT_EQ(st.exitCode, 0) << st.err;
  EXPECT_NE(rowValue(st.out, "receive failures").find("(socket reopened; last: recvmmsg: "),
            std::string::npos)
      << st.out;

  ProcResult r = agent.stop();
  EXPECT_NE(r.out.find("UDP receive failed on port " + std::to_string(agent.rxPort)),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace zel::test
