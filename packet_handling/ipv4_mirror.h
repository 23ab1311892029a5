// IPv4 mirror connection: re-sends mirrored datagrams to one IPv4 collector with the
// exporter's own source address and port.
//
// It writes the IPv4 and UDP headers itself (one 28-byte header entry per message) and
// sends through a raw IPv4 socket with header inclusion, up to 64 datagrams per sendmmsg
// call. Each message has two parts: its header entry and the datagram bytes in place in
// the feature's ring slot, so nothing is copied or allocated per datagram.
//
// Threads: created and initialised (`Init`) on a control thread; once installed in a
// feature only the feature's sending thread calls `PushPacket` and `SendPackets`. The
// control thread destroys it after a task has taken it out again. Owns its socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <cstdint>

#include "packet_handling/mirror_conn.h"

namespace zel {

class IPv4Mirror final : public IPConn {
 public:
  static constexpr size_t kHeaderSize = 28;  // IPv4 header (20) + UDP header (8)

  IPv4Mirror() noexcept;
  ~IPv4Mirror() override;
  IPv4Mirror(const IPv4Mirror&) = delete;
  IPv4Mirror& operator=(const IPv4Mirror&) = delete;

  // Opens the socket (bound to `device` when it is neither null nor empty) and sets the
  // destination `ip` (dotted text) and `port` (low 16 bits). False on failure, with no
  // socket left open; errno tells a failing socket call, and stays untouched when only
  // the address text was wrong.
  bool Init(const char* ip, int32_t port, const char* device) noexcept;
  bool InitSocket(const char* device) noexcept;

  // Queues the datagram of a ring slot whose source is IPv4 (plain or IPv4-mapped).
  // At most 64 datagrams may be queued between two SendPackets calls.
  void PushPacket(const mmsghdr& slot, uint32_t lane = 0) noexcept;

  // Sends what is queued and counts the outcome; the queue is empty afterwards.
  MirrorSendOutcome SendPackets(uint32_t lane = 0) noexcept;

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
    return batches_[lane].headers[i].data();
  }
  const sockaddr_in& dest_addr() const noexcept { return dest_addr_; }

  // Source address and port (both in network byte order) of an AF_INET or IPv4-mapped
  // AF_INET6 socket address; false for anything else.
  static bool ExtractIpv4AddrAndPort(const void* addr, socklen_t len, uint32_t* ip,
                                     uint16_t* port) noexcept;

 private:
  // The messages one lane prepares between two sends, and that lane's counters.
  struct Batch {
    MirrorConnCounters* counters = nullptr;
    uint32_t queued = 0;
    uint64_t queued_bytes = 0;
    std::array<std::array<uint8_t, kHeaderSize>, kMirrorBatch> headers{};
    std::array<mmsghdr, kMirrorBatch> msgs{};
    std::array<sockaddr_in, kMirrorBatch> addrs{};
    std::array<std::array<iovec, 2>, kMirrorBatch> iovs{};
  };
  void Prepare(Batch& b) noexcept;

  sockaddr_in dest_addr_{};
  int sock_ = -1;
  uint32_t lanes_ = 0;
  std::unique_ptr<Batch[]> batches_;
};

}  // namespace zel
