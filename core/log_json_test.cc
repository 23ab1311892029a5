#include "core/log_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace zel {
namespace {

TEST(LogJson, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<&>\x7f", "\"<&>\x7f\""},  // nothing beyond what JSON needs is escaped
      // Valid UTF-8 (2, 3 and 4 bytes) is copied unchanged.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte of broken UTF-8 becomes U+FFFD: a lone continuation byte, a truncated
      // sequence, an overlong form, an encoded surrogate, a byte never used in UTF-8.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << c.in;
    EXPECT_TRUE(nlohmann::json::accept(c.want)) << c.want;
  }
}

TEST(LogJson, EveryByteGivesValidJson) {
  for (int b = 0; b < 256; ++b) {
    const std::string in = "x" + std::string(1, static_cast<char>(b)) + "y";
    const std::string out = jsonString(in);
    const auto parsed = nlohmann::json::parse(out);
    if (b < 0x80) {
      EXPECT_EQ(parsed.get<std::string>(), in) << b;
    }
  }
}

TEST(LogJson, FloatsInPlainDecimal) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0, "0"},
      {-2.25, "-2.25"},
      {1e-9, "0.000000001"},
      {1e21, "1000000000000000000000"},
      {std::nan(""), R"("NaN")"},
      {std::numeric_limits<double>::infinity(), R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonFloat(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  std::string tiny;
  appendJsonFloat(tiny, std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(nlohmann::json::parse(tiny).get<double>(), std::numeric_limits<double>::denorm_min());
}

TEST(LogJson, QuoteTextEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"verbose", R"("verbose")"},
      {"", R"("")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"\xff"
       "ok",
       R"("\xffok")"},
      {"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac", "\"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac\""},
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zel
