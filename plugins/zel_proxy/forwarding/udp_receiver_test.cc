#include "plugins/zel_proxy/forwarding/udp_receiver.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "plugins/zel_proxy/filter/cached_time.h"
#include "core/timer_ctx.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_counters.h"

namespace zel::proxy {
namespace {

// A filter whose answer the test sets before each datagram.
class ScriptedFilter final : public UdpProxyTrafficFilter {
 public:
  ProcessIpResult ProcessIp(std::span<const uint8_t>, uint16_t, std::string_view app,
                            TrafficType type) override {
    lastApp = std::string(app);
    lastType = type;
    return {allowed, uuid, name, tenant, info};
  }
  bool allowed = true;
  std::string uuid = "dev-1";
  std::string name = "router-1";
  std::string tenant = "t1";
  std::string info;
  std::string lastApp;
  TrafficType lastType{};
};

class NoTenants final : public TenantDirectory {
 public:
  Result<std::string> dstUrl(std::string_view) const override { return std::string("http://x/"); }
  TenantAuth tenantAuth(std::string_view) const override { return {}; }
};

struct Fixture {
  explicit Fixture(int workers) {
    HttpTransmitterSettings s;
    s.httpTxParallel = workers;
    s.maxMsgSize = 4096;
    tx = std::make_unique<HttpTransmitter>(
        s, HttpTransmitterDeps{counters.httpTx(), counters.batch(), pool, dir, Logger{}});
    counters.HttpTxWorkerCalls.assign(static_cast<std::size_t>(workers), 0);
    pool.SetNew(poolNewPktsBatch(counters, 4096, 1 << 20));
    zel::NetfolwUdpReceiverConfig cfg;
    cfg.pkts_batch_max_chunk_size = 2048;
    cfg.pkts_batch_max_chunks = 2;
    cfg.pkts_batch_max_interval = std::chrono::seconds(1);
    factory = std::make_unique<NetflowExporterUdpReceiverFactory>(cfg);
    factory->init(1500);
    receiver = std::make_unique<UdpReceiver>(params(filter), *factory);
    receiver->Start();
  }
  // A receiver's parameters over this fixture's parts and `trafficFilter`.
  UdpReceiverParams params(UdpProxyTrafficFilter& trafficFilter) {
    UdpReceiverParams p;
    p.proxyAppName = "netflow";
    p.counters = &counters;
    p.timerCtx = &timers;
    p.pktsBatchPool = &pool;
    p.httpTransmitter = tx.get();
    p.trafficFilter = &trafficFilter;
    return p;
  }

  void send(std::array<uint8_t, 4> ip, std::string_view payload = "datagram") {
    RxDatagramView d;
    d.expIp = ip;
    d.expPort = 2055;
    d.fnfData = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    receiver->handleRxPacket(d);
  }

  NetflowExporterUdpReceiver& exporter(std::string_view tenant, std::string_view uuid) {
    auto& m = receiver->perExporterReceivers();
    auto it = m.find(ExporterKeyView::View{tenant, uuid});
    EXPECT_NE(it, m.end());
    return static_cast<NetflowExporterUdpReceiver&>(*it->second);
  }

  UdpProxyCounters counters;
  PktsBatchPool pool;
  NoTenants dir;
  ScriptedFilter filter;
  TimerCtx timers{false};
  std::unique_ptr<HttpTransmitter> tx;
  std::unique_ptr<NetflowExporterUdpReceiverFactory> factory;
  std::unique_ptr<UdpReceiver> receiver;
};

TEST(UdpReceiverTest, FirstSightCreatesReceiverAndMetadataAndChangesAreCountedOnce) {
  Fixture f(1);
  f.filter.info = R"({"site":"a"})";
  f.send({10, 0, 0, 1});
  EXPECT_EQ(f.filter.lastApp, "netflow");
  EXPECT_EQ(f.filter.lastType, TrafficType::UDP);
  ASSERT_EQ(f.receiver->perExporterReceivers().size(), 1u);
  auto& meta = *f.factory->tenantsData().at("t1").expsMeta;
  EXPECT_EQ(meta.metaMap().at("dev-1"),
            R"({"name":"router-1","ip":"10.0.0.1","info":{"site":"a"}})");

  f.send({10, 0, 0, 1});  // same name, address and information
  EXPECT_EQ(f.counters.ExpMetaChanged, 0u);

  f.filter.name = "router-renamed";
  f.send({10, 0, 0, 1});
  f.send({10, 0, 0, 1});
  EXPECT_EQ(f.counters.ExpMetaChanged, 1u);
  EXPECT_EQ(f.exporter("t1", "dev-1").deviceName(), "router-renamed");

  f.send({10, 0, 0, 9});  // a new address under the same uuid
  EXPECT_EQ(f.counters.ExpMetaChanged, 2u);
  EXPECT_EQ(meta.metaMap().at("dev-1"),
            R"({"name":"router-renamed","ip":"10.0.0.9","info":{"site":"a"}})");

  f.filter.info.clear();  // information gone: the key is left out
  f.send({10, 0, 0, 9});
  EXPECT_EQ(f.counters.ExpMetaChanged, 3u);
  EXPECT_EQ(meta.metaMap().at("dev-1"), R"({"name":"router-renamed","ip":"10.0.0.9"})");

  EXPECT_EQ(f.counters.UdpRxPkts, 6u);
  EXPECT_EQ(f.exporter("t1", "dev-1").counters().UdpRxPkts, 6u);
  EXPECT_EQ(f.exporter("t1", "dev-1").counters().UdpRxBytes, 6u * 8);
}

TEST(UdpReceiverTest, BlockedAndLongUuidDropsAreCountedAndCreateNothing) {
  struct Case {
    bool allowed;
    std::size_t uuidLen;
    bool kept;
  };
  const Case cases[] = {{false, 5, false}, {true, 255, true}, {true, 256, false}};
  for (const Case& c : cases) {
    Fixture f(1);
    f.filter.allowed = c.allowed;
    f.filter.uuid = std::string(c.uuidLen, 'u');
    f.send({10, 0, 0, 1});
    SCOPED_TRACE(c.uuidLen);
    EXPECT_EQ(f.counters.UdpRxPkts, 1u);
    EXPECT_EQ(f.counters.UdpRxPktsBlocked, c.allowed ? 0u : 1u);
    EXPECT_EQ(f.counters.UdpRxLongId, (c.allowed && !c.kept) ? 1u : 0u);
    EXPECT_EQ(f.receiver->perExporterReceivers().size(), c.kept ? 1u : 0u);
    if (c.kept) {
      ASSERT_NE(f.exporter("t1", f.filter.uuid).accumulator().currPktsBatch(), nullptr);
    }
  }
}

TEST(UdpReceiverTest, ReceiversAreKeyedByTenantAndUuid) {
  Fixture f(1);
  f.send({10, 0, 0, 1});
  f.filter.tenant = "t2";  // the same sender moved to another tenant
  f.send({10, 0, 0, 1});
  ASSERT_EQ(f.receiver->perExporterReceivers().size(), 2u);
  EXPECT_EQ(f.exporter("t1", "dev-1").counters().UdpRxPkts, 1u);
  EXPECT_EQ(f.exporter("t2", "dev-1").counters().UdpRxPkts, 1u);

  TenantsStats stats;
  f.receiver->GetExportersStats(stats);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.at("t1").udpReceiver.UdpRxPkts, 1u);
  EXPECT_EQ(stats.at("t2").devices.at("dev-1").Tenant, "t2");
}

// The filter's views of one sender's uuid and tenant keep their addresses while their text
// changes (as the scripted filter's strings do here, and a replaced filter's may): each
// datagram still reaches the receiver of the (tenant, uuid) it carries now, however
// recently another exporter's datagram came through the same text.
TEST(UdpReceiverTest, DatagramsFollowTheirTenantAndUuidWhenTheFiltersTextChangesInPlace) {
  Fixture f(2);
  const char* uuidText = f.filter.uuid.data();
  const struct {
    const char* tenant;
    const char* uuid;
  } seq[] = {{"t1", "dev-1"}, {"t1", "dev-1"}, {"t1", "dev-2"}, {"t2", "dev-2"}, {"t1", "dev-1"},
             {"t2", "dev-2"}, {"t1", "dev-3"}, {"t1", "dev-1"}, {"t2", "dev-1"}, {"t2", "dev-1"}};
  std::map<std::pair<std::string, std::string>, uint64_t> want;
  for (const auto& s : seq) {
    f.filter.tenant = s.tenant;
    f.filter.uuid = s.uuid;
    ASSERT_EQ(f.filter.uuid.data(), uuidText);  // the same text address every time
    f.send({10, 0, 0, 1});
    ++want[{s.tenant, s.uuid}];
  }
  ASSERT_EQ(f.receiver->perExporterReceivers().size(), want.size());
  for (const auto& [key, n] : want) {
    SCOPED_TRACE(key.first + "/" + key.second);
    EXPECT_EQ(f.exporter(key.first, key.second).counters().UdpRxPkts, n);
  }
}

// With the real filter a datagram's exporter and description are found by the number of
// the filter record that named it. One exporter listed at two addresses, and lists that
// rename, move or merely repeat an entry: every datagram reaches the receiver of the
// (tenant, uuid) its record names, and every change of description is counted once, also
// when the receiver was last described from another record than the one judging now.
TEST(UdpReceiverTest, RecordsNameTheirExporterAndDescriptionAcrossListChanges) {
  Fixture f(1);
  TrafficFilterManagerS filter{Logger{}};
  auto listed = [](std::string ip, std::string name, std::string uuid, std::string tenant) {
    IpsFilterData e;
    e.ip = std::move(ip);
    e.is_allowlist = true;
    e.name = std::move(name);
    e.uuid = std::move(uuid);
    e.tenant = std::move(tenant);
    return e;
  };
  IpsFilterList first;
  first.enable_allowlist = true;
  first.ip_list = {listed("10.0.0.1", "r1", "dev-1", "t1"),
                   listed("10.0.0.2", "r1", "dev-1", "t1")};
  IpsFilterList second = first;
  second.ip_list = {listed("10.0.0.1", "r1-renamed", "dev-1", "t1"),
                    listed("10.0.0.2", "r2", "dev-2", "t2")};
  IpsFilterList third = second;  // the same entries and one more: a new filter
  third.ip_list.push_back(listed("10.0.0.3", "r3", "dev-3", "t1"));
  filter.Init(first);
  UdpReceiver receiver(f.params(filter), *f.factory);
  receiver.Start();

  struct Step {
    const IpsFilterList* install;  // before the datagram; null: none
    uint8_t from;                  // 10.0.0.<from>
    const char* tenant;
    const char* uuid;
    const char* name;    // the receiver's name afterwards
    uint64_t changed;    // ExpMetaChanged afterwards
    uint64_t delivered;  // the receiver's datagrams afterwards
  };
  const Step steps[] = {
      {nullptr, 1, "t1", "dev-1", "r1", 0, 1},
      {nullptr, 1, "t1", "dev-1", "r1", 0, 2},
      {nullptr, 2, "t1", "dev-1", "r1", 1, 3},  // the other address
      {nullptr, 1, "t1", "dev-1", "r1", 2, 4},  // and back
      {nullptr, 1, "t1", "dev-1", "r1", 2, 5},
      {&second, 1, "t1", "dev-1", "r1-renamed", 3, 6},
      {nullptr, 2, "t2", "dev-2", "r2", 3, 1},  // moved to another exporter
      {nullptr, 2, "t2", "dev-2", "r2", 3, 2},
      {nullptr, 1, "t1", "dev-1", "r1-renamed", 3, 7},
      {&third, 1, "t1", "dev-1", "r1-renamed", 3, 8},  // new records, same description
      {&first, 2, "t1", "dev-1", "r1", 4, 9},
      {nullptr, 1, "t1", "dev-1", "r1", 5, 10},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    if (s.install != nullptr) filter.SetTrafficFilter(ToTrafficFilter(*s.install), *s.install);
    const std::array<uint8_t, 4> ip{10, 0, 0, s.from};
    RxDatagramView d;
    d.expIp = ip;
    d.expPort = 2055;
    static const char kPayload[] = "datagram";
    d.fnfData = {reinterpret_cast<const uint8_t*>(kPayload), 8};
    receiver.handleRxPacket(d);
    auto it = receiver.perExporterReceivers().find(ExporterKeyView::View{s.tenant, s.uuid});
    ASSERT_NE(it, receiver.perExporterReceivers().end());
    const auto& r = static_cast<const NetflowExporterUdpReceiver&>(*it->second);
    EXPECT_EQ(r.deviceName(), s.name);
    EXPECT_EQ(r.counters().UdpRxPkts, s.delivered);
    EXPECT_EQ(f.counters.ExpMetaChanged, s.changed);
  }
  EXPECT_EQ(f.factory->tenantsData().at("t1").expsMeta->metaMap().at("dev-1"),
            R"({"name":"r1","ip":"10.0.0.1"})");
}

TEST(UdpReceiverTest, TenantExportersRotateOverWorkersAndShareAccumulators) {
  Fixture f(2);
  const char* uuids[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    f.filter.uuid = uuids[i];
    f.send({10, 0, 0, static_cast<uint8_t>(i + 1)});
  }
  auto& a = f.exporter("t1", "a").accumulator();
  auto& b = f.exporter("t1", "b").accumulator();
  auto& c = f.exporter("t1", "c").accumulator();
  EXPECT_EQ(a.workerIndex(), 1u);
  EXPECT_EQ(b.workerIndex(), 0u);
  EXPECT_EQ(&a, &c);
  EXPECT_NE(&a, &b);
  EXPECT_EQ(f.factory->tenantsData().at("t1").accumulators.size(), 2u);
}

TEST(UdpReceiverTest, StopDiscardsOpenBatchesAndKeepsReceivers) {
  Fixture f(1);
  f.send({10, 0, 0, 1});
  auto& acc = f.exporter("t1", "dev-1").accumulator();
  ASSERT_NE(acc.currPktsBatch(), nullptr);
  f.receiver->Stop();
  EXPECT_EQ(acc.currPktsBatch(), nullptr);
  EXPECT_EQ(f.receiver->perExporterReceivers().size(), 1u);
  EXPECT_FALSE(f.receiver->started());
}

TEST(NetflowExporterUdpReceiverFactoryTest, ChunkSizeFollowsTheMtuIn16Bits) {
  struct Case {
    int64_t configured;
    int mtu;
    int want;
  };
  const Case cases[] = {
      {1000, 1500, 1755}, {32768, 1500, 32768}, {1000, 65535, 1000}, {100, 65536, 255}};
  for (const Case& c : cases) {
    zel::NetfolwUdpReceiverConfig cfg;
    cfg.pkts_batch_max_chunk_size = c.configured;
    cfg.pkts_batch_max_chunks = 4;
    NetflowExporterUdpReceiverFactory f(cfg);
    f.init(c.mtu);
    EXPECT_EQ(f.Config.PktsBatchMaxChunkSize, c.want) << c.configured << " " << c.mtu;
    EXPECT_EQ(f.getMaxMsgSize(), int64_t{c.want} * 4);
  }
}

TEST(UdpProxyCountersTest, SubtractingABaselineKeepsThePeak) {
  UdpProxyCountersNonAtomic now, base;
  now.UdpRxPkts = 10;
  now.UdpRxChanPeak = 3;
  now.HttpTxWorkerCalls = {5, 7};
  base.UdpRxPkts = 4;
  base.UdpRxChanPeak = 5;
  base.HttpTxWorkerCalls = {1};
  now.Sub(base);
  EXPECT_EQ(now.UdpRxPkts, 6u);
  EXPECT_EQ(now.UdpRxChanPeak, 5u);
  EXPECT_EQ(now.HttpTxWorkerCalls, (std::vector<uint64_t>{4, 7}));
  now.Add(base);
  EXPECT_EQ(now.UdpRxPkts, 10u);
  EXPECT_EQ(now.HttpTxWorkerCalls, (std::vector<uint64_t>{5, 7}));
}

}  // namespace
}  // namespace zel::proxy

namespace zel::proxy {
namespace {

// Receivers of unlisted senders (blocklist mode) are bounded and aged out, their metadata
// entries go with them, and their counts stay in the tenant's totals; listed ones stay.
TEST(UdpReceiverTest, UnlistedExportersAreBoundedAndAgedOut) {
  const int64_t saved = cachedUnixTime.load();
  int64_t now = 1'700'000'000;
  cachedUnixTime.store(now);
  Fixture f(1);
  TrafficFilterManagerS filter{Logger{}};
  IpsFilterList list;
  list.enable_allowlist = false;
  IpsFilterData e;
  e.ip = "10.0.0.1";
  e.is_allowlist = true;
  e.uuid = "listed";
  e.tenant = "t1";
  list.ip_list.push_back(e);
  filter.Init(list);
  UdpReceiver receiver(f.params(filter), *f.factory);
  SourceLimits limits;
  limits.max_unlisted_exporters = 3;
  limits.idle_timeout = std::chrono::seconds(10);
  receiver.SetLimits(limits);
  receiver.Start();
  auto send = [&](uint8_t last) {
    const std::array<uint8_t, 4> ip{10, 0, 1, last};
    const std::array<uint8_t, 4> listedIp{10, 0, 0, 1};
    RxDatagramView d;
    d.expIp = last == 0 ? std::span<const uint8_t>(listedIp) : std::span<const uint8_t>(ip);
    d.expPort = 2055;
    static const char kPayload[] = "datagram";
    d.fnfData = {reinterpret_cast<const uint8_t*>(kPayload), 8};
    receiver.handleRxPacket(d);
  };
  auto noneTotal = [&] {
    TenantsStats s;
    receiver.GetExportersStats(s);
    return s[std::string(kNoListTenant)].udpReceiver.UdpRxPkts;
  };

  send(0);
  for (uint8_t i = 1; i <= 10; ++i) send(i);
  EXPECT_EQ(receiver.unlistedExporters(), 3u);
  EXPECT_EQ(f.counters.ExportersForgotten, 7u);
  EXPECT_EQ(noneTotal(), 10u);  // forgotten receivers' counts stay in the tenant total
  const auto& meta = f.factory->tenantsData().at(std::string(kNoListTenant)).expsMeta->metaMap();
  EXPECT_EQ(meta.size(), 3u);
  EXPECT_TRUE(meta.contains("10.0.1.10"));
  EXPECT_FALSE(meta.contains("10.0.1.1"));

  // A sighting makes a receiver the newest: 10.0.1.8 survives the next newcomer.
  send(8);
  send(11);
  EXPECT_TRUE(meta.contains("10.0.1.8"));
  EXPECT_FALSE(meta.contains("10.0.1.9"));

  // Idle ones go; the listed one stays whatever its age.
  now += 10;
  cachedUnixTime.store(now);
  send(12);
  EXPECT_EQ(receiver.unlistedExporters(), 1u);
  EXPECT_TRUE(receiver.perExporterReceivers().contains(ExporterKeyView::View{"t1", "listed"}));
  EXPECT_EQ(noneTotal(), 13u);
  cachedUnixTime.store(saved);
}

}  // namespace
}  // namespace zel::proxy
