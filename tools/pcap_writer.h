// Writes UDP datagrams into a classic pcap file (microsecond time stamps), each wrapped in
// a made-up IPv4 or IPv6 header and a UDP header, so tcpdump and tshark show them as if
// captured on the wire: exporter address as the source, a chosen collector as the
// destination. Link type raw IP (101) or Ethernet (1).
//
// Not thread-safe: one owner, or the owner's lock around every call.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "core/error.h"

namespace zel::tools {

enum class PcapLinkType : uint32_t { Ethernet = 1, RawIp = 101 };

inline constexpr uint32_t kPcapMagicMicro = 0xa1b2c3d4;
inline constexpr uint32_t kPcapSnapLen = 262144;

// An IP address and port, either family: 4 or 16 address bytes.
struct IpPort {
  uint8_t addr[16] = {};
  uint8_t len = 0;  // 4 or 16; 0 when unset
  uint16_t port = 0;
};

// Parses "a.b.c.d", an IPv6 text, "a.b.c.d:port" or "[v6]:port" (port optional unless
// `needPort`). IPv4-mapped IPv6 texts stay IPv6.
Result<IpPort> parseIpPort(std::string_view text, bool needPort);
// Parses an address without a port.
Result<IpPort> parseIp(std::string_view text);
std::string formatIp(const IpPort& a);

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Creates (truncates) the file and writes the global header.
  Result<void> open(const std::string& path, PcapLinkType linkType);
  bool isOpen() const noexcept { return file_ != nullptr; }
  // Writes one datagram from `src` to `dst` (same family). False, nothing written, when
  // the families differ or the datagram cannot be described by an IP length field.
  bool writeUdp(const IpPort& src, const IpPort& dst, std::span<const uint8_t> payload,
                std::chrono::system_clock::time_point ts);
  void flush();
  void close();
  uint64_t written() const noexcept { return written_; }

 private:
  std::FILE* file_ = nullptr;
  PcapLinkType linkType_ = PcapLinkType::RawIp;
  uint64_t written_ = 0;
  uint16_t ipId_ = 0;
};

}  // namespace zel::tools
