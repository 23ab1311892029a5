// The mirror with several sending lanes: exporters are sharded by address, each one's
// datagrams leave in the order received, a full lane refuses only its own exporters'
// copies, and mirrors are swapped safely while every lane sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/test_util.h"
#include "packet_handling/mirror_feature.h"
#include "packet_handling/mirror_test_util.h"

namespace zel {
namespace {

using namespace mirror_test;
using namespace std::chrono_literals;

constexpr uint32_t kLanes = 4;

std::string exporter(int i) { return "127.0.0." + std::to_string(20 + i); }

TEST(MirrorLaneOf, ShardsByAddressOnlyAndSpreadsConsecutiveAddresses) {
  // Same address, any port or form the reader may report: one lane.
  const sockaddr_in6 mapped = mappedV4("127.0.0.20", 5000);
  const sockaddr_in6 mappedOtherPort = mappedV4("127.0.0.20", 6000);
  EXPECT_EQ(TrafficMirrorFeature::LaneOf(&mapped, sizeof(mapped), kLanes),
            TrafficMirrorFeature::LaneOf(&mappedOtherPort, sizeof(mappedOtherPort), kLanes));
  const sockaddr_in6 a6 = v6("fd00::20", 1), b6 = v6("fd00::20", 2);
  EXPECT_EQ(TrafficMirrorFeature::LaneOf(&a6, sizeof(a6), kLanes),
            TrafficMirrorFeature::LaneOf(&b6, sizeof(b6), kLanes));

  struct Case {
    const char* name;
    std::vector<sockaddr_in6> addresses;
  } cases[] = {
      {"IPv4-mapped", {mappedV4("127.0.0.20", 1), mappedV4("127.0.0.21", 1),
                       mappedV4("127.0.0.22", 1), mappedV4("127.0.0.23", 1)}},
      {"IPv6", {v6("fd00::20", 1), v6("fd00::21", 1), v6("fd00::22", 1), v6("fd00::23", 1)}},
  };
  for (const Case& c : cases) {
    std::set<uint32_t> lanes;
    for (const sockaddr_in6& a : c.addresses) {
      const uint32_t lane = TrafficMirrorFeature::LaneOf(&a, sizeof(a), kLanes);
      EXPECT_LT(lane, kLanes) << c.name;
      lanes.insert(lane);
      EXPECT_EQ(TrafficMirrorFeature::LaneOf(&a, sizeof(a), 1), 0u) << c.name;
    }
    EXPECT_EQ(lanes.size(), kLanes) << c.name << ": four consecutive addresses, four lanes";
  }
  const sockaddr_in plain = v4("127.0.0.20", 1);
  EXPECT_EQ(TrafficMirrorFeature::LaneOf(&plain, sizeof(plain), kLanes),
            TrafficMirrorFeature::LaneOf(&mapped, sizeof(mapped), kLanes));
  EXPECT_EQ(TrafficMirrorFeature::LaneOf(nullptr, 0, kLanes), 0u);
  const sa_family_t unix_family = AF_UNIX;
  EXPECT_EQ(TrafficMirrorFeature::LaneOf(&unix_family, sizeof(unix_family), kLanes), 0u);
}

class MirrorLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rawSocketsAllowed()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW (run as root)";
  }
  void TearDown() override {
    if (feature_ != nullptr) {
      traffic_mirror_feature_remove_ipv4_mirror(feature_);
      traffic_mirror_feature_stop(feature_);
      traffic_mirror_feature_destroy(feature_);
    }
  }
  void* Make(int32_t count, bool start = true) {
    feature_ = traffic_mirror_feature_create_lanes(count, 2048, kLanes);
    EXPECT_NE(feature_, nullptr);
    EXPECT_EQ(asFeature(feature_)->lane_count(), kLanes);
    if (start) {
      EXPECT_NE(traffic_mirror_feature_start(feature_), 0u);
    }
    return feature_;
  }
  void* feature_ = nullptr;
};

// Eight exporters, two datagrams each per received batch, numbered per exporter: at the
// collector every exporter's numbers come in order and none is missing, while the copies
// went out over several lanes at once.
TEST_F(MirrorLanes, EachExporterKeepsItsOrder) {
  void* f = Make(2048);
  UdpSink sink(AF_INET);
  ASSERT_TRUE(sink.ok());
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), 0);
  constexpr int kExporters = 8, kPerBatch = 16, kBatches = 40;
  std::map<std::string, uint32_t> next_sent, next_seen;
  FakeReaderSlots slots(kPerBatch);
  std::atomic<uint64_t> cpu_limited{0};
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kPerBatch; ++i) {
      const std::string from = exporter(i % kExporters);
      std::vector<uint8_t> p = payloadOf(100, static_cast<uint8_t>(i));
      const uint32_t seq = next_sent[from]++;
      std::memcpy(p.data(), &seq, sizeof(seq));
      slots.Set(static_cast<size_t>(i), mappedV4(from.c_str(), 5000), p);
    }
    asFeature(f)->ProcessPackets(slots.data(), kPerBatch, &cpu_limited);
    for (int i = 0; i < kPerBatch; ++i) {
      auto r = sink.Recv();
      ASSERT_TRUE(r) << "batch " << b << ", datagram " << i << " not received";
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&r->from)->sin_addr, text,
                sizeof(text));
      uint32_t seq;
      std::memcpy(&seq, r->payload.data(), sizeof(seq));
      EXPECT_EQ(seq, next_seen[text]++) << "from " << text;
    }
  }
  EXPECT_EQ(next_seen, next_sent);
  uint32_t used = 0;
  for (uint32_t k = 0; k < kLanes; ++k) used += asFeature(f)->write_index(k) > 0;
  EXPECT_EQ(used, kLanes);
  ASSERT_TRUE(eventually([&] { return globalCounters(f).accepted == kPerBatch * kBatches; }));
  EXPECT_EQ(ipv4Counters(f).sent, uint64_t{kPerBatch * kBatches});
  EXPECT_EQ(ipv4Counters(f).queued, uint64_t{kPerBatch * kBatches});
}

// Each lane has `count` slots of its own: one exporter filling its lane loses only its own
// copies (counted), other exporters' copies are still taken, and all that was taken goes
// out once the sending threads run.
TEST_F(MirrorLanes, AFullLaneRefusesOnlyItsOwnExporters) {
  void* f = Make(8, /*start=*/false);
  UdpSink sink(AF_INET);
  ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", sink.port(), nullptr), 0);
  std::atomic<uint64_t> cpu_limited{0};
  FakeReaderSlots busy(12);
  for (size_t i = 0; i < 12; ++i) busy.Set(i, mappedV4("127.0.0.20", 5000), payloadOf(50, 1));
  asFeature(f)->ProcessPackets(busy.data(), 12, &cpu_limited);
  FakeReaderSlots others(3);
  for (int i = 0; i < 3; ++i) {
    others.Set(static_cast<size_t>(i), mappedV4(exporter(i + 1).c_str(), 5000),
               payloadOf(50, 2));
  }
  asFeature(f)->ProcessPackets(others.data(), 3, &cpu_limited);
  EXPECT_EQ(asFeature(f)->write_index(), 8u + 3u);
  uint64_t ring_full = 0, bad = 0;
  traffic_mirror_feature_get_drop_counters(f, &ring_full, &bad, nullptr);
  EXPECT_EQ(ring_full, 4u);

  ASSERT_NE(traffic_mirror_feature_start(f), 0u);
  ASSERT_TRUE(eventually([&] { return globalCounters(f).accepted == 11; }));
  EXPECT_EQ(sink.Drain(), 11u);
  EXPECT_EQ(asFeature(f)->read_index(), asFeature(f)->write_index());
}

// A reader feeds eight exporters (all lanes busy) while the control thread replaces the
// mirror again and again: every lane moves to the new destination, nothing uses a mirror
// after it was destroyed (the sanitizers watch), the counters add up and no socket leaks.
TEST_F(MirrorLanes, MirrorReplacedWhileEveryLaneSends) {
  void* f = Make(2048);
  UdpSink a(AF_INET), b(AF_INET);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    FakeReaderSlots slots(16);
    for (size_t i = 0; i < 16; ++i) {
      slots.Set(i, mappedV4(exporter(static_cast<int>(i % 8)).c_str(), 5000), payloadOf(64, 3));
    }
    std::atomic<uint64_t> cpu_limited{0};
    while (!stop.load()) {
      asFeature(f)->ProcessPackets(slots.data(), 16, &cpu_limited);
      std::this_thread::sleep_for(200us);
    }
  });
  const size_t fds_before = openFdCount();
  for (int round = 0; round < 10; ++round) {
    UdpSink& to = (round % 2 == 0) ? a : b;
    ASSERT_EQ(traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", to.port(), nullptr), 0);
    to.Drain();
    // Every exporter, so every lane, reaches the new destination (a lane the scheduler
    // holds back may take a while on a loaded machine: bounded by time, not by count).
    std::set<std::string> from;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (from.size() < 8 && std::chrono::steady_clock::now() < deadline) {
      auto r = to.Recv(1s);
      if (!r) break;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&r->from)->sin_addr, text,
                sizeof(text));
      from.insert(text);
    }
    EXPECT_EQ(from.size(), 8u) << "round " << round;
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

}  // namespace
}  // namespace zel
