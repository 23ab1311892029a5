// The packet batch: what an accumulator fills on the main thread and a transmitter
// worker posts.
//
// A batch is taken from the batch pool by an accumulator, filled and handed to one
// worker by pointer (PktsBatchPtr); the worker returns it to the pool. It belongs to
// exactly one thread at a time: the main thread until it is queued, the worker after.
// Its metadata strings are shared, immutable snapshots (see NetflowExporterMetadata).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "core/large_buffer.h"

namespace zel::proxy {

struct TenantShare;

// A growable byte buffer that does not zero what it reserves and keeps its capacity
// across clear(), so a reused batch appends without allocating. A batch-sized buffer
// sits on huge pages where the kernel offers them (core/large_buffer.h). Positions (not
// pointers) are the stable way to refer to bytes: growth moves the storage.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  const uint8_t* data() const noexcept { return data_.get(); }
  uint8_t* data() noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

  void clear() noexcept { size_ = 0; }
  void reserve(std::size_t capacity);
  // Makes room for n more bytes and returns where they start; the caller writes them.
  uint8_t* extend(std::size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    uint8_t* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  void append(const void* p, std::size_t n) {
    if (n != 0) std::memcpy(extend(n), p, n);
  }

 private:
  void grow(std::size_t need);

  std::unique_ptr<uint8_t, LargeBufferFree> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// One batch of one tenant for one worker.
struct pktsBatch {
  pktsBatch() = default;
  explicit pktsBatch(std::size_t capacity) : buffer(capacity) {}

  // The batch content: chunks of messages (see batch_format.h).
  ByteBuffer buffer;
  // When the batch was taken from the pool (the file name and the age check use it).
  std::chrono::system_clock::time_point creationTime{};
  std::string tenant;
  // The tenant's exporter metadata when the batch was handed over: the Zstandard
  // frame, its length and its build time in nanoseconds since the Unix epoch. Shared
  // with the main thread and never modified.
  std::shared_ptr<const std::string> expMetaData;
  uint32_t expMetaSize = 0;
  uint64_t expMetaTs = 0;
  // Datagrams in the batch.
  uint32_t numPackets = 0;
  // The stream the batch belongs to within its tenant (the accumulator that filled it):
  // batches of one lane are posted one at a time, in the order they were handed over.
  uint32_t lane = 0;
  // The tenant's share of the pool the batch counts against while it is out of the pool;
  // none for a batch taken without one.
  TenantShare* share = nullptr;
};

using PktsBatchPtr = std::unique_ptr<pktsBatch>;

}  // namespace zel::proxy
