#include "ruptor/ruptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>

namespace qx::rc {
namespace {

TEST(MinidumpUploadArgs, AcceptsThirtyOneArgumentsAndKeepsTheLastSlotForTheNull) {
  MinidumpUploadArgs args;
  for (int i = 0; i < 40; ++i) args.addArg(std::to_string(i).c_str());
  EXPECT_EQ(args.count, 31);
  EXPECT_STREQ(args.args[30], "30");
  args.terminate();
  EXPECT_EQ(args.args[31], nullptr);
  // Formatting at the limit is dropped as well.
  args.addArgWithNumber("-aCrashTime=", 5);
  EXPECT_EQ(args.count, 31);
}

TEST(MinidumpUploadArgs, CutsLongArgumentsTo255Bytes) {
  MinidumpUploadArgs args;
  const std::string longText(400, 'x');
  args.addArg(longText.c_str());
  args.addArg("");
  args.addArg(std::string(255, 'y').c_str());
  EXPECT_EQ(std::string(args.args[0]), std::string(255, 'x'));
  EXPECT_STREQ(args.args[1], "");
  EXPECT_EQ(std::string(args.args[2]), std::string(255, 'y'));
  // A long prefix with a number is cut the same way.
  args.addArgWithNumber(longText.c_str(), 7);
  EXPECT_EQ(std::string(args.args[3]), std::string(255, 'x'));
}

TEST(MinidumpUploadArgs, FormatsSignedDecimals) {
  const struct {
    long value;
    const char* want;
  } cases[] = {
      {0, "-aCrashTime=0"},
      {1766000000, "-aCrashTime=1766000000"},
      {-42, "-aCrashTime=-42"},
      {LONG_MAX, "-aCrashTime=9223372036854775807"},
      {LONG_MIN, "-aCrashTime=-9223372036854775808"},
  };
  for (const auto& c : cases) {
    MinidumpUploadArgs args;
    args.addArgWithNumber("-aCrashTime=", c.value);
    EXPECT_STREQ(args.args[0], c.want) << c.value;
  }
}

// The terminating null must not cost the slot its buffer: a second round of per-crash
// arguments writes into the same slots again.
TEST(MinidumpUploadArgs, TerminateThenTruncateAllowsAnotherRound) {
  MinidumpUploadArgs args;
  args.addArg("name");
  args.addArg("-pzel");
  for (int round = 0; round < 3; ++round) {
    const int32_t fixed = args.count;
    args.addArg(("dump" + std::to_string(round)).c_str());
    args.terminate();
    ASSERT_EQ(args.args[3], nullptr);
    EXPECT_STREQ(args.args[2], ("dump" + std::to_string(round)).c_str());
    args.truncate(fixed);
    EXPECT_EQ(args.count, 2);
  }
  // Even without truncate, adding after terminate writes into a real buffer.
  args.terminate();
  args.addArg("after");
  EXPECT_STREQ(args.args[2], "after");
}

// Runs `body` in a child process (closing descriptors in the test process would take
// gtest's own with it) and expects it to exit with 0.
template <typename F>
void inChild(F body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(body());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(CloseFileDescriptors, ClosesFromThreeUpToTheOpenFileLimit) {
  inChild([] {
    const int low = open("/dev/null", O_RDONLY);
    const int high = dup2(low, 60);
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 50;  // 60 lies beyond the limit and stays open
    if (low < 3 || high != 60 || setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    closeFileDescriptors();
    if (!isOpen(0) || !isOpen(1) || !isOpen(2)) return 11;
    if (isOpen(low)) return 12;
    if (!isOpen(60)) return 13;
    return 0;
  });
}

TEST(TimeUtil, ReadsTheSystemAndSteadyClocks) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t ms = util::TimeUtil::getTimestampMs();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, ms);
  EXPECT_LE(ms, after);

  const int64_t us = util::TimeUtil::getMonotonicClockUs();
  const int64_t steadyMs = util::TimeUtil::getMonotonicClockMs();
  const int64_t us2 = util::TimeUtil::getMonotonicClockUs();
  EXPECT_LE(us / 1000, steadyMs);
  EXPECT_LE(steadyMs, us2 / 1000);
}

}  // namespace
}  // namespace qx::rc
