#include "tools/netflow_v9.h"

#include <cstring>

namespace zel::tools {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The template's fields (type, length); lengths add up to kV9RecordSize.
constexpr uint16_t kFields[][2] = {
    {1, 4},   // IN_BYTES
    {2, 4},   // IN_PKTS
    {4, 1},   // PROTOCOL
    {5, 1},   // SRC_TOS
    {6, 1},   // TCP_FLAGS
    {7, 2},   // L4_SRC_PORT
    {8, 4},   // IPV4_SRC_ADDR
    {10, 2},  // INPUT_SNMP
    {11, 2},  // L4_DST_PORT
    {12, 4},  // IPV4_DST_ADDR
    {14, 2},  // OUTPUT_SNMP
    {15, 4},  // IPV4_NEXT_HOP
    {21, 4},  // LAST_SWITCHED
    {22, 4},  // FIRST_SWITCHED
};
constexpr std::size_t kNumFields = sizeof kFields / sizeof kFields[0];

constexpr std::size_t fieldsLength() {
  std::size_t n = 0;
  for (const auto& f : kFields) n += f[1];
  return n;
}
static_assert(fieldsLength() == kV9RecordSize);
static_assert(kV9TemplateDatagramSize == kV9HeaderSize + 4 + 4 + 4 * kNumFields);

uint64_t next(uint64_t& s) {  // splitmix64
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void writeHeader(uint8_t* p, uint16_t count, const V9Header& h) {
  put16(p, 9);
  put16(p + 2, count);
  put32(p + 4, h.uptimeMs);
  put32(p + 8, h.unixSecs);
  put32(p + 12, h.sequence);
  put32(p + 16, h.sourceId);
}

}  // namespace

std::size_t buildV9Template(std::span<uint8_t> out, const V9Header& h) {
  uint8_t* p = out.data();
  writeHeader(p, 1, h);
  p += kV9HeaderSize;
  put16(p, 0);  // template flowset
  put16(p + 2, static_cast<uint16_t>(kV9TemplateDatagramSize - kV9HeaderSize));
  put16(p + 4, kV9TemplateId);
  put16(p + 6, static_cast<uint16_t>(kNumFields));
  p += 8;
  for (const auto& f : kFields) {
    put16(p, f[0]);
    put16(p + 2, f[1]);
    p += 4;
  }
  return kV9TemplateDatagramSize;
}

void buildV9Data(std::span<uint8_t> out, const V9Header& h, uint64_t& rng) {
  static constexpr uint16_t kPorts[] = {53, 80, 123, 443, 22, 3306, 8080, 161};
  static constexpr uint8_t kProtos[] = {6, 6, 6, 17, 17, 1};
  const std::size_t flowset = out.size() - kV9HeaderSize;
  const std::size_t records = (flowset - 4) / kV9RecordSize;
  uint8_t* p = out.data();
  writeHeader(p, static_cast<uint16_t>(records), h);
  p += kV9HeaderSize;
  put16(p, kV9TemplateId);
  put16(p + 2, static_cast<uint16_t>(flowset));
  p += 4;
  for (std::size_t i = 0; i < records; ++i, p += kV9RecordSize) {
    const uint64_t a = next(rng), b = next(rng);
    const uint32_t pkts = 1 + static_cast<uint32_t>(a % 500);
    const uint8_t proto = kProtos[(a >> 12) % sizeof kProtos];
    const uint32_t dur = static_cast<uint32_t>((b >> 40) % 60000);
    const uint32_t last = h.uptimeMs > 1000 ? h.uptimeMs - static_cast<uint32_t>(b % 1000) : 0;
    put32(p, pkts * (40 + static_cast<uint32_t>((a >> 20) % 1400)));  // IN_BYTES
    put32(p + 4, pkts);                                               // IN_PKTS
    p[8] = proto;
    p[9] = 0;  // SRC_TOS
    p[10] = proto == 6 ? static_cast<uint8_t>(0x10 | ((a >> 30) & 0x0b)) : 0;
    put16(p + 11, static_cast<uint16_t>(1024 + (b >> 8) % 64000));  // L4_SRC_PORT
    put32(p + 13, 0x0a000000u | static_cast<uint32_t>((a >> 32) & 0xffffff));
    put16(p + 17, static_cast<uint16_t>(1 + (b >> 24) % 48));  // INPUT_SNMP
    put16(p + 19, proto == 1 ? 0 : kPorts[(b >> 30) % 8]);     // L4_DST_PORT
    put32(p + 21, 0x0a000000u | static_cast<uint32_t>(b & 0xffffff));
    put16(p + 25, static_cast<uint16_t>(1 + (a >> 56) % 48));  // OUTPUT_SNMP
    put32(p + 27, 0x0a000001u);                                // IPV4_NEXT_HOP
    put32(p + 31, last);                                       // LAST_SWITCHED
    put32(p + 35, last > dur ? last - dur : 0);                // FIRST_SWITCHED
  }
  std::memset(p, 0, static_cast<std::size_t>(out.data() + out.size() - p));  // padding
}

void patchV9Header(std::span<uint8_t> d, const V9Header& h) {
  put32(d.data() + 4, h.uptimeMs);
  put32(d.data() + 8, h.unixSecs);
  put32(d.data() + 12, h.sequence);
}

}  // namespace zel::tools
