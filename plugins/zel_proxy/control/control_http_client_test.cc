/*
 * Checks the control-plane HTTP helpers without a server: URL rendering, Init's checks, query
 * escaping and the redacted request dump. The URL tests start from the default target and change
 * only the fields under test, so they also pin the default templates. Tables drive most cases, and
 * each failure message carries the row's name or expected text.
 */
#include "plugins/zel_proxy/control/control_http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel::proxy {
namespace {

// Takes the target from a full default configuration instead of building one by hand, so a changed
// default shows up in these tests.
ProxyControlTargetUrl defaultTarget() {
  ZelProxyConfigParams p;
  p.SetDefault();
  return p.control_cfg.target_url;
}

TEST(ControlUrlsTest, TemplatesRenderWithTheTargetFields) {
  struct Case {
    const char* name;
    std::string scheme, host, base;
    uint64_t port;
    std::string wantConfig, wantStats;
  };
  const std::vector<Case> cases = {
      {"http on 8080, empty base path", "http", "cp.example", "", 8080,
       "http://cp.example:8080/zel/public/api/etc/configuration",
       "http://cp.example:8080/zel/public/api/etc/statistics"},
      {"https with a base path", "https", "10.0.0.1", "/tenant-a", 443,
       "https://10.0.0.1:443/tenant-a/zel/public/api/etc/configuration",
       "https://10.0.0.1:443/tenant-a/zel/public/api/etc/statistics"},
  };
  for (const Case& c : cases) {
    // A fresh target for each row keeps one row's fields from leaking into the next; both
    // templates stay at their defaults.
    ProxyControlTargetUrl t = defaultTarget();
    t.scheme = c.scheme;
    t.host = c.host;
    t.port = c.port;
    t.base_path = c.base;
    auto cfg = GetConfigUrl(t);
    auto stats = GetStatsUrl(t);
    ASSERT_TRUE(cfg && stats) << c.name;
    EXPECT_EQ(*cfg, c.wantConfig) << c.name;
    EXPECT_EQ(*stats, c.wantStats) << c.name;
  }
}

TEST(ControlUrlsTest, DefaultsPointAtLocalhost) {
  auto cfg = GetConfigUrl(defaultTarget());
  ASSERT_TRUE(cfg);
  // The default port is 0 and is still written into the URL, so a real target has to set it.
  EXPECT_EQ(*cfg, "http://localhost:0/zel/public/api/etc/configuration");
}

TEST(ControlUrlsTest, OtherTargetFieldsCanBeNamed) {
  ProxyControlTargetUrl t = defaultTarget();
  t.network = "tcp6";
  // Network is not part of the default URLs; it reaches the template through the target's template
  // data.
  t.config_url_format = "http://h/{{.Network}}";
  auto cfg = GetConfigUrl(t);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, "http://h/tcp6");
}

TEST(ControlUrlsTest, BadTemplatesAndNetworksFailInit) {
  // Declared ahead of the clients, so it is destroyed after them, as Init requires.
  const std::atomic<bool> stop{false};
  struct Case {
    const char* name;
    std::string network, configFormat, statsFormat;
    std::string wantError;  // substring
  };
  const std::vector<Case> cases = {
      {"udp network", "udp", "", "",
       "invalid network udp. Network values must be tcp, tcp4 ot tcp6"},
      {"empty network", "", "", "", "invalid network . Network values must be tcp, tcp4 ot tcp6"},
      {"config template does not parse", "tcp", "http://{{.Host", "", ""},
      {"stats template names nothing", "tcp", "", "http://{{.Nope}}/", ""},
  };
  for (const Case& c : cases) {
    ProxyControlTargetUrl t = defaultTarget();
    t.network = c.network;
    // A row without a template of its own keeps the default, so each row breaks just the part it
    // is named after.
    if (!c.configFormat.empty()) t.config_url_format = c.configFormat;
    if (!c.statsFormat.empty()) t.stats_url_format = c.statsFormat;
    ControlHttpClient client;
    auto r = client.Init(t, stop);
    ASSERT_FALSE(r) << c.name;
    // The network rows compare the whole error text. The template rows only have to fail, since
    // their wording comes from the template renderer.
    if (!c.wantError.empty()) {
      EXPECT_EQ(r.error().text(), c.wantError) << c.name;
    }
  }
  // The accepted networks set up a client although nothing is contacted, so Init can be tested
  // offline.
  for (const char* n : {"tcp", "tcp4", "tcp6"}) {
    ProxyControlTargetUrl t = defaultTarget();
    t.network = n;
    ControlHttpClient client;
    EXPECT_TRUE(client.Init(t, stop)) << n;
    EXPECT_EQ(client.GetConfigURL, "http://localhost:0/zel/public/api/etc/configuration");
  }
}

TEST(ControlQueryTest, AgentIdFirstAndValuesFormEscaped) {
  struct Case {
    std::string agent, tenants, want;
  };
  const std::vector<Case> cases = {
      {"dev-1", "", "agentId=dev-1"},
      {"dev-1", "acme", "agentId=dev-1&tenants=acme"},
      {"dev 1", "acme,beta co", "agentId=dev+1&tenants=acme%2Cbeta+co"},
      {"a&b=c/d", "x?y", "agentId=a%26b%3Dc%2Fd&tenants=x%3Fy"},
      {"h\xc3\xa9", "", "agentId=h%C3%A9"},
  };
  // Escaping works on bytes: the two-byte character in the last row becomes two escapes, %C3%A9.
  // The comma that joins tenants is escaped too, as %2C.
  for (const Case& c : cases) EXPECT_EQ(BuildConfigQuery(c.agent, c.tenants), c.want) << c.want;
}

TEST(ControlDumpTest, AuthorizationIsRedacted) {
  const std::string dump =
      DumpHttpRequest("GET", "http://h/c?agentId=a",
                      {{"X_agent_id", "a"}, {"Authorization", "Bearer secret.jwt.value"}}, "");
  // The token contains "secret", so this fails if the value shows up in the dump under any header.
  EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Authorization: <redacted>\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("GET http://h/c?agentId=a HTTP/1.1\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("X_agent_id: a\r\n"), std::string::npos) << dump;
}

}  // namespace
}  // namespace zel::proxy
