// A datagram too large for the outgoing interface cannot leave through a raw socket with
// header inclusion (the kernel does not fragment it). It must cost only itself: the rest
// of its sendmmsg batch still goes out.
//
// The test runs on a thread of its own inside a fresh network namespace whose loopback
// interface gets an MTU of 1500, so nothing outside the test sees the change.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <string>
#include <thread>

#include "core/test_util.h"
#include "packet_handling/mirror_feature.h"
#include "packet_handling/mirror_test_util.h"

namespace zel {
namespace {

using namespace mirror_test;

// Puts the calling thread into a new network namespace with `lo` up at MTU 1500.
// Returns an empty text on success, else why it could not.
std::string enterNamespaceWithSmallMtu() {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot create a network namespace: ") + strerror(errno);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_mtu = 1500;
  std::string err;
  if (ioctl(fd, SIOCSIFMTU, &ifr) != 0) err = std::string("set MTU: ") + strerror(errno);
  if (err.empty() && ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) err = "get flags";
  ifr.ifr_flags |= IFF_UP;
  if (err.empty() && ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
    err = std::string("set lo up: ") + strerror(errno);
  }
  close(fd);
  return err;
}

void checkBatchWithOneOversized(int family, size_t oversized_at) {
  SCOPED_TRACE((family == AF_INET ? "IPv4" : "IPv6") + std::string(", oversized datagram at ") +
               std::to_string(oversized_at));
  constexpr size_t kBatch = 5;
  UdpSink sink(family);
  ASSERT_TRUE(sink.ok());
  void* f = traffic_mirror_feature_create(64, 2048);
  ASSERT_NE(traffic_mirror_feature_start(f), 0u);
  int32_t rc = family == AF_INET
                   ? traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), "lo")
                   : traffic_mirror_feature_set_ipv6_mirror(f, "::1", sink.port(), "lo");
  ASSERT_EQ(rc, 0) << strerror(errno);

  FakeReaderSlots slots(kBatch);
  std::vector<std::vector<uint8_t>> expected;
  for (size_t i = 0; i < kBatch; ++i) {
    std::vector<uint8_t> p = payloadOf(i == oversized_at ? 1600 : 100 + i, static_cast<uint8_t>(i));
    if (family == AF_INET) {
      slots.Set(i, mappedV4("127.0.0.2", static_cast<uint16_t>(5000 + i)), p);
    } else {
      slots.Set(i, v6("::1", static_cast<uint16_t>(5000 + i)), p);
    }
    if (i != oversized_at) expected.push_back(p);
  }
  std::atomic<uint64_t> cpu_limited{0};
  asFeature(f)->ProcessPackets(slots.data(), kBatch, &cpu_limited);

  for (const auto& want : expected) {
    auto got = sink.Recv();
    ASSERT_TRUE(got) << "a datagram after the oversized one was lost";
    EXPECT_EQ(got->payload, want);
  }
  ASSERT_TRUE(eventually([&] { return asFeature(f)->read_index() == kBatch; }));
  ConnCounters c = family == AF_INET ? ipv4Counters(f) : ipv6Counters(f);
  EXPECT_EQ(c.queued, kBatch);
  EXPECT_EQ(c.sent, kBatch - 1);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.errors, 1u);
  const uint64_t header = family == AF_INET ? 28 : 48;
  uint64_t sent_bytes = 0;
  for (const auto& p : expected) sent_bytes += header + p.size();
  EXPECT_EQ(c.bytes_sent, sent_bytes);
  GlobalCounters g = globalCounters(f);
  EXPECT_EQ(g.accepted, kBatch - 1);
  EXPECT_EQ(g.failed, 1u);
  traffic_mirror_feature_destroy(f);
}

TEST(MirrorOversize, OneOversizedDatagramDoesNotDropTheRestOfItsBatch) {
  if (!rawSocketsAllowed()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW (run as root)";
  std::string skip;
  std::thread inside([&] {
    skip = enterNamespaceWithSmallMtu();
    if (!skip.empty()) return;
    for (int family : {AF_INET, AF_INET6}) {
      for (size_t at : {0u, 2u, 4u}) checkBatchWithOneOversized(family, at);
    }
  });
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace zel
