// IPv4 mirror connection: re-sends mirrored datagrams to one IPv4 collector with the
// exporter's own source address and port.
//
// It writes the IPv4 and UDP headers itself (one 28-byte header entry per message) and
// sends through a raw IPv4 socket with header inclusion, up to 64 datagrams per sendmmsg
// call (the batches, lanes and socket are RawMirror's).
//
// Threads: created and initialised (`Init`) on a control thread; once installed in a
// feature only the feature's sending thread calls `PushPacket` and `SendPackets`. The
// control thread destroys it after a task has taken it out again. Owns its socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>

#include "packet_handling/raw_mirror.h"

namespace zel {

class IPv4Mirror final : public RawMirror<IPv4Mirror, std::array<uint8_t, 28>, sockaddr_in> {
 public:
  // kHeaderSize: IPv4 header (20) + UDP header (8).
  IPv4Mirror() noexcept = default;

  // Queues the datagram of a ring slot whose source is IPv4 (plain or IPv4-mapped).
  // At most 64 datagrams may be queued between two SendPackets calls.
  void PushPacket(const mmsghdr& slot, uint32_t lane = 0) noexcept;

  // Source address and port (both in network byte order) of an AF_INET or IPv4-mapped
  // AF_INET6 socket address; false for anything else.
  static bool ExtractIpv4AddrAndPort(const void* addr, socklen_t len, uint32_t* ip,
                                     uint16_t* port) noexcept;

  // What RawMirror asks of a connection.
  static int OpenSocket(const char* device) noexcept;
  static bool ParseDest(const char* ip, in_port_t port, sockaddr_in& dest) noexcept;
  static void FillHeader(uint8_t* h, const sockaddr_in& dest) noexcept;
  static sockaddr_in SendAddress(const sockaddr_in& dest) noexcept { return dest; }
};

}  // namespace zel
