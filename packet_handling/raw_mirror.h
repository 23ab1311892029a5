// RawMirror: what the IPv4 and IPv6 mirror connections share — one raw socket with header
// inclusion, the collector's address, and for each sending lane a batch of up to 64
// prepared messages. Each message has two parts: a header entry the connection writes
// (IP and UDP headers) and the datagram bytes in place in the feature's ring slot, so
// nothing is copied or allocated per datagram.
//
// A connection derives from RawMirror<Self, Header, Addr> and supplies, as static members:
//   static int OpenSocket(const char* device) noexcept;        // the raw socket, or -1
//   static bool ParseDest(const char* ip, in_port_t port, Addr& dest) noexcept;
//   static void FillHeader(uint8_t* h, const Addr& dest) noexcept;  // what never changes
//   static Addr SendAddress(const Addr& dest) noexcept;       // what sendmmsg is given
// and its own PushPacket, which fills the per-datagram fields of `batch(lane)`.
//
// Threads: SetLanes and Init on a control thread before the connection is installed;
// then only the feature's sending thread pushes and sends, lane by lane.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "packet_handling/mirror_conn.h"

namespace zel {

template <typename Self, typename Header, typename Addr>
class RawMirror : public IPConn {
 public:
  static constexpr size_t kHeaderSize = sizeof(Header);

  ~RawMirror() override { mirror_internal::closeKeepErrno(sock_); }
  RawMirror(const RawMirror&) = delete;
  RawMirror& operator=(const RawMirror&) = delete;

  // Opens the socket (bound to `device` when it is neither null nor empty) and sets the
  // destination `ip` (text of the connection's family) and `port` (low 16 bits). False on
  // failure, with no socket left open; errno tells a failing socket call, and stays
  // untouched when only the address text was wrong.
  bool Init(const char* ip, int32_t port, const char* device) noexcept {
    if (!batches_) {
      errno = ENOMEM;
      return false;
    }
    mirror_internal::closeKeepErrno(sock_);
    sock_ = Self::OpenSocket(device);
    if (sock_ < 0) return false;
    if (ip == nullptr || !Self::ParseDest(ip, static_cast<in_port_t>(port), dest_addr_)) {
      mirror_internal::closeKeepErrno(sock_);
      return false;
    }
    for (uint32_t k = 0; k < lanes_; ++k) prepare(batches_[k]);
    return true;
  }

  // Prepares a batch for each of `lanes` sending lanes (one exists from construction);
  // false (errno ENOMEM) when the memory cannot be had. Before Init, on the control thread.
  bool SetLanes(uint32_t lanes) noexcept {
    std::unique_ptr<Batch[]> b(new (std::nothrow) Batch[lanes]);
    if (!b) {
      errno = ENOMEM;
      return false;
    }
    for (uint32_t k = 0; k < lanes; ++k) {
      prepare(b[k]);
      if (batches_ && k < lanes_) b[k].counters = batches_[k].counters;
    }
    batches_ = std::move(b);
    lanes_ = lanes;
    return true;
  }

  // Sends what is queued on `lane` and counts the outcome; that queue is empty afterwards.
  MirrorSendOutcome SendPackets(uint32_t lane = 0) noexcept {
    Batch& b = batches_[lane];
    MirrorSendOutcome out =
        mirror_internal::sendBatch(sock_, b.msgs.data(), b.queued, *b.counters);
    b.queued = 0;
    b.queued_bytes = 0;
    return out;
  }

  uint32_t lanes() const noexcept { return lanes_; }
  void SetCounters(MirrorConnCounters* counters, uint32_t lane = 0) noexcept {
    batches_[lane].counters = counters;
  }
  int sock() const noexcept { return sock_; }
  uint32_t queued(uint32_t lane = 0) const noexcept { return batches_[lane].queued; }
  const uint8_t* header(uint32_t i, uint32_t lane = 0) const noexcept {
    return reinterpret_cast<const uint8_t*>(&batches_[lane].headers[i]);
  }
  const Addr& dest_addr() const noexcept { return dest_addr_; }

 protected:
  // The messages one lane prepares between two sends, and that lane's counters.
  struct Batch {
    MirrorConnCounters* counters = nullptr;
    uint32_t queued = 0;
    uint64_t queued_bytes = 0;
    std::array<Header, kMirrorBatch> headers{};
    std::array<mmsghdr, kMirrorBatch> msgs{};
    std::array<Addr, kMirrorBatch> addrs{};
    std::array<std::array<iovec, 2>, kMirrorBatch> iovs{};
  };

  RawMirror() noexcept { SetLanes(1); }

  Batch& batch(uint32_t lane) noexcept { return batches_[lane]; }

  // Counts a datagram offered to `b` and whether it still fits; false: counted as dropped.
  static bool admit(Batch& b, uint64_t wire, bool expressible) noexcept {
    bumpCounter(b.counters->packets_queued, 1);
    bumpCounter(b.counters->bytes_queued, wire);
    if (b.queued >= kMirrorBatch || !expressible) {
      bumpCounter(b.counters->packets_dropped, 1);
      return false;
    }
    return true;
  }

  // Adds the next message of `b`: its header entry is filled, `data` is sent in place.
  static void commit(Batch& b, const void* data, uint32_t len, uint64_t wire) noexcept {
    b.iovs[b.queued][1] = {const_cast<void*>(data), len};
    ++b.queued;
    b.queued_bytes += wire;
  }

 private:
  void prepare(Batch& b) noexcept {
    b.queued = 0;
    b.queued_bytes = 0;
    const Addr to = Self::SendAddress(dest_addr_);
    for (uint32_t i = 0; i < kMirrorBatch; ++i) {
      auto* h = reinterpret_cast<uint8_t*>(&b.headers[i]);
      std::memset(h, 0, kHeaderSize);
      Self::FillHeader(h, dest_addr_);
      b.addrs[i] = to;
      b.iovs[i][0] = {h, kHeaderSize};
      b.iovs[i][1] = {nullptr, 0};
      msghdr& m = b.msgs[i].msg_hdr;
      m = {};
      m.msg_name = &b.addrs[i];
      m.msg_namelen = sizeof(Addr);
      m.msg_iov = b.iovs[i].data();
      m.msg_iovlen = 2;
    }
  }

  Addr dest_addr_{};
  int sock_ = -1;
  uint32_t lanes_ = 0;
  std::unique_ptr<Batch[]> batches_;
};

}  // namespace zel
