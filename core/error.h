// Error values and results used across the agent.
//
// Operations return `Result<T>`; a failure carries a text (kept word for word, since
// operators and the cloud read these texts) and, for system calls, the errno value.
// Callers add context by wrapping: Error(fmt::format("error creating x: {}", e.text())).
// Programming errors are not errors: they abort through ZEL_PANIC / ZEL_CHECK.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int err_no = 0) : text_(std::move(text)), errno_(err_no) {}

  const std::string& text() const noexcept { return text_; }
  // The errno of the failed system call, 0 when the failure is not a system error.
  int sysErrno() const noexcept { return errno_; }

  // Error for a failed system call: "<what>: <strerror(err_no)>".
  static Error fromErrno(std::string_view what, int err_no);

 private:
  std::string text_;
  int errno_ = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("bad value {}", v);` lives in
// core/format helpers; plain code writes `return std::unexpected(Error("..."))`.
inline std::unexpected<Error> unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> unexpected(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Writes "<msg>" to standard error and aborts. For broken preconditions only.
[[noreturn]] void panic(std::string_view msg) noexcept;

}  // namespace zel

#define ZEL_PANIC(msg) ::zel::panic(msg)
#define ZEL_CHECK(cond, msg)  \
  do {                        \
    if (!(cond)) [[unlikely]] \
      ::zel::panic(msg);      \
  } while (0)
