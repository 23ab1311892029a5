// Fixed-size address keys of emulated endpoints: MAC (6 bytes), IPv4 (4 bytes, network
// order) and IPv6 (16 bytes). All zero means "unset". In JSON each key is an array of
// numbers, one per byte; in message texts it prints as its bytes in decimal inside square
// brackets ("[0 17 34 51 68 85]").
//
// Plain values: copy them freely; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/json_codec.h"

namespace zel {

namespace internal {
// FNV-1a over a few bytes; keys are small and hashed on the main thread only.
inline size_t hashBytes(const uint8_t* p, size_t n) noexcept {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}
// "[b0 b1 ...]" in decimal.
std::string bracketDecimal(std::span<const uint8_t> bytes);
}  // namespace internal

struct MACKey {
  std::array<uint8_t, 6> b{};

  bool IsZero() const noexcept { return b == std::array<uint8_t, 6>{}; }
  void Clear() noexcept { b.fill(0); }
  bool IsBroadcast() const noexcept {
    for (uint8_t x : b)
      if (x != 0xFF) return false;
    return true;
  }
  bool IsMulticast() const noexcept { return (b[0] & 0x01) != 0; }
  // "[0 17 34 51 68 85]"
  std::string String() const { return internal::bracketDecimal(b); }
  // "00:11:22:33:44:55"
  std::string Colon() const;

  friend bool operator==(const MACKey&, const MACKey&) = default;
  friend auto operator<=>(const MACKey&, const MACKey&) = default;
};

struct Ipv4Key {
  std::array<uint8_t, 4> b{};

  bool IsZero() const noexcept { return Uint32() == 0; }
  // The address as a number, first byte most significant.
  uint32_t Uint32() const noexcept {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  void SetUint32(uint32_t v) noexcept {
    b = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
         static_cast<uint8_t>(v)};
  }
  // Dotted text, "10.0.0.1".
  std::string ToIP() const;
  std::string String() const { return internal::bracketDecimal(b); }

  friend bool operator==(const Ipv4Key&, const Ipv4Key&) = default;
  friend auto operator<=>(const Ipv4Key&, const Ipv4Key&) = default;
};

struct Ipv6Key {
  std::array<uint8_t, 16> b{};

  bool IsZero() const noexcept { return b == std::array<uint8_t, 16>{}; }
  void Clear() noexcept { b.fill(0); }
  // Copies at most 16 bytes (the rest stays as it was).
  void FromBytes(std::span<const uint8_t> src) noexcept {
    std::memcpy(b.data(), src.data(), src.size() < 16 ? src.size() : 16);
  }
  // Text form, "fe80::211:22ff:fe33:4455".
  std::string ToIP() const;
  std::string String() const { return internal::bracketDecimal(b); }
  // fe80::/10
  bool IsLinkLocalUnicast() const noexcept { return b[0] == 0xFE && (b[1] & 0xC0) == 0x80; }
  // Not unspecified, loopback, multicast or link-local.
  bool IsGlobalUnicast() const noexcept;

  friend bool operator==(const Ipv6Key&, const Ipv6Key&) = default;
  friend auto operator<=>(const Ipv6Key&, const Ipv6Key&) = default;
};

// Parses "a:b:..." / dotted text into a key (tests, tools); false on bad text.
bool parseIpv6(std::string_view text, Ipv6Key& out);
bool parseIpv4(std::string_view text, Ipv4Key& out);

struct MACKeyHash {
  size_t operator()(const MACKey& k) const noexcept {
    return internal::hashBytes(k.b.data(), k.b.size());
  }
};
struct Ipv4KeyHash {
  size_t operator()(const Ipv4Key& k) const noexcept {
    return internal::hashBytes(k.b.data(), k.b.size());
  }
};
struct Ipv6KeyHash {
  size_t operator()(const Ipv6Key& k) const noexcept {
    return internal::hashBytes(k.b.data(), k.b.size());
  }
};

}  // namespace zel

// JSON: an array of numbers, one per byte (0..255); missing elements are zero, extra
// ones ignored. "Empty" (for required / omitEmpty) means all zero.
namespace zel::json {
template <class K>
struct AddrKeyCodec {
  using Bytes = decltype(K::b);
  static std::string_view typeName() { return "address"; }
  static void decode(const Value& v, K& out, DecodeContext& ctx) {
    Codec<Bytes>::decode(v, out.b, ctx);
  }
  static void encode(const K& in, Value& out) { Codec<Bytes>::encode(in.b, out); }
  static bool isEmpty(const K& in) { return in.IsZero(); }
};
template <>
struct Codec<zel::MACKey> : AddrKeyCodec<zel::MACKey> {};
template <>
struct Codec<zel::Ipv4Key> : AddrKeyCodec<zel::Ipv4Key> {};
template <>
struct Codec<zel::Ipv6Key> : AddrKeyCodec<zel::Ipv6Key> {};
}  // namespace zel::json
