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

IPv6Mirror::IPv6Mirror() noexcept {
  SetLanes(1);
}

void IPv6Mirror::Prepare(Batch& b) noexcept {
  b.queued = 0;
  b.queued_bytes = 0;
  // Raw IPv6 sockets take port 0 (or their protocol) in the address they send to.
  sockaddr_in6 to = dest_addr_;
  to.sin6_port = 0;
  for (uint32_t i = 0; i < kMirrorBatch; ++i) {
    uint8_t* h = b.headers[i].bytes;
    std::memset(h, 0, kHeaderSize);
    h[0] = 0x60;  // version 6, traffic class 0, flow label 0
    h[6] = IPPROTO_UDP;
    h[7] = 64;  // hop limit
    std::memcpy(h + kDstAddr, &dest_addr_.sin6_addr, 16);
    std::memcpy(h + kUdpDstPort, &dest_addr_.sin6_port, 2);
    b.addrs[i] = to;
    b.iovs[i][0] = {h, kHeaderSize};
    b.iovs[i][1] = {nullptr, 0};
    msghdr& m = b.msgs[i].msg_hdr;
    m = {};
    m.msg_name = &b.addrs[i];
    m.msg_namelen = sizeof(sockaddr_in6);
    m.msg_iov = b.iovs[i].data();
    m.msg_iovlen = 2;
  }
}

bool IPv6Mirror::SetLanes(uint32_t lanes) noexcept {
  std::unique_ptr<Batch[]> b(new (std::nothrow) Batch[lanes]);
  if (!b) {
    errno = ENOMEM;
    return false;
  }
  for (uint32_t k = 0; k < lanes; ++k) {
    Prepare(b[k]);
    if (batches_ && k < lanes_) b[k].counters = batches_[k].counters;
  }
  batches_ = std::move(b);
  lanes_ = lanes;
  return true;
}

IPv6Mirror::~IPv6Mirror() {
  mirror_internal::closeKeepErrno(sock_);
}

bool IPv6Mirror::InitSocket(const char* device) noexcept {
  mirror_internal::closeKeepErrno(sock_);
  sock_ = mirror_internal::openRawSocket(AF_INET6, IPPROTO_IPV6, kIpv6HdrIncl, device);
  return sock_ >= 0;
}

bool IPv6Mirror::Init(const char* ip, int32_t port, const char* device) noexcept {
  if (!batches_) {
    errno = ENOMEM;
    return false;
  }
  if (!InitSocket(device)) return false;
  in6_addr a{};
  if (ip == nullptr || ::inet_pton(AF_INET6, ip, &a) != 1) {
    mirror_internal::closeKeepErrno(sock_);
    return false;
  }
  dest_addr_ = {};
  dest_addr_.sin6_family = AF_INET6;
  dest_addr_.sin6_port = htons(static_cast<uint16_t>(port));
  dest_addr_.sin6_addr = a;
  for (uint32_t k = 0; k < lanes_; ++k) Prepare(batches_[k]);
  return true;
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
  Batch& b = batches_[lane];
  const uint32_t len = slot.msg_len;
  const uint64_t wire = kHeaderSize + uint64_t{len};
  bumpCounter(b.counters->packets_queued, 1);
  bumpCounter(b.counters->bytes_queued, wire);
  const msghdr& s = slot.msg_hdr;
  if (b.queued >= kMirrorBatch || len > kMaxPayload || s.msg_namelen != sizeof(sockaddr_in6)) {
    bumpCounter(b.counters->packets_dropped, 1);  // not expressible as one IPv6 datagram
    return;
  }
  sockaddr_in6 src;
  std::memcpy(&src, s.msg_name, sizeof(src));
  if (src.sin6_family != AF_INET6) {
    bumpCounter(b.counters->packets_dropped, 1);
    return;
  }
  const uint32_t i = b.queued;
  Ipv6UdpMsgHeaders& entry = b.headers[i];
  uint8_t* h = entry.bytes;
  const auto* data = static_cast<const uint8_t*>(s.msg_iov[0].iov_base);
  put16(h + kPayloadLen, static_cast<uint16_t>(8 + len));
  std::memcpy(h + kSrcAddr, &src.sin6_addr, 16);
  std::memcpy(h + kUdpSrcPort, &src.sin6_port, 2);
  put16(h + kUdpLen, static_cast<uint16_t>(8 + len));
  uint16_t csum = calculateUdpChecksum(entry, data, len);
  std::memcpy(h + kUdpCsum, &csum, 2);
  b.iovs[i][1] = {const_cast<uint8_t*>(data), len};
  ++b.queued;
  b.queued_bytes += wire;
}

MirrorSendOutcome IPv6Mirror::SendPackets(uint32_t lane) noexcept {
  Batch& b = batches_[lane];
  MirrorSendOutcome out = mirror_internal::sendBatch(sock_, b.msgs.data(), b.queued, *b.counters);
  b.queued = 0;
  b.queued_bytes = 0;
  return out;
}

}  // namespace zel
