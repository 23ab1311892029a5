#include "tools/pcap_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/pcap_test_util.h"

namespace zel::tools {
namespace {

std::string tempPath(const char* name) {
  return ::testing::TempDir() + name + std::to_string(::getpid());
}

// Both link types, both families: headers, lengths and checksums are what a capture of
// the same datagrams would hold.
TEST(PcapWriter, WritesReadableUdpPackets) {
  for (PcapLinkType lt : {PcapLinkType::RawIp, PcapLinkType::Ethernet}) {
    SCOPED_TRACE(static_cast<int>(lt));
    const std::string path = tempPath("pcap_writer.pcap");
    std::vector<uint8_t> odd(333);
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i * 13);
    const std::vector<uint8_t> empty;
    const auto ts =
        std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
    {
      PcapWriter w;
      ASSERT_TRUE(w.open(path, lt).has_value());
      auto s4 = *parseIpPort("127.0.0.21:9995", true);
      auto d4 = *parseIpPort("127.0.0.1:2055", true);
      auto s6 = *parseIpPort("[2001:db8::5]:9995", true);
      auto d6 = *parseIpPort("[::1]:2055", true);
      EXPECT_TRUE(w.writeUdp(s4, d4, odd, ts));
      EXPECT_TRUE(w.writeUdp(s6, d6, odd, ts));
      EXPECT_TRUE(w.writeUdp(s4, d4, empty, ts));
      EXPECT_FALSE(w.writeUdp(s4, d6, odd, ts));  // families differ
      std::vector<uint8_t> huge(65508);
      EXPECT_FALSE(w.writeUdp(s4, d4, huge, ts));  // no IPv4 length for it
      EXPECT_EQ(w.written(), 3u);
    }
    auto f = testing::readPcap(path);
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.magic, kPcapMagicMicro);
    EXPECT_EQ(f.major, 2);
    EXPECT_EQ(f.minor, 4);
    EXPECT_EQ(f.linkType, static_cast<uint32_t>(lt));
    ASSERT_EQ(f.packets.size(), 3u);
    EXPECT_EQ(f.packets[0].src, "127.0.0.21");
    EXPECT_EQ(f.packets[0].dst, "127.0.0.1");
    EXPECT_EQ(f.packets[1].src, "2001:db8:0:0:0:0:0:5");
    EXPECT_EQ(f.packets[1].dst, "0:0:0:0:0:0:0:1");
    for (const auto& p : f.packets) {
      EXPECT_TRUE(p.checksumsOk);
      EXPECT_EQ(p.srcPort, 9995);
      EXPECT_EQ(p.dstPort, 2055);
      EXPECT_EQ(p.tsSec, 1700000000u);
      EXPECT_EQ(p.tsUsec, 123456u);
    }
    EXPECT_EQ(f.packets[0].payload, odd);
    EXPECT_EQ(f.packets[1].payload, odd);
    EXPECT_TRUE(f.packets[2].payload.empty());
    ::unlink(path.c_str());
  }
}

TEST(PcapWriter, AddressTexts) {
  struct Case {
    const char* text;
    bool needPort, ok;
    int len;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:2055", true, true, 4, 2055},
      {"127.0.0.1", false, true, 4, 0},
      {"127.0.0.1", true, false, 0, 0},
      {"[::1]:9", true, true, 16, 9},
      {"::1", false, true, 16, 0},
      {"[::1]", true, false, 0, 0},
      {"127.0.0.1:65536", true, false, 0, 0},
      {"host:80", true, false, 0, 0},
      {"[::1:80", true, false, 0, 0},
      {"::ffff:10.0.0.1", false, true, 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseIpPort(c.text, c.needPort);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->len, c.len);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(formatIp(*parseIp("2001:db8::5")), "2001:db8::5");
}

}  // namespace
}  // namespace zel::tools
