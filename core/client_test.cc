// A client's addresses (link-local, SLAAC, source choice, gateways) and the resolution of
// its gateways on the timer wheel.
#include "core/client.h"

#include <gtest/gtest.h>

#include "core/ns_ctx.h"
#include "core/ns_test_plugins.h"
#include "core/thread_ctx.h"

namespace zel {
namespace {

using testing_ns::recOf;

Ipv6Key v6(const char* text) {
  Ipv6Key k;
  EXPECT_TRUE(parseIpv6(text, k)) << text;
  return k;
}

constexpr MACKey kMac{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};

// A thread context without a tick thread; this test's thread is its main thread and feeds
// ticks by hand.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_ns::registerTestPlugins(); }

  CClient& add(const MACKey& mac = kMac) {
    auto c = ns.AddClient(std::make_unique<CClient>(&ns, mac, Ipv4Key{}, Ipv4Key{}, Ipv6Key{}));
    EXPECT_TRUE(c);
    return **c;
  }
  static CClientIpv6Nd router(const char* prefix, uint8_t len) {
    CClientIpv6Nd r;
    r.Prefix = v6(prefix);
    r.PrefixLen = len;
    r.Ipv6 = v6("fe80::1");
    r.Dgmac = MACKey{{2, 0, 0, 0, 0, 1}};
    return r;
  }
  void tick(int n) {
    for (int i = 0; i < n; ++i) ctx.HandleMainTimerTicks();
  }

  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  CNSCtx ns{&ctx, CTunnelKey{}};
};

TEST_F(ClientTest, LinkLocalAndSlaacAddresses) {
  CClient& c = add();
  EXPECT_EQ(c.GetIpv6LocalLink().ToIP(), "fe80::211:22ff:fe33:4455");
  EXPECT_FALSE(c.GetIpv6Slaac()) << "no router";

  c.Ipv6Router = router("2001:db8:1:2::", 48);
  EXPECT_FALSE(c.GetIpv6Slaac()) << "only a /64 prefix gives a SLAAC address";
  c.Ipv6Router = router("::", 64);
  EXPECT_FALSE(c.GetIpv6Slaac()) << "zero prefix";

  c.Ipv6Router = router("2001:db8:1:2::", 64);
  ASSERT_TRUE(c.GetIpv6Slaac());
  EXPECT_EQ(c.GetIpv6Slaac()->ToIP(), "2001:db8:1:2:211:22ff:fe33:4455");

  EXPECT_TRUE(c.IsValidPrefix(v6("fe80::99")));
  EXPECT_TRUE(c.IsValidPrefix(v6("2001:db8:1:2::7")));
  EXPECT_FALSE(c.IsValidPrefix(v6("2001:db8:1:3::7")));
  EXPECT_FALSE(c.IsValidPrefix(v6("fe80:0:0:1::7")));

  EXPECT_TRUE(c.OwnsIPv6(v6("fe80::211:22ff:fe33:4455")));
  EXPECT_TRUE(c.OwnsIPv6(v6("2001:db8:1:2:211:22ff:fe33:4455")));
  EXPECT_FALSE(c.OwnsIPv6(v6("2001:db8:1:2::1")));

  const CClientInfo info = c.GetInfo();
  EXPECT_EQ(info.Ipv6Local.ToIP(), "fe80::211:22ff:fe33:4455");
  EXPECT_EQ(info.Ipv6Slaac.ToIP(), "2001:db8:1:2:211:22ff:fe33:4455");
}

TEST_F(ClientTest, SourceAddressPrefersDhcpThenStaticThenSlaac) {
  CClient& c = add();
  auto none = c.GetSourceIPv6();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), " No IPv6 found for this client! client [0 17 34 51 68 85] ");
  EXPECT_TRUE(c.ResolveSourceIPv6().IsZero());

  c.Ipv6Router = router("2001:db8:1:2::", 64);
  EXPECT_EQ(c.GetSourceIPv6()->ToIP(), "2001:db8:1:2:211:22ff:fe33:4455");
  ASSERT_TRUE(c.UpdateIPv6(v6("2001:db8::10")));
  EXPECT_EQ(c.GetSourceIPv6()->ToIP(), "2001:db8::10");
  ASSERT_TRUE(c.UpdateDIPv6(v6("2001:db8::20")));
  EXPECT_EQ(c.GetSourceIPv6()->ToIP(), "2001:db8::20");
  EXPECT_EQ(c.ResolveSourceIPv6().ToIP(), "2001:db8::20");
  EXPECT_TRUE(c.OwnsIPv6(v6("2001:db8::10")));
  EXPECT_TRUE(c.OwnsIPv6(v6("2001:db8::20")));
}

TEST_F(ClientTest, GatewaysForcedResolvedOrFromTheRouter) {
  CClient& c = add();
  const MACKey forced{{2, 2, 2, 2, 2, 2}};
  const MACKey learnt{{4, 4, 4, 4, 4, 4}};

  EXPECT_FALSE(c.ResolveIPv4DGMac());
  c.DGW = CClientDg{false, learnt};
  EXPECT_FALSE(c.ResolveIPv4DGMac()) << "not resolved yet";
  c.DGW->Resolve = true;
  EXPECT_EQ(c.ResolveIPv4DGMac(), learnt);
  c.ForceDGW = true;
  c.Ipv4ForcedgMac = forced;
  EXPECT_EQ(c.ResolveIPv4DGMac(), forced);

  EXPECT_FALSE(c.ResolveIPv6DGMac());
  EXPECT_FALSE(c.ResolveDGIPv6());
  EXPECT_FALSE(c.ResolveDGv6());
  EXPECT_EQ(c.GetIPv6MTU(), 1500);

  c.Ipv6Router = router("2001:db8:1:2::", 64);
  c.Ipv6Router->Mtu = 1400;
  EXPECT_EQ(c.ResolveIPv6DGMac(), c.Ipv6Router->Dgmac);
  EXPECT_EQ(c.ResolveDGIPv6(), v6("fe80::1"));
  EXPECT_EQ(c.ResolveDGv6(), std::pair(v6("fe80::1"), c.Ipv6Router->Dgmac));
  EXPECT_TRUE(c.IsDGIpv6(v6("fe80::1")));
  EXPECT_EQ(c.GetIPv6MTU(), 1400);

  // A configured gateway needs its own MAC; the router's does not stand in for it.
  c.DgIpv6 = v6("2001:db8::1");
  EXPECT_FALSE(c.ResolveDGv6());
  c.Ipv6DGW = CClientDg{true, learnt};
  EXPECT_EQ(c.ResolveDGv6(), std::pair(v6("2001:db8::1"), learnt));
  EXPECT_EQ(c.ResolveIPv6DGMac(), learnt);
  c.Ipv6ForceDGW = true;
  c.Ipv6ForcedgMac = forced;
  EXPECT_EQ(c.ResolveDGv6(), std::pair(v6("2001:db8::1"), forced));
  EXPECT_EQ(c.ResolveIPv6DGMac(), forced);
  EXPECT_TRUE(c.IsDGIpv6(v6("2001:db8::1")));
}

TEST_F(ClientTest, ResolutionWithNothingResolvedRunsSixTimesThenStops) {
  CClient& c = add();
  ASSERT_TRUE(c.PlugCtx.CreatePlugins({"nst-rec"}, {""}));
  c.AttemptResolve();
  EXPECT_EQ(c.ResolveAttempts(), 1) << "the immediate check";
  EXPECT_TRUE(c.ResolveTimerRunning());

  // Each retry waits 100 ticks.
  tick(99);
  EXPECT_EQ(c.ResolveAttempts(), 1);
  for (int i = 0; i < 2000 && c.ResolveTimerRunning(); ++i) tick(1);
  EXPECT_FALSE(c.ResolveTimerRunning());
  // 1 immediate check + 5 timer runs; the last one finds the budget spent.
  EXPECT_EQ(c.ResolveAttempts(), 5);
  EXPECT_EQ(c.BitMask(), 0);
  EXPECT_TRUE(recOf(c.PlugCtx)->events.empty()) << "nothing resolved, nothing broadcast";

  const uint64_t fired = ctx.GetTimerCtx().ProcessedEvents();
  tick(500);
  EXPECT_EQ(ctx.GetTimerCtx().ProcessedEvents(), fired);
}

TEST_F(ClientTest, ResolutionStopsWhenBothGatewaysAreKnown) {
  CClient& c = add();
  ASSERT_TRUE(c.PlugCtx.CreatePlugins({"nst-rec"}, {""}));
  c.ForceDGW = true;
  c.AttemptResolve();
  EXPECT_EQ(c.BitMask(), CClient::kIpv4Resolved);
  EXPECT_TRUE(c.ResolveTimerRunning());

  // The router shows up before the next check.
  c.Ipv6Router = router("2001:db8:1:2::", 64);
  for (int i = 0; i < 500 && c.ResolveTimerRunning(); ++i) tick(1);
  EXPECT_FALSE(c.ResolveTimerRunning());
  EXPECT_EQ(c.BitMask(), CClient::kIpv4Resolved | CClient::kIpv6Resolved);
  EXPECT_EQ(c.ResolveAttempts(), 1);
  EXPECT_EQ(recOf(c.PlugCtx)->events,
            (std::vector<std::string>{"dg_mac_resolved:1", "dg_mac_resolved:3"}));
}

TEST_F(ClientTest, RemovalStopsTheResolutionTimer) {
  CClient& c = add();
  ASSERT_TRUE(c.PlugCtx.CreatePlugins({"nst-rec"}, {""}));
  c.AttemptResolve();
  ASSERT_TRUE(c.ResolveTimerRunning());
  testing_ns::RecPlugin* rec = recOf(c.PlugCtx);
  ASSERT_EQ(ctx.GetTimerCtx().ActiveTimers(), 1u);
  c.OnRemove();
  EXPECT_FALSE(c.ResolveTimerRunning());
  EXPECT_EQ(rec->removed, 1);
  EXPECT_EQ(ctx.GetTimerCtx().ActiveTimers(), 0u);
  // Removing it from its namespace while armed again must not leave a dangling timer.
  c.AttemptResolve();
  ASSERT_TRUE(ns.RemoveClient(&c));
  EXPECT_EQ(ctx.GetTimerCtx().ActiveTimers(), 0u);
  tick(300);
}

TEST_F(ClientTest, CommandsL2HeaderAndUnicast) {
  CClientCmd cmd;
  ASSERT_TRUE(json::decodeValidate(
      R"({"mac":[0,17,34,51,68,85],"ipv4":[10,0,0,2],"ipv4_dg":[10,0,0,1],"ipv4_mtu":9000,
          "dg_ipv6":[32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,1],"ipv4_force_dg":true,
          "ipv4_force_mac":[2,2,2,2,2,2]})",
      cmd));
  CNSCtx tagged{&ctx, [] {
                  CTunnelKey k;
                  k.SetJson(CTunnelDataJson{5, {0, 0}, {10, 0}, std::nullopt});
                  return k;
                }()};
  auto c = CClient::NewClientCmd(&tagged, cmd);
  EXPECT_EQ(c->MTU, 9000);
  EXPECT_EQ(c->Maskv4.ToIP(), "255.255.255.255");
  EXPECT_EQ(c->DgIpv4.ToIP(), "10.0.0.1");
  EXPECT_EQ(c->DgIpv6.ToIP(), "2001:db8::1");
  EXPECT_TRUE(c->ForceDGW);
  EXPECT_EQ(c->ResolveIPv4DGMac(), (MACKey{{2, 2, 2, 2, 2, 2}}));

  const L2Header h = c->GetL2Header(true, 0x0800);
  const std::vector<uint8_t> want = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0x22,
                                     0x33, 0x44, 0x55, 0x81, 0x00, 0x00, 0x0A, 0x08, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(h.bytes().begin(), h.bytes().end()), want);
  EXPECT_EQ(tagged.GetL2Header(false, 0x0800).len, 18);

  const uint8_t toMe[7] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08};
  EXPECT_TRUE(c->IsUnicastToMe(toMe));
  EXPECT_FALSE(c->IsUnicastToMe(std::span(toMe, 6))) << "a frame must be longer than 6 bytes";

  CClientCmd noMac;
  auto r = json::decodeValidate(R"({"ipv4":[10,0,0,2]})", noMac);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "field \"mac\" is required");
}

TEST_F(ClientTest, GatewayChangeIsBroadcast) {
  CClient& c = add();
  ASSERT_TRUE(c.PlugCtx.CreatePlugins({"nst-rec"}, {""}));
  Ipv4Key gw;
  gw.SetUint32(0x0A000001);
  c.UpdateDgIpv4(gw);
  EXPECT_EQ(c.DgIpv4, gw);
  EXPECT_EQ(recOf(c.PlugCtx)->events, std::vector<std::string>{"update_dgipv4:0.0.0.0->10.0.0.1"});
}

}  // namespace
}  // namespace zel
