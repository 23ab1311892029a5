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

#include "packet_handling/raw_mirror.h"

namespace zel {

// One header entry: IPv6 header followed by the UDP header.
struct Ipv6UdpMsgHeaders {
  uint8_t bytes[48];
};
static_assert(sizeof(Ipv6UdpMsgHeaders) == 48);

class IPv6Mirror final : public RawMirror<IPv6Mirror, Ipv6UdpMsgHeaders, sockaddr_in6> {
 public:
  IPv6Mirror() noexcept = default;

  // Queues the datagram of a ring slot whose source is an AF_INET6 address.
  void PushPacket(const mmsghdr& slot, uint32_t lane = 0) noexcept;

  // UDP checksum over the pseudo-header (addresses of `headers`, UDP length, next header
  // 17), the UDP header of `headers` with its checksum field taken as 0, and `length`
  // bytes of `data`. Returned as it goes on the wire (network byte order); a sum that
  // comes out as 0 is returned as 0xFFFF, since 0 would mean "no checksum".
  static uint16_t calculateUdpChecksum(const Ipv6UdpMsgHeaders& headers, const uint8_t* data,
                                       uint32_t length) noexcept;

  // What RawMirror asks of a connection (Init takes `ip` in IPv6 text form).
  static int OpenSocket(const char* device) noexcept;
  static bool ParseDest(const char* ip, in_port_t port, sockaddr_in6& dest) noexcept;
  static void FillHeader(uint8_t* h, const sockaddr_in6& dest) noexcept;
  // Raw IPv6 sockets take port 0 (or their protocol) in the address they send to.
  static sockaddr_in6 SendAddress(const sockaddr_in6& dest) noexcept {
    sockaddr_in6 to = dest;
    to.sin6_port = 0;
    return to;
  }
};

}  // namespace zel
