// The uploader's argument vector: fixed buffers filled without allocation, so that the
// dump callback can add the per-crash arguments from inside a signal handler.
#include <cstring>

#include "ruptor/ruptor.h"

namespace qx::rc {

MinidumpUploadArgs::MinidumpUploadArgs()
    : storage_(new char[static_cast<size_t>(kMaxArgs) * kArgSize]) {
  for (int i = 0; i < kMaxArgs; ++i) {
    args[i] = storage_.get() + static_cast<size_t>(i) * kArgSize;
    args[i][0] = '\0';
  }
}

MinidumpUploadArgs::~MinidumpUploadArgs() = default;

void MinidumpUploadArgs::addArg(const char* text) noexcept {
  if (count > kMaxCountToAdd) return;
  char* out = args[count];
  if (out == nullptr) {
    // A terminating null from an earlier terminate() without truncate(): take the slot's
    // buffer back instead of writing through the null.
    out = args[count] = storage_.get() + static_cast<size_t>(count) * kArgSize;
  }
  int n = 0;
  if (text != nullptr) {
    while (n < kArgSize - 1 && text[n] != '\0') {
      out[n] = text[n];
      ++n;
    }
  }
  out[n] = '\0';
  ++count;
}

void MinidumpUploadArgs::addArgWithNumber(const char* prefix, long value) noexcept {
  // Enough for a prefix up to the buffer size and the 20 characters of a long.
  char text[kArgSize + 24];
  int n = 0;
  while (prefix[n] != '\0' && n < kArgSize) {
    text[n] = prefix[n];
    ++n;
  }
  // Digits of |value| from the lowest, negated digit by digit so LONG_MIN works.
  char digits[24];
  int d = 0;
  const bool negative = value < 0;
  do {
    const int digit = static_cast<int>(value % 10);
    digits[d++] = static_cast<char>('0' + (negative ? -digit : digit));
    value /= 10;
  } while (value != 0);
  if (negative) text[n++] = '-';
  while (d > 0) text[n++] = digits[--d];
  text[n] = '\0';
  addArg(text);
}

void MinidumpUploadArgs::terminate() noexcept {
  if (count >= 0 && count < kMaxArgs) args[count] = nullptr;
}

void MinidumpUploadArgs::truncate(int32_t newCount) noexcept {
  if (newCount < 0 || newCount > count) return;
  for (int i = newCount; i < kMaxArgs; ++i) {
    args[i] = storage_.get() + static_cast<size_t>(i) * kArgSize;
  }
  count = newCount;
}

}  // namespace qx::rc
