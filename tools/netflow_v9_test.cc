#include "tools/netflow_v9.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel::tools {
namespace {

uint16_t rd16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t rd32(const uint8_t* p) {
  return (uint32_t{rd16(p)} << 16) | rd16(p + 2);
}

// What a collector reads: the header, then flowsets whose lengths add up to the datagram.
TEST(NetflowV9, TemplateAndDataDatagramsParse) {
  const V9Header h{123456, 1700000000, 42, 3};
  std::vector<uint8_t> t(kV9TemplateDatagramSize);
  ASSERT_EQ(buildV9Template(t, h), kV9TemplateDatagramSize);
  EXPECT_EQ(rd16(&t[0]), 9);
  EXPECT_EQ(rd16(&t[2]), 1);
  EXPECT_EQ(rd32(&t[4]), 123456u);
  EXPECT_EQ(rd32(&t[8]), 1700000000u);
  EXPECT_EQ(rd32(&t[12]), 42u);
  EXPECT_EQ(rd32(&t[16]), 3u);
  EXPECT_EQ(rd16(&t[20]), 0);  // template flowset
  EXPECT_EQ(rd16(&t[22]), kV9TemplateDatagramSize - kV9HeaderSize);
  EXPECT_EQ(rd16(&t[24]), kV9TemplateId);
  const uint16_t fields = rd16(&t[26]);
  std::size_t recLen = 0;
  for (uint16_t i = 0; i < fields; ++i) recLen += rd16(&t[28 + 4 * i + 2]);
  EXPECT_EQ(recLen, kV9RecordSize);

  uint64_t rng = 1;
  for (std::size_t size :
       {kV9MinDataSize, kV9MinDataSize + 1, std::size_t{200}, std::size_t{1400}, kV9MaxDataSize}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> d(size, 0xee);
    buildV9Data(d, h, rng);
    const std::size_t records = rd16(&d[2]);
    EXPECT_EQ(records, (size - kV9HeaderSize - 4) / kV9RecordSize);
    EXPECT_EQ(rd16(&d[20]), kV9TemplateId);
    EXPECT_EQ(rd16(&d[22]), size - kV9HeaderSize);
    for (std::size_t r = 0; r < records; ++r) {
      const uint8_t* rec = &d[24 + r * kV9RecordSize];
      EXPECT_GT(rd32(rec + 4), 0u);               // packets
      EXPECT_EQ(rec[13], 10);                     // source in 10/8
      EXPECT_GE(rd32(rec + 31), rd32(rec + 35));  // last switched after first
    }
    for (std::size_t i = 24 + records * kV9RecordSize; i < size; ++i) ASSERT_EQ(d[i], 0) << i;
    const V9Header h2{999, 1700000001, 43, 3};
    patchV9Header(d, h2);
    EXPECT_EQ(rd32(&d[12]), 43u);
    EXPECT_EQ(rd32(&d[4]), 999u);
    EXPECT_EQ(rd16(&d[2]), records);
  }
}

}  // namespace
}  // namespace zel::tools
