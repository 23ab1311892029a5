// A strict reader of the batch wire format: the batch content (chunks of messages), the
// metadata block and a whole POST body. It is written apart from the writer so that it
// checks what the agent sends rather than sharing its mistakes; tests and the local data
// endpoint double use it.
//
// Every structural fault is an error with a text naming the offset and what was
// expected: chunk sizes (never filled in, too small, past the end, not ending on a
// message boundary), chunk and message magics, message lengths, the metadata block's
// lead byte, magic and length, its Zstandard frame (exactly one frame, nothing after it,
// bounded output) and its JSON (an object of exporter objects, members in strictly
// ascending byte order of the uuid).
//
// Stateless functions; safe from any thread. Results of DecodeBatchContent and
// DecodeMetadataBlock hold views into the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zel::proxy {

struct DecodedMessage {
  std::size_t offset = 0;  // of the message header in the content
  std::string_view uuid;   // the device uuid bytes
  std::span<const uint8_t> datagram;
};

struct DecodedChunk {
  std::size_t offset = 0;  // of the chunk header in the content
  uint32_t size = 0;
  std::vector<DecodedMessage> messages;
};

struct DecodedBatchContent {
  std::vector<DecodedChunk> chunks;
  std::size_t numMessages = 0;
};

// Decodes batch content (no metadata block). Empty content is zero chunks; a chunk
// without a message is an error (the writer opens a chunk only with a message).
Result<DecodedBatchContent> DecodeBatchContent(std::span<const uint8_t> content);

struct DecodedMetadataBlock {
  uint64_t updateTs = 0;      // nanoseconds since the Unix epoch
  uint32_t metaLength = 0;    // length of the Zstandard frame
  std::size_t blockSize = 0;  // bytes of the block, header included
  std::string json;           // the decompressed JSON text
  // (uuid, compact JSON of the exporter object), in the order found (byte order).
  std::vector<std::pair<std::string, std::string>> exporters;
};

inline constexpr std::size_t kDefaultMaxDecodedSize = std::size_t{256} << 20;

// Decodes the metadata block at the start of `body`; what follows it is not looked at
// (blockSize says where the content starts).
Result<DecodedMetadataBlock> DecodeMetadataBlock(std::span<const uint8_t> body,
                                                 std::size_t maxJsonSize = kDefaultMaxDecodedSize);

// A whole POST body: metadata block, then the content, which is one Zstandard frame when
// `compressed`. Holds its own copy of the (decompressed) content; the decoded chunks
// point into it, so the object moves but does not copy.
struct DecodedBody {
  DecodedBody() = default;
  DecodedBody(DecodedBody&&) noexcept = default;
  DecodedBody& operator=(DecodedBody&&) noexcept = default;
  DecodedBody(const DecodedBody&) = delete;
  DecodedBody& operator=(const DecodedBody&) = delete;

  DecodedMetadataBlock metadata;
  std::vector<uint8_t> content;
  DecodedBatchContent batch;
};

Result<DecodedBody> DecodeRequestBody(std::span<const uint8_t> body, bool compressed,
                                      std::size_t maxContentSize = kDefaultMaxDecodedSize);

// Decompresses exactly one Zstandard frame (no skippable frame, nothing after it) of at
// most `maxSize` decompressed bytes. `what` prefixes error texts.
Result<std::vector<uint8_t>> DecompressOneZstdFrame(std::span<const uint8_t> frame,
                                                    std::size_t maxSize, std::string_view what);

}  // namespace zel::proxy
