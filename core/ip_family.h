// Telling an IPv4 sender from an IPv6 one, whether its address comes as raw bytes (4 or
// 16) or as a socket address (sockaddr_in, sockaddr_in6). An IPv6 socket that accepts
// IPv4 reports IPv4 senders in IPv4-mapped form (::ffff:a.b.c.d): those count as IPv4.
//
// Free functions over plain values; any thread, no allocation except ipText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zel {

enum class IpFamily : uint8_t { None, V4, V6 };

// The first 12 bytes of an IPv4-mapped IPv6 address.
inline constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// 16 bytes of the form ::ffff:a.b.c.d.
bool isV4Mapped(std::span<const uint8_t> ip) noexcept;
// 4 bytes or an IPv4-mapped address: V4; other 16 bytes: V6; any other length: None.
IpFamily ipFamilyOf(std::span<const uint8_t> ip) noexcept;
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
