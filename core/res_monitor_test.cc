#include "core/res_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zel {
namespace {

using namespace std::chrono_literals;

// A stat line in the kernel's layout: pid, (name), state and 49 numbers; utime, stime,
// cutime, cstime are fields 14-17 and the resident pages field 24.
std::string statLine(std::string name, int64_t ut, int64_t st, int64_t cut, int64_t cst,
                     int64_t rss) {
  std::vector<std::string> f = {"4242", "(" + name + ")", "S"};
  for (int i = 4; i <= 52; ++i) f.push_back(std::to_string(i * 10));
  f[13] = std::to_string(ut);
  f[14] = std::to_string(st);
  f[15] = std::to_string(cut);
  f[16] = std::to_string(cst);
  f[23] = std::to_string(rss);
  std::string out;
  for (const auto& s : f) out += (out.empty() ? "" : " ") + s;
  return out + "\n";
}

// The first n blank-separated parts of a line.
std::string firstParts(const std::string& line, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) pos = line.find(' ', pos) + 1;
  return line.substr(0, pos - 1);
}

TEST(ParseProcStat, RealAndBuiltLines) {
  auto st = internal::parseProcStat(statLine("zel-proxy", 100, 50, 7, 3, 2048));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->cpuTicks, 160);
  EXPECT_EQ(st->rssPages, 2048);

  // A process name with blanks and parentheses does not shift the fields.
  st = internal::parseProcStat(statLine("a b) (c", 1, 2, 3, 4, 5));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->cpuTicks, 10);
  EXPECT_EQ(st->rssPages, 5);

  std::ifstream in("/proc/self/stat");
  std::string real((std::istreambuf_iterator<char>(in)), {});
  st = internal::parseProcStat(real);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_GT(st->rssPages, 0);
  EXPECT_GE(st->cpuTicks, 0);
}

TEST(ParseProcStat, MalformedLines) {
  std::string good = statLine("zel-proxy", 1, 2, 3, 4, 5);
  auto replacePart = [&](int part, const std::string& with) {
    std::string l = good;
    size_t b = 0;
    for (int i = 1; i < part; ++i) b = l.find(' ', b) + 1;
    size_t e = l.find(' ', b);
    return l.replace(b, e - b, with);
  };
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {firstParts(good, 24), "expected at least 25 parts in stat file, got: 24"},
      {"", "expected at least 25 parts in stat file, got: 1"},
      {firstParts(good, 25), ""},  // exactly 25 parts is enough
      {replacePart(14, "x"), "could not parse utime, error: parsing \"x\": invalid syntax"},
      {replacePart(15, ""), "could not parse ktime, error: parsing \"\": invalid syntax"},
      {replacePart(16, "+-1"), "could not parse cutime, error: parsing \"+-1\": invalid syntax"},
      {replacePart(17, "12a"), "could not parse cktime, error: parsing \"12a\": invalid syntax"},
      {replacePart(24, "99999999999999999999"),
       "could not parse rssPages, error: parsing \"99999999999999999999\": value out of range"},
      // Several bad fields: the first in order is reported.
      {replacePart(17, "b").replace(good.find(" 1 "), 3, " a "),
       "could not parse utime, error: parsing \"a\": invalid syntax"},
      {replacePart(14, "+7"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto st = internal::parseProcStat(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

class ResMonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("res_monitor_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove(path_); }
  void write(const std::string& content) { std::ofstream(path_) << content; }

  ResMonitor monitor() {
    return ResMonitor(path_.string(), [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load()));
    });
  }

  std::filesystem::path path_;
  std::atomic<int64_t> now_{1'000'000'000};
};

TEST_F(ResMonitorFixture, TotalsAndRelativeUsage) {
  write(statLine("zel-proxy", 100, 100, 0, 0, 10));
  ResMonitor m = monitor();
  ASSERT_TRUE(m.Init().has_value());
  const int64_t page = ::sysconf(_SC_PAGESIZE);

  write(statLine("zel-proxy", 250, 100, 0, 50, 20));  // +200 ticks = 2 CPU seconds
  now_ += 4'000'000'000;
  auto total = m.GetUsageTotal();
  ASSERT_TRUE(total.has_value());
  EXPECT_DOUBLE_EQ(total->cpuSec, 2.0);
  EXPECT_DOUBLE_EQ(total->uptimeSec, 4.0);
  EXPECT_EQ(total->memRss, 20 * page);

  auto rel = m.GetUsageRelative();  // 2 s of CPU in 4 s
  ASSERT_TRUE(rel.has_value());
  EXPECT_DOUBLE_EQ(rel->cpuPercent, 50.0);
  EXPECT_EQ(rel->memRss, 20 * page);

  // Same clock reading: zeros, and the previous point does not move.
  write(statLine("zel-proxy", 350, 100, 0, 50, 30));
  rel = m.GetUsageRelative();
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->cpuPercent, 0);
  EXPECT_EQ(rel->memRss, 0);
  now_ += 500'000'000;
  rel = m.GetUsageRelative();  // 1 s of CPU in 0.5 s
  ASSERT_TRUE(rel.has_value());
  EXPECT_DOUBLE_EQ(rel->cpuPercent, 200.0);
  EXPECT_EQ(rel->memRss, 30 * page);

  // Totals still count from Init.
  total = m.GetUsageTotal();
  ASSERT_TRUE(total.has_value());
  EXPECT_DOUBLE_EQ(total->cpuSec, 3.0);
  EXPECT_DOUBLE_EQ(total->uptimeSec, 4.5);
}

TEST_F(ResMonitorFixture, ReadAndParseErrors) {
  ResMonitor missing = monitor();
  auto r = missing.Init();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not read stats file " + path_.string() + ", errort: open " +
                                  path_.string() + ": No such file or directory");

  write(statLine("zel-proxy", 1, 1, 1, 1, 1));
  ResMonitor m = monitor();
  ASSERT_TRUE(m.Init().has_value());
  write("1 (x) S 4");
  auto t = m.GetUsageTotal();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "expected at least 25 parts in stat file, got: 4");
  EXPECT_FALSE(m.GetUsageRelative().has_value());
}

TEST(ResMonitor, OwnProcess) {
  ResMonitor m;
  EXPECT_EQ(m.statFilename(), "/proc/" + std::to_string(::getpid()) + "/stat");
  ASSERT_TRUE(m.Init().has_value());
  auto t = m.GetUsageTotal();
  ASSERT_TRUE(t.has_value());
  EXPECT_GT(t->memRss, 0);
  EXPECT_GE(t->cpuSec, 0);
}

}  // namespace
}  // namespace zel
