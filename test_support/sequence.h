// The datagrams of sequence-numbered test traffic: "seq#<n>" and 200 filler bytes, so the
// receiving side can tell which datagram of an exporter it holds.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace zel::test {

inline std::string seqDatagram(int seq) {
  return "seq#" + std::to_string(seq) + std::string(200, 'x');
}

// The sequence number of a datagram made by seqDatagram(), or none.
inline std::optional<int> seqOf(std::string_view datagram) {
  if (!datagram.starts_with("seq#")) return std::nullopt;
  int n = 0;
  const char* b = datagram.data() + 4;
  const auto [end, ec] = std::from_chars(b, datagram.data() + datagram.size(), n);
  if (ec != std::errc() || end == b) return std::nullopt;
  return n;
}

}  // namespace zel::test
