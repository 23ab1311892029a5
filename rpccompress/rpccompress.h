// The compressed-payload envelope of the management API.
//
// A compressed body is the magic AB E8 5C EA, the uncompressed length as an unsigned
// 32-bit big-endian number, then the payload as a zlib stream (default level, no preset
// dictionary). A body is compressed when it is longer than 7 bytes and starts with the
// magic; the length is written but not trusted when reading.
//
// Usage (main loop): std::string reply = rpccompress::ServeBytesCompress(mr, body);
// A compressed request is answered compressed, a plain one plain.
//
// Stateless functions; ServeBytesCompress runs where MethodRepository::ServeBytes may run
// (the main-loop thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonrpc/method_repository.h"

namespace zel::rpccompress {

inline constexpr std::array<uint8_t, 4> kMagic = {0xAB, 0xE8, 0x5C, 0xEA};
inline constexpr size_t kHeaderSize = 8;
// Decompression stops here: a few kilobytes of zlib can expand to gigabytes, and no
// management request comes near this size.
inline constexpr size_t kMaxUncompressedSize = size_t{64} << 20;

// Longer than 7 bytes and starting with the magic.
bool IsCompressed(std::string_view body) noexcept;

// The envelope around `payload`.
std::string Compress(std::string_view payload);

// The payload of a compressed body; any other body unchanged. A zlib stream whose header
// cannot be read is reported on a line of standard output and the body is returned
// unchanged. Faults after the header end the output silently: what was decompressed up
// to there is returned. Output beyond `max_size` bytes is cut off (reported likewise).
std::string Uncompress(std::string_view body, size_t max_size = kMaxUncompressedSize);

// Serves a plain or compressed body with `mr`, answering in the same form.
std::string ServeBytesCompress(jsonrpc::MethodRepository& mr, std::string_view body);

}  // namespace zel::rpccompress
