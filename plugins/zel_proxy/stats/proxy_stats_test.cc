#include "plugins/zel_proxy/stats/proxy_stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zel::proxy {
namespace {

using OJson = nlohmann::ordered_json;

std::vector<std::string> keysOf(const OJson& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Sets every counter of a flat record to base + index, so each field is distinct.
template <class T>
T numbered(uint64_t base) {
  T r;
  uint64_t i = 0;
  json::forEachField(r, [&](std::string_view, uint64_t& m, const auto&) { m = base + i++; });
  return r;
}

// Every flat counter record: Sub and Add act on each field, wrapping below zero.
template <class T>
class FlatCounters : public ::testing::Test {};
using FlatTypes = ::testing::Types<GeneralCounters, ControlCounters, TrafficMirrorCounters,
                                   TrafficMirrorConnCounters, HttpProxyDeviceCounters>;
TYPED_TEST_SUITE(FlatCounters, FlatTypes);

TYPED_TEST(FlatCounters, SubAndAddFieldByFieldWithWrap) {
  TypeParam a = numbered<TypeParam>(100);
  const TypeParam b = numbered<TypeParam>(10);
  SubCounters(a, b);
  json::forEachField(
      a, [](std::string_view name, uint64_t& m, const auto&) { EXPECT_EQ(m, 90u) << name; });
  AddCounters(a, b);
  EXPECT_EQ(a, numbered<TypeParam>(100));

  TypeParam small = numbered<TypeParam>(0);
  SubCounters(small, numbered<TypeParam>(1));
  json::forEachField(small, [](std::string_view name, uint64_t& m, const auto&) {
    EXPECT_EQ(m, std::numeric_limits<uint64_t>::max()) << name;
  });
}

ExporterUdpReceiverStats device(std::string tenant, std::string when, uint64_t pkts,
                                uint64_t bytes) {
  ExporterUdpReceiverStats d;
  d.Tenant = std::move(tenant);
  d.LastReceiveTime = std::move(when);
  d.Counters.UdpRxPkts = pkts;
  d.Counters.UdpRxBytes = bytes;
  return d;
}

// A document with a value in every section, scaled by `k`.
ProxyStats sample(uint64_t k, std::string when) {
  ProxyStats s;
  s.General = numbered<GeneralCounters>(k);
  s.Control = numbered<ControlCounters>(k);
  auto& nf = s.Udp.Netflow;
  nf.Proxy.UdpRxPkts = 10 * k;
  nf.Proxy.Http.HttpTxPosts = 3 * k;
  nf.Interface.RxPkts = 10 * k;
  nf.Interface.ReaderStats.PacketsReceived = 11 * k;
  nf.TrafficMirroring.ipv4.packets_sent = 2 * k;
  TenantStats& t = nf.Tenants["acme"];
  t.httpTransmitter.HttpTxPosts = 3 * k;
  t.udpReceiver.UdpRxPkts = 10 * k;
  t.devices["dev-1"] = device("acme", when, 10 * k, 1000 * k);
  s.HttpProxy.RequestError = k;
  s.HttpProxy.Netflow.MessagesReceived = 5 * k;
  auto& hd = s.HttpProxy.Plexo.Tenants["acme"].Devices["router"];
  hd.Tenant = "acme";
  hd.LastPostTime = when;
  hd.Counters.MessagesReceived = 4 * k;
  s.Usage.CpuSec = 1.5 * static_cast<double>(k);
  s.Usage.UptimeSec = 10.0 * static_cast<double>(k);
  s.Usage.MemRss = static_cast<int64_t>(1000 * k);
  s.Usage.MemSys = 2000 * k;
  return s;
}

TEST(ProxyStats, SubGivesGrowthAndKeepsCurrentValues) {
  ProxyStats now = sample(5, "late");
  const ProxyStats base = sample(2, "early");
  now.Sub(base);

  const auto& nf = now.Udp.Netflow;
  EXPECT_EQ(now.General.NumCpuWaitEvents, 3u);
  EXPECT_EQ(now.Control.StatsPostsFailed, 3u);
  EXPECT_EQ(nf.Proxy.Http.HttpTxPosts, 9u);
  EXPECT_EQ(nf.Proxy.UdpRxPkts, 30u);
  EXPECT_EQ(nf.Interface.RxPkts, 30u);
  EXPECT_EQ(nf.Interface.ReaderStats.PacketsReceived, 33u);
  EXPECT_EQ(nf.TrafficMirroring.ipv4.packets_sent, 6u);
  const TenantStats& t = nf.Tenants.at("acme");
  EXPECT_EQ(t.httpTransmitter.HttpTxPosts, 9u);
  EXPECT_EQ(t.udpReceiver.UdpRxPkts, 30u);
  const auto& d = t.devices.at("dev-1");
  EXPECT_EQ(d.Counters.UdpRxPkts, 30u);
  EXPECT_EQ(d.Counters.UdpRxBytes, 3000u);
  EXPECT_EQ(d.LastReceiveTime, "late");  // strings are the receiver's
  EXPECT_EQ(now.HttpProxy.RequestError, 3u);
  EXPECT_EQ(now.HttpProxy.Netflow.MessagesReceived, 15u);
  const auto& hd = now.HttpProxy.Plexo.Tenants.at("acme").Devices.at("router");
  EXPECT_EQ(hd.Counters.MessagesReceived, 12u);
  EXPECT_EQ(hd.LastPostTime, "late");
  EXPECT_DOUBLE_EQ(now.Usage.CpuSec, 4.5);
  EXPECT_DOUBLE_EQ(now.Usage.UptimeSec, 30.0);
  EXPECT_EQ(now.Usage.MemRss, 5000);  // current values, not differences
  EXPECT_EQ(now.Usage.MemSys, 10000u);
}

TEST(ProxyStats, AddSumsCountersAndKeepsCurrentValues) {
  ProxyStats a = sample(5, "late");
  a.Add(sample(2, "early"));
  const auto& nf = a.Udp.Netflow;
  EXPECT_EQ(nf.Proxy.UdpRxPkts, 70u);
  EXPECT_EQ(nf.Tenants.at("acme").devices.at("dev-1").Counters.UdpRxBytes, 7000u);
  EXPECT_EQ(nf.Tenants.at("acme").devices.at("dev-1").LastReceiveTime, "late");
  EXPECT_EQ(a.HttpProxy.Plexo.Tenants.at("acme").Devices.at("router").Counters.MessagesReceived,
            28u);
  EXPECT_DOUBLE_EQ(a.Usage.UptimeSec, 70.0);
  EXPECT_EQ(a.Usage.MemRss, 5000);
  EXPECT_EQ(a.Usage.MemSys, 10000u);
}

// Maps are matched by key: Sub keeps what only the receiver has and ignores what only the
// other side has; Add inserts what only the other side has.
TEST(ProxyStats, MapsMatchedByKey) {
  ProxyStats recv;
  recv.Udp.Netflow.Tenants["new"].devices["n1"] = device("new", "t", 7, 70);
  recv.Udp.Netflow.Tenants["both"].devices["b1"] = device("both", "t", 9, 90);
  recv.Udp.Netflow.Tenants["both"].devices["only-recv"] = device("both", "t", 4, 40);
  ProxyStats other;
  other.Udp.Netflow.Tenants["gone"].devices["g1"] = device("gone", "t", 3, 30);
  other.Udp.Netflow.Tenants["both"].devices["b1"] = device("both", "t", 2, 20);
  other.Udp.Netflow.Tenants["both"].devices["only-other"] = device("both", "t", 1, 10);
  other.HttpProxy.Netflow.Tenants["h"].Devices["hd"].Counters.MessagesReceived = 6;

  ProxyStats diff = recv.GetCopy();
  diff.Sub(other);
  const auto& dt = diff.Udp.Netflow.Tenants;
  EXPECT_FALSE(dt.contains("gone"));
  EXPECT_EQ(dt.at("new").devices.at("n1").Counters.UdpRxPkts, 7u);
  EXPECT_EQ(dt.at("both").devices.at("b1").Counters.UdpRxPkts, 7u);
  EXPECT_EQ(dt.at("both").devices.at("only-recv").Counters.UdpRxPkts, 4u);
  EXPECT_FALSE(dt.at("both").devices.contains("only-other"));
  EXPECT_TRUE(diff.HttpProxy.Netflow.Tenants.empty());

  ProxyStats sum = recv.GetCopy();
  sum.Add(other);
  const auto& st = sum.Udp.Netflow.Tenants;
  EXPECT_EQ(st.at("gone").devices.at("g1").Counters.UdpRxPkts, 3u);
  EXPECT_EQ(st.at("both").devices.at("b1").Counters.UdpRxPkts, 11u);
  EXPECT_EQ(st.at("both").devices.at("only-other").Counters.UdpRxPkts, 1u);
  EXPECT_EQ(sum.HttpProxy.Netflow.Tenants.at("h").Devices.at("hd").Counters.MessagesReceived, 6u);
  // The other document is never changed.
  EXPECT_EQ(other.Udp.Netflow.Tenants.at("both").devices.at("b1").Counters.UdpRxPkts, 2u);
}

TEST(ProxyStats, GetCopyIsDeep) {
  ProxyStats a = sample(1, "t");
  ProxyStats b = a.GetCopy();
  b.Udp.Netflow.Tenants["acme"].devices["dev-1"].Counters.UdpRxPkts = 999;
  b.HttpProxy.Plexo.Tenants["acme"].Devices.clear();
  EXPECT_EQ(a.Udp.Netflow.Tenants.at("acme").devices.at("dev-1").Counters.UdpRxPkts, 10u);
  EXPECT_EQ(a.HttpProxy.Plexo.Tenants.at("acme").Devices.size(), 1u);
}

// Delta posting: a failed post leaves the last accepted document in place, so the next
// difference carries both periods.
TEST(ProxyStats, DifferenceFromLastAcceptedCarriesFailedPeriods) {
  ProxyStats lastSent;  // all zero, no maps
  ProxyStats first = sample(1, "t1");
  ProxyStats d1 = first.GetCopy();
  d1.Sub(lastSent);
  EXPECT_EQ(d1.Udp.Netflow.Proxy.UdpRxPkts, 10u);
  lastSent = first;  // accepted
  // The second post fails: lastSent stays. The third sees the growth of both periods.
  ProxyStats third = sample(4, "t3");
  third.Sub(lastSent);
  EXPECT_EQ(third.Udp.Netflow.Proxy.UdpRxPkts, 30u);
  EXPECT_EQ(third.Udp.Netflow.Tenants.at("acme").devices.at("dev-1").Counters.UdpRxBytes, 3000u);
}

TEST(ProxyStats, DocumentKeysInOrder) {
  OJson j = sample(1, "t");
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"general", "control", "udp_proxy", "http_proxy", "usage"}));
  EXPECT_EQ(keysOf(j["general"]),
            (std::vector<std::string>{"num_cpu_wait_events", "num_cpu_throttle_100th_events"}));
  EXPECT_EQ(
      keysOf(j["control"]),
      (std::vector<std::string>{"num_requests", "request_failed", "request_unauthorized",
                                "response_parse_failed", "stats_posts", "stats_posts_failed",
                                "out_of_memory"}));
  const OJson& nf = j["udp_proxy"]["netflow"];
  EXPECT_EQ(keysOf(nf),
            (std::vector<std::string>{"proxy", "interface", "tenants", "traffic_mirroring"}));
  EXPECT_EQ(nf["proxy"]["udp_rx_pkts"], 10u);
  EXPECT_EQ(nf["interface"]["reader_stats"]["packets_received"], 11u);
  const OJson& t = nf["tenants"]["acme"];
  EXPECT_EQ(keysOf(t), (std::vector<std::string>{"http_transmitter", "udp_receiver", "devices"}));
  EXPECT_EQ(keysOf(t["http_transmitter"]),
            (std::vector<std::string>{"tx_posts", "tx_bytes", "tx_packets", "tx_posts_failed",
                                      "status_failed", "status_2xx", "status_3xx", "status_4xx",
                                      "status_5xx", "tx_pkts_delivered",
                                      "tx_pkts_dropped_post_failed", "tx_pkts_dropped_too_old",
                                      "tx_pkts_dropped_stop", "tx_pkts_refused_queue_full",
                                      "tx_pkts_refused_pool_share",
                                      "tx_pkts_dropped_undelivered", "tx_pkts_spooled",
                                      "circuit_opens", "circuit_open"}));
  EXPECT_EQ(t["devices"]["dev-1"],
            OJson::parse(R"({"tenant":"acme","last_receive_time":"t",)"
                         R"("counters":{"udp_pkts_received":10,"udp_bytes_received":1000,)"
                         R"("udp_pkts_oversize":0}})"));
  EXPECT_EQ(keysOf(nf["traffic_mirroring"]), (std::vector<std::string>{"global", "ipv4", "ipv6"}));
  EXPECT_EQ(keysOf(nf["traffic_mirroring"]["global"]),
            (std::vector<std::string>{"packets_received", "packets_sent", "sent_errors",
                                      "ring_full_drops", "bad_address_drops", "oversize_drops"}));
  EXPECT_EQ(keysOf(nf["traffic_mirroring"]["ipv6"]).size(), 10u);
  const OJson& hp = j["http_proxy"];
  EXPECT_EQ(keysOf(hp), (std::vector<std::string>{"request_error", "netflow", "plexo",
                                                  "conns_refused", "bodies_too_large",
                                                  "out_of_memory"}));
  EXPECT_EQ(keysOf(hp["netflow"]),
            (std::vector<std::string>{"messages_received", "bytes_received", "messages_blocked",
                                      "url_formatting_err", "service_unavailable_err",
                                      "proxy_resp_status_2xx", "proxy_resp_status_3xx",
                                      "proxy_resp_status_4xx", "proxy_resp_status_5xx",
                                      "bytes_sent", "dropped_disabled", "tenants"}));
  const OJson& hd = hp["plexo"]["tenants"]["acme"]["devices"]["router"];
  EXPECT_EQ(keysOf(hd), (std::vector<std::string>{"tenant", "last_post_time", "counters"}));
  EXPECT_EQ(keysOf(hd["counters"]).size(), 7u);
  EXPECT_EQ(keysOf(j["usage"]),
            (std::vector<std::string>{"cpu_sec", "mem_rss", "mem_sys", "uptime_sec"}));
  // An empty document still has every section, maps as {}.
  OJson empty = ProxyStats{};
  EXPECT_TRUE(empty["udp_proxy"]["netflow"]["tenants"].is_object());
  EXPECT_TRUE(empty["http_proxy"]["plexo"]["tenants"].is_object());
}

}  // namespace
}  // namespace zel::proxy
