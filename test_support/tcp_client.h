// Raw TCP clients for tests that must send what no well-behaved HTTP client sends: a body
// of a gibibyte, a connection from a chosen loopback address.
#pragma once

#include <cstdint>
#include <string>

namespace zel::test {

inline constexpr uint64_t kHugeBodyBytes = uint64_t{1} << 30;

// A TCP connection from `source` (a loopback IPv4 address) to 127.0.0.1:`port`; -1 on
// failure.
int connectFrom(const char* source, uint16_t port);

// Sends a POST to `path` with a body of up to kHugeBodyBytes (zeros, `chunked` or with its
// length announced), streamed 1 MiB at a time from one buffer, until the server answers or
// closes (at most 60 s); returns the status line of the answer ("" when none came).
std::string streamHugeBody(uint16_t port, const std::string& path, bool chunked);

}  // namespace zel::test
