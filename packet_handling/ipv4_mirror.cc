#include "packet_handling/ipv4_mirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <new>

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

IPv4Mirror::IPv4Mirror() noexcept {
  SetLanes(1);
}

void IPv4Mirror::Prepare(Batch& b) noexcept {
  b.queued = 0;
  b.queued_bytes = 0;
  for (uint32_t i = 0; i < kMirrorBatch; ++i) {
    uint8_t* h = b.headers[i].data();
    std::memset(h, 0, kHeaderSize);
    h[0] = 0x45;  // version 4, header length 5 words
    h[8] = 64;    // time to live
    h[9] = IPPROTO_UDP;
    // Type of service, identification, fragment offset, checksums and the source stay 0:
    // the kernel fills identification and header checksum in; UDP checksum 0 is "none".
    // The destination never changes for the life of a mirror: filled in once.
    std::memcpy(h + kDstAddr, &dest_addr_.sin_addr, 4);
    std::memcpy(h + kUdpDstPort, &dest_addr_.sin_port, 2);
    b.addrs[i] = dest_addr_;
    b.iovs[i][0] = {h, kHeaderSize};
    b.iovs[i][1] = {nullptr, 0};
    msghdr& m = b.msgs[i].msg_hdr;
    m = {};
    m.msg_name = &b.addrs[i];
    m.msg_namelen = sizeof(sockaddr_in);
    m.msg_iov = b.iovs[i].data();
    m.msg_iovlen = 2;
  }
}

bool IPv4Mirror::SetLanes(uint32_t lanes) noexcept {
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

IPv4Mirror::~IPv4Mirror() {
  mirror_internal::closeKeepErrno(sock_);
}

bool IPv4Mirror::InitSocket(const char* device) noexcept {
  mirror_internal::closeKeepErrno(sock_);
  sock_ = mirror_internal::openRawSocket(AF_INET, IPPROTO_IP, IP_HDRINCL, device);
  return sock_ >= 0;
}

bool IPv4Mirror::Init(const char* ip, int32_t port, const char* device) noexcept {
  if (!batches_) {
    errno = ENOMEM;
    return false;
  }
  if (!InitSocket(device)) return false;
  in_addr a{};
  if (ip == nullptr || ::inet_pton(AF_INET, ip, &a) != 1) {
    mirror_internal::closeKeepErrno(sock_);
    return false;
  }
  dest_addr_ = {};
  dest_addr_.sin_family = AF_INET;
  dest_addr_.sin_port = htons(static_cast<uint16_t>(port));
  dest_addr_.sin_addr = a;
  for (uint32_t k = 0; k < lanes_; ++k) Prepare(batches_[k]);
  return true;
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
  Batch& b = batches_[lane];
  const uint32_t len = slot.msg_len;
  const uint64_t wire = kHeaderSize + uint64_t{len};
  bumpCounter(b.counters->packets_queued, 1);
  bumpCounter(b.counters->bytes_queued, wire);
  uint32_t src_ip;
  uint16_t src_port;
  if (b.queued >= kMirrorBatch || len > kMaxPayload ||
      !ExtractIpv4AddrAndPort(slot.msg_hdr.msg_name, slot.msg_hdr.msg_namelen, &src_ip,
                              &src_port)) {
    // Cannot be expressed as one IPv4 datagram (or no room): taken, never sent.
    bumpCounter(b.counters->packets_dropped, 1);
    return;
  }
  const uint32_t i = b.queued;
  uint8_t* h = b.headers[i].data();
  put16(h + kTotLen, static_cast<uint16_t>(wire));
  std::memcpy(h + kSrcAddr, &src_ip, 4);
  std::memcpy(h + kUdpSrcPort, &src_port, 2);
  put16(h + kUdpLen, static_cast<uint16_t>(8 + len));
  b.iovs[i][1] = {slot.msg_hdr.msg_iov[0].iov_base, len};
  ++b.queued;
  b.queued_bytes += wire;
}

MirrorSendOutcome IPv4Mirror::SendPackets(uint32_t lane) noexcept {
  Batch& b = batches_[lane];
  MirrorSendOutcome out = mirror_internal::sendBatch(sock_, b.msgs.data(), b.queued, *b.counters);
  b.queued = 0;
  b.queued_bytes = 0;
  return out;
}

}  // namespace zel
