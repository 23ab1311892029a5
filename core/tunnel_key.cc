#include "core/tunnel_key.h"

#include <fmt/format.h>

#include <cstring>

namespace zel {

void CTunnelKey::SetJson(const CTunnelDataJson& j) noexcept {
  vport = j.Vport;
  reserved = 0;
  for (size_t i = 0; i < 2; ++i) {
    if (j.Tci[i] == 0) {
      vlans[i] = 0;
      continue;
    }
    const uint32_t tpid = j.Tpid[i] != 0 ? j.Tpid[i] : kDefaultTpid;
    vlans[i] = (tpid << 16) | (j.Tci[i] & 0x0FFFu);
  }
}

CTunnelDataJson CTunnelKey::GetJson() const {
  CTunnelDataJson j;
  j.Vport = vport;
  // Each set word fills its own position, so that the JSON form of a key names the same
  // key again (a key whose only tag is the second one included).
  for (size_t i = 0; i < 2; ++i) {
    if (vlans[i] == 0) continue;
    j.Tpid[i] = static_cast<uint16_t>(vlans[i] >> 16);
    j.Tci[i] = static_cast<uint16_t>(vlans[i] & 0x0FFFu);
  }
  return j;
}

std::string CTunnelKey::StringRpc() const {
  return fmt::format("{},{{{:04x}:{:04x}}},{{{:04x}:{:04x}}}", vport, vlans[0] >> 16,
                     vlans[0] & 0xFFFFu, vlans[1] >> 16, vlans[1] & 0xFFFFu);
}

void CTunnelKey::DumpHex(std::FILE* out) const {
  uint8_t bytes[sizeof(CTunnelKey)];
  std::memcpy(bytes, this, sizeof bytes);
  std::string line = "00000000 ";
  for (uint8_t b : bytes) line += fmt::format(" {:02x}", b);
  std::fprintf(out, "%s\n", line.c_str());
}

size_t CTunnelKeyHash::operator()(const CTunnelKey& k) const noexcept {
  uint64_t h = (uint64_t{k.vport} << 48) ^ (uint64_t{k.vlans[0]} << 16) ^ k.vlans[1];
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

}  // namespace zel
