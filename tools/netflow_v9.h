// Builds NetFlow v9-shaped export datagrams for the load generator: a template flowset
// (template 256, fourteen common IPv4 flow fields) and data flowsets of records that
// follow it, filled with plausible values (addresses in 10.0.0.0/8, usual ports,
// protocols, byte and packet counts, switch times within the last minute).
//
// Header (20 bytes, big-endian): version 9, record count, system uptime (ms), UNIX
// seconds, sequence number (one per datagram of an exporter), source id.
//
// Not thread-safe; one builder per sending thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zel::tools {

inline constexpr std::size_t kV9HeaderSize = 20;
inline constexpr uint16_t kV9TemplateId = 256;
inline constexpr std::size_t kV9RecordSize = 39;
inline constexpr std::size_t kV9TemplateDatagramSize = 84;  // header, flowset, 14 fields
// A data datagram holds the header, a flowset header and at least one record.
inline constexpr std::size_t kV9MinDataSize = kV9HeaderSize + 4 + kV9RecordSize;
inline constexpr std::size_t kV9MaxDataSize = 65507;  // the largest UDP payload over IPv4

struct V9Header {
  uint32_t uptimeMs = 0;
  uint32_t unixSecs = 0;
  uint32_t sequence = 0;
  uint32_t sourceId = 0;
};

// Writes the template datagram; `out` must hold kV9TemplateDatagramSize bytes.
std::size_t buildV9Template(std::span<uint8_t> out, const V9Header& h);

// Writes a data datagram of exactly out.size() bytes (kV9MinDataSize to kV9MaxDataSize):
// as many records as fit, the rest of the flowset padding. `rng` is advanced.
void buildV9Data(std::span<uint8_t> out, const V9Header& h, uint64_t& rng);

// Rewrites the header fields of a datagram already built (uptime, time, sequence).
void patchV9Header(std::span<uint8_t> datagram, const V9Header& h);

}  // namespace zel::tools
