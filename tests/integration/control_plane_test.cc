// The built program against a loopback control plane (and data endpoint): the first poll's
// credentials and query, JWTs and tenant tokens from answers, filter and UDP settings from
// answers, the 401 fallback, the disabled state, undecodable answers and statistics
// deltas across a failed post.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/zel_proxy/control/control_plane_double_testing.h"
#include "test_support/agent_rpc.h"
#include "test_support/data_endpoint.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kAgentBasic = "Basic Nzc6czNjcmV0";  // base64 of "77:s3cret"

void sendFrom(const std::string& ip, uint16_t port, int n) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << ip;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    const std::string payload = ip + "#" + std::to_string(i);
    EXPECT_EQ(
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(payload.size()));
  }
  close(fd);
}

std::vector<CpRequest> configRequests(const std::vector<CpRequest>& all) {
  std::vector<CpRequest> out;
  for (const auto& r : all)
    if (r.isConfig()) out.push_back(r);
  return out;
}
std::vector<CpRequest> statsRequests(const std::vector<CpRequest>& all) {
  std::vector<CpRequest> out;
  for (const auto& r : all)
    if (r.isStats()) out.push_back(r);
  return out;
}
auto configCount(size_t n) {
  return [n](const std::vector<CpRequest>& r) { return configRequests(r).size() >= n; };
}
auto statsCount(size_t n) {
  return [n](const std::vector<CpRequest>& r) { return statsRequests(r).size() >= n; };
}

Json allow(const std::string& ip, const std::string& uuid, const std::string& tenant) {
  return Json{{"is_allowlist", true}, {"ip", ip}, {"uuid", uuid}, {"tenant", tenant}};
}

// The program with a configuration file and an agent file pointing at the doubles, and a
// management client.
class Agent {
 public:
  // `cfg` is completed with the ports, the log output and the data target.
  Agent(Json cfg, int controlPort, int dataPort) {
    rpcPort_ = freePort(SOCK_STREAM);
    EXPECT_NE(rpcPort_, 0);
    cfg["rpc_port"] = rpcPort_;
    cfg["logger"]["file_name"] = "stdout";
    cfg["http_proxy"]["enabled"] = false;
    cfg["udp_proxy"]["netflow"]["pkts_batch_max_interval"] = 50'000'000;  // 50 ms
    const Json agent = {
        {"agent_id", 77},
        {"agent_token", "s3cret"},
        {"control",
         {{"target_url", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", controlPort}}}}},
        {"data",
         {{"target_url", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", dataPort}}}}}};
    const std::string cfgPath = dir_.write("zel-proxy.json", cfg.dump());
    const std::string agentPath = dir_.write("agent.json", agent.dump());
    started = std::chrono::steady_clock::now();
    proc_ = std::make_unique<Process>(
        ZEL_PROXY_BIN,
        ProcOptions({"-config-file", cfgPath, "-qx-config-file", agentPath}, dir_.path()));
  }

  // Waits for the management server and opens an API session.
  bool ready() {
    rpc_.setPort(rpcPort_);
    return rpc_.waitReady() && rpc_.handshake();
  }

  Json call(const std::string& method, Json params = Json::object()) {
    Json r = rpc_.call(method, std::move(params));
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"];
  }

  ProcResult stop() { return proc_->stop(); }
  std::string output() const { return proc_->out(); }

  std::chrono::steady_clock::time_point started;

 private:
  TempDir dir_;
  uint16_t rpcPort_ = 0;
  AgentRpc rpc_;
  std::unique_ptr<Process> proc_;
};

TEST(ControlPlane, CredentialsJwtTenantTokensAndStatisticsDeltas) {
  ControlPlaneDouble cp;
  DataEndpoint data;
  const uint16_t rxPort = freePort(SOCK_DGRAM);
  ASSERT_NE(rxPort, 0);
  cp.setDefaultConfig({200, Json{{"control_cfg", {{"poll_period_sec", 2}, {"jwt", "cp-jwt"}}},
                                 {"traffic_filter",
                                  {{"enable_allowlist", true},
                                   {"ip_list", Json::array({allow("127.0.0.2", "u2", "alpha")})}}},
                                 {"udp_proxy", {{"netflow", {{"enabled", true}}}}},
                                 {"tenants", {{"alpha", {{"jwt", "tok-from-cp"}}}}}}
                                .dump()});
  cp.pushStats({500, ""});  // the first post fails; the next accepted one carries both

  Json cfg;
  cfg["verbose"] = true;  // the requests and answers are logged, with tokens hidden
  cfg["control_cfg"] = {{"enabled", true}, {"poll_period_sec", 1}};
  cfg["udp_proxy"]["netflow"]["enabled"] = true;
  cfg["udp_proxy"]["netflow"]["rx_udp_port"] = rxPort;
  cfg["traffic_filter"] = {{"enable_allowlist", true},
                           {"ip_list", Json::array({allow("127.0.0.2", "u2", "alpha")})}};
  Agent agent(cfg, cp.port(), data.port());
  ASSERT_TRUE(agent.ready()) << agent.output();

  // The first poll, a second after start: the agent file's credentials, the agent id.
  auto reqs = cp.waitFor(statsCount(1), 15s);
  auto gets = configRequests(reqs);
  ASSERT_GE(gets.size(), 1u) << agent.output();
  EXPECT_GE(gets[0].at - agent.started, 1s);
  EXPECT_EQ(gets[0].path, ControlPlaneDouble::kConfigPath);
  EXPECT_EQ(gets[0].query, "agentId=77");
  EXPECT_EQ(gets[0].header("X_agent_id"), "77");
  EXPECT_EQ(gets[0].header("Authorization"), kAgentBasic);
  auto posts = statsRequests(reqs);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer cp-jwt");

  // The tenant token from the answer reaches the data posts.
  sendFrom("127.0.0.2", rxPort, 5);
  auto dataPosts = data.waitFor([](const auto& p) { return !p.empty(); }, 10s);
  ASSERT_FALSE(dataPosts.empty());
  EXPECT_EQ(dataPosts[0].path, "/zel/public/data/alpha/0/77/post_file");
  EXPECT_EQ(dataPosts[0].authorization, "Bearer tok-from-cp");

  // The period the control plane set is the one in force.
  Json conf = agent.call("zel_proxy_get_conf");
  EXPECT_EQ(conf["control_cfg"]["poll_period_sec"], 2) << conf.dump();
  EXPECT_EQ(conf["control_cfg"]["jwt"], "<redacted>");
  EXPECT_EQ(conf["tenants"]["alpha"]["jwt"], "<redacted>");

  // Later polls use the JWT and name the tenants.
  reqs = cp.waitFor(statsCount(3), 15s);
  gets = configRequests(reqs);
  posts = statsRequests(reqs);
  ASSERT_GE(posts.size(), 3u);
  EXPECT_EQ(gets[1].header("Authorization"), "Bearer cp-jwt");
  EXPECT_EQ(gets[1].query, "agentId=77&tenants=alpha");
  std::vector<Json> docs;
  for (const auto& p : posts) docs.push_back(Json::parse(p.body));
  EXPECT_EQ(docs[0]["stats"]["control"]["num_requests"], 1);
  // After the failed post: both periods' counts.
  EXPECT_EQ(docs[1]["stats"]["control"]["num_requests"], 2);
  EXPECT_EQ(docs[1]["stats"]["control"]["stats_posts"], 2);
  EXPECT_EQ(docs[1]["stats"]["control"]["stats_posts_failed"], 1);
  EXPECT_EQ(docs[1]["stats"]["udp_proxy"]["netflow"]["tenants"]["alpha"]["devices"]["u2"]
                ["counters"]["udp_pkts_received"],
            5);
  // After an accepted post: this period only.
  EXPECT_EQ(docs[2]["stats"]["control"]["num_requests"], 1);
  EXPECT_EQ(docs[2]["stats"]["control"]["stats_posts"], 1);
  EXPECT_EQ(docs[2]["stats"]["control"]["stats_posts_failed"], 0);
  EXPECT_FALSE(docs[2]["exporters"]["exporters"].empty()) << posts[2].body;

  ProcResult r = agent.stop();
  EXPECT_NE(r.out.find("HTTP request: GET http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.out.find("HTTP request: POST http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.out.find("Received configuration: "), std::string::npos);
  for (const char* secret : {"cp-jwt", "tok-from-cp", "s3cret", "Nzc6czNjcmV0"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
}

TEST(ControlPlane, FilterForwardingAndPortFromAnswers) {
  ControlPlaneDouble cp;
  DataEndpoint data;
  const uint16_t rxPort = freePort(SOCK_DGRAM);
  ASSERT_NE(rxPort, 0);
  auto answer = [](const std::string& ip, const std::string& uuid, std::optional<int> port) {
    Json nf = {{"enabled", true}};
    if (port) nf["port"] = *port;
    return Json{
        {"control_cfg", {{"poll_period_sec", 1}}},
        {"traffic_filter",
         {{"enable_allowlist", true}, {"ip_list", Json::array({allow(ip, uuid, "alpha")})}}},
        {"udp_proxy", {{"netflow", nf}}},
        {"tenants", {{"alpha", {{"jwt", "t-a"}}}}}}
        .dump();
  };
  cp.setDefaultConfig({200, answer("127.0.0.2", "u2", std::nullopt)});

  // Forwarding off and every source blocked until the control plane says otherwise.
  Json cfg;
  cfg["control_cfg"] = {{"enabled", true}, {"poll_period_sec", 1}};
  cfg["udp_proxy"]["netflow"]["enabled"] = false;
  cfg["udp_proxy"]["netflow"]["rx_udp_port"] = rxPort;
  cfg["traffic_filter"] = {{"enable_allowlist", true}, {"ip_list", Json::array()}};
  Agent agent(cfg, cp.port(), data.port());
  ASSERT_TRUE(agent.ready()) << agent.output();
  EXPECT_EQ(agent.call("zel_proxy_get_conf")["udp_proxy"]["netflow"]["enabled"], false);

  ASSERT_EQ(statsRequests(cp.waitFor(statsCount(1), 15s)).size(), 1u) << agent.output();
  EXPECT_EQ(agent.call("zel_proxy_get_conf")["udp_proxy"]["netflow"]["enabled"], true);

  auto devicePkts = [&](const std::string& uuid) -> uint64_t {
    Json s = agent.call("zel_proxy_get_stats", {{"ignore_clear", true}});
    const Json& devs = s["udp_proxy"]["netflow"]["tenants"]["alpha"]["devices"];
    return devs.contains(uuid) ? devs[uuid]["counters"]["udp_pkts_received"].get<uint64_t>() : 0;
  };
  auto waitPkts = [&](const std::string& uuid, uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (devicePkts(uuid) < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return devicePkts(uuid);
  };
  sendFrom("127.0.0.2", rxPort, 4);
  sendFrom("127.0.0.3", rxPort, 4);
  EXPECT_EQ(waitPkts("u2", 4), 4u);
  EXPECT_EQ(devicePkts("u3"), 0u);
  auto dataPosts = data.waitFor([](const auto& p) { return !p.empty(); }, 10s);
  ASSERT_FALSE(dataPosts.empty());
  EXPECT_EQ(dataPosts[0].authorization, "Bearer t-a");

  // The next answers allow the other exporter instead.
  cp.setDefaultConfig({200, answer("127.0.0.3", "u3", std::nullopt)});
  const size_t seen = configRequests(cp.requests()).size();
  ASSERT_GE(configRequests(cp.waitFor(configCount(seen + 1), 10s)).size(), seen + 1);
  // The answer is applied before the pass's post: wait for that post.
  ASSERT_GE(statsRequests(cp.waitFor(statsCount(seen + 1), 10s)).size(), seen + 1);
  sendFrom("127.0.0.2", rxPort, 4);
  sendFrom("127.0.0.3", rxPort, 4);
  EXPECT_EQ(waitPkts("u3", 4), 4u);
  EXPECT_EQ(devicePkts("u2"), 4u);

  // A port the program cannot bind (held on the IPv4 any address, which its dual-stack
  // socket needs): event id 0 in the post that follows.
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int heldPort = ntohs(a.sin_port);
  cp.setDefaultConfig({200, answer("127.0.0.3", "u3", heldPort)});
  auto withEvent = [](const std::vector<CpRequest>& all) {
    for (const auto& p : statsRequests(all)) {
      Json d = Json::parse(p.body, nullptr, false);
      if (d.is_object() && d["events"].is_array()) {
        for (const auto& e : d["events"])
          if (e.contains("id") && e["id"] == 0) return true;
      }
    }
    return false;
  };
  auto reqs = cp.waitFor(withEvent, 10s);
  close(holder);
  ASSERT_TRUE(withEvent(reqs)) << agent.output();
  for (const auto& p : statsRequests(reqs)) {
    Json d = Json::parse(p.body);
    if (!d["events"].is_array()) continue;
    EXPECT_EQ(d["events"][0]["level"], "error");
    EXPECT_NE(d["events"][0]["msg"].get<std::string>().find("UDP socket"), std::string::npos);
  }
  agent.stop();
}

TEST(ControlPlane, UnauthorizedFallbackUndecodableAnswersAndDisabledAgent) {
  ControlPlaneDouble cp;
  DataEndpoint data;
  cp.pushConfig({401, ""});
  cp.pushConfig({200, R"({"control_cfg":{"poll_period_sec":1,"jwt":"j2"}})"});
  cp.pushConfig({200, "this is not JSON"});
  cp.pushConfig({200, "this is not JSON"});
  cp.pushConfig({204, ""});

  Json cfg;
  cfg["control_cfg"] = {{"enabled", true}, {"poll_period_sec", 1}, {"jwt", "file-jwt"}};
  cfg["udp_proxy"]["netflow"]["enabled"] = false;
  Agent agent(cfg, cp.port(), data.port());
  ASSERT_TRUE(agent.ready()) << agent.output();

  auto reqs = cp.waitFor(configCount(5), 20s);
  auto gets = configRequests(reqs);
  ASSERT_EQ(gets.size(), 5u) << agent.output();
  // 401 with a JWT: the second attempt authenticates with the agent token.
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer file-jwt");
  EXPECT_EQ(gets[1].header("Authorization"), kAgentBasic);
  // The next pass: the new JWT; an undecodable answer is tried twice.
  EXPECT_EQ(gets[2].header("Authorization"), "Bearer j2");
  EXPECT_EQ(gets[3].header("Authorization"), "Bearer j2");
  EXPECT_EQ(gets[4].header("Authorization"), "Bearer j2");
  // Only the accepted pass posted statistics.
  EXPECT_EQ(statsRequests(reqs).size(), 1u);

  // Disabled (204): no second attempt, no post, and the next poll 300 s later.
  std::this_thread::sleep_for(3s);
  reqs = cp.requests();
  EXPECT_EQ(configRequests(reqs).size(), 5u);
  EXPECT_EQ(statsRequests(reqs).size(), 1u);

  Json s = agent.call("zel_proxy_get_stats", {{"ignore_clear", true}});
  const Json& c = s["control"];
  EXPECT_EQ(c["num_requests"], 5) << s.dump();
  EXPECT_EQ(c["request_unauthorized"], 1);
  EXPECT_EQ(c["response_parse_failed"], 2);
  EXPECT_EQ(c["request_failed"], 0);
  EXPECT_EQ(c["stats_posts"], 1);
  EXPECT_EQ(c["stats_posts_failed"], 0);
  // Without a JWT now.
  EXPECT_EQ(agent.call("zel_proxy_get_conf")["control_cfg"]["jwt"], "");

  ProcResult r = agent.stop();
  const std::string line =
      "Control plane reported agent disabled for agent id 77; configuration will be polled every "
      "300 seconds until valid; statistics posts paused until configuration is valid";
  size_t count = 0;
  for (const auto& l : completeLines(r.out)) {
    if (l.find(line) != std::string::npos) {
      ++count;
      EXPECT_NE(l.find(R"("level":"info")"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(count, 1u) << r.out;
}

}  // namespace
}  // namespace zel::test
