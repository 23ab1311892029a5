// Crashes a program wired like zel-proxy (crash-demo) for real and checks what comes out:
// a minidump in /tmp that the shipped reader accepts, and the uploader started at the
// chosen path with the expected argument vector, no inherited descriptors and no blocked
// signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60'000;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  bool exited = false;
  int exitCode = -1;
  bool signaled = false;
  int signal = 0;
  std::string output;  // standard output and standard error together
};

// Runs `argv` with `env` added to the environment, bounded by kWaitMs.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& outputFile) {
  Outcome outcome;
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The given variables replace inherited ones of the same name.
  std::vector<std::string> envText = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string inherited = *e;
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || given.rfind(name, 0) == 0;
    if (!replaced) envText.push_back(inherited);
  }
  std::vector<char*> cenv;
  for (const auto& e : envText) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(out);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return outcome;

  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  EXPECT_GE(pidfd, 0);
  pollfd pfd{pidfd, POLLIN, 0};
  const int ready = poll(&pfd, 1, kWaitMs);
  close(pidfd);
  if (ready != 1) {
    ADD_FAILURE() << argv[0] << " did not end within " << kWaitMs << " ms";
    kill(pid, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  outcome.exited = WIFEXITED(status);
  outcome.exitCode = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signaled = WIFSIGNALED(status);
  outcome.signal = outcome.signaled ? WTERMSIG(status) : 0;
  outcome.output = readFile(outputFile);
  return outcome;
}

// One run of the fake uploader.
struct UploaderRun {
  std::vector<std::string> argv;
  std::string fds;     // descriptors it had open, e.g. " 0 1 2"
  std::string sigblk;  // its blocked-signal mask in hex
};

std::vector<UploaderRun> uploaderRuns(const fs::path& prefix) {
  std::vector<UploaderRun> runs;
  for (int n = 0;; ++n) {
    const fs::path path = prefix.string() + "." + std::to_string(n);
    if (!fs::exists(path)) break;
    std::istringstream in(readFile(path));
    UploaderRun run;
    std::string line;
    while (std::getline(in, line) && line != "--") run.argv.push_back(line);
    while (std::getline(in, line)) {
      if (line.rfind("fds:", 0) == 0) run.fds = line.substr(4);
      if (line.rfind("sigblk:", 0) == 0) {
        run.sigblk = line.substr(7);
        run.sigblk.erase(0, run.sigblk.find_first_not_of(" \t"));
      }
    }
    runs.push_back(run);
  }
  return runs;
}

// The clock the crash library stamps a crash with (time() reads a coarser clock that can
// lag it by a tick across a second's boundary).
long nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long>(ts.tv_sec);
}

// The minidumps in /tmp, by name.
std::set<std::string> dumpsInTmp() {
  std::set<std::string> dumps;
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().extension() == ".dmp") dumps.insert(entry.path().string());
  }
  return dumps;
}

class CrashReporting : public ::testing::Test {
 protected:
  // The tests of this fixture run one at a time (ctest may start them together), so
  // the dumps that appear in /tmp during one are its own and it can remove them.
  void SetUp() override {
    lock_ = open("/tmp/zel-crash-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(flock(lock_, LOCK_EX), 0);
    dumpsBefore_ = dumpsInTmp();
    char pattern[] = "/tmp/zel-crash-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    preferred_ = dir_ / "local" / "qx-minidump-uploader";
    fallback_ = dir_ / "usr" / "qx-minidump-uploader";
    fs::create_directories(preferred_.parent_path());
    fs::create_directories(fallback_.parent_path());
    record_ = dir_ / "uploader-run";
  }

  void TearDown() override {
    for (const auto& d : dumpsInTmp()) {
      if (!dumpsBefore_.contains(d)) fs::remove(d);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    if (lock_ >= 0) close(lock_);
  }

  void placeUploader(const fs::path& at) {
    fs::copy_file(ZEL_FAKE_UPLOADER, at, fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms::owner_all);
  }

  Outcome runDemo(const std::string& mode, const std::string& url,
                  const std::vector<std::string>& env = {}) {
    std::vector<std::string> allEnv = {"ZEL_FAKE_UPLOADER_OUT=" + record_.string()};
    allEnv.insert(allEnv.end(), env.begin(), env.end());
    return run({ZEL_CRASH_DEMO, mode, logFile_, url, preferred_.string(), fallback_.string()},
               allEnv, dir_ / "demo-output");
  }

  // Checks one uploader run against the fixed table and returns the dump path it got.
  std::string checkRun(const UploaderRun& run, long notBefore, long notAfter) {
    EXPECT_EQ(run.argv.size(), 9u);
    if (run.argv.size() != 9) return "";
    const std::vector<std::string> fixed = {"qx-minidump-uploader", "-pzel", "-v1.2.3~4",
                                            "-agit=abc123", "-6"};
    for (size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(run.argv[i], fixed[i]) << i;
    const std::string timeArg = run.argv[5];
    EXPECT_EQ(timeArg.rfind("-aCrashTime=", 0), 0u) << timeArg;
    const long crashTime = std::strtol(timeArg.c_str() + 12, nullptr, 10);
    EXPECT_GE(crashTime, notBefore);
    EXPECT_LE(crashTime, notAfter);
    const std::string dump = run.argv[6];
    EXPECT_EQ(dump.rfind("/tmp/", 0), 0u) << dump;
    EXPECT_EQ(run.argv[7], kUrl);
    EXPECT_EQ(run.argv[8], logFile_);
    EXPECT_EQ(run.fds, " 0 1 2") << "the uploader inherited descriptors";
    EXPECT_EQ(run.sigblk, "0000000000000000") << "the uploader started with blocked signals";
    return dump;
  }

  static constexpr const char* kUrl = "https://crash.example/api/upload?token=abc";
  fs::path dir_, preferred_, fallback_, record_;
  std::string logFile_ = "/var/log/zel-proxy/zel.log";
  std::set<std::string> dumpsBefore_;
  int lock_ = -1;
};

// A real minidump: the shipped reader parses its header, threads and exception record.
// (The reader's exit status is not used: it also fails for streams Linux dumps never
// carry, such as the Windows-only misc info.) `code` is the recorded signal; Breakpad
// records 0 for a dump on demand.
void expectReadableMinidump(const std::string& dump, const fs::path& scratch, int code) {
  ASSERT_TRUE(fs::exists(dump)) << dump;
  EXPECT_EQ(readFile(dump).substr(0, 4), "MDMP");
  const Outcome read = run({ZEL_MINIDUMP_DUMP, dump}, {}, scratch);
  EXPECT_TRUE(read.exited) << read.output.substr(0, 2000);
  for (const char* want : {"signature            = 0x504d444d", "MD_THREAD_LIST_STREAM",
                           "MDRawThread", "MDException"}) {
    EXPECT_NE(read.output.find(want), std::string::npos) << want;
  }
  std::ostringstream wantCode;
  wantCode << "exception_record.exception_code            = 0x" << std::hex << code << "\n";
  EXPECT_NE(read.output.find(wantCode.str()), std::string::npos) << wantCode.str();
}

TEST_F(CrashReporting, FatalSignalWritesMinidumpAndStartsUploader) {
  for (const auto& [mode, signal] : {std::pair{"segv", SIGSEGV}, std::pair{"abort", SIGABRT}}) {
    SCOPED_TRACE(mode);
    fs::remove(record_.string() + ".0");
    placeUploader(preferred_);
    const long before = nowSeconds();
    const Outcome demo = runDemo(mode, kUrl);
    const long after = nowSeconds();
    // Breakpad hands the signal on after its dump: the process dies of it (or, in a
    // sanitizer build, the sanitizer's own handler reports it and exits).
    EXPECT_TRUE((demo.signaled && demo.signal == signal) || (demo.exited && demo.exitCode != 0))
        << demo.output;

    const auto runs = uploaderRuns(record_);
    ASSERT_EQ(runs.size(), 1u) << demo.output;
    const std::string dump = checkRun(runs[0], before, after);
    expectReadableMinidump(dump, dir_ / "dump-output", signal);
    EXPECT_EQ(demo.output.find("uploader"), std::string::npos) << demo.output;
  }
}

// Dumps on demand: the fallback path is taken when the preferred one is absent, every
// dump gets the same fixed part and fresh per-crash arguments, and the program goes on.
TEST_F(CrashReporting, DumpsOnDemandUseFallbackPathAndFreshArguments) {
  placeUploader(fallback_);
  const long before = nowSeconds();
  const Outcome demo = runDemo("dump", kUrl);
  const long after = nowSeconds();
  EXPECT_TRUE(demo.exited && demo.exitCode == 0) << demo.output;

  const auto runs = uploaderRuns(record_);
  ASSERT_EQ(runs.size(), 2u) << demo.output;
  const std::string first = checkRun(runs[0], before, after);
  const std::string second = checkRun(runs[1], before, after);
  EXPECT_NE(first, second);
  expectReadableMinidump(first, dir_ / "dump-output", 0);
  expectReadableMinidump(second, dir_ / "dump-output", 0);
}

TEST_F(CrashReporting, UploaderFailuresAreReportedOnStandardError) {
  const struct {
    const char* name;
    bool present;
    const char* exitWith;
    const char* message;
  } cases[] = {
      {"missing at both paths", false, "0", "Failed to run minidump uploader, exit code 2\n"},
      {"exit status", true, "3", "Failed to run minidump uploader, exit code 3\n"},
      {"killed", true, "signal", "Minidump uploader didn't exit in a proper way\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(preferred_);
    fs::remove(fallback_);
    if (c.present) placeUploader(preferred_);
    const Outcome demo =
        runDemo("dump", kUrl, {std::string("ZEL_FAKE_UPLOADER_EXIT=") + c.exitWith});
    // Both dumps report the failure, and the program carries on regardless.
    EXPECT_TRUE(demo.exited && demo.exitCode == 0) << demo.output;
    const std::string twice = std::string(c.message) + c.message;
    EXPECT_NE(demo.output.find(twice), std::string::npos) << demo.output;
    for (int n = 0; n < 2; ++n) fs::remove(record_.string() + "." + std::to_string(n));
  }
}

TEST_F(CrashReporting, NoServiceUrlInstallsNoHandler) {
  placeUploader(preferred_);
  const Outcome demo = runDemo("segv", "");
  EXPECT_TRUE((demo.signaled && demo.signal == SIGSEGV) || (demo.exited && demo.exitCode != 0))
      << demo.output;
  EXPECT_TRUE(uploaderRuns(record_).empty());
}

}  // namespace
