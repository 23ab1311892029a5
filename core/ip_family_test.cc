/*
 * Checks address classification from both entrances, raw bytes and socket addresses, with one
 * table of cases for each. The raw table runs every row through the family test and the text form;
 * the socket table compares the pieces cut out with the family derived from them. Near misses and
 * short lengths are there to pin down where each rule stops.
 */
#include "core/ip_family.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

namespace zel {
namespace {

std::vector<uint8_t> bytesOf(const char* text) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, text, &a6) == 1) return {a6.s6_addr, a6.s6_addr + 16};
  in_addr a4{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a4), 1) << text;
  const auto* b = reinterpret_cast<const uint8_t*>(&a4);
  return {b, b + 4};
}

TEST(IpFamily, ClassifiesAddressBytes) {
  struct Case {
    std::vector<uint8_t> ip;
    IpFamily family;
    const char* text;
  } cases[] = {
      {bytesOf("192.0.2.1"), IpFamily::V4, "192.0.2.1"},
      {bytesOf("::ffff:192.0.2.1"), IpFamily::V4, "192.0.2.1"},
      {bytesOf("2001:db8::1"), IpFamily::V6, "2001:db8::1"},
      {bytesOf("::1"), IpFamily::V6, "::1"},
      // Only ::ffff: maps IPv4; a near miss is IPv6.
      {bytesOf("::fffe:192.0.2.1"), IpFamily::V6, "::fffe:c000:201"},
      {bytesOf("1::ffff:192.0.2.1"), IpFamily::V6, "1::ffff:c000:201"},
      {{}, IpFamily::None, ""},
      {{1, 2, 3}, IpFamily::None, ""},
      {std::vector<uint8_t>(17), IpFamily::None, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipFamilyOf(c.ip), c.family) << c.text;
    EXPECT_EQ(ipText(c.ip), c.text);
    if (c.family == IpFamily::V4) {
      EXPECT_EQ(unmappedIp(c.ip).size(), 4u) << c.text;
    }
  }
}

TEST(IpFamily, TakesSocketAddressesApart) {
  sockaddr_in plain{};
  plain.sin_family = AF_INET;
  plain.sin_port = htons(2055);
  inet_pton(AF_INET, "192.0.2.1", &plain.sin_addr);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(4739);
  inet_pton(AF_INET6, "::ffff:192.0.2.1", &mapped.sin6_addr);
  // Copying keeps the family and port 4739, so only the address differs between the mapped and
  // native cases.
  sockaddr_in6 native = mapped;
  inet_pton(AF_INET6, "2001:db8::1", &native.sin6_addr);
  sockaddr unix_{};
  unix_.sa_family = AF_UNIX;

  struct Case {
    const char* name;
    const void* addr;
    size_t len;
    IpFamily family;
    // Counts the bytes as stored: a mapped address is V4 yet has 16 here, because sockaddrParts
    // does not unmap.
    size_t ipLen;
    uint16_t port;
  } cases[] = {
      {"AF_INET", &plain, sizeof plain, IpFamily::V4, 4, 2055},
      {"mapped AF_INET6", &mapped, sizeof mapped, IpFamily::V4, 16, 4739},
      {"native AF_INET6", &native, sizeof native, IpFamily::V6, 16, 4739},
      {"AF_INET6 too short", &native, 16, IpFamily::None, 0, 0},
      {"AF_INET too short", &plain, 8, IpFamily::None, 0, 0},
      {"other family", &unix_, sizeof unix_, IpFamily::None, 0, 0},
      {"too short for a family", &plain, 1, IpFamily::None, 0, 0},
      {"null", nullptr, 28, IpFamily::None, 0, 0},
  };
  for (const Case& c : cases) {
    const SockaddrParts p = sockaddrParts(c.addr, c.len);
    EXPECT_EQ(ipFamilyOf(c.addr, c.len), c.family) << c.name;
    EXPECT_EQ(p.ip.size(), c.ipLen) << c.name;
    EXPECT_EQ(ntohs(p.portNet), c.port) << c.name;
  }
  EXPECT_EQ(ipText(sockaddrParts(&mapped, sizeof mapped).ip), "192.0.2.1");
}

}  // namespace
}  // namespace zel
