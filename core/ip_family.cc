/*
 * Narrows an address to a view of the bytes that matter, then classifies or prints that view. A
 * socket address is first cut into family, address bytes and port, and its bytes then take the
 * same route as a raw address. The spans returned point into the caller's memory and must not
 * outlive it.
 */
#include "core/ip_family.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace zel {

std::span<const uint8_t> unmappedIp(std::span<const uint8_t> ip) noexcept {
  return isV4Mapped(ip) ? ip.subspan(12) : ip;
}

std::string ipText(std::span<const uint8_t> ip) {
  const std::span<const uint8_t> a = unmappedIp(ip);
  if (a.size() != 4 && a.size() != 16) return {};
  char buf[INET6_ADDRSTRLEN];
  const char* s = inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf);
  return s != nullptr ? std::string(s) : std::string();
}

SockaddrParts sockaddrParts(const void* address, size_t length) noexcept {
  SockaddrParts p;
  if (address == nullptr || length < sizeof(sa_family_t)) return p;
  sa_family_t family;
  std::memcpy(&family, address, sizeof family);
  p.family = family;
  const auto* b = static_cast<const uint8_t*>(address);
  // The family stays set even when `length` is too short for it; only then do `ip` and `portNet`
  // keep their empty defaults.
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    p.ip = {b + offsetof(sockaddr_in, sin_addr), 4};
    std::memcpy(&p.portNet, b + offsetof(sockaddr_in, sin_port), 2);
  } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    p.ip = {b + offsetof(sockaddr_in6, sin6_addr), 16};
    std::memcpy(&p.portNet, b + offsetof(sockaddr_in6, sin6_port), 2);
  }
  return p;
}

IpFamily ipFamilyOf(const void* address, size_t length) noexcept {
  return ipFamilyOf(sockaddrParts(address, length).ip);
}

}  // namespace zel
