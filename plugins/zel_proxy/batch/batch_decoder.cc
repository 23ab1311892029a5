/*
 * Turns the bytes of a POST body back into typed values, stopping at the first fault and returning
 * a text that describes it. DecodeRequestBody drives the rest: the metadata block is decoded first
 * because its blockSize tells where the content starts, then the content is decompressed or
 * copied, and DecodeBatchContent walks the result. DecompressOneZstdFrame serves both the metadata
 * and compressed content; its what argument tells them apart in error texts. Lengths read from the
 * input are compared with the bytes that remain before they form a span, and that order must be
 * kept when checks are added.
 */
#include "plugins/zel_proxy/batch/batch_decoder.h"

#include <fmt/format.h>
#include <zstd.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace zel::proxy {
namespace {

// The format as documented, restated here on purpose (see the header).
constexpr std::size_t kChunkHdr = 6;
// Follows the 4-byte chunk size, which makes the 6-byte header. The size counts the header as well
// as the messages.
constexpr uint16_t kChunkMagicWant = 0x5A4D;
constexpr std::size_t kMsgHdr = 5;
// Sits between the 2-byte message length and the 1-byte uuid length, 5 bytes in all. The length
// covers header, uuid and datagram.
constexpr uint16_t kMsgMagicWant = 0xBEEF;
// 1 lead byte, 2 magic bytes, an 8-byte timestamp and a 4-byte frame length.
constexpr std::size_t kMetaHdr = 15;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// would not fit after a shift by 24.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t be64(const uint8_t* p) {
  return (uint64_t{be32(p)} << 32) | be32(p + 4);
}

// Quotes a name for an error text. Invalid UTF-8 is replaced rather than thrown on, so reporting
// one fault cannot raise another.
std::string jsonQuoted(std::string_view s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

}  // namespace

// Two nested walks: off moves from chunk to chunk, m from message to message within one chunk.
// Both end exactly on their limit or fail. The uuids and datagrams returned point into content, so
// the caller must keep those bytes alive.
Result<DecodedBatchContent> DecodeBatchContent(std::span<const uint8_t> content) {
  DecodedBatchContent out;
  const uint8_t* base = content.data();
  const std::size_t len = content.size();
  std::size_t off = 0;
  while (off < len) {
    const std::size_t left = len - off;
    if (left < kChunkHdr) {
      return unexpected(
          fmt::format("chunk at offset {}: {} bytes left, shorter than a chunk header ({})", off,
                      left, kChunkHdr));
    }
    // Safe to read only after the check above, which guarantees 6 bytes from off.
    const uint32_t size = be32(base + off);
    const uint16_t magic = be16(base + off + 4);
    if (magic != kChunkMagicWant) {
      return unexpected(fmt::format("chunk at offset {}: magic 0x{:04x}, want 0x{:04x}", off, magic,
                                    kChunkMagicWant));
    }
    // Tested before the general minimum so that a size still at zero gets its own text.
    if (size == 0) {
      return unexpected(fmt::format("chunk at offset {}: size 0, never filled in", off));
    }
    if (size < kChunkHdr) {
      return unexpected(
          fmt::format("chunk at offset {}: size {} shorter than its header", off, size));
    }
    // Compared with left rather than by adding to off, so a huge size cannot wrap. From here on
    // the whole chunk is known to lie inside content.
    if (size > left) {
      return unexpected(
          fmt::format("chunk at offset {}: size {} runs past the end of the content "
                      "({} bytes left)",
                      off, size, left));
    }
    if (size == kChunkHdr) {
      return unexpected(fmt::format("chunk at offset {}: holds no message", off));
    }
    DecodedChunk chunk;
    chunk.offset = off;
    chunk.size = size;
    // Messages are bounded by their own chunk, not by the content, so one cannot run on into the
    // next chunk.
    const std::size_t end = off + size;
    std::size_t m = off + kChunkHdr;
    while (m < end) {
      const std::size_t room = end - m;
      if (room < kMsgHdr) {
        return unexpected(
            fmt::format("message at offset {}: {} bytes left in its chunk, shorter "
                        "than a message header ({})",
                        m, room, kMsgHdr));
      }
      const uint16_t mlen = be16(base + m);
      const uint16_t mmagic = be16(base + m + 2);
      const uint8_t u = base[m + 4];
      if (mmagic != kMsgMagicWant) {
        return unexpected(fmt::format("message at offset {}: magic 0x{:04x}, want 0x{:04x}", m,
                                      mmagic, kMsgMagicWant));
      }
      if (mlen < kMsgHdr) {
        return unexpected(
            fmt::format("message at offset {}: length {} shorter than its header", m, mlen));
      }
      if (mlen > room) {
        return unexpected(
            fmt::format("message at offset {}: length {} runs past the end of its "
                        "chunk at offset {} ({} bytes left)",
                        m, mlen, off, room));
      }
      // Keeps the subtraction for the datagram length below from going negative. With length 12, a
      // uuid of up to 7 bytes fits; 7 leaves an empty datagram.
      if (kMsgHdr + u > mlen) {
        return unexpected(fmt::format(
            "message at offset {}: uuid length {} does not fit in message length {}", m, u, mlen));
      }
      DecodedMessage msg;
      msg.offset = m;
      msg.uuid = std::string_view(reinterpret_cast<const char*>(base + m + kMsgHdr), u);
      // For a message at 6 with length 12 and a 3-byte uuid, the datagram starts at 6 + 5 + 3 = 14
      // and has 12 - 5 - 3 = 4 bytes.
      msg.datagram = content.subspan(m + kMsgHdr + u, mlen - kMsgHdr - u);
      chunk.messages.push_back(msg);
      // Advances by at least 5, since shorter lengths were refused, so the loop ends even on
      // hostile lengths.
      m += mlen;
    }
    out.numMessages += chunk.messages.size();
    out.chunks.push_back(std::move(chunk));
    off = end;
  }
  return out;
}

// Checks the frame's extent and declared size first, then decodes in steps and checks the real
// output against the same limit.
Result<std::vector<uint8_t>> DecompressOneZstdFrame(std::span<const uint8_t> frame,
                                                    std::size_t maxSize, std::string_view what) {
  if (frame.size() < 4) {
    return unexpected(
        fmt::format("{}: {} bytes, too short for a Zstandard frame", what, frame.size()));
  }
  const uint32_t magicLE = uint32_t{frame[0]} | (uint32_t{frame[1]} << 8) |
                           (uint32_t{frame[2]} << 16) | (uint32_t{frame[3]} << 24);
  // Also refuses skippable frames, which carry other magics and which the size lookup below would
  // accept.
  if (magicLE != ZSTD_MAGICNUMBER) {
    return unexpected(fmt::format("{}: not a Zstandard frame (magic 0x{:08x})", what, magicLE));
  }
  const std::size_t frameSize = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frameSize)) {
    return unexpected(
        fmt::format("{}: bad Zstandard frame: {}", what, ZSTD_getErrorName(frameSize)));
  }
  if (frameSize != frame.size()) {
    return unexpected(
        fmt::format("{}: {} bytes after the Zstandard frame", what, frame.size() - frameSize));
  }
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // The two special results are very large unsigned values, so they are excluded before comparing
  // with the limit.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared > maxSize) {
    return unexpected(
        fmt::format("{}: decompressed size {} exceeds the limit of {}", what, declared, maxSize));
  }

  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return unexpected(fmt::format("{}: could not create a Zstandard decoder", what));
  std::vector<uint8_t> out;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    // The declared size has passed the limit by now, so a forged header cannot make this reserve
    // more than maxSize.
    out.reserve(static_cast<std::size_t>(declared));
  }
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
  for (;;) {
    const std::size_t at = out.size();
    // Grows by one step for the decoder to write into, then is cut back to what was really
    // produced.
    out.resize(at + step);
    ZSTD_outBuffer ob{out.data() + at, step, 0};
    const std::size_t rc = ZSTD_decompressStream(dctx.get(), &ob, &in);
    out.resize(at + ob.pos);
    if (ZSTD_isError(rc)) {
      return unexpected(fmt::format("{}: bad Zstandard frame: {}", what, ZSTD_getErrorName(rc)));
    }
    // Covers frames that declare no size. Output may pass the limit by at most one step before
    // this stops it.
    if (out.size() > maxSize) {
      return unexpected(
          fmt::format("{}: decompressed size exceeds the limit of {}", what, maxSize));
    }
    if (rc == 0) break;  // frame complete
    // All input is used and the decoder left output room unfilled, so it is waiting for bytes that
    // do not exist. A full output buffer may just mean more is still to be flushed.
    if (in.pos == in.size && ob.pos < step) {
      return unexpected(fmt::format("{}: truncated Zstandard frame", what));
    }
  }
  if (in.pos != in.size) {
    return unexpected(
        fmt::format("{}: {} bytes after the Zstandard frame", what, in.size - in.pos));
  }
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != out.size()) {
    return unexpected(
        fmt::format("{}: frame declares {} bytes but holds {}", what, declared, out.size()));
  }
  return out;
}

Result<DecodedMetadataBlock> DecodeMetadataBlock(std::span<const uint8_t> body,
                                                 std::size_t maxJsonSize) {
  if (body.size() < kMetaHdr) {
    return unexpected(fmt::format("metadata block: {} bytes, shorter than its {}-byte header",
                                  body.size(), kMetaHdr));
  }
  if (body[0] != 0x01) {
    return unexpected(fmt::format("metadata block: lead byte 0x{:02x}, want 0x01", body[0]));
  }
  if (body[1] != 0xB3 || body[2] != 0x14) {
    return unexpected(
        fmt::format("metadata block: magic {:02x} {:02x}, want b3 14", body[1], body[2]));
  }
  DecodedMetadataBlock out;
  // The timestamp starts after the lead byte and magic (offset 3), the frame length 8 bytes later
  // (offset 11).
  out.updateTs = be64(body.data() + 3);
  out.metaLength = be32(body.data() + 11);
  // The header check above keeps this subtraction from wrapping.
  if (out.metaLength > body.size() - kMetaHdr) {
    return unexpected(
        fmt::format("metadata block: length {} runs past the end of the body ({} "
                    "bytes after the header)",
                    out.metaLength, body.size() - kMetaHdr));
  }
  if (out.metaLength == 0) return unexpected("metadata block: length 0, no Zstandard frame");
  out.blockSize = kMetaHdr + out.metaLength;

  auto raw =
      DecompressOneZstdFrame(body.subspan(kMetaHdr, out.metaLength), maxJsonSize, "metadata");
  if (!raw) return unexpected(raw.error());
  out.json.assign(raw->begin(), raw->end());

  // Member names in the order they appear; a parsed object would hide order and
  // duplicates.
  std::vector<std::string> keys;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(
        out.json, [&keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          // Depth 1 is the top-level object, so keys nested inside an exporter are not collected.
          if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            keys.push_back(parsed.get<std::string>());
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    return unexpected(fmt::format("metadata: invalid JSON: {}", e.what()));
  }
  if (!doc.is_object()) return unexpected("metadata: JSON is not an object");
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // Strictly less, so a repeated member is refused as well as a misplaced one.
    if (!(keys[i - 1] < keys[i])) {
      return unexpected(fmt::format("metadata: member {} does not come after {} in byte order",
                                    jsonQuoted(keys[i]), jsonQuoted(keys[i - 1])));
    }
  }
  for (const auto& key : keys) {
    // Each key is known to be present and unique here, because the order check has passed.
    const auto& v = doc.at(key);
    if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("ip") ||
        !v["ip"].is_string()) {
      return unexpected(
          fmt::format("metadata: exporter {} is not an object with string \"name\" and \"ip\"",
                      jsonQuoted(key)));
    }
    out.exporters.emplace_back(key,
                               v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return out;
}

Result<DecodedBody> DecodeRequestBody(std::span<const uint8_t> body, bool compressed,
                                      std::size_t maxContentSize) {
  DecodedBody out;
  // Uses the default JSON limit; maxContentSize applies to the content alone.
  auto meta = DecodeMetadataBlock(body);
  if (!meta) return unexpected(meta.error());
  out.metadata = std::move(*meta);
  const auto rest = body.subspan(out.metadata.blockSize);
  if (compressed) {
    auto content = DecompressOneZstdFrame(rest, maxContentSize, "batch content");
    if (!content) return unexpected(content.error());
    out.content = std::move(*content);
  } else {
    if (rest.size() > maxContentSize) {
      return unexpected(fmt::format("batch content: {} bytes exceeds the limit of {}", rest.size(),
                                    maxContentSize));
    }
    out.content.assign(rest.begin(), rest.end());
  }
  // Decodes the copy held in out, not rest, so the views stay valid after the caller's body is
  // gone.
  auto batch = DecodeBatchContent(out.content);
  if (!batch) return unexpected(batch.error());
  out.batch = std::move(*batch);
  return out;
}

}  // namespace zel::proxy
