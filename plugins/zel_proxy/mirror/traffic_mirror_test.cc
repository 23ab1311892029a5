#include "plugins/zel_proxy/mirror/traffic_mirror.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/test_util.h"
#include "core/thread_ctx.h"
#include "packet_handling/mirror_test_util.h"
#include "packet_handling/reader_test_util.h"

namespace zel::proxy {
namespace {

using mirror_test::ipOf;
using mirror_test::UdpSink;
using native::testing::UdpSender;

uint16_t portOf(const sockaddr_storage& s) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port);  // same offset for both
}

TrafficMirrorConfig both(TrafficMirorDestConfig v4, TrafficMirorDestConfig v6) {
  TrafficMirrorConfig c;
  c.ipv4 = std::move(v4);
  c.ipv6 = std::move(v6);
  return c;
}

// A real UDP interface (reader running, no notification thread) with the mirror attached.
class MirrorOnReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CheckIsRootUser() || !mirror_test::rawSocketsAllowed()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(veth.Create(0, 256, ctx.GetVethChan(), ctx.GetTimerCtx()));
    ASSERT_TRUE(veth.GetThreadedUdpReader().Start());
    auto p = veth.GetThreadedUdpReader().LocalPort();
    ASSERT_TRUE(p) << p.error().text();
    port = *p;
    auto r = mirror.Init();
    ASSERT_TRUE(r) << r.error().text();
  }
  void TearDown() override {
    EXPECT_TRUE(mirror.Destroy());
    veth.OnRemove();
  }

  void expectOk(const std::pair<Result<void>, Result<void>>& r) {
    EXPECT_TRUE(r.first) << r.first.error().text();
    EXPECT_TRUE(r.second) << r.second.error().text();
  }

  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  fnf_veth::VethIFUdp veth;
  TrafficMirror mirror{veth};
  uint16_t port = 0;
};

TEST_F(MirrorOnReader, Ipv4ExporterReachesTheCollectorAsItselfWithThePayloadUnchanged) {
  UdpSink sink(AF_INET);
  ASSERT_TRUE(sink.ok());
  expectOk(mirror.SetConfig(both({true, "127.0.0.1", sink.port()}, {})));
  EXPECT_EQ(mirror.GetConfig().ipv4.dest_port, sink.port());

  UdpSender exporter("127.0.0.2");
  const std::string payload = "flow record \x01\x02\x00\xff tail";
  exporter.send(port, payload);
  auto got = sink.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(ipOf(got->from), "127.0.0.2");
  EXPECT_EQ(portOf(got->from), exporter.port());
  EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), payload);

  ASSERT_TRUE(eventually([&] { return mirror.GetStats().ipv4.packets_sent == 1; }));
  const TrafficMirroringStats s = mirror.GetStats();
  EXPECT_EQ(s.ipv4.started, 1u);
  EXPECT_EQ(s.ipv4.config_updates, 1u);
  EXPECT_EQ(s.ipv4.config_errors, 0u);
  EXPECT_EQ(s.ipv4.bytes_received, payload.size() + 28);
  EXPECT_EQ(s.global.packets_sent, 1u);
  EXPECT_EQ(s.ipv6, TrafficMirrorConnCounters{});
}

TEST_F(MirrorOnReader, EachFamilyGoesOnlyToItsOwnDestination) {
  UdpSink sink6(AF_INET6);
  ASSERT_TRUE(sink6.ok());
  expectOk(mirror.SetConfig(both({}, {true, "::1", sink6.port()})));

  UdpSender exporter4("127.0.0.2");
  exporter4.send(port, "four");
  ASSERT_TRUE(eventually([&] { return mirror.GetCounters().packets_received == 1; }));
  UdpSender exporter6("::1");
  exporter6.send(port, "six");
  auto got = sink6.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), "six");
  EXPECT_EQ(portOf(got->from), exporter6.port());

  const TrafficMirroringStats s = mirror.GetStats();
  EXPECT_EQ(s.ipv4.packets_received, 0u);
  EXPECT_EQ(s.ipv4.packets_sent, 0u);
  EXPECT_EQ(s.ipv6.packets_received, 1u);
  EXPECT_EQ(s.global.packets_received, 2u);
}

TEST_F(MirrorOnReader, ConfigurationChangesActOnlyOnDifferencesAndKeepCounters) {
  UdpSink first(AF_INET), second(AF_INET);
  UdpSender exporter("127.0.0.2");
  const TrafficMirorDestConfig toFirst{true, "127.0.0.1", first.port()};
  expectOk(mirror.SetConfig(both(toFirst, {})));
  exporter.send(port, "a");
  ASSERT_TRUE(first.Recv());

  // The same destination again: nothing happens, nothing is counted.
  expectOk(mirror.SetConfig(both(toFirst, {})));
  EXPECT_EQ(mirror.GetStats().ipv4.config_updates, 1u);
  EXPECT_EQ(mirror.GetStats().ipv4.started, 1u);

  // Only the port changes: the mirror is replaced, packet counters carry on.
  expectOk(mirror.SetConfig(both({true, "127.0.0.1", second.port()}, {})));
  exporter.send(port, "b");
  auto got = second.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), "b");
  ASSERT_TRUE(eventually([&] { return mirror.GetStats().ipv4.packets_sent == 2; }));
  TrafficMirrorConnCounters c = mirror.GetStats().ipv4;
  EXPECT_EQ(c.config_updates, 2u);
  EXPECT_EQ(c.started, 2u);
  EXPECT_EQ(c.stopped, 0u);
  EXPECT_EQ(first.Drain(), 0u);

  // A disabled family whose destination changes is an update but stops nothing.
  expectOk(mirror.SetConfig(both({true, "127.0.0.1", second.port()}, {false, "::1", 1})));
  EXPECT_EQ(mirror.GetStats().ipv6.config_updates, 1u);
  EXPECT_EQ(mirror.GetStats().ipv6.stopped, 0u);

  // Disabling the installed family stops it.
  expectOk(mirror.SetConfig(both({false, "127.0.0.1", second.port()}, {false, "::1", 1})));
  c = mirror.GetStats().ipv4;
  EXPECT_EQ(c.config_updates, 3u);
  EXPECT_EQ(c.stopped, 1u);
  EXPECT_FALSE(mirror.ipv4().installed());
  EXPECT_EQ(c.packets_sent, 2u);
}

TEST_F(MirrorOnReader, FailedEnableKeepsTheRunningMirrorAndIsRetriedOnEveryCall) {
  UdpSink sink(AF_INET);
  UdpSender exporter("127.0.0.2");
  expectOk(mirror.SetConfig(both({true, "127.0.0.1", sink.port()}, {})));

  struct Case {
    TrafficMirorDestConfig v4;
    std::string error;
  };
  const Case cases[] = {
      {{true, "not-an-address", 9}, "invalid destination IP address"},
      {{true, "::1", 9}, "failed to set ipv4 mirror: "},
  };
  uint64_t errors = 0;
  for (const Case& c : cases) {
    for (int poll = 0; poll < 2; ++poll) {
      auto [r4, r6] = mirror.SetConfig(both(c.v4, {}));
      ASSERT_FALSE(r4) << c.v4.dest_ip;
      EXPECT_EQ(r4.error().text().rfind(c.error, 0), 0u) << r4.error().text();
      EXPECT_TRUE(r6);
      EXPECT_EQ(mirror.GetStats().ipv4.config_errors, ++errors);
    }
  }
  EXPECT_EQ(mirror.GetConfig().ipv4.dest_port, sink.port());
  EXPECT_TRUE(mirror.ipv4().installed());
  exporter.send(port, "still mirrored");
  ASSERT_TRUE(sink.Recv());
}

TEST_F(MirrorOnReader, DestroyRemovesBothMirrorsAndDetaches) {
  UdpSink sink4(AF_INET), sink6(AF_INET6);
  expectOk(mirror.SetConfig(both({true, "127.0.0.1", sink4.port()}, {true, "::1", sink6.port()})));
  ASSERT_TRUE(mirror.ipv4().installed() && mirror.ipv6().installed());
  ASSERT_TRUE(mirror.Destroy());
  EXPECT_FALSE(mirror.ipv4().installed());
  EXPECT_FALSE(mirror.ipv6().installed());
  EXPECT_EQ(mirror.ipv4().GetCounters().stopped, 1u);
  EXPECT_EQ(mirror.ipv6().GetCounters().stopped, 1u);
  EXPECT_FALSE(mirror.feature().created());
  // The reader runs on without the feature.
  UdpSender exporter("127.0.0.2");
  exporter.send(port, "x");
  ASSERT_TRUE(eventually([&] { return veth.GetReaderCounters().PacketsWritten == 1; }));
  EXPECT_TRUE(mirror.Destroy());  // idempotent
}

// Runs `body` in a forked child and returns its exit status (or -1).
template <typename F>
int inChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(TrafficMirrorTest, UnreachableDestinationCountsAnErrorOnEveryPoll) {
  if (!CheckIsRootUser()) GTEST_SKIP() << "needs root to make a network namespace";
  // A fresh network namespace has no routes at all (its loopback is down).
  const int rc = inChild([] {
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    TrafficMirrorConn conn;
    packet_handling::TrafficMirrorFeature none;
    conn.Init(ConnectionType::Ipv4, &none);
    const TrafficMirorDestConfig dest{true, "192.0.2.99", 9};
    for (uint64_t poll = 1; poll <= 3; ++poll) {
      if (conn.SetConfig(dest)) return 1;
      const auto c = conn.GetCounters();
      if (c.config_errors != poll || c.config_updates != poll || c.started != 0) return 2;
    }
    return conn.installed() ? 3 : 0;
  });
  if (rc == 77) GTEST_SKIP() << "network namespaces not available";
  EXPECT_EQ(rc, 0);
}

TEST(TrafficMirrorTest, WithoutRootEnablingEitherFamilyIsRefusedForBoth) {
  const int rc = inChild([] {
    if (CheckIsRootUser() && ::setresuid(65534, 65534, 65534) != 0) return 77;
    fnf_veth::VethIFUdp veth;  // never created: the check comes first
    TrafficMirror mirror(veth);
    const TrafficMirrorConfig asks[] = {
        both({true, "127.0.0.1", 9}, {}),
        both({}, {true, "::1", 9}),
    };
    for (const auto& cfg : asks) {
      auto [r4, r6] = mirror.SetConfig(cfg);
      if (r4 || r6) return 1;
      if (r4.error().text() != "enabling traffic mirroring requires root privilages" ||
          r6.error().text() != r4.error().text()) {
        return 2;
      }
      if (mirror.GetConfig().ipv4.enabled || mirror.GetConfig().ipv6.enabled) return 3;
      if (mirror.ipv4().GetCounters().config_updates != 0) return 4;
    }
    // Both disabled: no check, the destinations are taken.
    auto [r4, r6] = mirror.SetConfig(both({false, "127.0.0.1", 9}, {}));
    if (!r4 || !r6) return 5;
    return mirror.GetConfig().ipv4.dest_ip == "127.0.0.1" ? 0 : 6;
  });
  if (rc == 77) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(rc, 0);
}

TEST(TrafficMirrorCountersTest, AddAndSubWorkFieldByField) {
  TrafficMirroringStats a;
  a.global = {1, 2, 3, 4, 5, 6};
  a.ipv4 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  a.ipv6 = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  TrafficMirroringStats b = a;
  b.Add(a);
  EXPECT_EQ(b.ipv4.sent_errors, 20u);
  EXPECT_EQ(b.ipv6.started, 20u);
  EXPECT_EQ(b.global.sent_errors, 6u);
  EXPECT_EQ(b.global.ring_full_drops, 8u);
  b.Sub(a);
  EXPECT_EQ(b, a);
  EXPECT_EQ(json::encode(a.global), R"({"packets_received":1,"packets_sent":2,"sent_errors":3,)"
                                    R"("ring_full_drops":4,"bad_address_drops":5,"oversize_drops":6})");
}

}  // namespace
}  // namespace zel::proxy
