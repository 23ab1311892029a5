/*
 * Checks the sink's stateless functions in process, with no server or socket involved: the
 * validation of a data POST, the batch file name parser, the fault rule parser and the command
 * line parser. The validation tests build a body with the shared test helpers, derive matching
 * headers through headersFor, and then pass both to ValidateDataPost, either untouched or with one
 * thing spoiled. Refusals are matched by a fragment of the error text, so changing a message in
 * the sink can break a test here. The parser tests feed literal strings and compare the resulting
 * fields, including values just past a limit.
 */
#include "tools/sink.h"

#include <gtest/gtest.h>

#include "tools/test_support.h"

namespace zel::tools {
namespace {

using testing::buildBody;
using testing::makeDatagrams;
using testing::threeExporters;

// Builds the headers the sink accepts for `b`. `compressed` must be the value `b` was built with,
// because the file name already has or lacks ".gz" accordingly.
DataPostHeaders headersFor(const testing::BuiltBody& b, bool compressed) {
  DataPostHeaders h;
  if (compressed) h.contentEncoding = "zstd";
  h.exporterFilename = b.fileName;
  h.exporterType = "zel-proxy";
  h.exporterVersion = "2";
  return h;
}

// Bodies from the agent's own writer pass, in both modes, and every datagram comes back
// byte for byte with its exporter.
TEST(SinkValidate, AcceptsWriterBodiesPlainAndCompressed) {
  const auto exps = threeExporters();
  // 60 datagrams of 300 bytes are 18000 bytes, which cannot fit one 4 KiB chunk, so the walk below
  // has to cross chunk borders.
  const auto dgs = makeDatagrams(60, exps.size(), 300);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "zstd" : "plain");
    auto built = buildBody(exps, dgs, compressed);
    auto r = ValidateDataPost(headersFor(built, compressed), built.body);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->compressed, compressed);
    // buildBody was given no sequence number here, and its default of 1 has to come back out of
    // the file name.
    EXPECT_EQ(r->file.seq, 1u);
    EXPECT_EQ(r->file.gz, compressed);
    EXPECT_EQ(r->body.batch.numMessages, dgs.size());
    EXPECT_GT(r->body.batch.chunks.size(), 1u);  // 4 KiB chunks
    EXPECT_EQ(r->exportersInBatch, 3u);
    EXPECT_EQ(r->datagramBytes, 60u * 300u);
    EXPECT_EQ(r->bodyBytes, built.body.size());
    // Asserted before the lookups, since at() throws on a missing key.
    ASSERT_EQ(r->exporters.size(), 3u);
    EXPECT_EQ(r->exporters.at("uuid-c").ip, "2001:db8::5");
    EXPECT_EQ(r->exporters.at("uuid-a").name, "router-a");
    if (compressed) {
      EXPECT_GT(r->compressionRatio, 1.5);  // patterned datagrams compress well
    } else {
      EXPECT_DOUBLE_EQ(r->compressionRatio, 1.0);
    }
    // Runs on across chunks, so it is the datagram's position in the whole batch and also proves
    // that the order is kept.
    std::size_t i = 0;
    for (const auto& chunk : r->body.batch.chunks) {
      for (const auto& m : chunk.messages) {
        // Has to stop the test before dgs[i] is read out of range, should the decoder return too
        // many messages.
        ASSERT_LT(i, dgs.size());
        EXPECT_EQ(m.uuid, exps[dgs[i].exporter].uuid);
        // With both end iterators given, std::equal also compares the lengths, so a cut-off
        // datagram does not pass.
        EXPECT_TRUE(std::equal(m.datagram.begin(), m.datagram.end(), dgs[i].bytes.begin(),
                               dgs[i].bytes.end()))
            << "datagram " << i;
        ++i;
      }
    }
    // The loop alone would accept a batch that ends early; this catches missing datagrams.
    EXPECT_EQ(i, dgs.size());
  }
}

// Each fault is refused with a reason that names it.
TEST(SinkValidate, RejectsCorruptionWithReason) {
  const auto exps = threeExporters();
  const auto dgs = makeDatagrams(10, exps.size(), 100);
  const auto plain = buildBody(exps, dgs, false);
  const auto zstd = buildBody(exps, dgs, true);
  // Valid for the plain body only. The cases that spoil the compressed body cut from its end or
  // change a header, so they don't use it.
  const std::size_t metaEnd = plain.body.size() - plain.contentSize;  // content starts here

  struct Case {
    const char* name;
    bool compressed;
    // Receives copies of a good body and its headers and damages them in place; most cases touch
    // only one of the two.
    std::function<void(std::vector<uint8_t>&, DataPostHeaders&)> spoil;
    const char* reason;
  };
  // Offsets in the reasons count from the start of the content, which is metaEnd in the body. A
  // chunk has a 4-byte size, then its magic at +4, and its first message at +6; that message
  // starts with its length and has its magic 2 bytes further on. So damage at metaEnd + 8 is
  // reported as "message at offset 6".
  const Case cases[] = {
      {"chunk magic", false, [&](auto& b, auto&) { b[metaEnd + 4] ^= 0xff; }, "chunk at offset 0"},
      {"chunk size never filled", false,
       [&](auto& b, auto&) { std::fill_n(b.begin() + metaEnd, 4, 0); }, "never filled in"},
      {"message magic", false, [&](auto& b, auto&) { b[metaEnd + 6 + 2] = 0x00; },
       "message at offset 6"},
      {"message length past chunk", false, [&](auto& b, auto&) { b[metaEnd + 6] = 0xff; },
       "runs past the end"},
      {"truncated content", false, [&](auto& b, auto&) { b.erase(b.end() - 3, b.end()); },
       "runs past the end"},
      {"metadata lead byte", false, [&](auto& b, auto&) { b[0] = 0x02; }, "lead byte"},
      {"metadata magic", false, [&](auto& b, auto&) { b[2] = 0x15; }, "metadata block: magic"},
      {"metadata length", false, [&](auto& b, auto&) { b[12] = 0xff; }, "metadata block: length"},
      {"zstd frame damaged", true, [&](auto& b, auto&) { b.erase(b.end() - 4, b.end()); },
       "batch content"},
      {"plain body sent as zstd", false,
       [&](auto&, auto& h) {
         // Encoding and file name are changed together. With the encoding alone, the check that
         // the two agree could refuse the post first, and the missing Zstandard frame would not be
         // reached.
         h.contentEncoding = "zstd";
         h.exporterFilename = *h.exporterFilename + ".gz";
       },
       "not a Zstandard frame"},
      {"no content at all", false,
       [&](auto& b, auto&) { b.erase(b.begin() + static_cast<std::ptrdiff_t>(metaEnd), b.end()); },
       "holds no datagram"},
      {"type header", false, [&](auto&, auto& h) { h.exporterType = "other"; }, "X-Exporter-Type"},
      {"version header missing", false, [&](auto&, auto& h) { h.exporterVersion.reset(); },
       "missing header X-Exporter-Version"},
      {"encoding gzip", false, [&](auto&, auto& h) { h.contentEncoding = "gzip"; },
       "Content-Encoding"},
      {"gz name on plain body", false,
       [&](auto&, auto& h) { h.exporterFilename = *h.exporterFilename + ".gz"; },
       "but the body is not compressed"},
      {"plain name on zstd body", true,
       [&](auto&, auto& h) {
         // A well-formed name, so that only the missing ".gz" can be the reason for the refusal.
         h.exporterFilename = "fnf_agg_1.20240305140709-20240305140712.ipfix";
       },
       "lacks \".gz\""},
      {"file name missing", false, [&](auto&, auto& h) { h.exporterFilename.reset(); },
       "missing header X-Exporter-Filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so damage does not carry over to the next one.
    auto body = c.compressed ? zstd.body : plain.body;
    auto h = headersFor(c.compressed ? zstd : plain, c.compressed);
    c.spoil(body, h);
    auto r = ValidateDataPost(h, body);
    // error() is read next, which needs a result without a value, so an accepted body has to end
    // the test here.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.reason), std::string::npos) << r.error().text();
  }
}

// A message whose exporter the metadata does not describe is refused unless allowed.
TEST(SinkValidate, UnknownUuidRefusedUnlessAllowed) {
  auto exps = threeExporters();
  const auto dgs = makeDatagrams(6, exps.size(), 80);
  // Build with the third exporter left out of the metadata table.
  auto built = [&] {
    auto all = buildBody(exps, dgs, false);
    auto two = exps;
    two.pop_back();
    // Built only for its metadata block, which describes two exporters; its single datagram is
    // thrown away.
    auto metaOnly = buildBody(two, makeDatagrams(1, 1, 80), false);
    const std::size_t metaAll = all.body.size() - all.contentSize;
    const std::size_t metaTwo = metaOnly.body.size() - metaOnly.contentSize;
    // Joins the metadata for two exporters to the content written for three. Each block length is
    // taken from its own body, since the shorter table makes metaTwo differ from metaAll.
    std::vector<uint8_t> b(metaOnly.body.begin(), metaOnly.body.begin() + metaTwo);
    b.insert(b.end(), all.body.begin() + metaAll, all.body.end());
    // contentSize and the file name of `all` stay right, because only the bytes before the content
    // were replaced.
    all.body = std::move(b);
    return all;
  }();
  auto r = ValidateDataPost(headersFor(built, false), built.body);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("\"uuid-c\" is not described by the metadata"), std::string::npos)
      << r.error().text();
  auto ok = ValidateDataPost(headersFor(built, false), built.body, {.allowUnknownUuid = true});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The two counts come from different places: exporters lists what the metadata describes,
  // exportersInBatch the distinct uuids found in the messages, including the undescribed "uuid-c".
  EXPECT_EQ(ok->exporters.size(), 2u);
  EXPECT_EQ(ok->exportersInBatch, 3u);
}

TEST(SinkValidate, FileNames) {
  // For names that must fail, seq and gz are only fillers and are not compared. 65535 and 65536
  // mark the upper limit of the sequence number, which is narrower than its 32-bit field. The
  // fourth name has a created stamp of 13 digits instead of 14.
  struct Case {
    const char* name;
    bool ok;
    uint32_t seq;
    bool gz;
  } cases[] = {
      {"fnf_agg_7.20240305140709-20240305140712.ipfix.gz", true, 7, true},
      {"fnf_agg_65535.20240305140709-20240305140712.ipfix", true, 65535, false},
      {"fnf_agg_65536.20240305140709-20240305140712.ipfix", false, 0, false},
      {"fnf_agg_7.2024030514070-20240305140712.ipfix", false, 0, false},
      {"fnf_agg_7.20241305140709-20240305140712.ipfix", false, 0, false},  // month 13
      {"fnf_agg_7.20240305140709-20240305140712.ipfix.zst", false, 0, false},
      {"fnf_agg_.20240305140709-20240305140712.ipfix", false, 0, false},
      {"agg_7.20240305140709-20240305140712.ipfix", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseBatchFileName(c.name);
    // The message asks for error() only when there is one, as a good result has none to read.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (c.ok) {
      EXPECT_EQ(r->seq, c.seq);
      EXPECT_EQ(r->gz, c.gz);
      EXPECT_EQ(r->created, "20240305140709");
      EXPECT_EQ(r->sent, "20240305140712");
    }
  }
}

TEST(SinkOptions, FaultRules) {
  auto r = parseFaultRule("data:503x2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->on, std::set<Endpoint>{Endpoint::Data});
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->count, 2);
  r = parseFaultRule("config,stats:410");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->on, (std::set<Endpoint>{Endpoint::Config, Endpoint::Stats}));
  // No "xCOUNT" was given, so the rule applies to every matching request.
  EXPECT_EQ(r->count, -1);
  r = parseFaultRule("all:+1500msx1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->on.size(), 3u);
  EXPECT_EQ(r->delayMs, 1500);
  // A delay rule leaves status at 0, which tells it apart from a rule that answers with a status.
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->count, 1);
  // In order: no colon, a status that is not a number, an unknown endpoint, a number too small for
  // an HTTP status, a count that is not a number, and an empty endpoint list.
  for (const char* bad : {"data", "data:abc", "nowhere:503", "data:42", "data:503xq", ":503"}) {
    EXPECT_FALSE(parseFaultRule(bad).has_value()) << bad;
  }

  // Mixes the accepted spellings on purpose: one dash or two, and the value after "=" or as the
  // next argument.
  const char* argv[] = {"zel-sink", "--port",    "0",           "-fail-status=503", "--fail-count",
                        "2",        "--fail-on", "data,config", "--fault",          "stats:+10ms"};
  bool help = false;
  auto o = parseSinkArgs(10, argv, &help);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->port, 0);
  // The three --fail-* options together make one rule, and --fault makes the other. The combined
  // rule comes last in the list even though its options come first on the command line.
  ASSERT_EQ(o->faults.size(), 2u);
  EXPECT_EQ(o->faults[1].status, 503);
  EXPECT_EQ(o->faults[1].count, 2);
  EXPECT_EQ(o->faults[1].on, (std::set<Endpoint>{Endpoint::Data, Endpoint::Config}));
  EXPECT_EQ(o->faults[0].delayMs, 10);
  // 70000 is above 65535, the highest TCP port.
  const char* bad[] = {"zel-sink", "--port", "70000"};
  EXPECT_FALSE(parseSinkArgs(3, bad, &help).has_value());
}

}  // namespace
}  // namespace zel::tools
