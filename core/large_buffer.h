// Storage for the large, long-lived buffers that every datagram streams through (the
// receive ring, packet batches). From 2 MiB up they are 2 MiB aligned and advised for
// transparent huge pages, so that filling them costs one page fault and one TLB entry
// per 2 MiB instead of per 4 KiB; where the kernel gives no huge pages they are ordinary
// memory. Smaller sizes are plain malloc.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace zel {

// Uninitialised storage of `bytes` (at least 1), or null when it cannot be had. Release
// it with std::free (or LargeBufferFree).
void* AllocLargeBuffer(std::size_t bytes) noexcept;

struct LargeBufferFree {
  void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace zel
