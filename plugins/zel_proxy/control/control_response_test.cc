/*
 * Pins how configuration answers are read: what absent keys turn into, how an explicit false or
 * zero stays distinct from an absent key, which bodies are refused, and what the log may show. The
 * decoding tests go through DecodeControlPlaneResponse with a known current period, so a kept
 * period can be told from a received one.
 */
#include "plugins/zel_proxy/control/control_response.h"

#include <gtest/gtest.h>

#include <string>

namespace zel::proxy {
namespace {

// The period 42 can only come from the argument, as none of the bodies has one. The last body also
// shows that an unknown key is ignored and is not an error.
TEST(ControlResponseTest, AbsentKeysMeanNoTenantsEmptyAllowlistNoJwtAndTheSamePeriod) {
  for (const char* body : {"{}", R"({"control_cfg":{}})", R"({"unknown":[1,2]})"}) {
    auto r = DecodeControlPlaneResponse(body, 42);
    ASSERT_TRUE(r) << body << ": " << r.error().text();
    EXPECT_EQ(r->control_cfg.poll_period_sec, 42u) << body;
    EXPECT_EQ(r->control_cfg.jwt, "") << body;
    EXPECT_TRUE(r->tenants.empty()) << body;
    // An enabled allowlist with no entries admits no source, which is how a missing filter comes
    // to block everything.
    EXPECT_TRUE(r->traffic_filter.enable_allowlist) << body;
    EXPECT_FALSE(r->traffic_filter.use_ip_port_name) << body;
    EXPECT_TRUE(r->traffic_filter.ip_list.empty()) << body;
    EXPECT_FALSE(r->udp_proxy.netflow.enabled.has_value()) << body;
    EXPECT_FALSE(r->udp_proxy.netflow.port.has_value()) << body;
    EXPECT_FALSE(r->http_proxy.enabled.has_value()) << body;
    EXPECT_FALSE(r->http_proxy.netflow.enabled.has_value()) << body;
  }
}

TEST(ControlResponseTest, PresentKeysAreReadAndFalseOrZeroIsToldFromAbsent) {
  auto r = DecodeControlPlaneResponse(R"({
    "control_cfg": {"poll_period_sec": 7, "jwt": "cp-jwt"},
    "traffic_filter": {"enable_allowlist": false, "ip_list": [
        {"ip": "10.0.0.1", "is_allowlist": true, "uuid": "u1", "tenant": "acme"}]},
    "udp_proxy": {"netflow": {"enabled": false, "port": 0,
                              "traffic_mirroring": {"ipv4": {"enabled": true,
                                  "dest_ip": "10.9.9.9", "dest_port": 2055}}},
                  "plexo": {"enabled": true}},
    "http_proxy": {"enabled": true, "port": 8443, "netflow": {"enabled": false}},
    "tenants": {"acme": {"jwt": "t-acme"}, "beta": {}}
  })",
                                      300);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->control_cfg.poll_period_sec, 7u);
  EXPECT_EQ(r->control_cfg.jwt, "cp-jwt");
  EXPECT_FALSE(r->traffic_filter.enable_allowlist);
  ASSERT_EQ(r->traffic_filter.ip_list.size(), 1u);
  EXPECT_EQ(r->traffic_filter.ip_list[0].tenant, "acme");
  // has_value is asserted before the value is read: a present false must arrive as a set optional
  // holding false, not as an empty one.
  ASSERT_TRUE(r->udp_proxy.netflow.enabled.has_value());
  EXPECT_FALSE(*r->udp_proxy.netflow.enabled);
  ASSERT_TRUE(r->udp_proxy.netflow.port.has_value());
  EXPECT_EQ(*r->udp_proxy.netflow.port, 0);
  EXPECT_TRUE(r->udp_proxy.netflow.traffic_mirroring.ipv4.enabled);
  EXPECT_EQ(r->udp_proxy.netflow.traffic_mirroring.ipv4.dest_port, 2055);
  EXPECT_EQ(r->http_proxy.port, std::optional<uint16_t>(8443));
  EXPECT_EQ(r->http_proxy.netflow.enabled, std::optional<bool>(false));
  // The body has no plexo key under http_proxy; the one under udp_proxy must not carry over.
  EXPECT_FALSE(r->http_proxy.plexo.enabled.has_value());
  ASSERT_EQ(r->tenants.size(), 2u);
  EXPECT_EQ(r->tenants.at("acme").jwt, "t-acme");
  // A tenant without a token is still a tenant and is kept with an empty one.
  EXPECT_EQ(r->tenants.at("beta").jwt, "");
}

// One bad member fails the whole answer, so no partly read configuration is returned. The bodies
// cover broken JSON, a wrong top-level type, a negative and a fractional period, a port above
// 65535, and members of the wrong type.
TEST(ControlResponseTest, MalformedAnswersAreErrors) {
  for (const char* body :
       {"", "not json", "{", "[]", R"({"control_cfg":{"poll_period_sec":-1}})",
        R"({"control_cfg":{"poll_period_sec":1.5}})", R"({"udp_proxy":{"netflow":{"port":70000}}})",
        R"({"tenants":{"a":{"jwt":5}}})", R"({"traffic_filter":"x"})"}) {
    EXPECT_FALSE(DecodeControlPlaneResponse(body, 300)) << body;
  }
}

TEST(ControlResponseTest, JwtsAreRedactedAtAnyDepthForTheLog) {
  const std::string shown = RedactJwtsForLog(
      R"({"control_cfg":{"jwt":"secret-1","poll_period_sec":5},"tenants":{"a":{"jwt":"secret-2"}},)"
      R"("list":[{"jwt":"secret-3"}]})");
  // All three tokens start with "secret", so a single search covers the nested object, the tenant
  // map and the array.
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("poll_period_sec":5)"), std::string::npos) << shown;
  // The count is the length of the input: "jwt=secret" has 10 bytes.
  EXPECT_EQ(RedactJwtsForLog("jwt=secret"), "<not JSON, 10 bytes>");
}

}  // namespace
}  // namespace zel::proxy
