// Writer side of the batch wire format.
//
// A POST body is a metadata block followed by the batch content. All integers are
// big-endian.
//
//   content  = chunk*
//   chunk    = size:u32 (whole chunk, header included) | magic:u16 = 0x5A4D | message*
//   message  = length:u16 (whole message, header included) | magic:u16 = 0xBEEF
//              | uuid_len:u8 | uuid[uuid_len] | datagram
//   metadata = 0x01 | magic B3 14 | update_time_ns:u64 | length:u32 | zstd frame[length]
//
// A chunk's size is written as 0 when the chunk opens and filled in place when it
// closes, so a chunk is never buffered twice. The metadata frame holds one JSON object:
// device uuid -> exporter description, members in byte order of the uuid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "plugins/zel_proxy/batch/batch.h"

namespace zel::proxy {

inline constexpr std::size_t kChunkHeaderSize = 6;
inline constexpr uint16_t kChunkMagic = 0x5A4D;
inline constexpr std::size_t kMsgHeaderBaseSize = 5;  // length, magic, uuid length
inline constexpr uint16_t kMsgMagic = 0xBEEF;
inline constexpr std::size_t kMaxUuidLen = 255;
// The message length field is 16 bits: header, uuid and datagram together.
inline constexpr std::size_t kMaxMsgLen = 0xFFFF;
inline constexpr uint8_t kMetaLeadByte = 0x01;
inline constexpr uint16_t kMetaMagic = 0xB314;
inline constexpr std::size_t kMetaBlockHeaderSize = 15;

inline void putBE16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBE32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void putBE64(uint8_t* p, uint64_t v) noexcept {
  putBE32(p, static_cast<uint32_t>(v >> 32));
  putBE32(p + 4, static_cast<uint32_t>(v));
}

// Writes a chunk header whose size is filled in when the chunk closes; returns the byte
// after it.
inline uint8_t* putChunkHeader(uint8_t* p) noexcept {
  putBE32(p, 0);
  putBE16(p + 4, kChunkMagic);
  return p + kChunkHeaderSize;
}

// Writes chunk headers and message headers for one accumulator. It remembers where the
// open chunk starts as a position in the batch buffer, so the chunk's size can be
// filled in after the buffer has grown and moved.
//
// Main thread only (owned by its accumulator).
// Init and GetChunkTotalSize are defined here, inline.
class PktMsgHeader {
 public:
  // Sets up the header of the next message. `uuid` must stay valid until Marshal();
  // `ip` is copied (4 or 16 bytes; other lengths are recorded as empty).
  void Init(bool isNewChunk, uint16_t payloadLen, std::span<const uint8_t> ip,
            std::string_view uuid, uint16_t port) noexcept;
  // Forgets the open chunk; the next Marshal() must open a new one.
  void DeInit() noexcept;
  // Writes (when isNewChunk) a chunk header with size 0, then the message header
  // (length, magic, uuid length, uuid). The datagram bytes are the caller's to append.
  // Does nothing unless Init() was called. Preconditions: uuid at most 255 bytes and
  // 5 + uuid + payloadLen at most 65,535; breaking them aborts.
  void Marshal(pktsBatch& batch);
  // Fills the open chunk's size field in place; false when no chunk is open.
  bool UpdateChunkTotalSize(pktsBatch& batch) const noexcept;
  // Bytes of the open chunk so far (header included); 0 when no chunk is open.
  std::size_t GetChunkTotalSize(const pktsBatch& batch) const noexcept {
    return isChunkHeaderSet_ ? batch.buffer.size() - chunkHeaderOffset_ : 0;
  }
  // The allowance for one message's overhead in the chunk rule.
  static constexpr std::size_t GetHeaderMaxSize() noexcept { return 261; }

  bool isInit() const noexcept { return isInit_; }
  bool isChunkHeaderSet() const noexcept { return isChunkHeaderSet_; }
  std::size_t chunkHeaderOffset() const noexcept { return chunkHeaderOffset_; }
  uint16_t udpSrcPort() const noexcept { return udpSrcPort_; }
  std::span<const uint8_t> udpSrcAddrIp() const noexcept { return {udpSrcAddrIp_, ipLen_}; }

 private:
  uint16_t payloadLen_ = 0;
  uint8_t udpSrcAddrIp_[16] = {};
  uint8_t ipLen_ = 0;
  uint16_t udpSrcPort_ = 0;
  std::string_view netDeviceUuid_;
  // Position of the open chunk's header in the batch buffer. A position rather than a
  // pointer: it stays right when the buffer grows.
  std::size_t chunkHeaderOffset_ = 0;
  bool isChunkHeaderSet_ = false;
  bool isNewChunk_ = false;
  bool isInit_ = false;
};

inline void PktMsgHeader::Init(bool isNewChunk, uint16_t payloadLen, std::span<const uint8_t> ip,
                               std::string_view uuid, uint16_t port) noexcept {
  isNewChunk_ = isNewChunk;
  payloadLen_ = payloadLen;
  // The sender's address is kept for the record only; it is not part of the message.
  if (ip.size() == 16) {
    std::memcpy(udpSrcAddrIp_, ip.data(), 16);
    ipLen_ = 16;
  } else if (ip.size() == 4) {
    std::memcpy(udpSrcAddrIp_, ip.data(), 4);
    ipLen_ = 4;
  } else {
    ipLen_ = 0;
  }
  udpSrcPort_ = port;
  netDeviceUuid_ = uuid;
  isInit_ = true;
}

// The first bytes of every message of one device: room for the length, the message magic,
// the uuid length and the uuid. Made once per exporter and copied into each of its
// messages, the common short ones with one fixed-size copy.
//
// Plain value; any thread.
class MsgPrefix {
 public:
  // A uuid over 255 bytes makes no prefix (valid() false).
  explicit MsgPrefix(std::string_view uuid) noexcept {
    if (uuid.size() > kMaxUuidLen) {
      size_ = kInvalid;
      return;
    }
    putBE16(bytes_ + 2, kMsgMagic);
    bytes_[4] = static_cast<uint8_t>(uuid.size());
    if (!uuid.empty()) std::memcpy(bytes_ + kMsgHeaderBaseSize, uuid.data(), uuid.size());
    size_ = static_cast<uint32_t>(kMsgHeaderBaseSize + uuid.size());
  }

  bool valid() const noexcept { return size_ != kInvalid; }
  // Header bytes of a message (5 + uuid); more than any message may have when not valid().
  std::size_t size() const noexcept { return size_; }
  std::string_view uuid() const noexcept {
    return valid() ? std::string_view(reinterpret_cast<const char*>(bytes_) + kMsgHeaderBaseSize,
                                      size_ - kMsgHeaderBaseSize)
                   : std::string_view();
  }

  // Writes the header of a message of `msgLen` bytes (header included) at `p`, which has
  // room for all of them; the datagram's bytes are the caller's to write after the header,
  // over whatever the fixed-size copy put there. Precondition: valid(), msgLen at most
  // 65,535 and at least size().
  void writeTo(uint8_t* p, std::size_t msgLen) const noexcept {
    if (fixedCopyFits(msgLen)) {
      writeFixed(p, msgLen);
    } else {
      writeExact(p, msgLen);
    }
  }
  // Writes exactly size() header bytes at `p`. Same preconditions as writeTo.
  void writeExact(uint8_t* p, std::size_t msgLen) const noexcept {
    std::memcpy(p, bytes_, size_);
    putBE16(p, static_cast<uint16_t>(msgLen));
  }
  // Whether the header of a message of `msgLen` bytes is written with the fixed-size copy.
  bool fixedCopyFits(std::size_t msgLen) const noexcept {
    return size_ <= kFixedCopy && msgLen >= kFixedCopy;
  }
  // writeTo when fixedCopyFits(msgLen).
  void writeFixed(uint8_t* p, std::size_t msgLen) const noexcept {
    std::memcpy(p, bytes_, kFixedCopy);
    putBE16(p, static_cast<uint16_t>(msgLen));
  }

 private:
  static constexpr std::size_t kFixedCopy = 48;  // a 36-character uuid's header fits
  static constexpr uint32_t kInvalid = 0x10000;

  uint8_t bytes_[kMsgHeaderBaseSize + kMaxUuidLen] = {};
  uint32_t size_ = 0;
};

// Bytes of the metadata block for this batch.
std::size_t metadataBlockSize(const pktsBatch& batch) noexcept;
// Writes the metadata block (lead byte, magic, update time, length, frame) of the
// batch's metadata snapshot to `dst`, which must hold metadataBlockSize() bytes, and
// returns the bytes written. The length field is always the length of the frame that
// is written (0 and no frame when the batch carries no snapshot).
std::size_t writeMetadataBlock(const pktsBatch& batch, uint8_t* dst) noexcept;
// The same, appended to a request buffer.
void appendMetadataBlock(const pktsBatch& batch, std::string& out);
void appendMetadataBlock(const pktsBatch& batch, std::vector<uint8_t>& out);
void appendMetadataBlock(const pktsBatch& batch, ByteBuffer& out);

}  // namespace zel::proxy
