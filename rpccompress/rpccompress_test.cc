#include "rpccompress/rpccompress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

namespace zel::rpccompress {
namespace {

using jsonrpc::HandlerResult;
using jsonrpc::Json;
using jsonrpc::Params;
using ::testing::HasSubstr;

uint32_t lengthField(std::string_view body) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(body[i])); };
  return b(4) << 24 | b(5) << 16 | b(6) << 8 | b(7);
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(RpcCompress, EnvelopeLayoutAndRoundTrip) {
  const std::string payloads[] = {"", "{}", std::string(100'000, 'a'), randomBytes(70'000, 1),
                                  randomBytes(300, 2)};
  for (const std::string& p : payloads) {
    std::string body = Compress(p);
    ASSERT_GE(body.size(), kHeaderSize + 2);
    EXPECT_EQ(body.substr(0, 4), "\xAB\xE8\x5C\xEA");
    EXPECT_EQ(lengthField(body), p.size());
    // A standard zlib stream at the default level, readable by any zlib.
    EXPECT_EQ(body.substr(8, 2), "\x78\x9c");
    std::string plain(p.size(), '\0');
    uLongf n = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &n,
                         reinterpret_cast<const Bytef*>(body.data() + 8), body.size() - 8),
              Z_OK);
    EXPECT_EQ(plain, p);
    EXPECT_TRUE(IsCompressed(body));
    EXPECT_EQ(Uncompress(body), p);
  }
}

TEST(RpcCompress, BodiesThatAreNotCompressedPassUnchanged) {
  const std::string magic = "\xAB\xE8\x5C\xEA";
  const std::string bodies[] = {"", "{\"jsonrpc\":\"2.0\"}", magic, magic + "\0\0\0",
                                "x" + Compress("{}")};
  for (const std::string& b : bodies) {
    EXPECT_FALSE(IsCompressed(b));
    EXPECT_EQ(Uncompress(b), b);
  }
}

TEST(RpcCompress, UnreadableZlibHeaderReturnsBodyAndSaysWhy) {
  const std::string head = std::string("\xAB\xE8\x5C\xEA", 4) + std::string("\0\0\0\x10", 4);
  const std::pair<std::string, std::string> cases[] = {
      {head, "zlib: unexpected end of header"},
      {head + "{\"jsonrpc\":\"2.0\"}", "zlib: invalid header"},
      {head + "\x78\x9d", "zlib: invalid header"},  // check bits wrong
      {head + "\x88\x98", "zlib: invalid header"},  // window above 32 KiB
      {head + "\x78\xbb", "zlib: invalid dictionary"},
  };
  for (const auto& [body, why] : cases) {
    ::testing::internal::CaptureStdout();
    std::string out = Uncompress(body);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, body);
    EXPECT_EQ(printed, why + "\n");
  }
}

TEST(RpcCompress, BrokenStreamYieldsWhatWasDecompressed) {
  std::string payload = randomBytes(200'000, 3);
  std::string body = Compress(payload);
  std::string cut = Uncompress(body.substr(0, body.size() / 2));
  ASSERT_FALSE(cut.empty());
  EXPECT_LT(cut.size(), payload.size());
  EXPECT_TRUE(cut == payload.substr(0, cut.size()));

  // Bytes after the end of the stream are ignored.
  EXPECT_EQ(Uncompress(Compress("abc") + "trailing"), "abc");
}

TEST(RpcCompress, OutputIsCappedAgainstDecompressionBombs) {
  std::string zeros(1 << 20, '\0');
  std::string body = Compress(zeros);
  ASSERT_LT(body.size(), 5000u);
  ::testing::internal::CaptureStdout();
  std::string out = Uncompress(body, 4096);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, zeros.substr(0, 4096));
  EXPECT_THAT(printed, HasSubstr("cut off"));
  // Exactly at the limit is not cut.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Uncompress(Compress("12345678"), 8), "12345678");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

class ServeCompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mr.RegisterMethod(
        "big", jsonrpc::HandlerFunc([](CThreadCtx*, const Params&) -> HandlerResult {
          return Json{{"data", std::string(50'000, 'z')}};
        }),
        true));
  }
  jsonrpc::MethodRepository mr;
};

TEST_F(ServeCompressTest, CompressedRequestGetsCompressedAnswer) {
  const std::string req = R"({"jsonrpc":"2.0","method":"big","id":1})";
  const std::string plain_reply = mr.ServeBytes(req);
  std::string reply = ServeBytesCompress(mr, Compress(req));
  ASSERT_TRUE(IsCompressed(reply));
  EXPECT_EQ(lengthField(reply), plain_reply.size());
  EXPECT_EQ(Uncompress(reply), plain_reply);
  EXPECT_LT(reply.size(), plain_reply.size() / 10);

  // A plain request is answered plain.
  EXPECT_EQ(ServeBytesCompress(mr, req), plain_reply);
}

TEST_F(ServeCompressTest, BadZlibHeaderServedAsPlainButAnsweredCompressed) {
  const std::string body = std::string("\xAB\xE8\x5C\xEA\0\0\0\x05", 8) + "hello";
  ::testing::internal::CaptureStdout();
  std::string reply = ServeBytesCompress(mr, body);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "zlib: invalid header\n");
  ASSERT_TRUE(IsCompressed(reply));
  Json answer = Json::parse(Uncompress(reply));
  EXPECT_EQ(answer["jsonrpc"], "2.0");
  EXPECT_EQ(answer["error"]["code"], -32700);
  EXPECT_FALSE(answer.contains("id"));
}

}  // namespace
}  // namespace zel::rpccompress
