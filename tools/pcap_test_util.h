// Reads back a classic pcap file of UDP datagrams for the tools' tests, checking each
// layer's lengths and checksums on the way.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel::tools::testing {

struct PcapPacket {
  uint32_t tsSec = 0, tsUsec = 0;
  std::string src, dst;  // address text
  uint16_t srcPort = 0, dstPort = 0;
  std::vector<uint8_t> payload;
  bool checksumsOk = false;
};

struct PcapFile {
  uint32_t magic = 0, linkType = 0, snapLen = 0;
  uint16_t major = 0, minor = 0;
  std::vector<PcapPacket> packets;
  std::string error;  // first structural fault found, empty when none
};

inline uint16_t rd16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t csum(const uint8_t* p, std::size_t n, uint32_t acc = 0) {
  for (; n > 1; p += 2, n -= 2) acc += rd16(p);
  if (n) acc += uint32_t{p[0]} << 8;
  return acc;
}
inline uint16_t foldSum(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

inline std::string ipText(const uint8_t* a, int len) {
  char buf[64];
  if (len == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
  }
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", rd16(a + i));
    s += buf;
  }
  return s;  // uncompressed form
}

inline PcapFile readPcap(const std::string& path) {
  PcapFile f;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < 24) {
    f.error = "short global header";
    return f;
  }
  std::memcpy(&f.magic, d.data(), 4);
  std::memcpy(&f.major, d.data() + 4, 2);
  std::memcpy(&f.minor, d.data() + 6, 2);
  std::memcpy(&f.snapLen, d.data() + 16, 4);
  std::memcpy(&f.linkType, d.data() + 20, 4);
  std::size_t off = 24;
  while (off < d.size()) {
    if (d.size() - off < 16) {
      f.error = "short record header";
      return f;
    }
    uint32_t rec[4];
    std::memcpy(rec, d.data() + off, 16);
    off += 16;
    if (rec[2] != rec[3] || rec[2] > d.size() - off || rec[1] >= 1000000) {
      f.error = "bad record lengths";
      return f;
    }
    const uint8_t* p = d.data() + off;
    std::size_t n = rec[2];
    off += n;
    PcapPacket pk;
    pk.tsSec = rec[0];
    pk.tsUsec = rec[1];
    if (f.linkType == 1) {
      if (n < 14) {
        f.error = "short ethernet header";
        return f;
      }
      p += 14;
      n -= 14;
    }
    if (n < 1) {
      f.error = "empty packet";
      return f;
    }
    const int ver = p[0] >> 4;
    std::size_t ipHdr = ver == 4 ? 20 : 40;
    if ((ver != 4 && ver != 6) || n < ipHdr + 8) {
      f.error = "bad IP header";
      return f;
    }
    const int alen = ver == 4 ? 4 : 16;
    const uint8_t* srcA = p + (ver == 4 ? 12 : 8);
    const uint8_t* dstA = srcA + alen;
    const std::size_t ipLen = ver == 4 ? rd16(p + 2) : 40 + rd16(p + 4);
    const uint8_t proto = ver == 4 ? p[9] : p[6];
    if (ipLen != n || proto != 17) {
      f.error = "IP length or protocol wrong";
      return f;
    }
    const uint8_t* udp = p + ipHdr;
    const std::size_t udpLen = rd16(udp + 4);
    if (udpLen != n - ipHdr) {
      f.error = "UDP length wrong";
      return f;
    }
    uint32_t pseudo = csum(srcA, 2 * static_cast<std::size_t>(alen)) + 17 + udpLen;
    const bool udpOk = foldSum(csum(udp, udpLen, pseudo)) == 0xffff;
    const bool ipOk = ver == 6 || foldSum(csum(p, 20)) == 0xffff;
    pk.checksumsOk = udpOk && ipOk;
    pk.src = ipText(srcA, alen);
    pk.dst = ipText(dstA, alen);
    pk.srcPort = rd16(udp);
    pk.dstPort = rd16(udp + 2);
    pk.payload.assign(udp + 8, udp + udpLen);
    f.packets.push_back(std::move(pk));
  }
  return f;
}

}  // namespace zel::tools::testing
