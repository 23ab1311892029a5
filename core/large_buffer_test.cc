#include "core/large_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace zel {
namespace {

TEST(LargeBuffer, SmallAndLargeSizesAreUsableAndLargeOnesAligned) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kHuge - 1, kHuge,
                            kHuge + 1, std::size_t{8} * 1024 * 1024 + 65536}) {
    SCOPED_TRACE(bytes);
    std::unique_ptr<uint8_t, LargeBufferFree> p(static_cast<uint8_t*>(AllocLargeBuffer(bytes)));
    ASSERT_NE(p, nullptr);
    if (bytes >= kHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % kHuge, 0u);
    }
    // The whole size is writable (the sanitizers check the bounds).
    if (bytes != 0) {
      std::memset(p.get(), 0xab, bytes);
      EXPECT_EQ(p.get()[bytes - 1], 0xab);
    }
  }
}

TEST(LargeBuffer, SizeThatCannotBeRoundedIsRefused) {
  EXPECT_EQ(AllocLargeBuffer(SIZE_MAX), nullptr);
  EXPECT_EQ(AllocLargeBuffer(SIZE_MAX - 4096), nullptr);
}

}  // namespace
}  // namespace zel
