#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace zel {

Error Error::fromErrno(std::string_view what, int err_no) {
  return Error(fmt::format("{}: {}", what, std::strerror(err_no)), err_no);
}

void panic(std::string_view msg) noexcept {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zel
