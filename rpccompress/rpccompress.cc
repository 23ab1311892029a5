#include "rpccompress/rpccompress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/error.h"

namespace zel::rpccompress {
namespace {

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The zlib header (RFC 1950) at the start of `stream`: deflate, a window of at most
// 32 KiB, a valid check value and no preset dictionary. Returns the fault's text.
const char* headerFault(std::string_view stream) {
  if (stream.size() < 2) return "zlib: unexpected end of header";
  auto cmf = static_cast<uint8_t>(stream[0]);
  auto flg = static_cast<uint8_t>(stream[1]);
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256u + flg) % 31 != 0) {
    return "zlib: invalid header";
  }
  if ((flg & 0x20) != 0) return "zlib: invalid dictionary";
  return nullptr;
}

}  // namespace

bool IsCompressed(std::string_view body) noexcept {
  return body.size() > 7 && std::memcmp(body.data(), kMagic.data(), kMagic.size()) == 0;
}

std::string Compress(std::string_view payload) {
  uLongf bound = compressBound(static_cast<uLong>(payload.size()));
  std::string out(kHeaderSize + bound, '\0');
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  // Replies are far below 4 GiB; the field holds the low 32 bits of the length.
  auto len = static_cast<uint32_t>(payload.size());
  out[4] = static_cast<char>(len >> 24);
  out[5] = static_cast<char>(len >> 16);
  out[6] = static_cast<char>(len >> 8);
  out[7] = static_cast<char>(len);
  int rc = compress2(reinterpret_cast<Bytef*>(out.data() + kHeaderSize), &bound,
                     reinterpret_cast<const Bytef*>(payload.data()),
                     static_cast<uLong>(payload.size()), Z_DEFAULT_COMPRESSION);
  // compress2 into a compressBound() buffer fails only when memory runs out.
  ZEL_CHECK(rc == Z_OK, "zlib compress2 failed");
  out.resize(kHeaderSize + bound);
  return out;
}

std::string Uncompress(std::string_view body, size_t max_size) {
  if (!IsCompressed(body)) return std::string(body);
  std::string_view stream = body.substr(kHeaderSize);
  if (const char* fault = headerFault(stream)) {
    printLine(fault);
    return std::string(body);
  }

  z_stream zs{};
  ZEL_CHECK(inflateInit(&zs) == Z_OK, "zlib inflateInit failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(stream.size(), UINT32_MAX));
  std::string out;
  constexpr size_t kChunk = 16 * 1024;
  for (;;) {
    size_t room = std::min(kChunk, max_size - out.size());
    if (room == 0) {
      // More output would be produced only if the stream has not ended.
      char probe = 0;
      zs.next_out = reinterpret_cast<Bytef*>(&probe);
      zs.avail_out = 1;
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_OK && zs.avail_out == 0) {
        printLine("rpccompress: uncompressed payload cut off at the size limit");
      }
      break;
    }
    size_t old = out.size();
    out.resize(old + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + (room - zs.avail_out));
    // Z_STREAM_END: done (bytes after the stream are ignored). Anything else but
    // progress: a broken or truncated stream, which ends the output where it is.
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return out;
}

std::string ServeBytesCompress(jsonrpc::MethodRepository& mr, std::string_view body) {
  if (IsCompressed(body)) return Compress(mr.ServeBytes(Uncompress(body)));
  return mr.ServeBytes(body);
}

}  // namespace zel::rpccompress
