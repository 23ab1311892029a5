// The namespace key: a virtual port and up to two VLAN tags.
//
// `CTunnelKey` is 12 bytes compared as a whole: the virtual port (16 bits), 16 reserved
// bits (always zero), then two 32-bit VLAN words. A VLAN word holds the tag protocol
// identifier in its upper 16 bits and the VLAN id (12 bits) in its lower bits, or 0 for no
// tag. Management requests describe a key with `CTunnelDataJson` ({"vport", "tpid", "tci",
// "plugs"}); `SetJson`/`GetJson` convert between the two. Its text form (`StringRpc`) is
// the port, a comma and the two words as "{tpid:tci}" in four lower-case hex digits each:
// "5,{8100:000a},{0000:0000}".
//
// Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "core/json_codec.h"

namespace zel {

// Plugin name -> raw JSON init data.
using PluginInitMap = std::map<std::string, json::RawJson>;

// One tunnel as management requests write it.
struct CTunnelDataJson {
  uint16_t Vport = 0;
  std::array<uint16_t, 2> Tpid{};
  std::array<uint16_t, 2> Tci{};
  std::optional<PluginInitMap> Plugins;  // absent unless given

  static constexpr auto jsonFields() {
    using T = CTunnelDataJson;
    return json::fields(json::field("vport", &T::Vport), json::field("tpid", &T::Tpid),
                        json::field("tci", &T::Tci),
                        json::field("plugs", &T::Plugins, json::omitEmpty));
  }
};

// The port and the two raw VLAN words.
struct CTunnelData {
  uint16_t Vport = 0;
  std::array<uint32_t, 2> Vlans{};
};

struct CTunnelKey {
  static constexpr uint16_t kDefaultTpid = 0x8100;

  uint16_t vport = 0;
  uint16_t reserved = 0;  // always zero
  std::array<uint32_t, 2> vlans{};

  // From the JSON form: a non-zero "tci" gives ("tpid", or 0x8100 when 0) << 16 combined
  // with the tci's lower 12 bits; a zero "tci" gives no tag.
  void SetJson(const CTunnelDataJson& j) noexcept;
  // Back to the JSON form (each set word in its own position); no "plugs".
  CTunnelDataJson GetJson() const;
  void Set(const CTunnelData& d) noexcept {
    vport = d.Vport;
    reserved = 0;
    vlans = d.Vlans;
  }
  CTunnelData Get() const noexcept { return CTunnelData{vport, vlans}; }

  // "5,{8100:000a},{0000:0000}"
  std::string StringRpc() const;
  // StringRpc() followed by a line feed.
  std::string String() const { return StringRpc() + "\n"; }
  // The 12 bytes (port and words little-endian, as they sit in memory) as a hex dump.
  void DumpHex(std::FILE* out = stdout) const;

  friend bool operator==(const CTunnelKey&, const CTunnelKey&) = default;
  friend auto operator<=>(const CTunnelKey&, const CTunnelKey&) = default;
};

static_assert(sizeof(CTunnelKey) == 12);

struct CTunnelKeyHash {
  size_t operator()(const CTunnelKey& k) const noexcept;
};

}  // namespace zel
