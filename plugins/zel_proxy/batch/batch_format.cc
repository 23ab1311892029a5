/*
 * Appends chunk and message headers to a batch's buffer and lays out the metadata block. Marshal()
 * notes where a new chunk starts, and UpdateChunkTotalSize() later fills in the size there, once
 * the chunk's datagrams are appended. The appendMetadataBlock() overloads share one writer and
 * differ only in how they grow their target.
 */
#include "plugins/zel_proxy/batch/batch_format.h"

#include <cstring>

#include "core/error.h"

namespace zel::proxy {

void PktMsgHeader::DeInit() noexcept {
  isInit_ = false;
  chunkHeaderOffset_ = 0;
  isChunkHeaderSet_ = false;
}

void PktMsgHeader::Marshal(pktsBatch& batch) {
  if (!isInit_) return;
  const MsgPrefix prefix(netDeviceUuid_);
  const std::size_t msgLen = prefix.size() + payloadLen_;
  ZEL_CHECK(prefix.valid() && msgLen <= kMaxMsgLen, "batch message longer than its length field");

  const std::size_t chunkBytes = isNewChunk_ ? kChunkHeaderSize : 0;
  // Taken before extend(), while the buffer's end is still the new chunk's first byte.
  if (isNewChunk_) chunkHeaderOffset_ = batch.buffer.size();
  uint8_t* p = batch.buffer.extend(chunkBytes + prefix.size());
  if (isNewChunk_) {
    isChunkHeaderSet_ = true;
    p = putChunkHeader(p);
  }
  // Only the header's bytes were added, 41 for a 36-character uuid, so writeTo()'s 48-byte copy
  // could run past them.
  prefix.writeExact(p, msgLen);
}

bool PktMsgHeader::UpdateChunkTotalSize(pktsBatch& batch) const noexcept {
  if (!isInit_ || !isChunkHeaderSet_) return false;
  // The size runs to the buffer's end, so this must come before another chunk is opened.
  putBE32(batch.buffer.data() + chunkHeaderOffset_,
          static_cast<uint32_t>(batch.buffer.size() - chunkHeaderOffset_));
  return true;
}

namespace {
std::size_t frameLen(const pktsBatch& batch) noexcept {
  return batch.expMetaData ? batch.expMetaData->size() : 0;
}
}  // namespace

std::size_t metadataBlockSize(const pktsBatch& batch) noexcept {
  return kMetaBlockHeaderSize + frameLen(batch);
}

std::size_t writeMetadataBlock(const pktsBatch& batch, uint8_t* dst) noexcept {
  const std::size_t m = frameLen(batch);
  dst[0] = kMetaLeadByte;
  putBE16(dst + 1, kMetaMagic);
  // Offsets follow the field widths: 1 + 2 = 3, then 3 + 8 = 11, and the frame starts at 11 + 4 =
  // 15.
  putBE64(dst + 3, batch.expMetaTs);
  putBE32(dst + 11, static_cast<uint32_t>(m));
  if (m != 0) std::memcpy(dst + kMetaBlockHeaderSize, batch.expMetaData->data(), m);
  return kMetaBlockHeaderSize + m;
}

void appendMetadataBlock(const pktsBatch& batch, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + metadataBlockSize(batch));
  // The pointer is taken after resize(), which may move the string's storage.
  writeMetadataBlock(batch, reinterpret_cast<uint8_t*>(out.data() + at));
}

void appendMetadataBlock(const pktsBatch& batch, std::vector<uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + metadataBlockSize(batch));
  writeMetadataBlock(batch, out.data() + at);
}

void appendMetadataBlock(const pktsBatch& batch, ByteBuffer& out) {
  writeMetadataBlock(batch, out.extend(metadataBlockSize(batch)));
}

}  // namespace zel::proxy
