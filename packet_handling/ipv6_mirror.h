// IPv6 mirror connection: re-sends mirrored datagrams to one IPv6 collector with the
// exporter's own source address and port.
//
// It writes the IPv6 and UDP headers itself (one 48-byte header entry per message,
// UDP checksum over the IPv6 pseudo-header, which IPv6 requires) and sends through a
// raw IPv6 socket with header inclusion, up to 64 datagrams per sendmmsg call. The
// datagram bytes are sent in place from the feature's ring slot.
//
// Threads: as IPv4Mirror. Created and initialised on a control thread, used only by the
// feature's sending thread while installed, destroyed by the control thread. Owns its
// socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <cstdint>

#include "packet_handling/mirror_conn.h"

namespace zel {

// One header entry: IPv6 header followed by the UDP header.
struct Ipv6UdpMsgHeaders {
  uint8_t bytes[48];
};
static_assert(sizeof(Ipv6UdpMsgHeaders) == 48);

class IPv6Mirror final : public IPConn {
 public:
  static constexpr size_t kHeaderSize = sizeof(Ipv6UdpMsgHeaders);

  IPv6Mirror() noexcept;
  ~IPv6Mirror() override;
  IPv6Mirror(const IPv6Mirror&) = delete;
  IPv6Mirror& operator=(const IPv6Mirror&) = delete;

  // As IPv4Mirror::Init, with `ip` in IPv6 text form.
  bool Init(const char* ip, int32_t port, const char* device) noexcept;
  bool InitSocket(const char* device) noexcept;

  // Queues the datagram of a ring slot whose source is an AF_INET6 address.
  void PushPacket(const mmsghdr& slot, uint32_t lane = 0) noexcept;
  MirrorSendOutcome SendPackets(uint32_t lane = 0) noexcept;

  // UDP checksum over the pseudo-header (addresses of `headers`, UDP length, next header
  // 17), the UDP header of `headers` with its checksum field taken as 0, and `length`
  // bytes of `data`. Returned as it goes on the wire (network byte order); a sum that
  // comes out as 0 is returned as 0xFFFF, since 0 would mean "no checksum".
  static uint16_t calculateUdpChecksum(const Ipv6UdpMsgHeaders& headers, const uint8_t* data,
                                       uint32_t length) noexcept;

  // Prepares a batch for each of `lanes` sending lanes (one exists from construction);
  // false (errno ENOMEM) when the memory cannot be had. Before Init, on the control thread.
  bool SetLanes(uint32_t lanes) noexcept;
  uint32_t lanes() const noexcept { return lanes_; }
  void SetCounters(MirrorConnCounters* counters, uint32_t lane = 0) noexcept {
    batches_[lane].counters = counters;
  }
  int sock() const noexcept { return sock_; }
  uint32_t queued(uint32_t lane = 0) const noexcept { return batches_[lane].queued; }
  const uint8_t* header(uint32_t i, uint32_t lane = 0) const noexcept {
    return batches_[lane].headers[i].bytes;
  }
  const sockaddr_in6& dest_addr() const noexcept { return dest_addr_; }

 private:
  // The messages one lane prepares between two sends, and that lane's counters.
  struct Batch {
    MirrorConnCounters* counters = nullptr;
    uint32_t queued = 0;
    uint64_t queued_bytes = 0;
    std::array<Ipv6UdpMsgHeaders, kMirrorBatch> headers{};
    std::array<mmsghdr, kMirrorBatch> msgs{};
    std::array<sockaddr_in6, kMirrorBatch> addrs{};
    std::array<std::array<iovec, 2>, kMirrorBatch> iovs{};
  };
  void Prepare(Batch& b) noexcept;

  sockaddr_in6 dest_addr_{};
  int sock_ = -1;
  uint32_t lanes_ = 0;
  std::unique_ptr<Batch[]> batches_;
};

}  // namespace zel
