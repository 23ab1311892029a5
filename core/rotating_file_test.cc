#include "core/rotating_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zel {
namespace {

namespace fs = std::filesystem;
constexpr size_t kMiB = size_t{1} << 20;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zel_rotating_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "proxy.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  std::shared_ptr<IndexRotatingLogger> open(int max_size_mb, int max_backups) {
    auto w = NewIndexRotatingLogger(path_, max_size_mb, max_backups);
    EXPECT_TRUE(w.has_value()) << w.error().text();
    return w ? *w : nullptr;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(RotatingFileTest, LimitIsInclusive) {
  // A 1,048,000-byte file may take 576 more bytes (exactly 1 MiB); 577 rotate first.
  struct Case {
    size_t write;
    bool rotates;
  };
  for (const Case c : {Case{576, false}, Case{577, true}}) {
    SCOPED_TRACE(c.write);
    fs::remove(path_);
    fs::remove(path_ + ".1");
    writeFile(path_, std::string(1'048'000, 'a'));
    auto w = open(1, 3);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->currentSize(), 1'048'000);
    auto n = w->Write(std::string(c.write, 'b'));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.write);
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(path_ + ".1"), 1'048'000u);
      EXPECT_EQ(fs::file_size(path_), c.write);
      EXPECT_EQ(w->currentSize(), static_cast<int64_t>(c.write));
    } else {
      EXPECT_FALSE(fs::exists(path_ + ".1"));
      EXPECT_EQ(fs::file_size(path_), kMiB);
      EXPECT_EQ(w->currentSize(), static_cast<int64_t>(kMiB));
    }
  }
}

TEST_F(RotatingFileTest, BackupsShiftAndTheOldestIsDropped) {
  auto w = open(1, 3);
  ASSERT_TRUE(w);
  // Each write fills the limit, so every write after the first rotates.
  for (char c : {'A', 'B', 'C', 'D', 'E'}) ASSERT_TRUE(w->Write(std::string(kMiB, c)));
  EXPECT_EQ(readFile(path_)[0], 'E');
  EXPECT_EQ(readFile(path_ + ".1")[0], 'D');
  EXPECT_EQ(readFile(path_ + ".2")[0], 'C');
  EXPECT_EQ(readFile(path_ + ".3")[0], 'B');
  EXPECT_FALSE(fs::exists(path_ + ".4"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 4u);  // the first file's content is gone
}

TEST_F(RotatingFileTest, ZeroBackupsStillKeepsBackupOne) {
  writeFile(path_ + ".0", "unrelated");
  auto w = open(1, 0);
  ASSERT_TRUE(w);
  for (char c : {'A', 'B', 'C'}) ASSERT_TRUE(w->Write(std::string(kMiB, c)));
  EXPECT_EQ(readFile(path_)[0], 'C');
  EXPECT_EQ(readFile(path_ + ".1")[0], 'B');
  EXPECT_FALSE(fs::exists(path_ + ".2"));
  EXPECT_EQ(readFile(path_ + ".0"), "unrelated");
}

TEST_F(RotatingFileTest, OversizedWriteGoesWholeIntoAFreshFile) {
  auto w = open(1, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("first\n"));
  ASSERT_TRUE(w->Write(std::string(kMiB + 10, 'x')));
  EXPECT_EQ(readFile(path_ + ".1"), "first\n");
  EXPECT_EQ(fs::file_size(path_), kMiB + 10);
  ASSERT_TRUE(w->Write("next\n"));  // the live file is over the limit: rotate again
  EXPECT_EQ(readFile(path_), "next\n");
  EXPECT_EQ(fs::file_size(path_ + ".1"), kMiB + 10);
  EXPECT_EQ(readFile(path_ + ".2"), "first\n");
}

TEST_F(RotatingFileTest, OpensAtOnceCreatingDirectoriesAndAppends) {
  path_ = (dir_ / "a" / "b" / "proxy.log").string();
  ::umask(022);
  auto w = open(10, 5);
  ASSERT_TRUE(w);
  ASSERT_TRUE(fs::exists(path_));  // before any write
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(w->Write("one\n"));
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Write("two\n"));  // reopened after Close, appending
  EXPECT_EQ(readFile(path_), "one\ntwo\n");
  EXPECT_EQ(w->currentSize(), 8);

  // A second writer on an existing file counts its size and appends.
  auto again = NewIndexRotatingLogger(path_, 10, 5);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->currentSize(), 8);
}

TEST_F(RotatingFileTest, OpenFailureIsReported) {
  writeFile((dir_ / "plain").string(), "x");
  auto w = NewIndexRotatingLogger((dir_ / "plain" / "proxy.log").string(), 10, 5);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(),
            "open " + (dir_ / "plain" / "proxy.log").string() + ": Not a directory");
}

}  // namespace
}  // namespace zel
