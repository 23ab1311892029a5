#include "core/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace zel {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void* AllocLargeBuffer(std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  if (bytes < kHugePage) return std::malloc(bytes);
  // aligned_alloc wants a whole number of alignments.
  if (bytes > SIZE_MAX - (kHugePage - 1)) return nullptr;
  const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* p = std::aligned_alloc(kHugePage, rounded);
  // Only advice: without huge pages the buffer works the same, page by page.
  if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

}  // namespace zel
