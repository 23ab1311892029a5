/*
 * Runs a child program with its output on pipes and gathers what it writes. The constructor forks
 * and execs; every later read goes through pump(), which appends to out_ and err_, so text read
 * during one wait still counts for the next. wait() reaps the child and keeps the outcome in
 * result_; after that neither stop() nor the destructor signals the pid again. Separate helpers
 * split lines, manage a temporary directory and look for an unused port.
 */
#include "test_support/proc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace zel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Exit code 3 gives exitCode 3 and termSignal 0; death by SIGKILL leaves exitCode at -1 and sets
// termSignal to 9.
ProcResult statusToResult(int status) {
  ProcResult r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
  return r;
}

}  // namespace

Process::Process(const std::string& program, const ProcOptions& opts) {
  // Everything the child needs is prepared before fork: after it only exec-safe calls.
  std::vector<std::string> argStore;
  argStore.push_back(program);
  for (const auto& a : opts.args) argStore.push_back(a);
  std::vector<char*> argv;
  // These pointers lead into argStore, which must be complete by now: another push_back could move
  // its strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const auto& e : opts.env) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other children, whose copy of a write end would
  // delay end of file. The dup2 copies made below do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (opts.captureStderr && pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    dup2(outPipe[1], 1);
    if (errPipe[1] >= 0) dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. The parent then sees exit code 127, although started() is
    // true.
    _exit(127);
  }
  ::close(outPipe[1]);
  // While the parent held a write end, read() could never report end of file.
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return;
  }
  pid_ = pid;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

Process::~Process() {
  if (pid_ > 0 && !result_) stop(SIGKILL, std::chrono::seconds(5));
  closePipes();
}

void Process::closePipes() {
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  outFd_ = errFd_ = -1;
}

// The condition is tested before the pipes and the deadline, so text already gathered, or read
// just before the pipes closed, still satisfies it.
bool Process::pump(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (outFd_ < 0 && errFd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // poll() ignores negative descriptors, so a closed or uncaptured stream needs no special case.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents: reads continue until the remaining data is drained and read()
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof(buf));
      if (r > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        (i == 0 ? outFd_ : errFd_) = -1;
      }
    }
  }
  return true;
}

bool Process::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  // An empty needle never matches, so such a wait just collects output until the timeout or the
  // end of output.
  return pump(Clock::now() + timeout,
              [&] { return !needle.empty() && out_.find(needle) != std::string::npos; });
}

bool Process::waitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return pump(Clock::now() + timeout,
              [&] { return !needle.empty() && err_.find(needle) != std::string::npos; });
}

std::optional<std::string> Process::waitForStdoutLine(
    const std::function<bool(std::string_view)>& pred, std::chrono::milliseconds timeout) {
  // With "a\nready 1\nrea" and both lines rejected, next becomes 10 and "rea" waits for its
  // newline.
  std::size_t next = 0;  // start of the first line not yet offered to `pred`
  std::optional<std::string> match;
  pump(Clock::now() + timeout, [&] {
    for (std::size_t nl; (nl = out_.find('\n', next)) != std::string::npos;) {
      const std::string_view line(out_.data() + next, nl - next);
      next = nl + 1;
      if (pred(line)) {
        // Copied, because line points into out_, which may move as it grows.
        match.emplace(line);
        return true;
      }
    }
    return false;
  });
  return match;
}

ProcResult Process::wait(std::chrono::milliseconds timeout) {
  if (result_) return *result_;
  if (pid_ <= 0) return ProcResult{};
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  int status = 0;
  for (;;) {
    // Drain output until both pipes close (the process ended) or the deadline passes.
    pump(deadline, [] { return false; });
    // A descendant can hold the pipes open after the child has exited. WNOHANG then still finds
    // the exit, so timedOut stays false.
    const pid_t w = waitpid(pid_, &status, outFd_ < 0 && errFd_ < 0 ? 0 : WNOHANG);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      timedOut = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
  }
  // What is left in the pipes after the exit.
  pump(Clock::now() + std::chrono::seconds(2), [] { return false; });
  ProcResult r = statusToResult(status);
  r.timedOut = timedOut;
  r.out = out_;
  r.err = err_;
  result_ = r;
  closePipes();
  return r;
}

ProcResult Process::stop(int sig, std::chrono::milliseconds grace) {
  if (result_) return *result_;
  // The child is not yet reaped, so the pid is still its own even if it has already exited.
  if (pid_ > 0) kill(pid_, sig);
  ProcResult r = wait(grace);
  return r;
}

ProcResult runProcess(const std::string& program, const ProcOptions& opts) {
  Process p(program, opts);
  if (!p.started()) {
    ProcResult r;
    r.err = std::string("cannot start ") + program + ": " + std::strerror(errno);
    return r;
  }
  return p.wait(opts.timeout);
}

std::vector<std::string> completeLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string_view::npos;
       start = nl + 1)
    lines.emplace_back(text.substr(start, nl - start));
  return lines;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zel-it-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports failures without throwing, which in a destructor would end the
  // test process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const std::string p = file(name);
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

uint16_t freePort(int type) {
  // Below the kernel's ephemeral range (32768 and up): a port from that range may become
  // the local port of some outgoing connection on the machine (a test holding thousands of
  // them, say) before the caller binds it. Each process starts at its own place.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u};
  for (int tries = 0; tries < 4000; ++tries) {
    // Ports run from 20000 to 31999. Pid 1000 starts at 7919000, remainder 11000, hence port
    // 31000, then 31001. The shared counter keeps successive calls from proposing the same port
    // until it wraps round.
    const auto port = static_cast<uint16_t>(20000 + next.fetch_add(1) % 12000);
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace zel::test
