#include "plugins/zel_proxy/forwarding/udp_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/thread_ctx.h"

namespace zel::proxy {
namespace {

// Holds a UDP port (IPv4 any address) for the life of the object.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(a);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class AllowNone final : public UdpProxyTrafficFilter {
 public:
  ProcessIpResult ProcessIp(std::span<const uint8_t>, uint16_t, std::string_view,
                            TrafficType) override {
    return {};
  }
};

struct ProxyFixture {
  explicit ProxyFixture(bool enabled) {
    HeldPort p;
    p.release();
    zel::NetflowUdpProxyConfig cfg;
    cfg.enabled = enabled;
    cfg.rx_udp_port = p.port();
    cfg.receive_pkt_queue_size = 64;
    cfg.http_tx_parallel = 2;
    cfg.http_tx_chan_size = 4;
    cfg.pkts_batch_max_chunk_size = 4096;
    cfg.pkts_batch_max_chunks = 2;
    cfg.pkts_batch_max_interval = std::chrono::seconds(1);
    cfg.pkts_batch_max_mem = 1 << 20;
    cfg.target_url.url_format = "http://127.0.0.1:1/{{.Tenant}}";
    factory = std::make_unique<NetflowExporterUdpReceiverFactory>(cfg);
    proxy = std::make_unique<UdpProxy>(tctx, "netflow", Logger{}, Logger{}, &events);
    UdpProxyParams params;
    params.Config = cfg;
    params.DeviceId = "dev";
    params.TrafficFilter = &filter;
    params.TenantsInfo = &tenants;
    auto r = proxy->OnCreate(params, *factory);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  }
  ~ProxyFixture() { proxy->OnRemove(); }

  bool running() {
    return proxy->httpTransmitter()->isStarted() && proxy->udpReceiver()->started();
  }

  CThreadCtx tctx{CThreadCtx::Options{.rpcPort = 0, .startTickThread = false}};
  EventLogger events{LogLevel::Error};
  AllowNone filter;
  SharedTenants tenants;
  std::unique_ptr<UdpProxy> proxy;
  std::unique_ptr<NetflowExporterUdpReceiverFactory> factory;  // goes before the proxy
};

TEST(UdpProxyTest, CreatedDisabledStartsOnTheFirstStartRequest) {
  ProxyFixture f(false);
  EXPECT_TRUE(f.proxy->IsStarted());
  EXPECT_FALSE(f.proxy->httpTransmitter()->isStarted());
  EXPECT_FALSE(f.proxy->udpReceiver()->started());
  EXPECT_EQ(f.proxy->GetNonAtomicCounters().HttpTxWorkerCalls.size(), 2u);

  ControlPlaneUDPProxyFeatureConfig on;
  on.enabled = true;
  f.proxy->UpdateControlPlaneConfig(on);
  EXPECT_TRUE(f.running());
  EXPECT_TRUE(f.proxy->GetConfig().enabled);

  ControlPlaneUDPProxyFeatureConfig off;
  off.enabled = false;
  f.proxy->UpdateControlPlaneConfig(off);
  EXPECT_FALSE(f.proxy->IsStarted());
  EXPECT_FALSE(f.proxy->httpTransmitter()->isStarted());
  EXPECT_FALSE(f.proxy->udpReceiver()->started());
  EXPECT_FALSE(f.proxy->GetConfig().enabled);

  ASSERT_TRUE(f.proxy->Start(true, true));
  EXPECT_TRUE(f.running());
}

TEST(UdpProxyTest, ControlPlaneUpdatesPortAndMirroring) {
  ProxyFixture f(true);
  ASSERT_TRUE(f.running());
  const uint16_t oldPort = f.proxy->GetConfig().rx_udp_port;

  // No "enabled": only the mirroring changes.
  ControlPlaneUDPProxyFeatureConfig mirrorOnly;
  mirrorOnly.port = static_cast<uint16_t>(oldPort + 1);
  mirrorOnly.traffic_mirroring.ipv4 = {true, "127.0.0.1", 9995};
  f.proxy->UpdateControlPlaneConfig(mirrorOnly);
  EXPECT_EQ(f.proxy->GetConfig().rx_udp_port, oldPort);
  EXPECT_EQ(f.proxy->GetConfig().traffic_mirroring.ipv4.dest_ip, "127.0.0.1");
  EXPECT_TRUE(f.running());

  // A port that cannot be bound: event id 0, the old port stays in the configuration.
  HeldPort busy;
  ControlPlaneUDPProxyFeatureConfig move;
  move.enabled = true;
  move.port = busy.port();
  f.proxy->UpdateControlPlaneConfig(move);
  EXPECT_EQ(f.proxy->GetConfig().rx_udp_port, oldPort);
  auto logs = f.events.GetAndClearLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("error intializing netflow UDP socket, err: "), std::string::npos)
      << logs[0];
  EXPECT_NE(logs[0].find("\"id\":0"), std::string::npos) << logs[0];

  // A free port is taken.
  HeldPort freePort;
  freePort.release();
  move.port = freePort.port();
  f.proxy->UpdateControlPlaneConfig(move);
  EXPECT_EQ(f.proxy->GetConfig().rx_udp_port, freePort.port());
  EXPECT_EQ(f.proxy->veth()->GetListenPort(), freePort.port());
  EXPECT_TRUE(f.events.GetAndClearLogs().empty());
  EXPECT_TRUE(f.running());
}

}  // namespace
}  // namespace zel::proxy
