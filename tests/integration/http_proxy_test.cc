// The HTTP reverse proxy of the running program: devices (clients bound to their own
// 127.0.0.x addresses) reach a loopback upstream through it; what the upstream receives,
// what the devices get back and what the statistics count.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/zel_proxy/http_client/http_server_testing.h"
#include "test_support/agent_rpc.h"
#include "test_support/proc.h"

// The loopback server library is not built with the thread sanitizer; its thread pool's
// hand-offs are invisible to it and reported as races inside the library.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kDeviceA = "127.0.0.3";  // tenant alpha (has a token)
constexpr const char* kDeviceB = "127.0.0.4";  // tenant beta (no token)
constexpr const char* kBlocked = "127.0.0.5";  // on the list as blocked
constexpr const char* kTenantToken = "tok-alpha";

// The upstream of both applications: records each request and answers with the status
// asked for in X-Want-Status (200 by default), echoing the body.
class Upstream {
 public:
  struct Seen {
    std::string method, target, body;
    httplib::Headers headers;
    std::string header(const std::string& n) const {
      auto it = headers.find(n);
      return it == headers.end() ? std::string("<none>") : it->second;
    }
  };

  Upstream() {
    srv_.new_task_queue = [] { return new httplib::ThreadPool(96); };
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.target, req.body, {}};
      for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
      {
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(s));
      }
      res.status =
          req.has_header("X-Want-Status") ? std::stoi(req.get_header_value("X-Want-Status")) : 200;
      res.set_content("echo:" + req.body, "application/octet-stream");
    };
    srv_.Get(".*", h);
    srv_.Post(".*", h);
    running_.emplace(srv_);
  }
  int port() const { return running_->port(); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::optional<zel::test::RunningServer> running_;  // last: stops serving first
};

// One device request, sent from `source` on a fresh connection.
struct Reply {
  long status = 0;
  std::string body;
  std::string error;
};

struct CurlRequest {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  Reply reply;
  std::string iface;
  std::string url;

  CurlRequest(const std::string& source, uint16_t port, const std::string& method,
              const std::string& pathAndQuery, const std::vector<std::string>& hdrs, std::string b)
      : body(std::move(b)) {
    easy = curl_easy_init();
    iface = "host!" + source;
    url = "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
    for (const auto& h : hdrs) headers = curl_slist_append(headers, h.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_INTERFACE, iface.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlRequest::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
  }
  ~CurlRequest() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  void finish(CURLcode rc) {
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  static size_t onBody(char* d, size_t s, size_t n, void* p) {
    static_cast<std::string*>(p)->append(d, s * n);
    return s * n;
  }
};

Reply device(const std::string& source, uint16_t port, const std::string& method,
             const std::string& pathAndQuery, const std::vector<std::string>& headers = {},
             std::string body = {}) {
  CurlRequest r(source, port, method, pathAndQuery, headers, std::move(body));
  r.finish(curl_easy_perform(r.easy));
  return r.reply;
}

// The program with an HTTP proxy section, a filter list and tenants; statistics through
// the management interface.
class Agent {
 public:
  // Starts the program and waits for `readyLine` in its output and for its management
  // interface.
  Agent(Json httpProxy, Json filter, Json tenants,
        const std::string& readyLine = "Http proxy server listening on") {
    rpcPort_ = freePort(SOCK_STREAM);
    Json cfg;
    cfg["rpc_port"] = rpcPort_;
    cfg["device_id"] = "agent-9";
    cfg["logger"]["file_name"] = "stdout";
    cfg["control_cfg"]["enabled"] = false;
    cfg["udp_proxy"]["netflow"]["enabled"] = false;
    // The UDP socket is opened even when the UDP proxy is off: a port of its own.
    cfg["udp_proxy"]["netflow"]["rx_udp_port"] = freePort(SOCK_DGRAM);
    cfg["http_proxy"] = std::move(httpProxy);
    cfg["traffic_filter"] = std::move(filter);
    cfg["tenants"] = std::move(tenants);
    const std::string path = dir_.write("zel-proxy.json", cfg.dump());
    ProcOptions opts({"-config-file", path}, dir_.path());
    // Under the thread sanitizer the program's server library (not instrumented) hands
    // connections to its workers invisibly: reports inside it are suppressed, races in
    // our code still end the program.
    opts.env.push_back("TSAN_OPTIONS=halt_on_error=1 suppressions=" +
                       dir_.write("tsan.supp", "race:libcpp-httplib.so\n"));
    proc_ = std::make_unique<Process>(ZEL_PROXY_BIN, opts);
    ok_ = proc_->waitForStdout(readyLine, 20s);
    rpc_.setPort(rpcPort_);
    ok_ = ok_ && rpc_.waitReady() && rpc_.handshake();
  }
  // Stops the program; a sanitizer's report in its output fails the test.
  ~Agent() {
    ProcResult r = proc_->stop();
    for (const char* report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  bool ok() const { return ok_; }
  std::string diag() const { return proc_->out() + proc_->err(); }
  const std::string& out() const { return proc_->out(); }

  Json stats() {
    Json r = rpc_.call("zel_proxy_get_stats", {{"ignore_clear", false}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"]["http_proxy"];
  }
  Json config() { return rpc_.call("zel_proxy_get_conf")["result"]; }

 private:
  TempDir dir_;
  uint16_t rpcPort_ = 0;
  std::unique_ptr<Process> proc_;
  AgentRpc rpc_;
  bool ok_ = false;
};

Json app(bool enabled, int upstreamPort, Json headers = Json::object()) {
  return {{"enabled", enabled},
          {"target_url",
           {{"scheme", "http"},
            {"host", "127.0.0.1"},
            {"port", upstreamPort},
            {"http_headers", std::move(headers)}}}};
}

Json filterList(bool usePortName) {
  auto entry = [](const char* ip, const char* name, const char* tenant, bool blocked) {
    return Json{{"is_allowlist", !blocked},
                {"is_blocklist", blocked},
                {"ip", ip},
                {"name", name},
                {"uuid", name},
                {"tenant", tenant}};
  };
  Json a = entry(kDeviceA, "dev-a", "alpha", false);
  a["exporter_info"] = {{"site", "lab"}};
  return {{"enable_allowlist", true},
          {"use_ip_port_name", usePortName},
          {"ip_list", Json::array({a, entry(kDeviceB, "dev-b", "beta", false),
                                   entry(kBlocked, "dev-x", "alpha", true)})}};
}

const Json kTenants = {{"alpha", {{"jwt", kTenantToken}}}, {"beta", {{"jwt", ""}}}};

class HttpProxyIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  Upstream upstream_;
};

TEST_F(HttpProxyIntegration, DevicesForwardedToBothApplicationsAndCounted) {
  const uint16_t port = freePort(SOCK_STREAM);
  Agent agent({{"enabled", true},
               {"address", "127.0.0.1"},
               {"port", port},
               {"netflow", app(true, upstream_.port())},
               {"plexo", app(true, upstream_.port(), {{"authorization", "Bearer configured"}})}},
              filterList(false), kTenants);
  ASSERT_TRUE(agent.ok()) << agent.diag();

  // netflow, tenant with a token: the device's own Authorization is replaced.
  Reply r = device(kDeviceA, port, "POST", "/device/path?x=1&y=%2F+z",
                   {"Authorization: Basic own-a", "Host: collector.example", "X-Custom: kept"},
                   "flow-report");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo:flow-report");
  // netflow, tenant without a token: the device's own Authorization passes.
  r = device(kDeviceB, port, "POST", "/b", {"Authorization: Basic own-b"}, "b-report");
  EXPECT_EQ(r.status, 200);
  // plexo: a configured Authorization header replaces the tenant's token.
  r = device(kDeviceA, port, "GET", "/plexo-abc/status?q=2", {"Authorization: Basic own-a"});
  EXPECT_EQ(r.status, 200);
  // Status classes per application and device.
  EXPECT_EQ(device(kDeviceA, port, "GET", "/c", {"X-Want-Status: 404"}).status, 404);
  EXPECT_EQ(device(kDeviceA, port, "GET", "/d", {"X-Want-Status: 503"}).status, 503);
  EXPECT_EQ(device(kDeviceA, port, "GET", "/plexo-e", {"X-Want-Status: 302"}).status, 302);
  // A blocked device: 401, nothing sent upstream.
  r = device(kBlocked, port, "POST", "/x", {}, "secret");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Unauthorized");

  const auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 6u);
  const Upstream::Seen& a = seen[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.target, "/zel/public/data/alpha/0/agent-9/post_file?x=1&y=%2F+z");
  EXPECT_EQ(a.body, "flow-report");
  EXPECT_EQ(a.header("Authorization"), std::string("Bearer ") + kTenantToken);
  EXPECT_EQ(a.header("Host"), "collector.example");
  EXPECT_EQ(a.header("X-Custom"), "kept");
  EXPECT_EQ(a.header("X-Forwarded-For"), kDeviceA);
  EXPECT_EQ(Json::parse(a.header("X-Exporter-Metadata")).dump(),
            R"({"name":"dev-a","ip":"127.0.0.3","info":{"site":"lab"}})");
  const Upstream::Seen& b = seen[1];
  EXPECT_EQ(b.target, "/zel/public/data/beta/0/agent-9/post_file");
  EXPECT_EQ(b.header("Authorization"), "Basic own-b");
  EXPECT_EQ(Json::parse(b.header("X-Exporter-Metadata")).dump(),
            R"({"name":"dev-b","ip":"127.0.0.4"})");
  const Upstream::Seen& p = seen[2];
  EXPECT_EQ(p.target, "/zel/public/api/etc/plexo/proxy/alpha/plexo-abc/status?q=2");
  EXPECT_EQ(p.header("Authorization"), "Bearer configured");
  for (const auto& s : seen) EXPECT_NE(s.body, "secret");

  Json s = agent.stats();
  const Json& nf = s["netflow"];
  EXPECT_EQ(nf["messages_received"], 5u) << s.dump();
  EXPECT_EQ(nf["messages_blocked"], 1u);
  EXPECT_EQ(nf["proxy_resp_status_2xx"], 2u);
  EXPECT_EQ(nf["proxy_resp_status_4xx"], 1u);
  EXPECT_EQ(nf["proxy_resp_status_5xx"], 1u);
  EXPECT_GT(nf["bytes_received"].get<uint64_t>(), 11u + 8u + 6u);
  EXPECT_GT(nf["bytes_sent"].get<uint64_t>(), 11u + 8u);
  EXPECT_EQ(s["request_error"], 0u);
  const Json& devA = nf["tenants"]["alpha"]["devices"]["dev-a"];
  EXPECT_EQ(devA["tenant"], "alpha");
  EXPECT_EQ(devA["counters"]["messages_received"], 3u);
  EXPECT_EQ(devA["counters"]["proxy_resp_status_2xx"], 1u);
  EXPECT_EQ(devA["counters"]["proxy_resp_status_4xx"], 1u);
  EXPECT_EQ(devA["counters"]["proxy_resp_status_5xx"], 1u);
  // The last-seen clock runs without a control plane too: a real time, not the epoch.
  EXPECT_EQ(devA["last_post_time"].get<std::string>().find("1970-"), std::string::npos);
  EXPECT_EQ(nf["tenants"]["beta"]["devices"]["dev-b"]["counters"]["messages_received"], 1u);
  EXPECT_FALSE(nf["tenants"]["alpha"]["devices"].contains("dev-x")) << s.dump();
  const Json& px = s["plexo"];
  EXPECT_EQ(px["messages_received"], 2u);
  EXPECT_EQ(px["proxy_resp_status_2xx"], 1u);
  EXPECT_EQ(px["proxy_resp_status_3xx"], 1u);
  EXPECT_EQ(px["tenants"]["alpha"]["devices"]["dev-a"]["counters"]["proxy_resp_status_3xx"], 1u);

  // The configuration answer carries the proxy's settings.
  Json c = agent.config()["http_proxy"];
  EXPECT_EQ(c["port"], port);
  EXPECT_EQ(c["plexo"]["target_url"]["http_headers"]["authorization"], "Bearer configured");
}

TEST_F(HttpProxyIntegration, DisabledApplicationRefusedUpstreamAndPortNamedDevices) {
  const uint16_t port = freePort(SOCK_STREAM);
  const uint16_t closed = freePort(SOCK_STREAM);  // nothing listens there
  Agent agent({{"enabled", true},
               {"address", ""},
               {"port", port},
               {"netflow", app(true, closed)},
               {"plexo", app(false, upstream_.port())}},
              filterList(true), kTenants);
  ASSERT_TRUE(agent.ok()) << agent.diag();

  // A switched-off application: 404, counted even for a blocked device.
  Reply r = device(kBlocked, port, "GET", "/plexo-a");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found");
  EXPECT_EQ(device(kDeviceA, port, "GET", "/plexo-b").status, 404);
  // A refused upstream: 503 with an empty body; three connections, three source ports.
  for (int i = 0; i < 3; ++i) {
    r = device(kDeviceA, port, "POST", "/n", {}, "data");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(upstream_.seen().empty());

  Json s = agent.stats();
  EXPECT_EQ(s["plexo"]["dropped_disabled"], 2u) << s.dump();
  EXPECT_EQ(s["plexo"]["messages_received"], 0u);
  EXPECT_EQ(s["request_error"], 3u);
  const Json& nf = s["netflow"];
  EXPECT_EQ(nf["service_unavailable_err"], 3u);
  EXPECT_EQ(nf["bytes_sent"], 0u);
  for (const char* k : {"proxy_resp_status_2xx", "proxy_resp_status_3xx", "proxy_resp_status_4xx",
                        "proxy_resp_status_5xx"}) {
    EXPECT_EQ(nf[k], 0u) << k;
  }
  // One device record per source port, named address:port.
  const Json& devices = nf["tenants"]["alpha"]["devices"];
  ASSERT_EQ(devices.size(), 3u) << s.dump();
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    EXPECT_TRUE(it.key().starts_with(std::string(kDeviceA) + ":")) << it.key();
    EXPECT_EQ((*it)["counters"]["messages_received"], 1u);
    EXPECT_EQ((*it)["counters"]["service_unavailable_error"], 1u);
  }
}

TEST_F(HttpProxyIntegration, ListenFailureRaisesOneEventAndTheAgentRuns) {
  // A plain listener holds the port (no port sharing).
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held, 4), 0);
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  Agent agent({{"enabled", true},
               {"address", "127.0.0.1"},
               {"port", port},
               {"netflow", app(true, upstream_.port())},
               {"plexo", app(true, upstream_.port())}},
              filterList(false), kTenants, "Failed to start http proxy server");
  ASSERT_TRUE(agent.ok()) << agent.diag();
  Json s = agent.stats();  // the agent answers
  EXPECT_EQ(s["request_error"], 0u);
  const std::string out = agent.out();
  const std::string needle = "Failed to start http proxy server: listen tcp 127.0.0.1:";
  const size_t first = out.find(needle);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(needle, first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
  close(held);
}

TEST_F(HttpProxyIntegration, TwoHundredConcurrentDevicesAnsweredAndCountedOnce) {
  const uint16_t port = freePort(SOCK_STREAM);
  Agent agent({{"enabled", true},
               {"address", "127.0.0.1"},
               {"port", port},
               {"netflow", app(true, upstream_.port())},
               {"plexo", app(true, upstream_.port())}},
              filterList(false), kTenants);
  ASSERT_TRUE(agent.ok()) << agent.diag();

  constexpr int kRequests = 200;
  const std::string kOctets = "Content-Type: application/octet-stream";
  constexpr size_t kBody = 64 * 1024;
  std::vector<std::unique_ptr<CurlRequest>> reqs;
  CURLM* multi = curl_multi_init();
  for (int i = 0; i < kRequests; ++i) {
    std::string body(kBody, static_cast<char>('a' + i % 26));
    char id[16];
    std::snprintf(id, sizeof id, "%08d", i);
    body.replace(0, 8, id);
    const bool plexo = i % 2 == 1;
    reqs.push_back(std::make_unique<CurlRequest>(
        i % 4 < 2 ? kDeviceA : kDeviceB, port, "POST", plexo ? "/plexo-load" : "/load",
        std::vector<std::string>{kOctets}, std::move(body)));
    curl_multi_add_handle(multi, reqs.back()->easy);
  }
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  int running = 1;
  int finished = 0;
  while (finished < kRequests && std::chrono::steady_clock::now() < deadline) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      for (auto& r : reqs) {
        if (r->easy == m->easy_handle) r->finish(m->data.result);
      }
      ++finished;
    }
    if (finished < kRequests) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (auto& r : reqs) curl_multi_remove_handle(multi, r->easy);
  curl_multi_cleanup(multi);
  ASSERT_EQ(finished, kRequests);
  int bad = 0;
  for (int i = 0; i < kRequests; ++i) {
    const CurlRequest& r = *reqs[i];
    const bool ok =
        r.reply.error.empty() && r.reply.status == 200 && r.reply.body == "echo:" + r.body;
    if (!ok && ++bad <= 5) {
      ADD_FAILURE() << "request " << i << ": " << r.reply.error << " status " << r.reply.status
                    << " body " << r.reply.body.substr(0, 40);
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(upstream_.seen().size(), static_cast<size_t>(kRequests));

  Json s = agent.stats();
  uint64_t total = 0;
  uint64_t devices = 0;
  for (const char* name : {"netflow", "plexo"}) {
    const Json& ap = s[name];
    EXPECT_EQ(ap["messages_received"], kRequests / 2) << name;
    EXPECT_EQ(ap["proxy_resp_status_2xx"], kRequests / 2) << name;
    EXPECT_GE(ap["bytes_received"].get<uint64_t>(), kRequests / 2 * kBody);
    total += ap["messages_received"].get<uint64_t>();
    for (const auto& [tenant, t] : ap["tenants"].items()) {
      for (const auto& [dev, d] : t["devices"].items()) {
        devices += d["counters"]["messages_received"].get<uint64_t>();
      }
    }
  }
  EXPECT_EQ(total, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(devices, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(s["request_error"], 0u);
}

}  // namespace
}  // namespace zel::test
