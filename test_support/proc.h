// Running the built program from integration tests: start it with arguments, a working
// directory and extra environment, read its output with bounded waits, stop it.
//
//   auto r = zel::test::runProcess(ZEL_PROXY_BIN, zel::test::ProcOptions({"-version"}));
//   EXPECT_EQ(r.exitCode, 0);
//
//   zel::test::Process p(ZEL_PROXY_BIN, zel::test::ProcOptions({"-config-file", path}, dir));
//   ASSERT_TRUE(p.waitForStdout("\n}\n", std::chrono::seconds(10)));
//   auto r = p.stop();  // SIGTERM, bounded wait, SIGKILL if needed
//
//   auto line = p.waitForStdoutLine([](std::string_view l) { return l.starts_with("ready "); },
//                                   std::chrono::seconds(10));
//
// Every wait is bounded. A child dies with the test process (parent-death signal), and a
// Process still running when destroyed is killed and reaped. A Process belongs to the
// thread that created it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::test {

struct ProcOptions {
  ProcOptions() = default;
  explicit ProcOptions(std::vector<std::string> a, std::string dir = {})
      : args(std::move(a)), cwd(std::move(dir)) {}

  std::vector<std::string> args;             // after the program name
  std::string cwd;                           // empty: the test's working directory
  std::vector<std::string> env;              // "NAME=value" entries added to the test's environment
  std::chrono::milliseconds timeout{20000};  // for runProcess: then SIGKILL
  bool captureStderr = true;  // false: the child writes to the test's own standard error
};

struct ProcResult {
  int exitCode = -1;   // when it exited normally
  int termSignal = 0;  // when a signal ended it
  bool timedOut = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error (when captured)
};

class Process {
 public:
  Process(const std::string& program, const ProcOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }

  // Reads output until standard output contains `needle` (true) or `timeout` passes or
  // the process closes its output (false).
  bool waitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool waitForStderr(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads output until a complete line of standard output (without its newline, and
  // including lines read before) satisfies `pred`; returns the first such line, or none
  // when `timeout` passes or the process closes its output first.
  std::optional<std::string> waitForStdoutLine(const std::function<bool(std::string_view)>& pred,
                                               std::chrono::milliseconds timeout);
  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

  // Waits up to `timeout` for the process to exit on its own, reading its output; on
  // timeout kills it (SIGKILL) and sets timedOut.
  ProcResult wait(std::chrono::milliseconds timeout);
  // Sends `sig`, then waits up to `grace` before SIGKILL.
  ProcResult stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  // Reads output until `done` holds (true), the deadline passes or both pipes close.
  bool pump(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
  void closePipes();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ProcResult> result_;
};

// Starts the program, waits for it to end (killing it after opts.timeout) and returns
// its status and output.
ProcResult runProcess(const std::string& program, const ProcOptions& opts);

// The complete lines of `text` (each ended by a newline), without their newlines; an
// unfinished last line is left out.
std::vector<std::string> completeLines(std::string_view text);

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to the named file and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// A port the kernel had free a moment ago on every local address, for a socket of `type`
// (SOCK_STREAM or SOCK_DGRAM); 0 when none could be had. Another process may take it
// before the caller binds it, which tests accept.
uint16_t freePort(int type);

// True in builds under AddressSanitizer or ThreadSanitizer: their allocators keep freed
// memory and their code runs several times slower, so tests check memory and latency
// bounds in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace zel::test
