// Tunnel keys in their JSON and text forms, address keys in JSON and texts, and the
// layer-2 headers built from them.
#include "core/tunnel_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/addr_keys.h"
#include "core/l2_header.h"

namespace zel {
namespace {

struct TunnelCase {
  const char* json;
  uint32_t word0;
  uint32_t word1;
  const char* text;
  std::array<uint16_t, 2> tpidBack;
  std::array<uint16_t, 2> tciBack;
};

TEST(TunnelKey, JsonAndTextForms) {
  const TunnelCase cases[] = {
      {R"({"vport":5,"tci":[10,0],"tpid":[0,0]})",
       0x8100000A,
       0,
       "5,{8100:000a},{0000:0000}",
       {0x8100, 0},
       {10, 0}},
      {R"({"vport":7,"tci":[10,20],"tpid":[34984,0]})",
       0x88A8000A,
       0x81000014,
       "7,{88a8:000a},{8100:0014}",
       {0x88A8, 0x8100},
       {10, 20}},
      // Only the lower 12 bits of the tci are the VLAN id.
      {R"({"vport":1,"tci":[61450,0],"tpid":[0,0]})",
       0x8100000A,
       0,
       "1,{8100:000a},{0000:0000}",
       {0x8100, 0},
       {10, 0}},
      // A tpid without a tci is no tag at all.
      {R"({"vport":65535,"tci":[0,0],"tpid":[33024,33024]})",
       0,
       0,
       "65535,{0000:0000},{0000:0000}",
       {0, 0},
       {0, 0}},
      // A key whose only tag is the second one keeps it on the way back.
      {R"({"vport":2,"tci":[0,5],"tpid":[0,0]})",
       0,
       0x81000005,
       "2,{0000:0000},{8100:0005}",
       {0, 0x8100},
       {0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    CTunnelDataJson j;
    ASSERT_TRUE(json::decode(c.json, j));
    CTunnelKey k;
    k.SetJson(j);
    EXPECT_EQ(k.vlans[0], c.word0);
    EXPECT_EQ(k.vlans[1], c.word1);
    EXPECT_EQ(k.reserved, 0);
    EXPECT_EQ(k.StringRpc(), c.text);
    EXPECT_EQ(k.String(), std::string(c.text) + "\n");
    const CTunnelDataJson back = k.GetJson();
    EXPECT_EQ(back.Vport, j.Vport);
    EXPECT_EQ(back.Tpid, c.tpidBack);
    EXPECT_EQ(back.Tci, c.tciBack);
    EXPECT_FALSE(back.Plugins.has_value());
    // The JSON form names the same key again.
    CTunnelKey again;
    again.SetJson(back);
    EXPECT_EQ(again, k);
  }
}

TEST(TunnelKey, EncodesWithoutPlugsAndDecodesThemRaw) {
  CTunnelKey k;
  k.SetJson(CTunnelDataJson{5, {0, 0}, {10, 0}, std::nullopt});
  EXPECT_EQ(json::encode(k.GetJson()), R"({"vport":5,"tpid":[33024,0],"tci":[10,0]})");

  CTunnelDataJson j;
  ASSERT_TRUE(json::decode(R"({"VPORT":3,"plugs":{"a":{"x": 1},"b":null}})", j));
  EXPECT_EQ(j.Vport, 3);
  ASSERT_TRUE(j.Plugins.has_value());
  EXPECT_EQ(j.Plugins->at("a").text, R"({"x":1})");
  EXPECT_EQ(j.Plugins->at("b").text, "null");

  EXPECT_FALSE(json::decode(R"({"vport":70000})", j));
  EXPECT_FALSE(json::decode(R"({"tci":[-1,0]})", j));
}

TEST(AddrKeys, TextsAndJson) {
  MACKey mac;
  ASSERT_TRUE(json::decode("[0,17,34,51,68,85]", mac));
  EXPECT_EQ(mac.String(), "[0 17 34 51 68 85]");
  EXPECT_EQ(mac.Colon(), "00:11:22:33:44:55");
  EXPECT_FALSE(mac.IsZero());
  EXPECT_FALSE(mac.IsMulticast());
  EXPECT_EQ(json::encode(mac), "[0,17,34,51,68,85]");
  EXPECT_FALSE(json::decode("[0,17,34,51,68,256]", mac)) << "a byte is 0..255";
  EXPECT_FALSE(json::decode(R"("00:11:22:33:44:55")", mac));

  MACKey bc{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  EXPECT_TRUE(bc.IsBroadcast());
  EXPECT_TRUE(bc.IsMulticast());

  Ipv4Key ip;
  ip.SetUint32(0x0A000102);
  EXPECT_EQ(ip.ToIP(), "10.0.1.2");
  EXPECT_EQ(ip.String(), "[10 0 1 2]");
  EXPECT_EQ(ip.Uint32(), 0x0A000102u);

  Ipv6Key v6;
  ASSERT_TRUE(parseIpv6("fe80::211:22ff:fe33:4455", v6));
  EXPECT_EQ(v6.ToIP(), "fe80::211:22ff:fe33:4455");
  EXPECT_TRUE(v6.IsLinkLocalUnicast());
  EXPECT_FALSE(v6.IsGlobalUnicast());
  const uint8_t few[3] = {1, 2, 3};
  Ipv6Key partial;
  partial.FromBytes(few);
  EXPECT_EQ(partial.b[2], 3);
  EXPECT_EQ(partial.b[3], 0);
}

TEST(L2Header, BroadcastSourceAndTags) {
  const MACKey mac{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
  CTunnelKey oneTag;
  oneTag.SetJson(CTunnelDataJson{5, {0, 0}, {10, 0}, std::nullopt});
  CTunnelKey twoTags;
  twoTags.SetJson(CTunnelDataJson{5, {0x88A8, 0}, {10, 20}, std::nullopt});
  struct Case {
    bool bcast;
    MACKey src;
    CTunnelKey key;
    uint16_t ethertype;
    std::vector<uint8_t> want;
  } cases[] = {
      {true,
       mac,
       oneTag,
       0x0800,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x81, 0x00, 0x00,
        0x0A, 0x08, 0x00}},
      {false, MACKey{}, CTunnelKey{}, 0x86DD, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x86, 0xDD}},
      {false, mac, twoTags, 0x0806, {0,    0,    0,    0,    0,    0,    0x00, 0x11,
                                     0x22, 0x33, 0x44, 0x55, 0x88, 0xA8, 0x00, 0x0A,
                                     0x81, 0x00, 0x00, 0x14, 0x08, 0x06}},
  };
  for (const auto& c : cases) {
    const L2Header h = makeL2Header(c.bcast, c.src, c.key, c.ethertype);
    EXPECT_EQ(std::vector<uint8_t>(h.bytes().begin(), h.bytes().end()), c.want);
  }
}

}  // namespace
}  // namespace zel
