// Routes every global operator new of a test binary through a function the test defines,
// so that it can count allocations or make them fail:
//
//   #include "core/allocator_hook_testing.h"   // in exactly one file of the binary
//   void* zel::alloc_hook::allocate(std::size_t n) {
//     if (failNow) throw std::bad_alloc();
//     return zel::alloc_hook::plainAllocate(n);
//   }
//
// Such a binary is built on its own (the sanitizers bring their own allocator).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace zel::alloc_hook {

// Defined by the test.
void* allocate(std::size_t n);

// What operator new does without the hook: malloc, or std::bad_alloc.
inline void* plainAllocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace zel::alloc_hook

void* operator new(std::size_t n) {
  return zel::alloc_hook::allocate(n);
}
void* operator new[](std::size_t n) {
  return zel::alloc_hook::allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
