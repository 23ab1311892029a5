// The exception manager, its Breakpad callbacks and the exported entry point.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "client/linux/handler/exception_handler.h"
#include "ruptor/ruptor.h"

qx::rc::ExceptionManager* eManager = nullptr;

namespace qx::rc {
namespace {

constexpr const char* kDumpDirectory = "/tmp";
constexpr const char* kUploaderName = "qx-minidump-uploader";
constexpr const char* kGitAnnotation = "git";

struct UploaderPaths {
  std::string preferred = "/usr/local/bin/qx-minidump-uploader";
  std::string fallback = "/usr/bin/qx-minidump-uploader";
};

UploaderPaths& uploaderPaths() {
  static UploaderPaths paths;
  return paths;
}

// The preferred path when it can be opened for reading, otherwise the fallback taken
// as it is (a missing tool shows up as the child's exit status at crash time).
std::string chooseUploaderPath() {
  const UploaderPaths& paths = uploaderPaths();
  const int fd = ::open(paths.preferred.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return paths.preferred;
  }
  return paths.fallback;
}

// --- async-signal-safe helpers -------------------------------------------------------

void writeAll(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeStderr(const char* text) noexcept {
  writeAll(STDERR_FILENO, text, std::strlen(text));
}

void writeStderrNumber(int value) noexcept {
  char digits[16];
  int d = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[d++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char text[20];
  int n = 0;
  if (value < 0) text[n++] = '-';
  while (d > 0) text[n++] = digits[--d];
  writeAll(STDERR_FILENO, text, static_cast<size_t>(n));
}

long crashTimeSeconds() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long>(ts.tv_sec);
}

// Runs in the forked child: never returns.
[[noreturn]] void execUploader(const CallbackContext& ctx) noexcept {
  // The crashing thread's mask (the fatal signal and Breakpad's set are blocked inside
  // the handler) would otherwise carry over into the tool.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  closeFileDescriptors();
  ::execv(ctx.uploaderPath.c_str(), ctx.args.args);
  ::_exit(errno);
}

bool filterCallback(void* context) {
  return static_cast<CallbackContext*>(context)->filterAnswer;
}

// Runs inside Breakpad's crash handling: only formats into prepared buffers, forks,
// executes, waits and writes to standard error.
bool dumpCallback(const google_breakpad::MinidumpDescriptor& descriptor, void* context,
                  bool succeeded) {
  auto* ctx = static_cast<CallbackContext*>(context);
  MinidumpUploadArgs& args = ctx->args;
  const int32_t fixedCount = args.count;

  args.addArgWithNumber("-aCrashTime=", crashTimeSeconds());
  args.addArg(descriptor.path());
  args.addArg(args.serviceUrl.c_str());
  args.addArg(args.logFile.c_str());
  args.terminate();

  // _Fork, unlike fork, runs no at-fork handlers, which may take locks the crashed
  // thread holds; it is the async-signal-safe form.
  const pid_t pid = ::_Fork();
  if (pid < 0) {
    writeStderr("Forking to send minidump failed!\n");
    ::_exit(-1);
  }
  if (pid == 0) execUploader(*ctx);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid) {
    if (WIFSIGNALED(status)) {
      writeStderr("Minidump uploader didn't exit in a proper way\n");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      writeStderr("Failed to run minidump uploader, exit code ");
      writeStderrNumber(WEXITSTATUS(status));
      writeStderr("\n");
    }
  }

  args.truncate(fixedCount);
  return succeeded;
}

}  // namespace

ExceptionManager::ExceptionManager(bool filterAnswer, bool addFlagSix, const char* logFile,
                                   const char* serviceUrl, const char* productName,
                                   const char* version, const char* commit)
    : descriptor_(kDumpDirectory) {
  context_.uploaderPath = chooseUploaderPath();
  context_.filterAnswer = filterAnswer;
  MinidumpUploadArgs& args = context_.args;
  args.addArg(kUploaderName);
  args.addArg((std::string("-p") + productName).c_str());
  args.addArg((std::string("-v") + version).c_str());
  args.logFile = logFile;
  args.serviceUrl = serviceUrl;
  // The fixed arguments are complete before the handler exists, so a crash at any
  // moment after installation sends all of them.
  addAnnotation(kGitAnnotation, commit);
  if (addFlagSix) args.addArg("-6");

  handler_ = new google_breakpad::ExceptionHandler(descriptor_, filterCallback, dumpCallback,
                                                   &context_, /*install_handler=*/true,
                                                   /*server_fd=*/-1);
}

ExceptionManager::~ExceptionManager() {
  delete handler_;
}

void ExceptionManager::addAnnotation(const char* name, const char* value) {
  context_.args.addArg((std::string("-a") + name + "=" + value).c_str());
}

void ExceptionManager::setCrashReportUrl(const char* url) {
  if (url != nullptr && url[0] != '\0') context_.args.serviceUrl = url;
}

bool ExceptionManager::dump() {
  const bool taken = handler_->SimulateSignalDelivery(SIGABRT);
  // The handler keeps writing to the path it holds, and the dump file is created
  // exclusively: without a fresh name the next dump, on demand or from a real crash,
  // could not be written. Assigning the descriptor again draws a new name.
  handler_->set_minidump_descriptor(descriptor_);
  return taken;
}

void closeFileDescriptors() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur <= 3) return;
  // RLIM_INFINITY and other huge limits make a close() per number impractical; the
  // kernel closes the whole range in one call when it can.
  const unsigned last =
      limit.rlim_cur - 1 > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<unsigned>(limit.rlim_cur - 1);
  if (::syscall(SYS_close_range, 3u, last, 0u) == 0) return;
  // Without close_range, stop at the kernel's default ceiling for descriptor numbers.
  const unsigned loopLast = last < (1u << 20) ? last : (1u << 20);
  for (unsigned fd = 3; fd <= loopLast; ++fd) ::close(static_cast<int>(fd));
}

namespace util {

int64_t TimeUtil::getTimestampMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t TimeUtil::getMonotonicClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t TimeUtil::getMonotonicClockMs() {
  return getMonotonicClockUs() / 1000;
}

}  // namespace util

namespace testing {

void setUploaderPaths(const char* preferred, const char* fallback) {
  UploaderPaths& paths = uploaderPaths();
  paths = UploaderPaths{};
  if (preferred != nullptr) paths.preferred = preferred;
  if (fallback != nullptr) paths.fallback = fallback;
}

}  // namespace testing
}  // namespace qx::rc

namespace {
const char* orEmpty(const char* text) {
  return text != nullptr ? text : "";
}
}  // namespace

extern "C" int SetupBreakpadHandler(const char* logFile, const char* serviceUrl,
                                    const char* productName, const char* version,
                                    const char* commit) {
  eManager = new qx::rc::ExceptionManager(true, true, orEmpty(logFile), orEmpty(serviceUrl),
                                          orEmpty(productName), orEmpty(version), orEmpty(commit));
  return 0;
}
