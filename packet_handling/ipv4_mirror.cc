#include "packet_handling/ipv4_mirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "core/ip_family.h"

namespace zel {
namespace {

// Offsets inside one 28-byte header entry.
constexpr size_t kTotLen = 2;
constexpr size_t kSrcAddr = 12;
constexpr size_t kDstAddr = 16;
constexpr size_t kUdpSrcPort = 20;
constexpr size_t kUdpDstPort = 22;
constexpr size_t kUdpLen = 24;
constexpr uint32_t kMaxPayload = 65535 - IPv4Mirror::kHeaderSize;

void put16(uint8_t* p, uint16_t host) noexcept {
  uint16_t net = htons(host);
  std::memcpy(p, &net, 2);
}

}  // namespace

int IPv4Mirror::OpenSocket(const char* device) noexcept {
  return mirror_internal::openRawSocket(AF_INET, IPPROTO_IP, IP_HDRINCL, device);
}

bool IPv4Mirror::ParseDest(const char* ip, in_port_t port, sockaddr_in& dest) noexcept {
  in_addr a{};
  if (::inet_pton(AF_INET, ip, &a) != 1) return false;
  dest = {};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(port);
  dest.sin_addr = a;
  return true;
}

void IPv4Mirror::FillHeader(uint8_t* h, const sockaddr_in& dest) noexcept {
  h[0] = 0x45;  // version 4, header length 5 words
  h[8] = 64;    // time to live
  h[9] = IPPROTO_UDP;
  // Type of service, identification, fragment offset, checksums and the source stay 0:
  // the kernel fills identification and header checksum in; UDP checksum 0 is "none".
  // The destination never changes for the life of a mirror: filled in once.
  std::memcpy(h + kDstAddr, &dest.sin_addr, 4);
  std::memcpy(h + kUdpDstPort, &dest.sin_port, 2);
}

bool IPv4Mirror::ExtractIpv4AddrAndPort(const void* addr, socklen_t len, uint32_t* ip,
                                        uint16_t* port) noexcept {
  const SockaddrParts parts = sockaddrParts(addr, len);
  if (ipFamilyOf(parts.ip) != IpFamily::V4) return false;
  std::memcpy(ip, unmappedIp(parts.ip).data(), 4);
  *port = parts.portNet;
  return true;
}

void IPv4Mirror::PushPacket(const mmsghdr& slot, uint32_t lane) noexcept {
  Batch& b = batch(lane);
  const uint32_t len = slot.msg_len;
  const uint64_t wire = kHeaderSize + uint64_t{len};
  uint32_t src_ip;
  uint16_t src_port;
  // Anything that cannot be one IPv4 datagram is taken and never sent.
  const bool expressible =
      len <= kMaxPayload && ExtractIpv4AddrAndPort(slot.msg_hdr.msg_name,
                                                   slot.msg_hdr.msg_namelen, &src_ip, &src_port);
  if (!admit(b, wire, expressible)) return;
  uint8_t* h = b.headers[b.queued].data();
  put16(h + kTotLen, static_cast<uint16_t>(wire));
  std::memcpy(h + kSrcAddr, &src_ip, 4);
  std::memcpy(h + kUdpSrcPort, &src_port, 2);
  put16(h + kUdpLen, static_cast<uint16_t>(8 + len));
  commit(b, slot.msg_hdr.msg_iov[0].iov_base, len, wire);
}

}  // namespace zel
