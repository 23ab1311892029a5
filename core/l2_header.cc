#include "core/l2_header.h"

namespace zel {

L2Header makeL2Header(bool broadcast, const MACKey& src, const CTunnelKey& key,
                      uint16_t ethertype) noexcept {
  L2Header h;
  size_t n = 0;
  for (int i = 0; i < 6; ++i) h.b[n++] = broadcast ? 0xFF : 0x00;
  for (uint8_t x : src.b) h.b[n++] = x;
  for (uint32_t w : key.vlans) {
    if (w == 0) continue;
    h.b[n++] = static_cast<uint8_t>(w >> 24);
    h.b[n++] = static_cast<uint8_t>(w >> 16);
    h.b[n++] = static_cast<uint8_t>(w >> 8);
    h.b[n++] = static_cast<uint8_t>(w);
  }
  h.b[n++] = static_cast<uint8_t>(ethertype >> 8);
  h.b[n++] = static_cast<uint8_t>(ethertype);
  h.len = static_cast<uint8_t>(n);
  return h;
}

}  // namespace zel
