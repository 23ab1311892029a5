#include "core/rand_seq.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

TEST(RandSeq, LettersAndLength) {
  EXPECT_EQ(RandSeq(0), "");
  SeedProcessRand(42);
  std::string a = RandSeq(10);
  SeedProcessRand(42);
  EXPECT_EQ(RandSeq(10), a);  // same seed, same sequence
  std::string long_ = RandSeq(5000);
  ASSERT_EQ(long_.size(), 5000u);
  bool lower = false, upper = false;
  for (char c : long_) {
    ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
    lower |= c == 'a';
    upper |= c == 'Z';
  }
  EXPECT_TRUE(lower && upper);  // both ends of the alphabet are drawn
}

}  // namespace
}  // namespace zel
