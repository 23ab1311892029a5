// The mirror feature end to end on loopback: the test thread plays the reader's receive
// thread and calls ProcessPackets exactly as the reader does; ordinary UDP sockets play
// the collectors.
#include "packet_handling/mirror_feature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/test_util.h"
#include "packet_handling/mirror_test_util.h"

namespace zel {
namespace {

using namespace mirror_test;
using namespace std::chrono_literals;

class MirrorFeature : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rawSocketsAllowed()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW (run as root)";
  }
  void TearDown() override {
    if (feature_ != nullptr) {
      traffic_mirror_feature_remove_ipv4_mirror(feature_);
      traffic_mirror_feature_remove_ipv6_mirror(feature_);
      traffic_mirror_feature_stop(feature_);
      traffic_mirror_feature_destroy(feature_);
    }
  }
  void* Make(int32_t count = 2048, int32_t size = 2048, bool start = true) {
    feature_ = traffic_mirror_feature_create(count, size);
    EXPECT_NE(feature_, nullptr);
    if (start) {
      EXPECT_NE(traffic_mirror_feature_start(feature_), 0u);
    }
    return feature_;
  }
  void* feature_ = nullptr;
};

TEST_F(MirrorFeature, Ipv4DatagramArrivesAsIfFromTheExporter) {
  void* f = Make();
  UdpSink sink(AF_INET);
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), "lo"), 0)
      << strerror(errno);

  // The reader's dual-stack socket reports IPv4 exporters in mapped form; plain AF_INET
  // addresses are taken as well.
  FakeReaderSlots slots(3);
  std::vector<uint8_t> p0 = payloadOf(1200, 1), p1 = payloadOf(0, 0), p2 = payloadOf(77, 5);
  slots.Set(0, mappedV4("127.0.0.2", 5000), p0);
  slots.Set(1, mappedV4("127.0.0.2", 5000), p1);
  slots.Set(2, v4("127.0.0.3", 5001), p2);
  std::atomic<uint64_t> cpu_limited{0};
  asFeature(f)->ProcessPackets(slots.data(), 3, &cpu_limited);

  std::vector<uint8_t>* expected[] = {&p0, &p1, &p2};
  const char* sources[] = {"127.0.0.2", "127.0.0.2", "127.0.0.3"};
  uint16_t ports[] = {5000, 5000, 5001};
  for (int i = 0; i < 3; ++i) {
    auto r = sink.Recv();
    ASSERT_TRUE(r) << "datagram " << i << " not received";
    auto* from = reinterpret_cast<sockaddr_in*>(&r->from);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, sources[i]);
    EXPECT_EQ(ntohs(from->sin_port), ports[i]);
    EXPECT_EQ(r->payload, *expected[i]);
    EXPECT_EQ(r->ttl, 64);
  }
  ASSERT_TRUE(eventually([&] { return globalCounters(f).accepted == 3; }));
  GlobalCounters g = globalCounters(f);
  EXPECT_EQ(g.taken, 3u);
  EXPECT_EQ(g.failed, 0u);
  ConnCounters c = ipv4Counters(f);
  EXPECT_EQ(c.queued, 3u);
  EXPECT_EQ(c.sent, 3u);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(c.bytes_queued, 3 * 28u + 1200 + 0 + 77);
  EXPECT_EQ(c.bytes_sent, c.bytes_queued);
  EXPECT_EQ(ipv6Counters(f).queued, 0u);
  EXPECT_EQ(cpu_limited, 0u);
}

// The kernel checks IPv6 UDP checksums and drops datagrams that fail: every length
// arriving intact shows the checksum right, odd lengths included.
TEST_F(MirrorFeature, Ipv6DatagramsPassTheKernelChecksum) {
  void* f = Make();
  UdpSink sink(AF_INET6);
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(traffic_mirror_feature_set_ipv6_mirror(f, "::1", sink.port(), nullptr), 0)
      << strerror(errno);
  const size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 63, 64, 65, 511, 1001, 1452, 1999};
  FakeReaderSlots slots(std::size(lengths));
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t i = 0; i < std::size(lengths); ++i) {
    payloads.push_back(payloadOf(lengths[i], static_cast<uint8_t>(0xF0 + i)));
    slots.Set(i, v6("::1", static_cast<uint16_t>(5000 + i)), payloads.back());
  }
  std::atomic<uint64_t> cpu_limited{0};
  asFeature(f)->ProcessPackets(slots.data(), static_cast<int32_t>(slots.size()), &cpu_limited);
  for (size_t i = 0; i < std::size(lengths); ++i) {
    auto r = sink.Recv();
    ASSERT_TRUE(r) << "length " << lengths[i] << " not received (checksum refused?)";
    auto* from = reinterpret_cast<sockaddr_in6*>(&r->from);
    EXPECT_EQ(ntohs(from->sin6_port), 5000 + i);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&from->sin6_addr));
    EXPECT_EQ(r->payload, payloads[i]) << "length " << lengths[i];
    EXPECT_EQ(r->ttl, 64);
  }
  // The sending thread counts after sendmmsg returns, which may be after the receipt.
  ASSERT_TRUE(eventually([&] { return globalCounters(f).accepted == std::size(lengths); }));
  ConnCounters c = ipv6Counters(f);
  EXPECT_EQ(c.sent, std::size(lengths));
  EXPECT_EQ(c.errors, 0u);
}

// The same path refuses a datagram whose checksum is off by one: the test above means
// something only because the kernel does check.
TEST_F(MirrorFeature, KernelDropsIpv6DatagramWithWrongChecksum) {
  UdpSink sink(AF_INET6);
  ASSERT_TRUE(sink.ok());
  IPv6Mirror m;
  MirrorConnCounters c;
  m.SetCounters(&c);
  ASSERT_TRUE(m.Init("::1", sink.port(), nullptr));
  FakeReaderSlots slots(1);
  std::vector<uint8_t> payload = payloadOf(21, 4);
  slots.Set(0, v6("::1", 5000), payload);
  m.PushPacket(slots.data()[0]);
  const_cast<uint8_t*>(m.header(0))[47] ^= 1;
  ASSERT_EQ(m.SendPackets().accepted, 1u);
  EXPECT_FALSE(sink.Recv(200ms)) << "a corrupted checksum was accepted";
}

TEST_F(MirrorFeature, OnlyIpv6MirrorTakesIpv4DatagramsWithoutSending) {
  void* f = Make();
  UdpSink sink6(AF_INET6);
  ASSERT_EQ(traffic_mirror_feature_set_ipv6_mirror(f, "::1", sink6.port(), nullptr), 0);
  FakeReaderSlots slots(5);
  for (size_t i = 0; i < 5; ++i) slots.Set(i, mappedV4("127.0.0.2", 5000), payloadOf(50, 1));
  std::atomic<uint64_t> cpu_limited{0};
  asFeature(f)->ProcessPackets(slots.data(), 5, &cpu_limited);
  ASSERT_TRUE(eventually([&] { return asFeature(f)->read_index() == 5; }));
  GlobalCounters g = globalCounters(f);
  EXPECT_EQ(g.taken, 5u);
  EXPECT_EQ(g.accepted, 0u);
  EXPECT_EQ(ipv4Counters(f).queued, 0u);
  EXPECT_EQ(ipv6Counters(f).queued, 0u);
  EXPECT_FALSE(sink6.Recv(50ms));
}

TEST_F(MirrorFeature, NothingIsCopiedWithoutAMirror) {
  void* f = Make();
  FakeReaderSlots slots(4);
  for (size_t i = 0; i < 4; ++i) slots.Set(i, mappedV4("127.0.0.2", 5000), payloadOf(10, 1));
  std::atomic<uint64_t> cpu_limited{0};
  asFeature(f)->ProcessPackets(slots.data(), 4, &cpu_limited);
  asFeature(f)->ProcessPackets(slots.data(), 0, &cpu_limited);  // empty receive
  EXPECT_EQ(asFeature(f)->write_index(), 0u);
  EXPECT_EQ(globalCounters(f).taken, 0u);
  uint64_t ring_full = 1, bad = 1, oversize = 1;
  traffic_mirror_feature_get_drop_counters(f, &ring_full, &bad, &oversize);
  EXPECT_EQ(ring_full, 0u);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(oversize, 0u);
}

// A mirror sends the exporter's datagram whole or not at all: one the reader received cut
// (longer than the reader's slot) or longer than the ring's slot is counted, not sent cut,
// and the datagrams around it still go out.
TEST_F(MirrorFeature, DatagramsThatDoNotFitWholeAreCountedNotSentCut) {
  void* f = Make(8, 64);
  UdpSink sink(AF_INET);
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), 0);
  FakeReaderSlots slots(4, 100);
  const std::vector<uint8_t> first = payloadOf(20, 1), last = payloadOf(64, 4);
  slots.Set(0, mappedV4("127.0.0.2", 5000), first);
  slots.Set(1, mappedV4("127.0.0.2", 5000), payloadOf(150, 2));  // cut by the reader
  slots.Set(2, mappedV4("127.0.0.2", 5000), payloadOf(80, 3));   // whole, but over 64
  slots.Set(3, mappedV4("127.0.0.2", 5000), last);
  std::atomic<uint64_t> cpu_limited{0};
  asFeature(f)->ProcessPackets(slots.data(), 4, &cpu_limited);
  for (const auto* want : {&first, &last}) {
    auto r = sink.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, *want);
  }
  EXPECT_FALSE(sink.Recv(50ms)) << "a cut datagram was mirrored";
  uint64_t ring_full = 0, bad = 0, oversize = 0;
  traffic_mirror_feature_get_drop_counters(f, &ring_full, &bad, &oversize);
  EXPECT_EQ(oversize, 2u);
  EXPECT_EQ(ring_full, 0u);
  ASSERT_TRUE(eventually([&] { return globalCounters(f).accepted == 2; }));
  EXPECT_EQ(globalCounters(f).taken, 2u);
}

// With nobody draining, a 2048-slot ring takes 2048 copies; the rest of each batch is
// left unmirrored and counted. Once the sending thread runs, the copies all go out.
TEST_F(MirrorFeature, FullRingCountsWhatItCannotTake) {
  void* f = Make(2048, 256, /*start=*/false);
  UdpSink sink(AF_INET);
  // No sending thread yet: the task runs on this thread.
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), 0);
  FakeReaderSlots slots(64, 256);
  for (size_t i = 0; i < 64; ++i) slots.Set(i, mappedV4("127.0.0.2", 5000), payloadOf(100, 2));
  std::atomic<uint64_t> cpu_limited{0};
  for (int b = 0; b < 33; ++b) asFeature(f)->ProcessPackets(slots.data(), 64, &cpu_limited);
  asFeature(f)->ProcessPackets(slots.data(), 10, &cpu_limited);
  EXPECT_EQ(asFeature(f)->write_index(), 2048u);
  uint64_t ring_full = 0, bad = 0;
  traffic_mirror_feature_get_drop_counters(f, &ring_full, &bad, nullptr);
  EXPECT_EQ(ring_full, 64u + 10u);
  EXPECT_EQ(globalCounters(f).taken, 0u);

  ASSERT_NE(traffic_mirror_feature_start(f), 0u);
  ASSERT_TRUE(eventually([&] { return globalCounters(f).accepted == 2048; }));
  EXPECT_EQ(globalCounters(f).taken, 2048u);
  EXPECT_EQ(ipv4Counters(f).sent, 2048u);
  // Room again: the next batch is taken whole.
  asFeature(f)->ProcessPackets(slots.data(), 64, &cpu_limited);
  EXPECT_EQ(asFeature(f)->write_index(), 2048u + 64u);
}

// A reader thread keeps feeding while the control thread replaces and removes mirrors.
// Datagrams follow the newest destination, the per-family counters carry on across
// replacements, and the replaced mirrors' sockets are closed.
TEST_F(MirrorFeature, MirrorReplacedWhileRunning) {
  void* f = Make();
  UdpSink a(AF_INET), b(AF_INET);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    FakeReaderSlots slots(16);
    for (size_t i = 0; i < 16; ++i) slots.Set(i, mappedV4("127.0.0.2", 5000), payloadOf(64, 3));
    std::atomic<uint64_t> cpu_limited{0};
    while (!stop.load()) {
      asFeature(f)->ProcessPackets(slots.data(), 16, &cpu_limited);
      std::this_thread::sleep_for(200us);
    }
  });
  const size_t fds_before = openFdCount();
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", a.port(), nullptr), 0);
  EXPECT_TRUE(a.Recv());
  uint64_t last_queued = ipv4Counters(f).queued;
  for (int round = 0; round < 10; ++round) {
    UdpSink& to = (round % 2 == 0) ? b : a;
    to.Drain();  // not the destination yet: whatever it holds is from an earlier round
    ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", to.port(), nullptr), 0);
    EXPECT_TRUE(to.Recv()) << "round " << round;
    uint64_t queued = ipv4Counters(f).queued;
    EXPECT_GT(queued, last_queued);
    last_queued = queued;
  }
  EXPECT_EQ(openFdCount(), fds_before + 1);  // the installed mirror's socket only
  ASSERT_EQ(traffic_mirror_feature_remove_ipv4_mirror(f), 0);
  EXPECT_EQ(openFdCount(), fds_before);
  stop.store(true);
  reader.join();
  ConnCounters c = ipv4Counters(f);
  EXPECT_EQ(c.queued, c.sent + c.dropped);
  EXPECT_EQ(c.errors, 0u);
}

// A task that holds the sending thread until released.
class HoldingTask final : public TrafficMirrorFeature::TaskInterface {
 public:
  void Run(TrafficMirrorFeature&) override {
    entered.store(true);
    eventually([&] { return release.load(); });
  }
  void PostRun() override { post_ran.store(true); }
  std::atomic<bool> entered{false}, release{false}, post_ran{false};
};

TEST_F(MirrorFeature, SecondHandOverWhilePendingIsRefused) {
  void* f = Make();
  UdpSink sink(AF_INET);
  HoldingTask hold;
  int32_t held_result = -2;
  std::thread control([&] { held_result = traffic_mirror_feature_run_task(f, &hold); });
  ASSERT_TRUE(eventually([&] { return hold.entered.load(); }));
  const size_t fds = openFdCount();
  errno = 0;
  EXPECT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(traffic_mirror_feature_remove_ipv6_mirror(f), -1);
  EXPECT_EQ(openFdCount(), fds) << "the refused mirror's socket must be closed";
  EXPECT_FALSE(asFeature(f)->has_ipv4_mirror());
  hold.release.store(true);
  control.join();
  EXPECT_EQ(held_result, 0);
  EXPECT_TRUE(hold.post_ran.load());
  EXPECT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), 0);
}

// A failed set-up returns -1, reports a system error where one exists, and leaves the
// installed mirror working.
TEST_F(MirrorFeature, FailedSetUpKeepsThePreviousMirror) {
  void* f = Make();
  UdpSink sink(AF_INET);
  UdpSink sink6(AF_INET6);
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), 0);
  ASSERT_EQ(traffic_mirror_feature_set_ipv6_mirror(f, "::1", sink6.port(), nullptr), 0);
  struct Case {
    const char* name;
    bool ipv6;
    const char* ip;
    const char* device;
    int err;  // expected errno, 0 for "no system error"
  } cases[] = {
      {"IPv4 text not an address", false, "not-an-ip", nullptr, 0},
      {"IPv6 address for IPv4", false, "::1", nullptr, 0},
      {"IPv4 null address", false, nullptr, nullptr, 0},
      {"IPv4 unknown device", false, "127.0.0.1", "nosuchdev0", ENODEV},
      {"IPv4 over-long device", false, "127.0.0.1", "a-device-name-too-long", ENODEV},
      {"IPv4 address for IPv6", true, "127.0.0.1", nullptr, 0},
      {"IPv6 unknown device", true, "::1", "nosuchdev0", ENODEV},
  };
  const size_t fds = openFdCount();
  for (const Case& c : cases) {
    errno = 0;
    int32_t rc = c.ipv6 ? traffic_mirror_feature_set_ipv6_mirror(f, c.ip, 9, c.device)
                        : traffic_mirror_feature_set_ipv4_mirror(f, c.ip, 9, c.device);
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
  }
  EXPECT_EQ(openFdCount(), fds);
  FakeReaderSlots slots(2);
  slots.Set(0, mappedV4("127.0.0.2", 5000), payloadOf(20, 1));
  slots.Set(1, v6("::1", 5000), payloadOf(21, 1));
  std::atomic<uint64_t> cpu_limited{0};
  asFeature(f)->ProcessPackets(slots.data(), 2, &cpu_limited);
  EXPECT_TRUE(sink.Recv());
  EXPECT_TRUE(sink6.Recv());
}

// Stopping and destroying never hang: with mirrors installed and copies in flight, after
// the thread is gone, twice over, and for null.
TEST_F(MirrorFeature, StopAndDestroyReturnPromptly) {
  UdpSink sink(AF_INET);
  UdpSink sink6(AF_INET6);
  FakeReaderSlots slots(64);
  for (size_t i = 0; i < 64; ++i) slots.Set(i, mappedV4("127.0.0.2", 5000), payloadOf(500, 1));
  std::atomic<uint64_t> cpu_limited{0};
  const size_t fds = openFdCount();

  // Destroyed while running, mirrors installed, copies queued.
  void* f = traffic_mirror_feature_create(2048, 2048);
  ASSERT_NE(traffic_mirror_feature_start(f), 0u);
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), 0);
  ASSERT_EQ(traffic_mirror_feature_set_ipv6_mirror(f, "::1", sink6.port(), nullptr), 0);
  for (int i = 0; i < 8; ++i) asFeature(f)->ProcessPackets(slots.data(), 64, &cpu_limited);
  finishesWithin([&] { traffic_mirror_feature_destroy(f); });
  EXPECT_EQ(openFdCount(), fds);

  // Stopped first: later hand-overs run on the caller's thread instead of waiting.
  f = traffic_mirror_feature_create(16, 2048);
  ASSERT_NE(traffic_mirror_feature_start(f), 0u);
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), 0);
  finishesWithin([&] { EXPECT_EQ(traffic_mirror_feature_stop(f), 0); });
  EXPECT_EQ(traffic_mirror_feature_stop(f), ESRCH);
  finishesWithin([&] { EXPECT_EQ(traffic_mirror_feature_remove_ipv4_mirror(f), 0); });
  EXPECT_FALSE(asFeature(f)->has_ipv4_mirror());
  // And it can be started again.
  ASSERT_NE(traffic_mirror_feature_start(f), 0u);
  errno = 0;
  EXPECT_EQ(traffic_mirror_feature_start(f), 0u);
  EXPECT_EQ(errno, EBUSY);
  finishesWithin([&] { traffic_mirror_feature_destroy(f); });
  EXPECT_EQ(openFdCount(), fds);

  traffic_mirror_feature_destroy(nullptr);
  EXPECT_EQ(traffic_mirror_feature_create(0, 2048), nullptr);
  EXPECT_EQ(traffic_mirror_feature_create(16, 0), nullptr);
}

}  // namespace
}  // namespace zel
