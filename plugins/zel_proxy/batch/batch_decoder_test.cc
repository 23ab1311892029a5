// The decoder is checked against bytes built here by hand from the format description,
// so a fault shared with the writer cannot hide.
#include "plugins/zel_proxy/batch/batch_decoder.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace zel::proxy {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low 16 bits, high byte first; a larger value is silently cut, so lengths given here
// must stay within 65535.
void be16(Bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void be32(Bytes& b, uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}
// Built from the narrower writers, so 0x0102030405060708 comes out as the bytes 01 to 08 in that
// order.
void be64(Bytes& b, uint64_t v) {
  be32(b, static_cast<uint32_t>(v >> 32));
  be32(b, static_cast<uint32_t>(v));
}
// Builds one well-formed message; the uuid must be at most 255 bytes to fit its length byte. For
// "dev" and "abcd" the length field is 5 + 3 + 4 = 12.
Bytes message(std::string_view uuid, std::string_view data) {
  Bytes b;
  be16(b, static_cast<unsigned>(5 + uuid.size() + data.size()));
  be16(b, 0xBEEF);
  b.push_back(static_cast<uint8_t>(uuid.size()));
  b.insert(b.end(), uuid.begin(), uuid.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// Joins the messages first so that the size can be computed from them. An empty list yields a bare
// 6-byte header, which the decoder must refuse.
Bytes chunk(std::initializer_list<Bytes> msgs) {
  Bytes body;
  for (const auto& m : msgs) body.insert(body.end(), m.begin(), m.end());
  Bytes b;
  be32(b, static_cast<uint32_t>(6 + body.size()));
  be16(b, 0x5A4D);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// Allocates the worst case, then shrinks to the size returned. The one-shot call records the
// content size in the frame, which the declared-size checks rely on.
Bytes zstd(std::string_view text) {
  Bytes out(ZSTD_compressBound(text.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}
// The length field comes from frame as given and nothing checks that it is Zstandard, so cases can
// pass an empty, doubled or cut frame.
Bytes metaBlock(uint64_t ts, const Bytes& frame) {
  Bytes b = {0x01, 0xB3, 0x14};
  be64(b, ts);
  be32(b, static_cast<uint32_t>(frame.size()));
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

// The smallest exporter object the decoder accepts: a string name and a string ip.
const std::string kExp = R"({"name":"r1","ip":"10.0.0.1"})";

TEST(BatchDecoder, ReadsChunksAndMessagesInOrder) {
  // The 300-byte datagram makes a message length of 310, or 0x0136, so both bytes of the length
  // field matter.
  const Bytes content = cat({chunk({message("dev-a", "hello"), message("", "")}),
                             chunk({message("dev-b", std::string(300, 'x'))})});
  auto r = DecodeBatchContent(content);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->chunks.size(), 2u);
  EXPECT_EQ(r->numMessages, 3u);
  // Header 6, first message 5 + 5 + 5 = 15, empty message 5: 26 in all, which is also the offset
  // of the second chunk.
  EXPECT_EQ(r->chunks[0].size, 6u + 15u + 5u);
  EXPECT_EQ(r->chunks[0].messages[0].uuid, "dev-a");
  EXPECT_EQ(std::string(r->chunks[0].messages[0].datagram.begin(),
                        r->chunks[0].messages[0].datagram.end()),
            "hello");
  EXPECT_EQ(r->chunks[0].messages[1].uuid, "");
  EXPECT_TRUE(r->chunks[0].messages[1].datagram.empty());
  EXPECT_EQ(r->chunks[1].offset, 26u);
  EXPECT_EQ(r->chunks[1].messages[0].datagram.size(), 300u);
  EXPECT_TRUE(DecodeBatchContent({})->chunks.empty());
}

TEST(BatchDecoder, RejectsMalformedContent) {
  // Positions the edits below rely on: chunk size in bytes 0 to 3, chunk magic 4 to 5, message
  // length 6 to 7, message magic 8 to 9, uuid length 10, uuid 11 to 13, datagram 14 to 17.
  const Bytes good = chunk({message("dev", "abcd")});  // 6 + 12 bytes
  // Edits a fresh copy, so each case differs from the good chunk by its own fault alone.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes content;
    const char* error;
  } cases[] = {
      {"size never filled in", with([](Bytes& b) { b[3] = 0; }),
       "chunk at offset 0: size 0, never filled in"},
      {"chunk magic", with([](Bytes& b) { b[5] = 0x4E; }),
       "chunk at offset 0: magic 0x5a4e, want 0x5a4d"},
      {"size past the end", with([](Bytes& b) { b[3] = 19; }),
       "chunk at offset 0: size 19 runs past the end of the content (18 bytes left)"},
      {"size below the header", with([](Bytes& b) { b[3] = 5; }),
       "chunk at offset 0: size 5 shorter than its header"},
      {"chunk without messages", chunk({}), "chunk at offset 0: holds no message"},
      {"truncated chunk header", cat({good, Bytes{0, 0, 0}}),
       "chunk at offset 18: 3 bytes left, shorter than a chunk header (6)"},
      {"message magic", with([](Bytes& b) { b[8] = 0xBF; }),
       "message at offset 6: magic 0xbfef, want 0xbeef"},
      {"message length past its chunk", with([](Bytes& b) { b[7] = 13; }),
       "message at offset 6: length 13 runs past the end of its chunk at offset 0 (12 bytes left)"},
      {"message length below its header", with([](Bytes& b) { b[7] = 4; }),
       "message at offset 6: length 4 shorter than its header"},
      {"uuid longer than the message", with([](Bytes& b) { b[10] = 8; }),
       "message at offset 6: uuid length 8 does not fit in message length 12"},
      {"chunk ends inside a message", with([](Bytes& b) {
         // The chunk now claims 20 bytes and has them, but its message still ends at 18, leaving 2
         // bytes where a header needs 5.
         b[3] = 20;
         b.push_back(0);
         b.push_back(12);
       }),
       "message at offset 18: 2 bytes left in its chunk, shorter than a message header (5)"},
      {"message shorter than declared chunk", with([](Bytes& b) { b[7] = 11; }),
       "message at offset 17: 1 bytes left in its chunk, shorter than a message header (5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeBatchContent(c.content);
    ASSERT_FALSE(r);
    // Compares the whole text, which pins the reported offset and also which check fires first
    // when a fault could trip several.
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(BatchDecoder, ReadsTheMetadataBlock) {
  const std::string json =
      "{\"a\":" + kExp + ",\"b\":{\"name\":\"r2\",\"ip\":\"::1\",\"info\":{\"k\":[1]}}}";
  // The two trailing bytes stand for content and are not a valid chunk; decoding succeeds only if
  // they are left alone.
  const Bytes body = cat({metaBlock(0x0102030405060708ull, zstd(json)), Bytes{9, 9}});
  auto r = DecodeMetadataBlock(body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->updateTs, 0x0102030405060708ull);
  EXPECT_EQ(r->blockSize, body.size() - 2);  // the content after it is not read
  EXPECT_EQ(r->json, json);
  ASSERT_EQ(r->exporters.size(), 2u);
  EXPECT_EQ(r->exporters[0].first, "a");
  EXPECT_EQ(r->exporters[1].first, "b");
  // The exporter text is written again from the parsed object, which holds members sorted by name,
  // so info moves ahead of ip and name. The json field keeps the original order.
  EXPECT_EQ(r->exporters[1].second, R"({"info":{"k":[1]},"ip":"::1","name":"r2"})");
}

TEST(BatchDecoder, RejectsMalformedMetadata) {
  const Bytes frame = zstd("{\"a\":" + kExp + "}");
  // Wraps the text in a valid frame and block, so only the JSON checks can refuse it.
  auto blockOf = [](std::string_view json) { return metaBlock(1, zstd(json)); };
  Bytes twoFrames = frame;
  // The block length will cover both frames, so the length check passes and the single-frame check
  // has to catch the second one.
  twoFrames.insert(twoFrames.end(), frame.begin(), frame.end());
  // The length field is computed from the cut frame and agrees with the body, which leaves the
  // Zstandard code to find the fault.
  Bytes truncated(frame.begin(), frame.end() - 3);
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  } cases[] = {
      {"short", Bytes{1, 0xB3, 0x14}, "metadata block: 3 bytes, shorter than its 15-byte header"},
      {"lead byte",
       [&] {
         Bytes b = metaBlock(1, frame);
         b[0] = 2;
         return b;
       }(),
       "metadata block: lead byte 0x02, want 0x01"},
      {"magic",
       [&] {
         Bytes b = metaBlock(1, frame);
         b[2] = 0x15;
         return b;
       }(),
       "metadata block: magic b3 15, want b3 14"},
      {"length past the end",
       [&] {
         Bytes b = metaBlock(1, frame);
         // Drops a byte after the length was written, so the header promises one byte more than
         // the body has.
         b.pop_back();
         return b;
       }(),
       "metadata block: length " + std::to_string(frame.size()) +
           " runs past the end of the body (" + std::to_string(frame.size() - 1) +
           " bytes after the header)"},
      {"no frame", metaBlock(1, {}), "metadata block: length 0, no Zstandard frame"},
      {"not zstd", metaBlock(1, Bytes{'{', '}', ' ', ' '}),
       "metadata: not a Zstandard frame (magic 0x20207d7b)"},
      {"two frames", metaBlock(1, twoFrames),
       "metadata: " + std::to_string(frame.size()) + " bytes after the Zstandard frame"},
      {"truncated frame", metaBlock(1, truncated), "metadata: bad Zstandard frame"},
      {"bad JSON", blockOf("{\"a\":"), "metadata: invalid JSON"},
      {"not an object", blockOf("[1]"), "metadata: JSON is not an object"},
      {"out of order", blockOf("{\"b\":" + kExp + ",\"a\":" + kExp + "}"),
       "metadata: member \"a\" does not come after \"b\" in byte order"},
      {"duplicate", blockOf("{\"a\":" + kExp + ",\"a\":" + kExp + "}"),
       "metadata: member \"a\" does not come after \"a\" in byte order"},
      {"exporter without ip", blockOf(R"({"a":{"name":"x"}})"),
       "metadata: exporter \"a\" is not an object with string \"name\" and \"ip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeMetadataBlock(c.body);
    ASSERT_FALSE(r);
    // Compares only the start, since some texts end in wording that comes from the Zstandard or
    // JSON library.
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
  }
}

TEST(BatchDecoder, BoundsDecompressedSize) {
  const std::string big(100000, 'a');
  const Bytes frame = zstd(big);
  // One byte under the real size is refused from the frame header; the exact size is accepted
  // below, so the limit is inclusive.
  auto r = DecompressOneZstdFrame(frame, 99999, "batch content");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "batch content: decompressed size 100000 exceeds the limit of 99999");
  ASSERT_TRUE(DecompressOneZstdFrame(frame, 100000, "x"));

  // A frame that does not declare its size: the limit is checked while decoding.
  Bytes streamed(ZSTD_compressBound(big.size()) + 64);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Leaves the content size out of the frame header, which forces the decoder to count its output
  // instead.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_inBuffer in{big.data(), big.size(), 0};
  ZSTD_outBuffer out{streamed.data(), streamed.size(), 0};
  // Zero means the frame is complete and fully flushed; the buffer is large enough for that to
  // happen in one call.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  streamed.resize(out.pos);
  // Confirms the setup: with a declared size, the next call would fail earlier and with a
  // different text.
  ASSERT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  r = DecompressOneZstdFrame(streamed, 50000, "batch content");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "batch content: decompressed size exceeds the limit of 50000");
  auto ok = DecompressOneZstdFrame(streamed, 100000, "batch content");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), big.size());
}

TEST(BatchDecoder, WholeBodyPlainAndCompressed) {
  const Bytes content = cat({chunk({message("u1", "abc")}), chunk({message("u2", "defg")})});
  const Bytes meta = metaBlock(5, zstd("{\"u1\":" + kExp + "}"));
  // The same content must come back either way; only its form after the metadata block differs.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    Bytes body = meta;
    if (compressed) {
      const Bytes z = zstd(std::string(content.begin(), content.end()));
      body.insert(body.end(), z.begin(), z.end());
    } else {
      body.insert(body.end(), content.begin(), content.end());
    }
    auto r = DecodeRequestBody(body, compressed);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->content, content);
    EXPECT_EQ(r->batch.numMessages, 2u);
    // Moving a vector hands over its heap storage, so the uuid view checked next still points at
    // live bytes in moved.content.
    DecodedBody moved = std::move(*r);  // views stay valid when the result moves
    EXPECT_EQ(moved.batch.chunks[1].messages[0].uuid, "u2");
  }
  // Uncompressed content read as compressed is refused, and the reverse fails on chunks.
  Bytes plain = cat({meta, content});
  // Plain content begins with a chunk size, here 00 00 00 10, which does not match the Zstandard
  // magic.
  auto r = DecodeRequestBody(plain, true);
  ASSERT_FALSE(r);
  // Finding the text at position 0 is a starts-with test; the magic value that follows is not
  // compared.
  EXPECT_EQ(r.error().text().rfind("batch content: not a Zstandard frame", 0), 0u);
}

// Every truncation and every single-byte change of a valid body is either decoded or
// refused with a text; none reads out of bounds (run under ASan).
TEST(BatchDecoder, SurvivesTruncationAndByteChanges) {
  const Bytes content =
      cat({chunk({message("u1", "abc"), message("", "x")}), chunk({message("u2", "defg")})});
  const Bytes body = cat({metaBlock(5, zstd("{\"u1\":" + kExp + "}")), content});
  ASSERT_TRUE(DecodeRequestBody(body, false));
  std::size_t refused = 0;
  // Tries each proper prefix. Only two can decode: the metadata block alone, which means empty
  // content, and the block with the first chunk. This is where the 2 in the final check comes
  // from.
  for (std::size_t len = 0; len < body.size(); ++len) {
    auto r = DecodeRequestBody(std::span(body.data(), len), false);
    if (!r) {
      ++refused;
      EXPECT_FALSE(r.error().text().empty());
    }
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The last value wraps from 255 to 0, and a value may equal the byte already there. Changes
    // inside a uuid or datagram also decode, so success is allowed here.
    for (uint8_t v : {uint8_t{0}, uint8_t{0xFF}, static_cast<uint8_t>(body[i] + 1)}) {
      Bytes b = body;
      b[i] = v;
      auto r = DecodeRequestBody(b, false);
      if (!r) {
        EXPECT_FALSE(r.error().text().empty());
      }
      // The content starts with 00 00 00 16 in hex, and changing one byte cannot turn that into
      // the four-byte Zstandard magic.
      auto z = DecodeRequestBody(b, true);
      EXPECT_FALSE(z);  // plain content is never a valid compressed body
    }
  }
  // Cutting inside the metadata block or inside a chunk is always refused.
  EXPECT_GE(refused, body.size() - 2);
}

}  // namespace
}  // namespace zel::proxy
