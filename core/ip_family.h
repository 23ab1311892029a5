// Telling an IPv4 sender from an IPv6 one, whether its address comes as raw bytes (4 or
// 16) or as a socket address (sockaddr_in, sockaddr_in6). An IPv6 socket that accepts
// IPv4 reports IPv4 senders in IPv4-mapped form (::ffff:a.b.c.d): those count as IPv4.
//
// Free functions over plain values; any thread, no allocation except ipText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace zel {

enum class IpFamily : uint8_t { None, V4, V6 };

// The first 12 bytes of an IPv4-mapped IPv6 address.
inline constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// 16 bytes of the form ::ffff:a.b.c.d. Inline, as two word compares: it runs for every
// datagram.
inline bool isV4Mapped(std::span<const uint8_t> ip) noexcept {
  if (ip.size() != 16) return false;
  uint64_t head = 0, wantHead = 0;
  uint32_t tail = 0, wantTail = 0;
  std::memcpy(&head, ip.data(), 8);
  std::memcpy(&tail, ip.data() + 8, 4);
  std::memcpy(&wantHead, kV4MappedPrefix, 8);
  std::memcpy(&wantTail, kV4MappedPrefix + 8, 4);
  return head == wantHead && tail == wantTail;
}
// 4 bytes or an IPv4-mapped address: V4; other 16 bytes: V6; any other length: None.
inline IpFamily ipFamilyOf(std::span<const uint8_t> ip) noexcept {
  if (ip.size() == 4 || isV4Mapped(ip)) return IpFamily::V4;
  return ip.size() == 16 ? IpFamily::V6 : IpFamily::None;
}
// The 4 bytes of an IPv4 address given either way; any other address as it is.
std::span<const uint8_t> unmappedIp(std::span<const uint8_t> ip) noexcept;
// Dotted decimal for IPv4 (mapped or not), the canonical IPv6 text for other 16 bytes,
// empty for any other length.
std::string ipText(std::span<const uint8_t> ip);

// A socket address taken apart, without copying: its family as stored, its address bytes
// (4 for AF_INET, 16 for AF_INET6, including the mapped form) and its port in network
// byte order. `ip` is empty when the family is neither or `length` too short for it.
struct SockaddrParts {
  uint16_t family = 0;
  std::span<const uint8_t> ip;
  uint16_t portNet = 0;
};
SockaddrParts sockaddrParts(const void* address, size_t length) noexcept;
// The family of a socket address's sender, as ipFamilyOf(sockaddrParts(...).ip).
IpFamily ipFamilyOf(const void* address, size_t length) noexcept;

}  // namespace zel
