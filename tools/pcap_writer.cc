#include "tools/pcap_writer.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zel::tools {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One's-complement sum over big-endian 16-bit words.
uint32_t sum16(const uint8_t* p, std::size_t n, uint32_t acc) {
  for (; n > 1; p += 2, n -= 2) acc += (uint32_t{p[0]} << 8) | p[1];
  if (n == 1) acc += uint32_t{p[0]} << 8;
  return acc;
}

uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

}  // namespace

Result<IpPort> parseIp(std::string_view text) {
  IpPort out;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out.addr) == 1) {
    out.len = 4;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.addr) == 1) {
    out.len = 16;
    return out;
  }
  return unexpected(fmt::format("\"{}\" is not an IP address", text));
}

Result<IpPort> parseIpPort(std::string_view text, bool needPort) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) {
      return unexpected(fmt::format("\"{}\": missing ']'", text));
    }
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return unexpected(fmt::format("\"{}\": junk after ']'", text));
      port = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':');
             colon != std::string_view::npos && text.find(':') == colon) {
    host = text.substr(0, colon);  // exactly one colon: IPv4 with a port
    port = text.substr(colon + 1);
  }
  auto ip = parseIp(host);
  if (!ip) return ip;
  if (port.empty()) {
    if (needPort) return unexpected(fmt::format("\"{}\": a port is needed", text));
    return ip;
  }
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || (v = v * 10 + static_cast<unsigned>(c - '0')) > 65535) {
      return unexpected(fmt::format("\"{}\": bad port", text));
    }
  }
  ip->port = static_cast<uint16_t>(v);
  return ip;
}

std::string formatIp(const IpPort& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.len == 4) {
    inet_ntop(AF_INET, a.addr, buf, sizeof buf);
  } else if (a.len == 16) {
    inet_ntop(AF_INET6, a.addr, buf, sizeof buf);
  } else {
    return "-";
  }
  return buf;
}

PcapWriter::~PcapWriter() {
  close();
}

Result<void> PcapWriter::open(const std::string& path, PcapLinkType linkType) {
  close();
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return unexpected(Error::fromErrno("open pcap file " + path, errno));
  linkType_ = linkType;
  struct {
    uint32_t magic;
    uint16_t major, minor;
    int32_t thiszone;
    uint32_t sigfigs, snaplen, network;
  } hdr{kPcapMagicMicro, 2, 4, 0, 0, kPcapSnapLen, static_cast<uint32_t>(linkType)};
  static_assert(sizeof hdr == 24);
  if (std::fwrite(&hdr, sizeof hdr, 1, file_) != 1) {
    close();
    return unexpected("write pcap header to " + path + " failed");
  }
  std::fflush(file_);
  return {};
}

bool PcapWriter::writeUdp(const IpPort& src, const IpPort& dst, std::span<const uint8_t> payload,
                          std::chrono::system_clock::time_point ts) {
  if (file_ == nullptr || src.len != dst.len || (src.len != 4 && src.len != 16)) return false;
  const bool v4 = src.len == 4;
  const std::size_t ipHdr = v4 ? 20 : 40;
  const std::size_t udpLen = 8 + payload.size();
  if (udpLen > 0xffff || (v4 && ipHdr + udpLen > 0xffff)) return false;
  const std::size_t ethHdr = linkType_ == PcapLinkType::Ethernet ? 14 : 0;
  uint8_t h[14 + 40 + 8] = {};
  uint8_t* p = h;
  if (ethHdr != 0) {
    // Locally administered addresses: collector 02:..:02, exporter 02:..:01.
    const uint8_t dmac[6] = {0x02, 0, 0, 0, 0, 0x02};
    const uint8_t smac[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(p, dmac, 6);
    std::memcpy(p + 6, smac, 6);
    put16(p + 12, v4 ? 0x0800 : 0x86dd);
    p += 14;
  }
  uint8_t* ip = p;
  uint8_t* udp = p + ipHdr;
  put16(udp, src.port);
  put16(udp + 2, dst.port);
  put16(udp + 4, static_cast<uint16_t>(udpLen));
  uint32_t acc = 0;
  if (v4) {
    ip[0] = 0x45;
    put16(ip + 2, static_cast<uint16_t>(ipHdr + udpLen));
    put16(ip + 4, ipId_++);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, src.addr, 4);
    std::memcpy(ip + 16, dst.addr, 4);
    put16(ip + 10, fold(sum16(ip, 20, 0)));
    acc = sum16(ip + 12, 8, 0);
  } else {
    ip[0] = 0x60;
    put16(ip + 4, static_cast<uint16_t>(udpLen));
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    std::memcpy(ip + 8, src.addr, 16);
    std::memcpy(ip + 24, dst.addr, 16);
    acc = sum16(ip + 8, 32, 0);
  }
  // Pseudo-header (addresses, protocol, length), UDP header, payload.
  acc += IPPROTO_UDP + static_cast<uint32_t>(udpLen);
  acc = sum16(udp, 8, acc);
  acc = sum16(payload.data(), payload.size(), acc);
  uint16_t ck = fold(acc);
  put16(udp + 6, ck == 0 ? 0xffff : ck);

  const std::size_t hdrLen = ethHdr + ipHdr + 8;
  const std::size_t total = hdrLen + payload.size();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(ts.time_since_epoch()).count();
  const uint32_t caplen = static_cast<uint32_t>(std::min<std::size_t>(total, kPcapSnapLen));
  const uint32_t rec[4] = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
                           caplen, static_cast<uint32_t>(total)};
  bool ok = std::fwrite(rec, sizeof rec, 1, file_) == 1 && std::fwrite(h, hdrLen, 1, file_) == 1;
  if (ok && caplen > hdrLen) ok = std::fwrite(payload.data(), caplen - hdrLen, 1, file_) == 1;
  if (ok) ++written_;
  return ok;
}

void PcapWriter::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void PcapWriter::close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

}  // namespace zel::tools
