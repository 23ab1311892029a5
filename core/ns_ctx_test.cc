// Namespaces: client indexes (duplicates, removal with missing entries, address updates,
// lookups), client iteration and its interruption, the "ns" counters; and the thread
// context's registry of namespaces with its iteration and default plugins.
#include "core/ns_ctx.h"

#include <gtest/gtest.h>

#include "core/client.h"
#include "core/ns_registry.h"
#include "core/ns_test_plugins.h"
#include "core/thread_ctx.h"

namespace zel {
namespace {

using testing_ns::recOf;

MACKey mac(uint8_t last) {
  return MACKey{{0x00, 0x11, 0x22, 0x33, 0x44, last}};
}
Ipv4Key ip4(uint32_t v) {
  Ipv4Key k;
  k.SetUint32(v);
  return k;
}
Ipv6Key ip6(const char* text) {
  Ipv6Key k;
  EXPECT_TRUE(parseIpv6(text, k)) << text;
  return k;
}
CTunnelKey tunnel(uint16_t vport, uint16_t tci0 = 0) {
  CTunnelKey k;
  k.SetJson(CTunnelDataJson{vport, {0, 0}, {tci0, 0}, std::nullopt});
  return k;
}

// A namespace whose IPv4 index can lose an entry behind its clients' back.
struct NsWithLossyIndex : CNSCtx {
  using CNSCtx::CNSCtx;
  void dropIpv4Index(const Ipv4Key& ip) { mapIpv4_.erase(ip); }
};

class NsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_ns::registerTestPlugins(); }

  Result<CClient*> add(const MACKey& m, const Ipv4Key& v4 = {}, const Ipv6Key& v6 = {}) {
    return ns.AddClient(std::make_unique<CClient>(&ns, m, v4, Ipv4Key{}, v6));
  }

  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  NsWithLossyIndex ns{&ctx, tunnel(5, 10)};
};

TEST_F(NsTest, DuplicatesAreRefusedAndTheFirstClientStays) {
  auto first = add(mac(1), ip4(0x0A000001), ip6("2001:db8::1"));
  ASSERT_TRUE(first);
  struct Case {
    MACKey m;
    Ipv4Key v4;
    Ipv6Key v6;
    const char* text;
  } cases[] = {
      {MACKey{}, {}, {}, " Adding client with invalid zero MAC (zero)"},
      {mac(1), {}, {}, " client with the same MAC [0 17 34 51 68 1] already exist"},
      {mac(2), ip4(0x0A000001), {}, " client with the same IPv4 [10 0 0 1] already exist"},
      {mac(3),
       {},
       ip6("2001:db8::1"),
       " client with the same IPv6 [32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 1] already exist"},
  };
  for (const auto& c : cases) {
    auto r = add(c.m, c.v4, c.v6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(ns.ClientCount(), 1u);
  EXPECT_EQ(ns.CLookupByIPv4(ip4(0x0A000001)), *first);
  EXPECT_EQ(ns.CLookupByIPv6(ip6("2001:db8::1")), *first);
  EXPECT_EQ(ns.CLookupByMac(mac(1)), *first);
  EXPECT_EQ(ns.Stats().addClient, 1u);
  EXPECT_EQ(ns.ActiveClients(), 1u);
}

TEST_F(NsTest, RemovalCountsAMissingIndexEntryAndStillSucceeds) {
  auto c = add(mac(1), ip4(0x0A000001));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->PlugCtx.CreatePlugins({"nst-rec"}, {""}));
  ns.dropIpv4Index(ip4(0x0A000001));

  ASSERT_TRUE(ns.RemoveClient(*c));
  EXPECT_EQ(ns.Stats().errRemoveIPv4tbl, 1u);
  EXPECT_EQ(ns.Stats().removeClient, 1u);
  EXPECT_EQ(ns.ClientCount(), 0u);
  EXPECT_EQ(ns.GetFirstClient(), nullptr);

  // The "ns" database reports the refreshed active count and the error.
  const CounterJson v = ns.CounterDb().MarshalValues(false);
  EXPECT_EQ(v, (CounterJson{{"addClient", 1}, {"errRemoveIPv4tbl", 1}, {"removeClient", 1}}));
  EXPECT_EQ(ns.CounterDb().MarshalValues(true)["activeClient"], 0);
}

TEST_F(NsTest, RemovalLeavesAnotherClientsEntryAlone) {
  auto a = add(mac(1), ip4(0x0A000001));
  ASSERT_TRUE(a);
  ns.dropIpv4Index(ip4(0x0A000001));
  // The address is free again in the index, so another client takes it.
  auto b = add(mac(2), ip4(0x0A000001));
  ASSERT_TRUE(b);
  ASSERT_TRUE(ns.RemoveClient(*a));
  EXPECT_EQ(ns.Stats().errRemoveIPv4tbl, 1u);
  EXPECT_EQ(ns.CLookupByIPv4(ip4(0x0A000001)), *b);
}

TEST_F(NsTest, RemovalErrors) {
  CClient stranger(&ns, mac(9), {}, {}, {});
  auto r = ns.RemoveClient(&stranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " client with the MAC [0 17 34 51 68 9] does not exist");
  EXPECT_EQ(ns.Stats().errRemoveMactbl, 1u);

  CClient zero(&ns, MACKey{}, {}, {}, {});
  r = ns.RemoveClient(&zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " Removing client with invalid zero MAC (zero)");
  EXPECT_EQ(ns.Stats().errInvalidMac, 1u);
}

TEST_F(NsTest, AddressUpdatesMoveTheIndexEntry) {
  auto a = add(mac(1), ip4(0x0A000001));
  auto b = add(mac(2), ip4(0x0A000002));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->PlugCtx.CreatePlugins({"nst-rec"}, {""}));

  ASSERT_TRUE((*a)->UpdateIPv4(ip4(0x0A000003)));
  EXPECT_EQ(ns.CLookupByIPv4(ip4(0x0A000003)), *a);
  EXPECT_EQ(ns.CLookupByIPv4(ip4(0x0A000001)), nullptr);
  ASSERT_TRUE((*a)->UpdateIPv4(ip4(0x0A000003))) << "same value: nothing happens";
  EXPECT_EQ(recOf((*a)->PlugCtx)->events,
            std::vector<std::string>{"update_ipv4:10.0.0.1->10.0.0.3"});

  // Taking another client's address fails and leaves the client without one.
  auto r = (*a)->UpdateIPv4(ip4(0x0A000002));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            " Something is wrong, couldn't update client with new ipv4 [10 0 0 2] ");
  EXPECT_TRUE((*a)->Ipv4.IsZero());
  EXPECT_EQ(ns.CLookupByIPv4(ip4(0x0A000002)), *b);

  // IPv6: static and DHCPv6 share one index.
  ASSERT_TRUE((*a)->UpdateIPv6(ip6("2001:db8::1")));
  r = (*b)->UpdateDIPv6(ip6("2001:db8::1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            " Something is wrong, couldn't update client with new ipv6 "
            "[32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 1] ");
  ASSERT_TRUE((*a)->UpdateIPv6(Ipv6Key{})) << "zero clears";
  EXPECT_EQ(ns.Ipv6IndexSize(), 0u);

  // An address whose entry vanished is reported and cleared.
  ns.dropIpv4Index(ip4(0x0A000002));
  r = (*b)->UpdateIPv4(ip4(0x0A000009));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " Something is wrong, couldn't find self ipv4 [10 0 0 2] ");
  EXPECT_TRUE((*b)->Ipv4.IsZero());
}

TEST_F(NsTest, LookupByLinkLocalOrGlobalAddress) {
  auto a = add(mac(0x55));
  auto b = add(mac(0x66), {}, ip6("2001:db8::abcd"));
  ASSERT_TRUE(a && b);
  CClientIpv6Nd r;
  r.Prefix = ip6("2001:db8:1:2::");
  r.PrefixLen = 64;
  (*a)->Ipv6Router = r;

  EXPECT_EQ(ns.CLookupByIPv6LocalGlobal(ip6("fe80::211:22ff:fe33:4455")), *a);
  EXPECT_EQ(ns.CLookupByIPv6LocalGlobal(ip6("2001:db8:1:2:211:22ff:fe33:4455")), *a);
  EXPECT_EQ(ns.CLookupByIPv6LocalGlobal(ip6("2001:db8:9:9:211:22ff:fe33:4455")), nullptr)
      << "foreign prefix";
  EXPECT_EQ(ns.CLookupByIPv6LocalGlobal(ip6("2001:db8::abcd")), *b);
  EXPECT_EQ(ns.CLookupByIPv6LocalGlobal(ip6("ff02::1")), nullptr) << "multicast";
  EXPECT_EQ(ns.CLookupByIPv6LocalGlobal(Ipv6Key{}), nullptr);
}

TEST_F(NsTest, IterationInOrderAndInterruptedByAnAdd) {
  auto r = ns.GetNext(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " Iterator is not ready- reset the iterator  ");
  EXPECT_FALSE(ns.IterReset()) << "empty";

  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(add(mac(i)));
  ASSERT_TRUE(ns.IterReset());
  auto first = ns.GetNext(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<MACKey>{mac(1), mac(2)}));
  EXPECT_FALSE(ns.IterIsStopped());

  ASSERT_TRUE(add(mac(4)));
  r = ns.GetNext(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " iterator was interrupted , reset and start again ");

  // A removal interrupts as well; a reset starts over.
  ASSERT_TRUE(ns.IterReset());
  ASSERT_TRUE(ns.RemoveClient(ns.CLookupByMac(mac(1))));
  EXPECT_FALSE(ns.GetNext(1));
  ASSERT_TRUE(ns.IterReset());
  auto all = ns.GetNext(255);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<MACKey>{mac(2), mac(3), mac(4)}));
  EXPECT_TRUE(ns.IterIsStopped());
}

TEST_F(NsTest, InfoAndDump) {
  ASSERT_TRUE(add(mac(1)));
  ASSERT_TRUE(ns.PlugCtx.CreatePlugins({"nst-rec"}, {""}));
  EXPECT_EQ(json::encode(ns.GetInfo()),
            R"({"vport":5,"tci":[10,0],"tpid":[33024,0],"active_clients":1,)"
            R"("plug_names":["nst-rec"]})");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  ns.Dump(f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len),
            " clients : 5,{8100:000a},{0000:0000}\n MAC : [0 17 34 51 68 1] \n");
  free(buf);
}

// ---- the registry ----

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_ns::registerTestPlugins(); }
  CNsRegistry& reg() { return ctx.GetNsRegistry(); }

  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
};

TEST_F(RegistryTest, AddRemoveAndTheirRefusals) {
  ASSERT_TRUE(reg().AddNsRpcSlice(R"({"tunnels":[{"vport":1},{"vport":2,"tci":[10,0]}]})"));
  EXPECT_EQ(reg().Size(), 2u);
  EXPECT_TRUE(reg().HasNs(tunnel(2, 10)));

  auto r = reg().AddNsRpcSlice(R"({"tunnels":[{"vport":3},{"vport":1},{"vport":4}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            " error there is a valid namespace for this tunnel: 1,{0000:0000},{0000:0000}, can't "
            "add it ");
  EXPECT_TRUE(reg().HasNs(tunnel(3))) << "added before the failure";
  EXPECT_FALSE(reg().HasNs(tunnel(4)));

  auto dup = reg().AddNs(tunnel(3), std::make_unique<CNSCtx>(&ctx, tunnel(3)));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "ns with tunnel 3,{0000:0000},{0000:0000} already exists");

  // A namespace with active clients stays.
  CNSCtx* ns = reg().GetNs(tunnel(2, 10));
  ASSERT_TRUE(
      ns->AddClient(std::make_unique<CClient>(ns, mac(1), Ipv4Key{}, Ipv4Key{}, Ipv6Key{})));
  r = reg().RemoveNsRpcSlice(R"({"tunnels":[{"vport":2,"tci":[10,0]}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "ns with tunnel 2,{8100:000a},{0000:0000} still has active clients, remove them");
  ASSERT_TRUE(ns->RemoveClient(ns->CLookupByMac(mac(1))));
  ASSERT_TRUE(reg().RemoveNsRpcSlice(R"({"tunnels":[{"vport":2,"tci":[10,0]}]})"));

  r = reg().RemoveNsRpcSlice(R"({"tunnels":[{"vport":1},{"vport":9}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " error can't find a valid namespace for this tunnel");
  EXPECT_FALSE(reg().HasNs(tunnel(1))) << "removed before the failure";
  r = reg().RemoveNsRpc(R"({"tun":{"vport":9}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " error can't find a  valid namespace for this tunnel");
  EXPECT_EQ(reg().RemoveNs(tunnel(9)).error().text(),
            "ns with tunnel 9,{0000:0000},{0000:0000} does not exist, could not remove");

  const CThreadCtxStats& s = reg().Stats();
  EXPECT_EQ(s.addNs, 3u);
  EXPECT_EQ(s.removeNs, 2u);
  EXPECT_EQ(s.activeNs, 1u);

  auto bad = reg().AddNsRpcSlice(R"({"tunnels":[]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "field \"tunnels\" is required");
}

TEST_F(RegistryTest, IterationTwoThenOneThenStoppedAndInterruptedByAnAdd) {
  auto r = reg().GetNext(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " Iterator is not ready- reset the iterator");
  ASSERT_TRUE(reg().AddNsRpcSlice(R"({"tunnels":[{"vport":1},{"vport":2},{"vport":3}]})"));

  ASSERT_TRUE(reg().IterReset());
  auto a = reg().GetNext(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<CTunnelKey>{tunnel(1), tunnel(2)}));
  auto b = reg().GetNext(2);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::vector<CTunnelKey>{tunnel(3)});
  EXPECT_TRUE(reg().IterIsStopped());

  ASSERT_TRUE(reg().IterReset());
  ASSERT_TRUE(reg().GetNext(1));
  ASSERT_TRUE(reg().AddNsRpc(R"({"tun":{"vport":4}})"));
  r = reg().GetNext(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), " iterator was interrupted , reset and start again ");

  auto again = reg().AddNsRpc(R"({"tun":{"vport":4}})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), " error there is valid namespace for this tunnel, can't add it ");

  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  reg().Dump(f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len),
            " namespace  \n KEY : 1,{0000:0000},{0000:0000}\n \n KEY : 2,{0000:0000},{0000:0000}\n"
            " \n KEY : 3,{0000:0000},{0000:0000}\n \n KEY : 4,{0000:0000},{0000:0000}\n \n");
  free(buf);
}

TEST_F(RegistryTest, PluginsFromTheTunnelOrTheDefaults) {
  reg().DefNsPlugs = PluginInitMap{{"nst-rec", json::RawJson{R"({"from":"default"})"}}};
  ASSERT_TRUE(reg().AddNsRpcSlice(
      R"({"tunnels":[{"vport":1},{"vport":2,"plugs":{"nst-rec":{"from":"tunnel"}}}]})"));
  EXPECT_EQ(recOf(reg().GetNs(tunnel(1))->PlugCtx)->init, R"({"from":"default"})");
  EXPECT_EQ(recOf(reg().GetNs(tunnel(2))->PlugCtx)->init, R"({"from":"tunnel"})");

  auto p = reg().GetNsPlugin(R"({"tun":{"vport":1}})", "nst-rec");
  ASSERT_TRUE(p);
  auto missing = reg().GetNsPlugin(R"({"tun":{"vport":1}})", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), " error there is no valid plugin nope for this tunnel ");

  auto r = reg().AddNsRpcSlice(R"({"tunnels":[{"vport":3,"plugs":{"nst-rec":"fail"}}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not add plugin nst-rec: refused init");
  EXPECT_TRUE(reg().HasNs(tunnel(3))) << "the namespace stays";
  r = reg().AddNsRpcSlice(R"({"tunnels":[{"vport":4,"plugs":{"no-such-plugin":{}}}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plugin no-such-plugin does not exist");

  // Removal tells the removed namespace's plugins, and only those.
  testing_ns::RecPlugin* kept = recOf(reg().GetNs(tunnel(1))->PlugCtx);
  const int removedBefore = testing_ns::g_removedTotal;
  ASSERT_TRUE(reg().RemoveNs(tunnel(2)));
  EXPECT_EQ(testing_ns::g_removedTotal, removedBefore + 1);
  EXPECT_EQ(kept->removed, 0);

  // Client plugins by key and MAC.
  CNSCtx* ns = reg().GetNs(tunnel(1));
  auto c = ns->AddClient(std::make_unique<CClient>(ns, mac(1), Ipv4Key{}, Ipv4Key{}, Ipv6Key{}));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->PlugCtx.CreatePlugins({"nst-rec"}, {""}));
  auto cp = reg().GetClientPluginJson(R"({"tun":{"vport":1},"mac":[0,17,34,51,68,1]})", "nst-rec");
  ASSERT_TRUE(cp);
  EXPECT_EQ((*cp)->Client, *c);
  struct Case {
    CTunnelKey key;
    MACKey m;
    const char* plugin;
    const char* text;
  } cases[] = {
      {tunnel(8), mac(1), "nst-rec", "error there is no valid namespace for this tunnel "},
      {tunnel(1), mac(2), "nst-rec",
       "error there is no valid client [0 17 34 51 68 2] for this MAC "},
      {tunnel(1), MACKey{}, "nst-rec",
       "error there is no valid client [0 0 0 0 0 0] for this MAC "},
      {tunnel(1), mac(1), "nope", "error there is no valid plugin nope for this client "},
  };
  for (const auto& k : cases) {
    auto e = reg().GetClientPlugin(k.key, k.m, k.plugin);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), k.text);
  }
  auto many =
      reg().GetClientsPluginJson(R"({"tun":{"vport":1},"macs":[[0,17,34,51,68,1]]})", "nst-rec");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 1u);
}

}  // namespace
}  // namespace zel
