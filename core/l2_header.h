// The Ethernet header of frames sent for an emulated endpoint: destination (broadcast or
// zero), source MAC, one 4-byte tag per VLAN word of the namespace key that is set (tag
// protocol identifier, then tag control, network order) and the ethertype. 14, 18 or 22
// bytes. Built in place, no allocation; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/addr_keys.h"
#include "core/tunnel_key.h"

namespace zel {

struct L2Header {
  static constexpr size_t kMaxLen = 22;
  std::array<uint8_t, kMaxLen> b{};
  uint8_t len = 0;

  std::span<const uint8_t> bytes() const noexcept { return {b.data(), len}; }
};

L2Header makeL2Header(bool broadcast, const MACKey& src, const CTunnelKey& key,
                      uint16_t ethertype) noexcept;

}  // namespace zel
