#include "core/addr_keys.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace zel {

std::string internal::bracketDecimal(std::span<const uint8_t> bytes) {
  std::string s = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(bytes[i]);
  }
  s += ']';
  return s;
}

std::string MACKey::Colon() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4],
                     b[5]);
}

std::string Ipv4Key::ToIP() const {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string Ipv6Key::ToIP() const {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, b.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

bool Ipv6Key::IsGlobalUnicast() const noexcept {
  if (IsZero() || b[0] == 0xFF || IsLinkLocalUnicast()) return false;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return b != kLoopback;
}

bool parseIpv6(std::string_view text, Ipv6Key& out) {
  std::string s(text);
  return inet_pton(AF_INET6, s.c_str(), out.b.data()) == 1;
}

bool parseIpv4(std::string_view text, Ipv4Key& out) {
  std::string s(text);
  return inet_pton(AF_INET, s.c_str(), out.b.data()) == 1;
}

}  // namespace zel
