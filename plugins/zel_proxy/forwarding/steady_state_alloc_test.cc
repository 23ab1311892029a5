// The main thread's per-datagram path (filter, per-exporter receiver, accumulator, batch
// hand-over) must not allocate once exporters are known and batches circulate. This binary
// replaces the global allocator to count allocations made on the test's own thread, so it
// is built on its own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <new>
#include <string>

#include "core/allocator_hook_testing.h"
#include "core/timer_ctx.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"
#include "plugins/zel_proxy/forwarding/exporter_receiver.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_counters.h"
#include "plugins/zel_proxy/forwarding/udp_receiver.h"

namespace {
thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;
}  // namespace

void* zel::alloc_hook::allocate(std::size_t n) {
  if (tCounting) ++tAllocations;
  return plainAllocate(n);
}

namespace zel::proxy {
namespace {

class OneTenant final : public TenantDirectory {
 public:
  Result<std::string> dstUrl(std::string_view) const override { return std::string("http://x/"); }
  TenantAuth tenantAuth(std::string_view) const override { return {}; }
};

TEST(SteadyState, DatagramPathAllocatesNothingOnTheMainThread) {
  UdpProxyCounters counters;
  PktsBatchPool pool;
  OneTenant dir;
  TimerCtx timers{false};
  HttpTransmitterSettings s;
  s.httpTxParallel = 2;
  s.httpTxChanSize = 4;
  s.maxMsgSize = 64 * 1024;
  // Not started: once a worker queue is full, every further batch is dropped and goes
  // straight back to the pool, which is the same circulation workers give in service.
  HttpTransmitter tx(s,
                     HttpTransmitterDeps{counters.httpTx(), counters.batch(), pool, dir, Logger{}});
  counters.HttpTxWorkerCalls.assign(2, 0);
  pool.SetNew(poolNewPktsBatch(counters, 64 * 1024, 64 << 20));

  IpsFilterList list;
  list.enable_allowlist = true;
  for (int i = 1; i <= 3; ++i) {
    IpsFilterData e;
    e.ip = "10.0.0." + std::to_string(i);
    e.name = "router-" + std::to_string(i);
    e.uuid = "0f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(i);  // past SSO length
    e.tenant = i == 3 ? "beta-tenant-with-a-long-name" : "alpha";
    e.exporter_info = json::RawJson{R"({"site":"lab"})"};
    list.ip_list.push_back(e);
  }
  TrafficFilterManagerS filter{Logger{}};
  filter.Init(list);

  zel::NetfolwUdpReceiverConfig cfg;
  cfg.pkts_batch_max_chunk_size = 16 * 1024;
  cfg.pkts_batch_max_chunks = 4;
  cfg.pkts_batch_max_interval = std::chrono::seconds(1);
  NetflowExporterUdpReceiverFactory factory(cfg);
  factory.init(1500);
  UdpReceiverParams p;
  p.proxyAppName = "netflow";
  p.counters = &counters;
  p.timerCtx = &timers;
  p.pktsBatchPool = &pool;
  p.httpTransmitter = &tx;
  p.trafficFilter = &filter;
  UdpReceiver receiver(p, factory);
  receiver.Start();

  const std::string payload(1400, 'n');
  auto send = [&](uint8_t last) {
    std::array<uint8_t, 4> ip{10, 0, 0, last};
    RxDatagramView d;
    d.expIp = ip;
    d.expPort = 2055;
    d.fnfData = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    receiver.handleRxPacket(d);
  };
  // Warm-up: exporters are seen, metadata built, queues filled, the pool's batches made.
  for (int i = 0; i < 5000; ++i) send(static_cast<uint8_t>(1 + i % 3));
  for (int t = 0; t < 200; ++t) timers.HandleTicks();  // batch timers fire and re-arm

  const uint64_t before = counters.batch().UdpRxChanFull;
  tCounting = true;
  for (int i = 0; i < 20000; ++i) send(static_cast<uint8_t>(1 + i % 3));
  tCounting = false;
  EXPECT_EQ(tAllocations, 0u);
  // The loop really went through batch hand-overs, not only appends.
  EXPECT_GT(counters.batch().UdpRxChanFull, before);
  receiver.Stop();
}

}  // namespace
}  // namespace zel::proxy
