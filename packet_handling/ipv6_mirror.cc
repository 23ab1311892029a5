#include "packet_handling/ipv6_mirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace zel {
namespace {

constexpr int kIpv6HdrIncl = 36;  // IPV6_HDRINCL, not in every libc header

// Offsets inside one 48-byte header entry.
constexpr size_t kPayloadLen = 4;
constexpr size_t kSrcAddr = 8;
constexpr size_t kDstAddr = 24;
constexpr size_t kUdp = 40;
constexpr size_t kUdpSrcPort = 40;
constexpr size_t kUdpDstPort = 42;
constexpr size_t kUdpLen = 44;
constexpr size_t kUdpCsum = 46;
constexpr uint32_t kMaxPayload = 65535 - 8;  // no jumbograms

void put16(uint8_t* p, uint16_t host) noexcept {
  uint16_t net = htons(host);
  std::memcpy(p, &net, 2);
}

// One's-complement sum of `len` bytes taken as 16-bit words in memory order, added to
// `acc` with end-around carry. Summing in memory order and storing the folded result in
// memory order gives the network-order checksum (the sum does not depend on byte order).
// `len` is even except for the last block, whose odd last byte is the high (first) byte
// of a word padded with zero.
uint64_t addBytes(uint64_t acc, const uint8_t* p, size_t len) noexcept {
  while (len >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    acc += v;
    acc += (acc < v);  // end-around carry
    p += 8;
    len -= 8;
  }
  if (len > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, len);
    acc += v;
    acc += (acc < v);
  }
  return acc;
}

uint16_t fold(uint64_t acc) noexcept {
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

}  // namespace

int IPv6Mirror::OpenSocket(const char* device) noexcept {
  return mirror_internal::openRawSocket(AF_INET6, IPPROTO_IPV6, kIpv6HdrIncl, device);
}

bool IPv6Mirror::ParseDest(const char* ip, in_port_t port, sockaddr_in6& dest) noexcept {
  in6_addr a{};
  if (::inet_pton(AF_INET6, ip, &a) != 1) return false;
  dest = {};
  dest.sin6_family = AF_INET6;
  dest.sin6_port = htons(port);
  dest.sin6_addr = a;
  return true;
}

void IPv6Mirror::FillHeader(uint8_t* h, const sockaddr_in6& dest) noexcept {
  h[0] = 0x60;  // version 6, traffic class 0, flow label 0
  h[6] = IPPROTO_UDP;
  h[7] = 64;  // hop limit
  std::memcpy(h + kDstAddr, &dest.sin6_addr, 16);
  std::memcpy(h + kUdpDstPort, &dest.sin6_port, 2);
}

uint16_t IPv6Mirror::calculateUdpChecksum(const Ipv6UdpMsgHeaders& headers, const uint8_t* data,
                                          uint32_t length) noexcept {
  const uint8_t* h = headers.bytes;
  uint64_t acc = 0;
  acc = addBytes(acc, h + kSrcAddr, 32);  // source and destination addresses
  uint32_t pseudo[2] = {htonl(8 + length), htonl(IPPROTO_UDP)};
  acc = addBytes(acc, reinterpret_cast<const uint8_t*>(pseudo), sizeof(pseudo));
  acc = addBytes(acc, h + kUdp, 6);  // ports and length; the checksum field counts as 0
  acc = addBytes(acc, data, length);
  uint16_t sum = static_cast<uint16_t>(~fold(acc));
  return sum == 0 ? 0xFFFF : sum;
}

void IPv6Mirror::PushPacket(const mmsghdr& slot, uint32_t lane) noexcept {
  Batch& b = batch(lane);
  const uint32_t len = slot.msg_len;
  const uint64_t wire = kHeaderSize + uint64_t{len};
  const msghdr& s = slot.msg_hdr;
  sockaddr_in6 src{};
  if (s.msg_namelen == sizeof(sockaddr_in6)) std::memcpy(&src, s.msg_name, sizeof(src));
  // Anything that cannot be one IPv6 datagram is taken and never sent.
  if (!admit(b, wire, len <= kMaxPayload && src.sin6_family == AF_INET6)) return;
  Ipv6UdpMsgHeaders& entry = b.headers[b.queued];
  uint8_t* h = entry.bytes;
  const auto* data = static_cast<const uint8_t*>(s.msg_iov[0].iov_base);
  put16(h + kPayloadLen, static_cast<uint16_t>(8 + len));
  std::memcpy(h + kSrcAddr, &src.sin6_addr, 16);
  std::memcpy(h + kUdpSrcPort, &src.sin6_port, 2);
  put16(h + kUdpLen, static_cast<uint16_t>(8 + len));
  uint16_t csum = calculateUdpChecksum(entry, data, len);
  std::memcpy(h + kUdpCsum, &csum, 2);
  commit(b, data, len, wire);
}

}  // namespace zel
