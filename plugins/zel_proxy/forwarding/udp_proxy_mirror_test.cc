#include <gtest/gtest.h>

#include <string>

#include "core/thread_ctx.h"
#include "packet_handling/mirror_test_util.h"
#include "packet_handling/reader_test_util.h"
#include "plugins/zel_proxy/forwarding/exporter_receiver.h"
#include "plugins/zel_proxy/forwarding/udp_proxy.h"
#include "plugins/zel_proxy/mirror/traffic_mirror.h"

namespace zel::proxy {
namespace {

using mirror_test::ipOf;
using mirror_test::UdpSink;
using native::testing::UdpSender;

class AllowNone final : public UdpProxyTrafficFilter {
 public:
  ProcessIpResult ProcessIp(std::span<const uint8_t>, uint16_t, std::string_view,
                            TrafficType) override {
    return {};
  }
};

// The UDP proxy mirrors through its own reader, reports failures from the control plane
// as events and shows the counters in its statistics.
TEST(TrafficMirrorProxyTest, ProxyMirrorsFromTheFileAndReportsControlPlaneFailures) {
  if (!CheckIsRootUser() || !mirror_test::rawSocketsAllowed()) GTEST_SKIP() << "needs root";
  UdpSink sink(AF_INET);
  zel::NetflowUdpProxyConfig cfg;
  cfg.enabled = false;
  cfg.rx_udp_port = 0;
  cfg.receive_pkt_queue_size = 64;
  cfg.http_tx_parallel = 1;
  cfg.http_tx_chan_size = 4;
  cfg.pkts_batch_max_chunk_size = 4096;
  cfg.pkts_batch_max_chunks = 2;
  cfg.pkts_batch_max_interval = std::chrono::seconds(1);
  cfg.pkts_batch_max_mem = 1 << 20;
  cfg.target_url.url_format = "http://127.0.0.1:1/{{.Tenant}}";
  cfg.traffic_mirroring.ipv4 = {true, "127.0.0.1", sink.port()};
  CThreadCtx tctx{CThreadCtx::Options{.rpcPort = 0, .startTickThread = false}};
  EventLogger events{LogLevel::Error};
  AllowNone filter;
  SharedTenants tenants;
  UdpProxy proxy(tctx, "netflow", Logger{}, Logger{}, &events);
  {
    NetflowExporterUdpReceiverFactory factory(cfg);
    UdpProxyParams params;
    params.Config = cfg;
    params.DeviceId = "dev";
    params.TrafficFilter = &filter;
    params.TenantsInfo = &tenants;
    auto r = proxy.OnCreate(params, factory);
    ASSERT_TRUE(r) << r.error().text();
    auto port = proxy.veth()->GetThreadedUdpReader().LocalPort();
    ASSERT_TRUE(port);

    UdpSender exporter("127.0.0.2");
    exporter.send(*port, "mirrored by the proxy");
    auto got = sink.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(ipOf(got->from), "127.0.0.2");
    EXPECT_EQ(proxy.GetTrafficMirroringStats().ipv4.started, 1u);
    EXPECT_EQ(proxy.GetConfig().traffic_mirroring.ipv4.dest_port, sink.port());

    ControlPlaneUDPProxyFeatureConfig update;
    update.traffic_mirroring.ipv4 = {true, "no-such-address", 9};
    proxy.UpdateControlPlaneConfig(update);
    auto logs = events.GetAndClearLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("error configuring netflow IPv4 traffic mirroring, err: invalid "
                           "destination IP address"),
              std::string::npos)
        << logs[0];
    EXPECT_NE(logs[0].find("\"id\":1"), std::string::npos) << logs[0];
    EXPECT_EQ(proxy.GetTrafficMirroringStats().ipv4.config_errors, 1u);
    EXPECT_EQ(proxy.GetConfig().traffic_mirroring.ipv4.dest_port, sink.port());
    proxy.OnRemove();
  }
}

}  // namespace
}  // namespace zel::proxy
