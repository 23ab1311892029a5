/*
 * Checks the naming, numbering and URL rules of the tenant transmitter, along with the header
 * helpers and the tenants directory that requests rely on. Most tests compare a function's result
 * with a literal. The last one runs a reader thread against a main thread that keeps replacing the
 * tenants map.
 */
#include "plugins/zel_proxy/transmit/tenant_transmitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugins/zel_proxy/http_client/http_post_client.h"
#include "plugins/zel_proxy/transmit/http_tx_worker.h"

namespace zel::proxy {
namespace {

using namespace std::chrono;

// Builds a whole-second UTC time point, so the expected names do not depend on the machine's time
// zone.
sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(PostFileName, SequenceCreationAndSendTimes) {
  // The extra 999 ms must vanish from the name: 14:07:09.999 is written as 140709, not rounded up
  // to 140710.
  const auto created = utc(2024, 3, 5, 14, 7, 9) + milliseconds(999);
  const auto now = utc(2024, 3, 5, 14, 7, 12);
  EXPECT_EQ(getPostFileName(7, created, now, true),
            "fnf_agg_7.20240305140709-20240305140712.ipfix.gz");
  EXPECT_EQ(getPostFileName(7, created, now, false),
            "fnf_agg_7.20240305140709-20240305140712.ipfix");
  // The largest sequence number, and a one-second step that changes every part of the date.
  EXPECT_EQ(getPostFileName(65535, utc(1999, 12, 31, 23, 59, 59), utc(2000, 1, 1, 0, 0, 0), false),
            "fnf_agg_65535.19991231235959-20000101000000.ipfix");
}

TEST(TenantTransmitter, SequenceNumberWraps) {
  struct Dir final : TenantDirectory {
    Result<std::string> dstUrl(std::string_view) const override {
      return std::string("https://data.example:8443/zel/public/data/t/0/d/post_file");
    }
    TenantAuth tenantAuth(std::string_view) const override { return {}; }
  } dir;
  // Declared before the transmitter, which keeps a reference to it and must not outlive it.
  std::atomic<uint16_t> seq{0};
  auto t = HttpTenantTransmitter::Init("t", dir, seq, Logger{});
  ASSERT_TRUE(t);
  // From 0, 65,535 steps reach the largest 16-bit value; the one after them must give 0.
  for (int i = 0; i < 65535; ++i) (*t)->nextSeqNum();
  EXPECT_EQ((*t)->postSeqNum(), 65535);
  (*t)->nextSeqNum();
  EXPECT_EQ((*t)->postSeqNum(), 0);
}

TEST(DstUrl, AcceptsHttpAndHttpsOnly) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/zel/public/data/t1/0/dev/post_file", true},
      {"https://host.example/base/zel/public/data/t1/0/dev/post_file", true},
      {"http://[::1]:9/x", true},
      {"", false},
      {"not a url", false},
      {"ftp://host/x", false},
      {"file:///etc/passwd", false},
      {"http://", false},
  };
  // The URL is printed on failure, since the loop would otherwise not tell which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(checkDstUrl(c.url).has_value(), c.ok) << c.url;
  }
}

TEST(RequestHeaders, LogFormRedactsTheToken) {
  const HttpHeaderList h = {{"X-Exporter-Type", "zel-proxy"},
                            {"Authorization", "Bearer secret-token"},
                            {"X-Multi", "a"},
                            {"X-Multi", "b"}};
  // The log form sorts the names, so Authorization moves ahead of X-Exporter-Type, and gathers
  // both X-Multi values in their order of arrival.
  const std::string s = headersForLog(h);
  EXPECT_EQ(s, "map[Authorization:[<redacted>] X-Exporter-Type:[zel-proxy] X-Multi:[a b]]");
  EXPECT_EQ(s.find("secret"), std::string::npos);
}

TEST(RequestHeaders, NamesAndValues) {
  EXPECT_EQ(canonicalHeaderName("x-exporter-filename"), "X-Exporter-Filename");
  EXPECT_EQ(canonicalHeaderName("CONTENT-encoding"), "Content-Encoding");
  EXPECT_EQ(canonicalHeaderName("authorization"), "Authorization");
  EXPECT_TRUE(isValidHeaderValue("Bearer abc.def-ghi"));
  // A line break inside a value would end the header and begin another one, so CR and LF are
  // refused.
  EXPECT_FALSE(isValidHeaderValue("a\r\nX-Evil: 1"));
  EXPECT_FALSE(isValidHeaderValue("a\nb"));
  // The explicit length of 3 keeps the NUL inside the view; built from the literal alone, it would
  // end after the first letter.
  EXPECT_FALSE(isValidHeaderValue(std::string_view("a\0b", 3)));
}

// The map is swapped whole while readers look tenants up; each reader sees one map or
// the other.
TEST(TenantsInfoDirectory, SwapsTheMapWholeUnderReaders) {
  using Map = TenantsInfoDirectory::TenantsMap;
  TenantsInfoDirectory dir(
      [](std::string_view t) -> Result<std::string> { return "http://h/" + std::string(t); },
      std::make_shared<const Map>(Map{{"t1", "old"}}));
  EXPECT_EQ(*dir.dstUrl("t1"), "http://h/t1");
  EXPECT_EQ(dir.tenantAuth("t1").token, "old");
  EXPECT_FALSE(dir.tenantAuth("t2").known);
  std::atomic<bool> done{false};
  // The reader only counts mismatches, and the main thread asserts on the total after the join.
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      auto a = dir.tenantAuth("t1");
      auto b = dir.tenantAuth("t2");
      // Every map installed during the loop holds t1, so an unknown t1 or any third token means a
      // broken read.
      if (!a.known || (a.token != "old" && a.token != "new")) ++bad;
      // t2 is missing from the first map and has an empty token in the later ones, so unknown and
      // known are both fine, but a token is not.
      if (b.known && b.token != "") ++bad;
    }
  });
  // Even rounds install "new" and odd ones "old", so the token changes with each swap, the first
  // included.
  for (int i = 0; i < 200; ++i) {
    dir.SetTenants(std::make_shared<const Map>(Map{{"t1", i % 2 ? "old" : "new"}, {"t2", ""}}));
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // With a null map the lookup must report the tenant as unknown; the reader has already been
  // joined.
  dir.SetTenants(nullptr);
  EXPECT_FALSE(dir.tenantAuth("t1").known);
}

}  // namespace
}  // namespace zel::proxy
