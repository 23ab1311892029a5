#include "plugins/zel_proxy/forwarding/exporter_metadata.h"

#include <gtest/gtest.h>

#include <chrono>

#include "plugins/zel_proxy/batch/batch.h"
#include "plugins/zel_proxy/batch/batch_decoder.h"
#include "plugins/zel_proxy/batch/batch_format.h"

namespace zel::proxy {
namespace {

uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string exp(std::string_view name) {
  return std::string(R"({"name":")") + std::string(name) + R"(","ip":"192.0.2.1"})";
}

// The snapshot goes through the metadata block writer and back through the decoder:
// members in byte order of the uuid, values as stored, the build time in the block.
TEST(ExporterMetadata, BlockRoundTripInByteOrderOfUuid) {
  NetflowExporterMetadata meta;
  meta.Init();
  // Inserted out of order; "\xc3\xa9" (é) sorts after ASCII as bytes, "Z" before "a".
  const std::vector<std::string> uuids = {"b", "\xc3\xa9t\xc3\xa9", "a", "Z", "a0", "0"};
  for (const auto& u : uuids) meta.UpdateMetadata(u, exp("n-" + u));
  EXPECT_TRUE(meta.dirty());

  const uint64_t before = nowNs();
  ExporterMetaSnapshot snap = meta.GetMeta();
  const uint64_t after = nowNs();
  EXPECT_FALSE(meta.dirty());
  ASSERT_NE(snap.metaBytes, nullptr);
  EXPECT_EQ(snap.metaSize, snap.metaBytes->size());

  pktsBatch batch;
  batch.expMetaData = snap.metaBytes;
  batch.expMetaSize = snap.metaSize;
  batch.expMetaTs = snap.updateTs;
  std::string body;
  appendMetadataBlock(batch, body);
  EXPECT_EQ(body.size(), metadataBlockSize(batch));
  auto r =
      DecodeMetadataBlock(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(r->updateTs, before);
  EXPECT_LE(r->updateTs, after);
  EXPECT_EQ(r->blockSize, body.size());
  const std::vector<std::string> want = {"0", "Z", "a", "a0", "b", "\xc3\xa9t\xc3\xa9"};
  ASSERT_EQ(r->exporters.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r->exporters[i].first, want[i]);
    EXPECT_EQ(r->exporters[i].second, R"({"ip":"192.0.2.1","name":"n-)" + want[i] + R"("})");
  }
}

TEST(ExporterMetadata, RebuildsOncePerChangeAndNeverTouchesAHandedOutSnapshot) {
  NetflowExporterMetadata meta;
  meta.Init();
  meta.UpdateMetadata("d", exp("old"));
  ExporterMetaSnapshot first = meta.GetMeta();
  const std::string firstBytes = *first.metaBytes;
  // No change: the same strings, no rebuild.
  ExporterMetaSnapshot again = meta.GetMeta();
  EXPECT_EQ(again.metaBytes, first.metaBytes);
  EXPECT_EQ(again.updateTs, first.updateTs);

  meta.UpdateMetadata("d", exp("new"));
  ExporterMetaSnapshot second = meta.GetMeta();
  EXPECT_NE(second.metaBytes, first.metaBytes);
  EXPECT_EQ(*first.metaBytes, firstBytes);  // the old snapshot is unchanged
  EXPECT_NE(*second.metaBytes, firstBytes);
  EXPECT_GE(second.updateTs, first.updateTs);
}

TEST(ExporterMetadata, EmptyTableAndEmptyValue) {
  NetflowExporterMetadata meta;
  meta.Init();
  EXPECT_EQ(meta.encodeJson(), "{}");
  meta.UpdateMetadata("x", "");
  EXPECT_EQ(meta.encodeJson(), R"({"x":null})");
  meta.UpdateMetadata("bad\xff", exp("y"));  // not UTF-8: still valid JSON
  EXPECT_EQ(meta.encodeJson(), "{\"bad\xef\xbf\xbd\":" + exp("y") + ",\"x\":null}");
  meta.Init();
  EXPECT_TRUE(meta.metaMap().empty());
  EXPECT_TRUE(meta.dirty());
}

TEST(MetadataBlock, WriterLayout) {
  pktsBatch batch;
  batch.expMetaData = std::make_shared<const std::string>("\x28\xb5\x2f\xfd", 4);
  batch.expMetaSize = 4;
  batch.expMetaTs = 0x1122334455667788ull;
  std::vector<uint8_t> out = {0xAA};  // appended after what is there
  appendMetadataBlock(batch, out);
  const std::vector<uint8_t> want = {0xAA, 0x01, 0xB3, 0x14, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                     0x77, 0x88, 0,    0,    0,    4,    0x28, 0xb5, 0x2f, 0xfd};
  EXPECT_EQ(out, want);
  // No snapshot: a zero length and no frame, never a length without its bytes.
  pktsBatch bare;
  EXPECT_EQ(metadataBlockSize(bare), 15u);
}

}  // namespace
}  // namespace zel::proxy
