// The HTTP reverse proxy on a real thread context and loopback sockets: listening and the
// control plane's switches, the rewrite of forwarded requests, bodies and answers passed
// through unchanged, and the proxy's own answers with their counters.
#include "plugins/zel_proxy/http_proxy/http_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async_handler_testing.h"
#include "core/test_util.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"
#include "plugins/zel_proxy/http_client/http_server_testing.h"

namespace zel::proxy {
namespace {

using namespace std::chrono_literals;
using testing_async::MainLoopTest;

// A loopback upstream: records every request as it arrived (body and the headers the
// server library would act on, untouched) and answers with the status the request asks
// for in X-Want-Status, echoing the body, or with a scripted answer.
class Upstream {
 public:
  struct Seen {
    std::string method, path, target, body;
    httplib::Headers headers;
    std::string header(const std::string& n) const {
      auto it = headers.find(n);
      return it == headers.end() ? std::string("<none>") : it->second;
    }
  };
  struct Answer {
    int status = 200;
    httplib::Headers headers;
    std::string body;
  };

  Upstream() {
    srv_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Keep what the library would decode or cut: the test compares the raw request.
    srv_.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
      auto& req = const_cast<httplib::Request&>(creq);
      for (const char* n : {"Content-Encoding", "Content-Type", "Accept-Encoding"}) {
        auto [a, b] = req.headers.equal_range(n);
        std::vector<std::string> v;
        for (auto it = a; it != b; ++it) v.push_back(it->second);
        req.headers.erase(a, b);
        for (auto& s : v) req.headers.emplace(std::string("raw-") + n, s);
      }
      req.ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, req.target, req.body, {}};
      for (const auto& [k, v] : req.headers) {
        std::string name = k;
        if (name.starts_with("raw-")) name = name.substr(4);
        s.headers.emplace(name, v);
      }
      std::optional<Answer> scripted;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
        if (!script_.empty()) {
          scripted = script_.front();
          script_.erase(script_.begin());
        }
      }
      if (req.has_header("X-Hold")) {
        std::unique_lock lk(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait_for(lk, 20s, [&] { return released_; });
      }
      if (scripted) {
        res.status = scripted->status;
        for (auto& [k, v] : scripted->headers) res.headers.emplace(k, v);
        res.body = scripted->body;
        return;
      }
      res.status =
          req.has_header("X-Want-Status") ? std::stoi(req.get_header_value("X-Want-Status")) : 200;
      res.set_header("X-Upstream", "yes");
      res.set_header("Connection", "X-Hop");
      res.set_header("X-Hop", "per-connection");
      res.body = "echo:" + req.body;
    };
    srv_.Get(".*", h);
    srv_.Post(".*", h);
    srv_.Put(".*", h);
    srv_.Delete(".*", h);
    running_.emplace(srv_);
  }
  int port() const { return running_->port(); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Waits (bounded) until a request asking to be held has arrived.
  bool waitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void script(Answer a) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(a));
  }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<Answer> script_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::optional<zel::test::RunningServer> running_;  // last: stops serving first
};

// A TCP port held by a plain listening socket (no port sharing), so binding it fails.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET6, SOCK_STREAM, 0);
    int no = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  }
  ~HeldPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a TCP connection to the loopback port is accepted.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A port that was free a moment ago.
// A port the proxy can listen on later, on every address. Taken below the kernel's
// ephemeral range: a port from that range may meanwhile become the local port of some
// outgoing connection on the machine, and a listener on the wildcard address then fails.
int freeTcpPort() {
  for (int port = 20000 + static_cast<int>(getpid() % 8000); port < 32768; ++port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int no = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class HttpProxyTest : public MainLoopTest {
 protected:
  void SetUp() override {
    start();
    filterList_.enable_allowlist = true;
    IpsFilterData d;
    d.ip = "127.0.0.1";
    d.name = "dev-a";
    d.uuid = "uuid-a";
    d.tenant = "alpha";
    d.exporter_info = json::RawJson{R"({"site":"lab"})"};
    filterList_.ip_list.push_back(d);
    tenants_.replace(TenantsMap{{"alpha", {"tok-alpha"}}});
  }
  void TearDown() override {
    (void)run([&] {
      proxy_.reset();
      filter_.reset();
    });
    stop();
  }

  // The default configuration, both applications aimed at the upstream.
  HttpProxyConfig config(int port) {
    ZelProxyConfigParams defaults;
    defaults.SetDefault();
    HttpProxyConfig c = defaults.http_proxy;
    c.enabled = true;
    c.address = "127.0.0.1";
    c.port = port;
    for (ProxyAppConfig* a : {&c.netflow, &c.plexo}) {
      a->enabled = true;
      a->target_url.host = "127.0.0.1";
      a->target_url.port = static_cast<uint64_t>(upstream_.port());
    }
    return c;
  }

  void makeProxy(const HttpProxyConfig& c) {
    ASSERT_TRUE(run([&] {
      filter_ = std::make_unique<TrafficFilterManagerS>(Logger{});
      filter_->Init(filterList_);
      proxy_ = std::make_unique<HttpProxyS>(ctx, "agent-1", filter_.get(), &tenants_, Logger{},
                                            &events_);
      ASSERT_TRUE(proxy_->Init(c).has_value());
      if (c.enabled) proxy_->Start();
    }));
  }
  int listenPort() {
    return *run([&] { return proxy_->ListenPort(); });
  }
  HttpProxyStatsJson stats() {
    return *run([&] { return proxy_->GetStats(); });
  }
  void update(const ControlPlaneHttpProxyConfig& c) {
    ASSERT_TRUE(run([&] { proxy_->UpdateControlPlaneConfig(c, false); }));
  }
  int events3() {
    int n = 0;
    for (const std::string& e : events_.GetAndClearLogs()) {
      auto j = nlohmann::json::parse(e);
      EXPECT_EQ(j.value("id", -1), 3) << e;
      EXPECT_TRUE(j.value("msg", "").starts_with("Failed to start http proxy server: ")) << e;
      ++n;
    }
    return n;
  }
  httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(20, 0);
    c.set_decompress(false);
    return c;
  }

  Upstream upstream_;
  IpsFilterList filterList_;
  SharedTenants tenants_;
  EventLogger events_{LogLevel::Error};
  std::unique_ptr<TrafficFilterManagerS> filter_;
  std::unique_ptr<HttpProxyS> proxy_;
};

TEST_F(HttpProxyTest, ListenFailureReportedOnceAndRetriedOnlyOnAnotherPort) {
  HeldPort held;
  HttpProxyConfig c = config(held.port());
  c.address = "";  // all interfaces
  makeProxy(c);
  EXPECT_EQ(events3(), 1);
  EXPECT_TRUE(*run([&] { return proxy_->Started(); }));
  EXPECT_EQ(listenPort(), 0);

  // The same port again: still marked started, so no new attempt and no new event.
  ControlPlaneHttpProxyConfig same;
  same.enabled = true;
  same.port = static_cast<uint16_t>(held.port());
  update(same);
  EXPECT_EQ(events3(), 0);
  EXPECT_EQ(listenPort(), 0);

  // A port without `enabled` is ignored.
  const int next = freeTcpPort();
  ControlPlaneHttpProxyConfig portOnly;
  portOnly.port = static_cast<uint16_t>(next);
  update(portOnly);
  EXPECT_EQ(run([&] { return proxy_->GetConfig().port; }).value(), held.port());
  EXPECT_EQ(listenPort(), 0);

  // Another port with `enabled`: a new attempt, which succeeds.
  ControlPlaneHttpProxyConfig moved;
  moved.enabled = true;
  moved.port = static_cast<uint16_t>(next);
  update(moved);
  EXPECT_EQ(events3(), 0);
  EXPECT_EQ(listenPort(), next);
  EXPECT_EQ(run([&] { return proxy_->GetConfig().port; }).value(), next);
  auto r = client(next).Get("/x");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpProxyTest, SwitchedOffAndOnServesAgainAndApplicationsSwitchApart) {
  makeProxy(config(0));
  const int port = listenPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(client(port).Get("/n")->status, 200);

  ControlPlaneHttpProxyConfig off;
  off.enabled = false;
  update(off);
  EXPECT_FALSE(*run([&] { return proxy_->Started(); }));
  EXPECT_FALSE(client(port).Get("/n"));

  ControlPlaneHttpProxyConfig on;
  on.enabled = true;
  update(on);
  const int again = listenPort();
  ASSERT_GT(again, 0);
  ASSERT_EQ(client(again).Get("/n")->status, 200);

  ControlPlaneHttpProxyConfig apps;
  apps.netflow.enabled = false;
  update(apps);
  auto r = client(again).Get("/n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Not Found");
  EXPECT_EQ(client(again).Get("/plexo-x")->status, 200);
  EXPECT_FALSE(run([&] { return proxy_->GetConfig().netflow.enabled; }).value());
  HttpProxyStatsJson s = stats();
  EXPECT_EQ(s.Netflow.DroppedDisabled, 1u);
  EXPECT_EQ(s.Netflow.MessagesReceived, 2u);
  EXPECT_EQ(s.Plexo.MessagesReceived, 1u);
}

TEST_F(HttpProxyTest, ForwardedRequestIsRewrittenAndAnswerPassedBack) {
  HttpProxyConfig c = config(0);
  c.plexo.target_url.http_headers = {{"x-tenant-tag", "t7"}};
  makeProxy(c);
  auto cl = client(listenPort());
  httplib::Headers h = {{"Host", "device.example"},
                        {"Authorization", "Basic ZGV2"},
                        {"X-Forwarded-For", "10.9.9.9"},
                        {"Proxy-Authorization", "Basic cHJveHk="},
                        {"Connection", "keep-alive, X-Drop-Me"},
                        {"X-Drop-Me", "1"},
                        {"X-Custom", "kept"}};
  auto r = cl.Post("/plexo-abc/status?x=1&y=%20z&x=2", h, "payload", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "echo:payload");
  EXPECT_EQ(r->get_header_value("X-Upstream"), "yes");
  EXPECT_FALSE(r->has_header("X-Hop"));  // named by the upstream's Connection header

  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Upstream::Seen& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/zel/public/api/etc/plexo/proxy/alpha/plexo-abc/status?x=1&y=%20z&x=2");
  EXPECT_EQ(s.body, "payload");
  EXPECT_EQ(s.header("Host"), "device.example");
  EXPECT_EQ(s.header("Authorization"), "Bearer tok-alpha");
  EXPECT_EQ(s.header("X-Forwarded-For"), "10.9.9.9, 127.0.0.1");
  EXPECT_EQ(s.header("X-Custom"), "kept");
  EXPECT_EQ(s.header("X-Tenant-Tag"), "t7");
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  EXPECT_EQ(s.header("Proxy-Authorization"), "<none>");
  EXPECT_EQ(s.header("X-Drop-Me"), "<none>");
  auto meta = nlohmann::ordered_json::parse(s.header("X-Exporter-Metadata"));
  EXPECT_EQ(meta.dump(), R"({"name":"dev-a","ip":"127.0.0.1","info":{"site":"lab"}})");

  HttpProxyStatsJson st = stats();
  EXPECT_EQ(st.Plexo.MessagesReceived, 1u);
  EXPECT_EQ(st.Plexo.ProxyRespStatus2xx, 1u);
  EXPECT_GT(st.Plexo.BytesReceived, 7u);
  EXPECT_GT(st.Plexo.BytesSent, 7u);
  const auto& dev = st.Plexo.Tenants.at("alpha").Devices.at("dev-a");
  EXPECT_EQ(dev.Tenant, "alpha");
  EXPECT_EQ(dev.Counters.MessagesReceived, 1u);
  EXPECT_EQ(dev.Counters.ProxyRespStatus2xx, 1u);
  EXPECT_EQ(st.Netflow.MessagesReceived, 0u);
}

// Bodies and answers the server library would otherwise decode, split, cut or compress
// reach the other side byte for byte.
TEST_F(HttpProxyTest, BodiesAndAnswersPassUnchanged) {
  makeProxy(config(0));
  auto cl = client(listenPort());
  const std::string text(4000, 'a');
  const std::string packed = gzip(text);

  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string body;
    std::string contentType;
  };
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n"
      "0123456789\r\n--XyZ--\r\n";
  for (const Case& c : std::vector<Case>{
           {"gzip body", {{"Content-Encoding", "gzip"}}, packed, "application/octet-stream"},
           {"multipart body", {}, multipart, "multipart/form-data; boundary=XyZ"},
           // Longer than the server library lets a form body be when it parses one.
           {"form body", {}, "a=" + std::string(20000, 'x'), "application/x-www-form-urlencoded"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = cl.Post("/upload", c.headers, c.body, c.contentType.c_str());
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    auto seen = upstream_.seen();
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().header("Content-Type"), c.contentType);
    if (c.headers.count("Content-Encoding") != 0) {
      EXPECT_EQ(seen.back().header("Content-Encoding"), "gzip");
    }
  }

  // An answer already compressed by the upstream, and a compressible one that is not,
  // to a device that accepts gzip.
  upstream_.script({200, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}, packed});
  auto r = cl.Get("/a", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, packed);
  EXPECT_EQ(r->get_header_value_count("Content-Encoding"), 1u);
  upstream_.script({200, {{"Content-Type", "text/plain"}}, text});
  r = cl.Get("/b", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, text);
  EXPECT_FALSE(r->has_header("Content-Encoding"));
  EXPECT_EQ(upstream_.seen().back().header("Accept-Encoding"), "gzip");

  // A redirect is passed back, not followed.
  upstream_.script({302, {{"Location", "/elsewhere"}}, ""});
  const size_t before = upstream_.seen().size();
  r = cl.Get("/moved");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/elsewhere");
  EXPECT_EQ(upstream_.seen().size(), before + 1);

  // A partial answer to a Range request is the upstream's, not cut again.
  upstream_.script({206, {{"Content-Range", "bytes 2-5/10"}}, "cdef"});
  r = cl.Get("/c", {{"Range", "bytes=2-5"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "cdef");
  EXPECT_EQ(upstream_.seen().back().header("Range"), "bytes=2-5");
}

// Switching the proxy off stops new connections at once and lets a request in progress
// finish with its answer.
TEST_F(HttpProxyTest, ShutdownLetsARequestInProgressFinish) {
  makeProxy(config(0));
  const int port = listenPort();
  auto inFlight = std::async(std::launch::async, [&] {
    return client(port).Post("/slow", {{"X-Hold", "1"}}, "late", "text/plain");
  });
  ASSERT_TRUE(upstream_.waitHeld());
  // Release the upstream once the listener is gone, while the shutdown waits.
  auto releaser = std::async(std::launch::async, [&] {
    (void)eventually([&] { return !accepts(port); }, 20s);
    upstream_.release();
  });
  ControlPlaneHttpProxyConfig off;
  off.enabled = false;
  update(off);
  releaser.get();
  auto r = inFlight.get();
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "echo:late");
  EXPECT_EQ(listenPort(), 0);
  EXPECT_EQ(stats().Netflow.ProxyRespStatus2xx, 1u);
}

// A device that hangs up while its (large) answer is being written costs the proxy
// nothing: the write fails on that connection alone.
TEST_F(HttpProxyTest, DeviceHangingUpDuringItsAnswer) {
  makeProxy(config(0));
  const int port = listenPort();
  upstream_.script(
      {200, {{"Content-Type", "application/octet-stream"}}, std::string(16 << 20, 'r')});
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /big HTTP/1.1\r\nHost: d\r\nX-Hold: 1\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(upstream_.waitHeld());
  upstream_.release();
  char buf[4096];
  EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);  // the answer has begun
  close(fd);                                   // unread data: the proxy's next writes fail
  for (int i = 0; i < 5; ++i) {
    auto r = client(port).Get("/after");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(HttpProxyTest, ProxyOwnAnswersAndTheirCounters) {
  HttpProxyConfig c = config(0);
  c.netflow.target_url.url_format = "{{.Scheme}}://{{.Host}}:{{.Port}}/{{.NoSuchField}}";
  c.plexo.target_url.http_headers = {{"X-Injected", "a\r\nEvil: 1"}};
  makeProxy(c);
  auto cl = client(listenPort());

  // A target URL that cannot be built: 500, counted per application and device.
  auto r = cl.Get("/netflow/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error");
  // A header value with a line break is never sent: the request fails as a forwarding
  // failure (503, empty body).
  r = cl.Get("/plexo-a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "");
  // A decoded path that would put a line break into the target URL fails to build.
  r = cl.Get("/plexo-a%0D%0AEvil:%201");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(upstream_.seen().empty());

  HttpProxyStatsJson s = stats();
  EXPECT_EQ(s.RequestError, 3u);
  EXPECT_EQ(s.Netflow.UrlFormattingErr, 1u);
  EXPECT_EQ(s.Netflow.MessagesReceived, 0u);  // counted only once a context exists
  EXPECT_EQ(s.Netflow.Tenants.at("alpha").Devices.at("dev-a").Counters.UrlFormatError, 1u);
  EXPECT_EQ(s.Plexo.ServiceUnavailableErr, 1u);
  EXPECT_EQ(s.Plexo.UrlFormattingErr, 1u);
  EXPECT_EQ(s.Plexo.ProxyRespStatus2xx + s.Plexo.ProxyRespStatus5xx, 0u);
  const auto& dev = s.Plexo.Tenants.at("alpha").Devices.at("dev-a").Counters;
  EXPECT_EQ(dev.ServiceUnavailableError, 1u);
  EXPECT_EQ(dev.UrlFormatError, 1u);
}

TEST_F(HttpProxyTest, PathChoosesTheApplicationAndStatusClassesAreCounted) {
  makeProxy(config(0));
  auto cl = client(listenPort());
  struct Case {
    const char* path;
    int status;
    bool plexo;
  };
  const Case cases[] = {{"/plexo-abc/status", 200, true}, {"/plexo-", 302, true},
                        {"/plexo", 404, false},           {"/plexox-a", 500, false},
                        {"/netflow", 201, false},         {"/", 202, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = cl.Get(c.path, {{"X-Want-Status", std::to_string(c.status)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  HttpProxyStatsJson s = stats();
  EXPECT_EQ(s.Plexo.MessagesReceived, 2u);
  EXPECT_EQ(s.Plexo.ProxyRespStatus2xx, 1u);
  EXPECT_EQ(s.Plexo.ProxyRespStatus3xx, 1u);
  EXPECT_EQ(s.Netflow.MessagesReceived, 4u);
  EXPECT_EQ(s.Netflow.ProxyRespStatus2xx, 2u);
  EXPECT_EQ(s.Netflow.ProxyRespStatus4xx, 1u);
  EXPECT_EQ(s.Netflow.ProxyRespStatus5xx, 1u);
  const auto& dev = s.Netflow.Tenants.at("alpha").Devices.at("dev-a").Counters;
  EXPECT_EQ(dev.MessagesReceived, 4u);
  EXPECT_EQ(dev.ProxyRespStatus4xx, 1u);
}

// ---- helpers --------------------------------------------------------------------------

TEST(HttpProxyUrl, ParseAndEscape) {
  struct Case {
    const char* text;
    const char* want;  // toString() with the query kept; null: a parse error
  };
  const Case cases[] = {
      {"http://h:80/a/b?q=1#frag", "http://h:80/a/b?q=1"},
      {"https://h/a b/\"c\"/é", "https://h/a%20b/%22c%22/%C3%A9"},
      {"http://h/%41%2F", "http://h/%41%2F"},
      {"http://user:pw@h:1/x", "http://h:1/x"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"/only/a/path", "/only/a/path"},
      {"http://h/a\r\nb", nullptr},
      {"http://h/a%zz", nullptr},
      {"http://h/a%4", nullptr},
      {"http://h:8x/", nullptr},
      {"http://a b/", nullptr},
      {":nothing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TargetUrl> u = parseTargetUrl(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(u.has_value());
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->toString(), c.want);
  }
  EXPECT_EQ(rawQueryOf("/a?b=1&c=%20#x"), "b=1&c=%20");
  EXPECT_EQ(rawQueryOf("/a"), "");
  EXPECT_EQ(parseTargetUrl("HTTPS://h/")->httpScheme(), "https");
  EXPECT_EQ(parseTargetUrl("ftp://h/")->httpScheme(), "");
}

TEST(HttpForwarderHeaders, HopByHopRemovedAndForwardedForAppended) {
  HttpHeaderList h = {{"Connection", "close, X-A"},
                      {"x-a", "1"},
                      {"Keep-Alive", "5"},
                      {"Proxy-Connection", "x"},
                      {"TE", "trailers"},
                      {"Trailer", "X"},
                      {"Transfer-Encoding", "chunked"},
                      {"Upgrade", "h2c"},
                      {"X-Keep", "k"},
                      {"x-forwarded-for", "1.1.1.1"},
                      {"X-Forwarded-For", "2.2.2.2"}};
  removeHopByHopHeaders(h);
  appendForwardedFor(h, "10.0.0.1");
  const HttpHeaderList want = {{"X-Keep", "k"}, {"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 10.0.0.1"}};
  EXPECT_EQ(h, want);
}

}  // namespace
}  // namespace zel::proxy
