// Wire format of mirrored datagrams: header templates, source extraction, the IPv6 UDP
// checksum. Nothing here is sent.
#include <gtest/gtest.h>

#include <random>

#include "packet_handling/ipv4_mirror.h"
#include "packet_handling/ipv6_mirror.h"
#include "packet_handling/mirror_feature.h"
#include "packet_handling/mirror_test_util.h"

namespace zel {
namespace {

using namespace mirror_test;

// Straightforward reading of the checksum rule: big-endian 16-bit words, odd last byte
// as a high byte, carries folded, one's complement, 0 sent as 0xFFFF.
uint16_t referenceChecksum(const uint8_t* src, const uint8_t* dst, uint16_t sport, uint16_t dport,
                           const std::vector<uint8_t>& data) {
  uint32_t sum = 0;
  auto words = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
    if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  };
  words(src, 16);
  words(dst, 16);
  const uint32_t udp_len = 8 + static_cast<uint32_t>(data.size());
  sum += udp_len + 17;  // pseudo-header length and next header
  sum += sport + dport + udp_len;
  words(data.data(), data.size());
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  return c == 0 ? 0xFFFF : c;
}

struct Ipv6Header {
  Ipv6UdpMsgHeaders h{};
  Ipv6Header(const char* src, const char* dst, uint16_t sport, uint16_t dport, size_t len) {
    inet_pton(AF_INET6, src, h.bytes + 8);
    inet_pton(AF_INET6, dst, h.bytes + 24);
    uint16_t v = htons(sport);
    std::memcpy(h.bytes + 40, &v, 2);
    v = htons(dport);
    std::memcpy(h.bytes + 42, &v, 2);
    v = htons(static_cast<uint16_t>(8 + len));
    std::memcpy(h.bytes + 44, &v, 2);
    h.bytes[46] = 0xAB;  // a stale checksum field must not take part
    h.bytes[47] = 0xCD;
  }
};

uint16_t wire(uint16_t stored) {
  return ntohs(stored);
}

TEST(MirrorChecksum, MatchesReferenceForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 1471, 1472, 1473, 9001}) {
    std::vector<uint8_t> data(len + 1);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    Ipv6Header hdr("2001:db8::7", "2001:db8:ffff::1", 5000, 2055, len);
    uint8_t src[16], dst[16];
    std::memcpy(src, hdr.h.bytes + 8, 16);
    std::memcpy(dst, hdr.h.bytes + 24, 16);
    // Same bytes at an even and at an odd address: the result may not depend on it.
    for (size_t offset : {0, 1}) {
      std::vector<uint8_t> d(data.begin() + offset, data.begin() + offset + len);
      uint16_t got =
          IPv6Mirror::calculateUdpChecksum(hdr.h, data.data() + offset, static_cast<uint32_t>(len));
      EXPECT_EQ(wire(got), referenceChecksum(src, dst, 5000, 2055, d))
          << "length " << len << " offset " << offset;
    }
  }
}

TEST(MirrorChecksum, ZeroSumIsSentAsAllOnes) {
  // Choose the last data word so that the sum comes out as 0xFFFF: the checksum would be
  // 0, which means "none" and which receivers drop for IPv6.
  std::vector<uint8_t> data = payloadOf(10, 3);
  data[8] = data[9] = 0;
  Ipv6Header hdr("::1", "::1", 1234, 4321, data.size());
  uint16_t c = wire(IPv6Mirror::calculateUdpChecksum(hdr.h, data.data(), 10));
  data[8] = static_cast<uint8_t>(c >> 8);
  data[9] = static_cast<uint8_t>(c);
  EXPECT_EQ(wire(IPv6Mirror::calculateUdpChecksum(hdr.h, data.data(), 10)), 0xFFFF);
}

TEST(MirrorSource, ClassifiesFamilies) {
  sockaddr_in plain = v4("192.0.2.1", 5000);
  sockaddr_in6 mapped = mappedV4("192.0.2.1", 5000);
  sockaddr_in6 native = v6("2001:db8::1", 5000);
  sockaddr_in6 loop6 = v6("::1", 5000);
  struct Case {
    const char* name;
    const void* addr;
    socklen_t len;
    bool ipv4;
  } cases[] = {
      {"AF_INET", &plain, sizeof(plain), true},
      {"mapped AF_INET6", &mapped, sizeof(mapped), true},
      {"mapped but short", &mapped, 16, false},
      {"native AF_INET6", &native, sizeof(native), false},
      {"::1", &loop6, sizeof(loop6), false},
      {"too short for a family", &plain, 1, false},
      {"null", nullptr, 28, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrafficMirrorFeature::IsIPv4(c.addr, c.len), c.ipv4) << c.name;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  ASSERT_TRUE(IPv4Mirror::ExtractIpv4AddrAndPort(&mapped, sizeof(mapped), &ip, &port));
  EXPECT_EQ(ip, plain.sin_addr.s_addr);
  EXPECT_EQ(port, htons(5000));
  ASSERT_TRUE(IPv4Mirror::ExtractIpv4AddrAndPort(&plain, sizeof(plain), &ip, &port));
  EXPECT_EQ(ip, plain.sin_addr.s_addr);
}

class MirrorHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rawSocketsAllowed()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW (run as root)";
  }
};

TEST_F(MirrorHeaders, Ipv4EntryCarriesExporterAddressAndNoChecksum) {
  IPv4Mirror m;
  MirrorConnCounters c;
  m.SetCounters(&c);
  ASSERT_TRUE(m.Init("198.51.100.9", 2055, nullptr));
  FakeReaderSlots slots(1);
  std::vector<uint8_t> payload = payloadOf(101, 9);
  slots.Set(0, mappedV4("192.0.2.1", 5000), payload);
  m.PushPacket(slots.data()[0]);
  ASSERT_EQ(m.queued(), 1u);
  const uint8_t* h = m.header(0);
  const uint8_t expected[28] = {0x45, 0,    0,    28 + 101, 0, 0,       0,   0,  64,  17,
                                0,    0,    192,  0,        2, 1,       198, 51, 100, 9,
                                0x13, 0x88, 0x08, 0x07,     0, 8 + 101, 0,   0};
  EXPECT_EQ(0, std::memcmp(h, expected, sizeof(expected)));
  EXPECT_EQ(c.packets_queued.load(), 1u);
  EXPECT_EQ(c.bytes_queued.load(), 28u + 101u);
  // Left unsent: the destination is a documentation address.
}

TEST_F(MirrorHeaders, Ipv6EntryCarriesExporterAddressAndValidChecksum) {
  IPv6Mirror m;
  MirrorConnCounters c;
  m.SetCounters(&c);
  ASSERT_TRUE(m.Init("2001:db8:ffff::9", 2055, nullptr));
  EXPECT_EQ(m.dest_addr().sin6_port, htons(2055));
  FakeReaderSlots slots(1);
  std::vector<uint8_t> payload = payloadOf(33, 1);
  slots.Set(0, v6("2001:db8::1", 5000), payload);
  m.PushPacket(slots.data()[0]);
  const uint8_t* h = m.header(0);
  const uint8_t fixed[8] = {0x60, 0, 0, 0, 0, 8 + 33, 17, 64};
  EXPECT_EQ(0, std::memcmp(h, fixed, 8));
  in6_addr src, dst;
  inet_pton(AF_INET6, "2001:db8::1", &src);
  inet_pton(AF_INET6, "2001:db8:ffff::9", &dst);
  EXPECT_EQ(0, std::memcmp(h + 8, &src, 16));
  EXPECT_EQ(0, std::memcmp(h + 24, &dst, 16));
  const uint8_t udp[6] = {0x13, 0x88, 0x08, 0x07, 0, 8 + 33};
  EXPECT_EQ(0, std::memcmp(h + 40, udp, 6));
  uint16_t csum = static_cast<uint16_t>((h[46] << 8) | h[47]);
  EXPECT_EQ(csum, referenceChecksum(h + 8, h + 24, 5000, 2055, payload));
  EXPECT_EQ(c.bytes_queued.load(), 48u + 33u);
}

}  // namespace
}  // namespace zel
