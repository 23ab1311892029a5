/*
 * Exercises the control-plane client against a fake server on loopback, with a real main loop on a
 * second thread and a recording UDP proxy in place of the real one. Most tests queue answers on
 * the server, call PollOnce from the test thread, which then plays the client thread, and compare
 * the requests received with the counters and the state installed. State owned by the main loop is
 * written and read through onMain while the loop runs. The last test starts the client's own
 * thread instead. No HTTP proxy is given to the client in these tests.
 */
#include "plugins/zel_proxy/control/proxy_control.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log_testing.h"
#include "core/tasks_mgr.h"
#include "core/test_util.h"
#include "core/thread_ctx.h"
#include "plugins/zel_proxy/control/control_plane_double_testing.h"
#include "plugins/zel_proxy/filter/cached_time.h"

namespace zel::proxy {
namespace {

using namespace std::chrono_literals;
using test::ControlPlaneDouble;
using test::CpAnswer;
using test::CpRequest;
using Json = nlohmann::json;

// "2006-01-02 15:04:05[.fraction] +0000 UTC": up to nine fraction digits, no trailing zero.
bool isUtcTimestamp(const std::string& t) {
  // In this pattern 'd' stands for one decimal digit and any other character for itself.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (t.size() < shape.size() || !t.ends_with(" +0000 UTC")) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
      return false;
  }
  // The 10 is the length of " +0000 UTC". The subtraction cannot wrap: a string shorter than 29
  // characters has its suffix starting inside the 19-character shape, and the loop above has
  // already refused it.
  std::string frac = t.substr(shape.size(), t.size() - shape.size() - 10);
  if (frac.empty()) return true;
  // The limits count the dot, so 2 to 10 characters mean one to nine digits. ".12" passes, while
  // "." and ".120" are refused.
  if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10 || frac.back() == '0') return false;
  for (size_t i = 1; i < frac.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(frac[i]))) return false;
  return true;
}

// The UDP proxy as the control-plane client sees it. Main thread only, like the real one.
class FakeUdpProxy final : public UdpProxyIF {
 public:
  fnf_veth::VethIfUdpStatsWithReader GetIfStats() const override { return {}; }
  UdpProxyCountersNonAtomic GetNonAtomicCounters() const override {
    // Gathering the statistics runs as a main-thread task, so this exception starts on the loop
    // thread and has to reach the client as a failed result without ending the loop.
    if (outOfMemory) throw std::bad_alloc();
    return counters;
  }
  void GetTenantsStats(TenantsStats& tenants) const override {
    // Only the received-packets counter is set; a tenant appears in the statistics once a test has
    // given it an entry in tenantPkts.
    for (const auto& [name, pkts] : tenantPkts) tenants[name].udpReceiver.UdpRxPkts = pkts;
  }
  TrafficMirroringStats GetTrafficMirroringStats() const override { return {}; }
  UsageCounters GetUsageStats() override { return {}; }
  void UpdateControlPlaneConfig(const ControlPlaneUDPProxyFeatureConfig& cfg) override {
    // Every call is recorded, even one with empty settings, so the length of the list tells how
    // many answers reached the proxy.
    updates.push_back(cfg);
  }

  UdpProxyCountersNonAtomic counters;
  bool outOfMemory = false;  // gathering the statistics fails as under a memory limit
  std::map<std::string, uint64_t> tenantPkts;
  std::vector<ControlPlaneUDPProxyFeatureConfig> updates;
};

// A main loop on its own thread (the "main thread" here), a control-plane double on
// loopback, and a client whose passes the test runs itself (PollOnce) unless it starts
// the client's own thread.
class ProxyControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop must be running before a pass begins, because PollOnce waits for tasks that this
    // thread executes.
    loop_ = std::jthread([this] { ctx_.MainLoop(nullptr, nullptr); });
  }
  void TearDown() override {
    // The client goes first, while the loop can still serve a pass that waits for it. It also
    // cannot be left to the fixture's destructor: ctx_ is declared after control and would be
    // destroyed before it.
    control.reset();
    (void)runOnMainThread(ctx_.GetTasksMgr(), [&] { ctx_.Shutdown(0ns); });
    // Shutdown has to be requested before this join, otherwise MainLoop would not return and the
    // join would wait forever.
    loop_.join();
  }

  // Starts from the default parameters and points them at the fixture's server. Tests that run a
  // server of their own must overwrite the port.
  ProxyControlConfig config() {
    ZelProxyConfigParams p;
    p.SetDefault();
    ProxyControlConfig c = p.control_cfg;
    c.target_url.host = "127.0.0.1";
    c.target_url.port = static_cast<uint64_t>(cp.port());
    c.agent_id = "dev-1";
    // The token goes out unchanged after "Basic ", which is why the expected headers repeat this
    // same text.
    c.agent_token = "YWdlbnQ6cHc=";
    c.poll_period_sec = 1;
    return c;
  }
  // A second call replaces the client of the first. A failed ASSERT here returns from this helper
  // only, so the calling test carries on.
  void make(const ProxyControlConfig& c) {
    control = std::make_unique<ProxyControl>(ctx_, &udp, nullptr, &filter, Logger{}, &events);
    auto r = control->Init(c, &tenantsCfg);
    ASSERT_TRUE(r) << r.error().text();
  }
  template <typename F>
  auto onMain(F&& f) {
    // Blocks until the loop thread has run the function. Callers return copies, such as the whole
    // updates vector, so nothing owned by the loop is read from the test thread afterwards.
    auto r = runOnMainThread(ctx_.GetTasksMgr(), std::forward<F>(f));
    EXPECT_TRUE(r);
    return *r;
  }
  // Keeps the order of arrival, so index i of the result is the i-th configuration request or the
  // i-th statistics post.
  static std::vector<CpRequest> only(const std::vector<CpRequest>& all, bool config) {
    std::vector<CpRequest> out;
    for (const auto& r : all)
      if (r.isConfig() == config) out.push_back(r);
    return out;
  }

  ControlPlaneDouble cp;
  FakeUdpProxy udp;
  TrafficFilterManagerS filter{Logger{}};
  SharedTenants tenants;
  SharedTenantsConfig tenantsCfg{tenants};
  EventLogger events{LogLevel::Error};
  std::unique_ptr<ProxyControl> control;
  CThreadCtx ctx_{CThreadCtx::Options{.startTickThread = false}};

 private:
  std::jthread loop_;
};

TEST_F(ProxyControlTest, FetchOutcomesFollowTheStatusOfEachAttempt) {
  struct Case {
    const char* name;
    std::string jwt;
    std::string agentToken;
    std::vector<CpAnswer> answers;
    // The length is also the expected number of attempts, and nullopt means that the header must
    // be absent.
    std::vector<std::optional<std::string>> wantAuth;  // per configuration request
    bool wantValid;
    // The first four values are NumRequests, RequestFailed, RequestUnauthorized and
    // ResponseParseFailed. Thus {2, 0, 1, 0, 0, 0} is two attempts, the first refused with 401,
    // which does not count as failed.
    ControlCounters want;  // the fetch counters; stats counters checked apart
    bool wantDisabled = false;
  };
  const std::string basic = "Basic YWdlbnQ6cHc=";
  // A pass makes at most two attempts. A 5xx, a 401 with a JWT or an unreadable body leads to the
  // second one, while 204 and 410 end the pass at once and raise no failure counter.
  const std::vector<Case> cases = {
      {"200 at once", "j1", "YWdlbnQ6cHc=", {{200, "{}"}}, {"Bearer j1"}, true, {1, 0, 0, 0, 0, 0}},
      {"503 then 200",
       "",
       "YWdlbnQ6cHc=",
       {{503, ""}, {200, "{}"}},
       {basic, basic},
       true,
       {2, 1, 0, 0, 0, 0}},
      {"401 with a JWT falls back to Basic",
       "j1",
       "YWdlbnQ6cHc=",
       {{401, ""}, {200, "{}"}},
       {"Bearer j1", basic},
       true,
       {2, 0, 1, 0, 0, 0}},
      {"no JWT and no token: no Authorization",
       "",
       "",
       {{200, "{}"}},
       {std::nullopt},
       true,
       {1, 0, 0, 0, 0, 0}},
      {"204 disables without a second attempt",
       "j1",
       "YWdlbnQ6cHc=",
       {{204, ""}},
       {"Bearer j1"},
       false,
       {1, 0, 0, 0, 0, 0},
       true},
      {"410 disables without a second attempt",
       "",
       "YWdlbnQ6cHc=",
       {{410, ""}},
       {basic},
       false,
       {1, 0, 0, 0, 0, 0},
       true},
      {"non-JSON 200 twice",
       "",
       "YWdlbnQ6cHc=",
       {{200, "<html>"}, {200, "<html>"}},
       {basic, basic},
       false,
       {2, 0, 0, 2, 0, 0}},
      {"two 500s",
       "",
       "YWdlbnQ6cHc=",
       {{500, ""}, {500, ""}},
       {basic, basic},
       false,
       {2, 2, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPlaneDouble fresh;  // a double per case keeps the request lists apart
    ProxyControlConfig cfg = config();
    cfg.target_url.port = static_cast<uint64_t>(fresh.port());
    cfg.jwt = c.jwt;
    cfg.agent_token = c.agentToken;
    for (const CpAnswer& a : c.answers) fresh.pushConfig(a);
    make(cfg);

    EXPECT_EQ(control->PollOnce(), c.wantValid);
    const auto all = fresh.requests();
    const auto gets = only(all, true);
    ASSERT_EQ(gets.size(), c.wantAuth.size());
    for (size_t i = 0; i < gets.size(); ++i) {
      EXPECT_EQ(gets[i].path, ControlPlaneDouble::kConfigPath);
      EXPECT_EQ(gets[i].query, "agentId=dev-1");
      EXPECT_EQ(gets[i].header("X_agent_id"), "dev-1");
      EXPECT_EQ(gets[i].header("Authorization"), c.wantAuth[i]) << "request " << i;
    }
    ControlCounters got = control->GetCounters();
    EXPECT_EQ(got.NumRequests, c.want.NumRequests);
    EXPECT_EQ(got.RequestFailed, c.want.RequestFailed);
    EXPECT_EQ(got.RequestUnauthorized, c.want.RequestUnauthorized);
    EXPECT_EQ(got.ResponseParseFailed, c.want.ResponseParseFailed);
    // A statistics post follows an accepted configuration only.
    EXPECT_EQ(only(all, false).size(), c.wantValid ? 1u : 0u);
    EXPECT_EQ(got.StatsPosts, c.wantValid ? 1u : 0u);
    EXPECT_EQ(control->ConfigValid(), c.wantValid);
    EXPECT_EQ(control->AgentDisabledByControlPlane(), c.wantDisabled);
    // A pass that merely failed keeps the configured period of 1 second; only a disabled agent
    // moves to 300. The accepted "{}" names no period and so keeps 1 as well.
    EXPECT_EQ(control->CurrentPeriod(), c.wantDisabled ? 300u : 1u);
    // Being disabled also drops the JWT. The 204 case shows it, since it starts with "j1"; the 410
    // case has none to lose.
    if (c.wantDisabled) {
      EXPECT_EQ(control->GetConfig().jwt, "");
    }
    control.reset();  // closes its connection, so the double stops at once
  }
}

TEST_F(ProxyControlTest, TheNetworkForcesTheIpFamily) {
  // The double listens on 127.0.0.1 only: an IPv6-only client cannot reach it.
  for (const auto& [network, reachable] :
       std::vector<std::pair<std::string, bool>>{{"tcp", true}, {"tcp4", true}, {"tcp6", false}}) {
    SCOPED_TRACE(network);
    ControlPlaneDouble fresh;
    ProxyControlConfig cfg = config();
    cfg.target_url.port = static_cast<uint64_t>(fresh.port());
    cfg.target_url.network = network;
    make(cfg);
    EXPECT_EQ(control->PollOnce(), reachable);
    EXPECT_EQ(fresh.requests().empty(), !reachable);
    // Both attempts of the pass fail to connect under "tcp6", hence 2.
    EXPECT_EQ(control->GetCounters().RequestFailed, reachable ? 0u : 2u);
    control.reset();
  }
}

TEST_F(ProxyControlTest, TheDisabledMessageIsLoggedOnceHoweverOftenItRecurs) {
  // The client's log lines go to a file of this test.
  char dir[] = "/tmp/zel-control-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log.json";
  // Logging state is shared by the whole process, so it is reset before the output is redirected
  // and again at the end, to keep this file out of other tests.
  internal::resetLoggingForTest();
  SetLoggerOutput(path, 10, 1);
  Logger lg = GetOrCreateLogger("ControlTest", LogLevel::Info);

  // Built by hand because make() passes a default Logger, while this test needs the one that
  // writes to its file.
  control = std::make_unique<ProxyControl>(ctx_, &udp, nullptr, &filter, lg, &events);
  ASSERT_TRUE(control->Init(config(), &tenantsCfg));
  // Each disabled answer uses up one queued entry, as it brings no second attempt, so the four
  // answers match the four passes below.
  for (int status : {204, 410}) cp.pushConfig({status, ""});
  cp.pushConfig({200, R"({"control_cfg":{"poll_period_sec":1}})"});
  cp.pushConfig({204, ""});
  std::vector<uint64_t> periods;
  for (int i = 0; i < 4; ++i) {
    control->PollOnce();
    periods.push_back(control->CurrentPeriod());
  }
  // The accepted third answer brings the period back to 1 and the fourth disables the agent again.
  // The period follows each change, but the message is not repeated for the second disabled spell.
  EXPECT_EQ(periods, (std::vector<uint64_t>{300, 300, 1, 300}));
  EXPECT_EQ(only(cp.requests(), false).size(), 1u);  // posted only after the 200

  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string line =
      "Control plane reported agent disabled for agent id dev-1; configuration will be polled "
      "every 300 seconds until valid; statistics posts paused until configuration is valid";
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << text;
  // The client holds the logger, so it goes before logging is reset and the directory removed.
  control.reset();
  internal::resetLoggingForTest();
  std::filesystem::remove_all(dir);
}

TEST_F(ProxyControlTest, AcceptedAnswersAreAppliedWholeAndAbsentKeysEmptyTheState) {
  // Two tenants with old tokens, one with a space in its name, so the first answer has something
  // to overwrite, something to remove and a name to encode.
  tenants.replace(TenantsMap{{"acme", {"old"}}, {"beta co", {"b"}}});
  make(config());
  cp.pushConfig({200, R"({
    "control_cfg": {"poll_period_sec": 5, "jwt": "cp-jwt"},
    "traffic_filter": {"enable_allowlist": true,
                       "ip_list": [{"ip": "127.0.0.9", "is_allowlist": true, "tenant": "acme"}]},
    "udp_proxy": {"netflow": {"enabled": true, "port": 4600}},
    "tenants": {"acme": {"jwt": "t-acme"}}})"});
  ASSERT_TRUE(control->PollOnce());
  // The request lists the tenants known before its answer is applied. The names are joined with a
  // comma, sent as %2C, and the space becomes a plus sign.
  EXPECT_EQ(only(cp.requests(), true).at(0).query, "agentId=dev-1&tenants=acme%2Cbeta+co");
  EXPECT_EQ(control->GetConfig().poll_period_sec, 5u);
  EXPECT_EQ(control->GetConfig().jwt, "cp-jwt");
  // The table is replaced, not merged: "beta co" is gone because the answer did not name it.
  EXPECT_EQ(*tenants.get(), (TenantsMap{{"acme", {"t-acme"}}}));
  EXPECT_EQ(onMain([&] { return filter.IpFilterList().ip_list.size(); }), 1u);
  auto updates = onMain([&] { return udp.updates; });
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].enabled, std::optional<bool>(true));
  EXPECT_EQ(updates[0].port, std::optional<uint16_t>(4600));

  // An answer without keys: no tenants, the empty allowlist, no JWT, the same period; the
  // UDP proxy still gets its (empty) settings.
  cp.pushConfig({200, "{}"});
  ASSERT_TRUE(control->PollOnce());
  EXPECT_EQ(only(cp.requests(), true).at(1).query, "agentId=dev-1&tenants=acme");
  // The JWT from the first answer authorises the second request; the answer to that request then
  // clears it.
  EXPECT_EQ(only(cp.requests(), true).at(1).header("Authorization"), "Bearer cp-jwt");
  EXPECT_TRUE(tenants.get()->empty());
  auto list = onMain([&] { return filter.IpFilterList(); });
  EXPECT_TRUE(list.enable_allowlist);
  EXPECT_TRUE(list.ip_list.empty());
  EXPECT_EQ(control->GetConfig().jwt, "");
  EXPECT_EQ(control->GetConfig().poll_period_sec, 5u);
  updates = onMain([&] { return udp.updates; });
  ASSERT_EQ(updates.size(), 2u);
  // No value is different from false: a setting missing from the answer reaches the proxy as
  // unset.
  EXPECT_FALSE(updates[1].enabled.has_value());

  // A period of 0 is refused: the previous one stays.
  cp.pushConfig({200, R"({"control_cfg":{"poll_period_sec":0}})"});
  ASSERT_TRUE(control->PollOnce());
  EXPECT_EQ(control->GetConfig().poll_period_sec, 5u);
  // With the tenant table empty the parameter is left out altogether, not sent with an empty
  // value.
  EXPECT_EQ(only(cp.requests(), true).at(2).query, "agentId=dev-1");
}

TEST_F(ProxyControlTest, AHeaderValueWithALineBreakIsNeverSent) {
  ProxyControlConfig cfg = config();
  // The line break would end the Authorization header and begin another one.
  cfg.jwt = "j1\r\nX-Injected: 1";
  make(cfg);
  EXPECT_FALSE(control->PollOnce());
  EXPECT_TRUE(cp.requests().empty());
  // The refusal comes before the attempt is counted, so the counter stays at 0.
  EXPECT_EQ(control->GetCounters().NumRequests, 0u);
}

TEST_F(ProxyControlTest, PostsCarryTheDifferenceSinceTheLastAcceptedPost) {
  make(config());
  // The answer is applied before the post of the same pass, so even the first post carries "Bearer
  // cp-jwt" although the client started without a JWT.
  cp.setDefaultConfig({200, R"({"control_cfg":{"poll_period_sec":1,"jwt":"cp-jwt"}})"});
  // Only the first post gets this 500; the later ones get the server's default answer.
  cp.pushStats({500, ""});
  onMain([&] {
    udp.counters.UdpRxPkts = 10;
    udp.tenantPkts["acme"] = 4;
  });
  events.error("boom", {F("id", 0)});

  ASSERT_TRUE(control->PollOnce());  // the post is answered 500
  // PollOnce reports the configuration alone, so it returned true although the post failed.
  EXPECT_EQ(control->GetCounters().StatsPostsFailed, 1u);
  onMain([&] {
    udp.counters.UdpRxPkts = 25;
    udp.tenantPkts["acme"] = 9;
    udp.tenantPkts["beta"] = 3;
  });
  ASSERT_TRUE(control->PollOnce());  // accepted
  onMain([&] { udp.counters.UdpRxPkts = 31; });
  ASSERT_TRUE(control->PollOnce());  // accepted

  const auto posts = only(cp.requests(), false);
  ASSERT_EQ(posts.size(), 3u);
  std::vector<Json> docs;
  for (const auto& p : posts) {
    EXPECT_EQ(p.path, ControlPlaneDouble::kStatsPath);
    EXPECT_EQ(p.header("Content-Type"), "application/json");
    EXPECT_EQ(p.header("X_agent_id"), "dev-1");
    EXPECT_EQ(p.header("Authorization"), "Bearer cp-jwt");
    docs.push_back(Json::parse(p.body));
  }
  // Keys in order, the UTC timestamp with a trimmed fraction.
  EXPECT_LT(posts[0].body.find("\"timestamp\""), posts[0].body.find("\"stats\""));
  // The order is checked on the raw text because the parsed Json object sorts its keys.
  EXPECT_LT(posts[0].body.find("\"stats\""), posts[0].body.find("\"exporters\""));
  EXPECT_LT(posts[0].body.find("\"exporters\""), posts[0].body.find("\"events\""));
  for (const auto& d : docs) {
    const std::string t = d["timestamp"].get<std::string>();
    EXPECT_TRUE(isUtcTimestamp(t)) << t;
  }

  auto rx = [](const Json& d) {
    return d["stats"]["udp_proxy"]["netflow"]["proxy"]["udp_rx_pkts"];
  };
  auto tenantRx = [](const Json& d, const char* t) {
    return d["stats"]["udp_proxy"]["netflow"]["tenants"][t]["udp_receiver"]["udp_pkts_received"];
  };
  EXPECT_EQ(rx(docs[0]), 10);
  EXPECT_EQ(rx(docs[1]), 25);  // both periods: the first post was not accepted
  // The base moves only with an accepted post: 25 - 0 = 25 here, then 31 - 25 = 6 in the next
  // document.
  EXPECT_EQ(rx(docs[2]), 6);
  EXPECT_EQ(tenantRx(docs[1], "acme"), 9);
  EXPECT_EQ(tenantRx(docs[1], "beta"), 3);  // new since the last accepted post: full count
  EXPECT_EQ(tenantRx(docs[2], "acme"), 0);
  // A post counts itself before its document is built: 2 - 0 here, and 3 - 2 = 1 in the third
  // document.
  EXPECT_EQ(docs[1]["stats"]["control"]["stats_posts"], 2);
  EXPECT_EQ(docs[1]["stats"]["control"]["stats_posts_failed"], 1);
  EXPECT_EQ(docs[2]["stats"]["control"]["stats_posts"], 1);
  EXPECT_EQ(docs[2]["stats"]["control"]["stats_posts_failed"], 0);
  EXPECT_EQ(docs[2]["stats"]["control"]["num_requests"], 1);

  // Events travel once, with the post that took them (even a failed one).
  ASSERT_TRUE(docs[0]["events"].is_array());
  ASSERT_EQ(docs[0]["events"].size(), 1u);
  EXPECT_EQ(docs[0]["events"][0]["msg"], "boom");
  EXPECT_EQ(docs[0]["events"][0]["id"], 0);
  // With no events collected the key is still present, holding null.
  EXPECT_TRUE(docs[1]["events"].is_null());
  EXPECT_TRUE(docs[0]["exporters"]["exporters"].is_object());
}

TEST_F(ProxyControlTest, StatisticsThatRunOutOfMemoryAreAFailedPostAndTheNextOneCarriesThem) {
  make(config());
  cp.setDefaultConfig({200, R"({"control_cfg":{"poll_period_sec":1}})"});
  onMain([&] {
    udp.counters.UdpRxPkts = 10;
    udp.outOfMemory = true;
  });
  // The configuration was accepted before the statistics were gathered, so the pass still
  // succeeds.
  ASSERT_TRUE(control->PollOnce());
  EXPECT_TRUE(only(cp.requests(), false).empty()) << "nothing to post";
  EXPECT_EQ(control->GetCounters().StatsPostsFailed, 1u);
  EXPECT_EQ(control->GetCounters().OutOfMemory, 1u);

  onMain([&] {
    udp.counters.UdpRxPkts = 15;
    udp.outOfMemory = false;
  });
  ASSERT_TRUE(control->PollOnce()) << "the main loop went on";
  const auto posts = only(cp.requests(), false);
  ASSERT_EQ(posts.size(), 1u);
  const Json doc = Json::parse(posts[0].body);
  // The failed gathering left the base at zero, so the full 15 is reported rather than 15 - 10 =
  // 5.
  EXPECT_EQ(doc["stats"]["udp_proxy"]["netflow"]["proxy"]["udp_rx_pkts"], 15);
  EXPECT_EQ(doc["stats"]["control"]["out_of_memory"], 1);
  EXPECT_EQ(doc["stats"]["control"]["stats_posts_failed"], 1);
}

TEST_F(ProxyControlTest, TheThreadPollsAboutASecondAfterStartAndStopsWhenDestroyed) {
  // Zero marks a clock that has not been set, so any other value later shows that the running
  // client refreshed it.
  cachedUnixTime.store(0);
  make(config());
  control->Start();
  auto reqs = cp.waitForCount(1, 10s);
  ASSERT_GE(reqs.size(), 1u);
  // The configuration has no JWT yet, so the first request falls back on the agent token.
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic YWdlbnQ6cHc=");
  // The pass that polled refreshes the cached clock afterwards.
  EXPECT_TRUE(eventually([] { return loadCachedUnixTime() != 0; }));
  EXPECT_GT(loadCachedUnixTime(), 0);
  control.reset();  // wakes the thread from its pause between passes and joins it
  // The cached clock is a global, so it is put back for the tests that follow.
  cachedUnixTime.store(0);
}

}  // namespace
}  // namespace zel::proxy
