#include "plugins/zel_proxy/batch/batch.h"

#include <algorithm>
#include <new>

namespace zel::proxy {

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity > cap_) grow(capacity);
}

void ByteBuffer::grow(std::size_t need) {
  // Doubling keeps the rare growth of an oversized batch amortised.
  std::size_t cap = std::max(need, cap_ * 2);
  std::unique_ptr<uint8_t, LargeBufferFree> fresh(static_cast<uint8_t*>(AllocLargeBuffer(cap)));
  if (!fresh) throw std::bad_alloc();
  if (size_ != 0) std::memcpy(fresh.get(), data_.get(), size_);
  data_ = std::move(fresh);
  cap_ = cap;
}

}  // namespace zel::proxy
