#include "core/json_codec.h"

#include <gtest/gtest.h>

namespace zel::json {
namespace {

struct Inner {
  std::string name;
  int32_t n = 0;

  static constexpr auto jsonFields() {
    return fields(field("name", &Inner::name), field("n", &Inner::n));
  }
  bool operator==(const Inner&) const = default;
};

struct Base {
  bool flag = false;
  static constexpr auto jsonFields() { return fields(field("flag", &Base::flag)); }
};

struct Rec : Base {
  std::string s;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  std::chrono::nanoseconds dur{0};
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, Inner> map;
  std::map<std::string, std::string> headers;
  std::optional<int32_t> opt;
  std::array<uint8_t, 4> addr{};
  RawJson raw;
  std::string omitted;
  std::string notEncoded;  // no table entry

  static constexpr auto jsonFields() {
    using T = Rec;
    return fields(field("s", &T::s), embed<Base>(), field("i8", &T::i8), field("u16", &T::u16),
                  field("i64", &T::i64), field("u64", &T::u64), field("d", &T::d),
                  field("f", &T::f), field("dur", &T::dur), field("inner", &T::inner),
                  field("list", &T::list), field("map", &T::map), field("headers", &T::headers),
                  field("opt", &T::opt, omitEmpty), field("addr", &T::addr),
                  field("raw", &T::raw, omitEmpty), field("omitted", &T::omitted, omitEmpty));
  }
};

Rec sample() {
  Rec r;
  r.s = "keep";
  r.flag = true;
  r.i8 = 5;
  r.u16 = 7;
  r.i64 = -3;
  r.u64 = 9;
  r.d = 1.5;
  r.dur = std::chrono::nanoseconds(60);
  r.inner = {"in", 1};
  r.list = {{"a", 1}, {"b", 2}};
  r.map = {{"x", {"x", 1}}};
  r.headers = {{"A", "1"}};
  r.opt = 4;
  r.addr = {1, 2, 3, 4};
  r.raw.text = R"({"k":1})";
  return r;
}

// One decode over a sample record: either it succeeds and `check` holds, or it fails with
// an error containing `errorPart` (and `check` still holds: other keys were applied).
struct DecodeCase {
  const char* name;
  const char* json;
  const char* errorPart;  // nullptr: success expected
  std::function<void(const Rec&)> check;
};

class DecodeRules : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRules, Applies) {
  const DecodeCase& c = GetParam();
  Rec r = sample();
  auto res = decode(c.json, r);
  if (c.errorPart == nullptr) {
    ASSERT_TRUE(res.has_value()) << res.error().text();
  } else {
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().text().find(c.errorPart), std::string::npos) << res.error().text();
  }
  c.check(r);
}

const DecodeCase kDecodeCases[] = {
    {"AbsentKeysKeepValues", R"({"u16": 8})", nullptr,
     [](const Rec& r) {
       EXPECT_EQ(r.u16, 8);
       EXPECT_EQ(r.s, "keep");
       EXPECT_EQ(r.inner.n, 1);
     }},
    {"NestedRecordKeyByKey", R"({"inner": {"n": 9}})", nullptr,
     [](const Rec& r) {
       EXPECT_EQ(r.inner, (Inner{"in", 9}));
     }},
    {"EmbeddedKeysInPlace", R"({"flag": false})", nullptr,
     [](const Rec& r) { EXPECT_FALSE(r.flag); }},
    {"CaseInsensitiveKeys", R"({"U16": 11, "INNER": {"Name": "z"}})", nullptr,
     [](const Rec& r) {
       EXPECT_EQ(r.u16, 11);
       EXPECT_EQ(r.inner.name, "z");
     }},
    {"ExactMatchPreferred", R"({"S": "folded"})", nullptr,
     [](const Rec& r) { EXPECT_EQ(r.s, "folded"); }},
    {"UnknownKeysIgnored", R"({"nope": [1, {"a": 2}], "notEncoded": "x"})", nullptr,
     [](const Rec& r) { EXPECT_TRUE(r.notEncoded.empty()); }},
    {"NullKeepsScalarsAndRecords",
     R"({"s": null, "u16": null, "flag": null, "dur": null, "inner": null, "addr": null})", nullptr,
     [](const Rec& r) {
       EXPECT_EQ(r.s, "keep");
       EXPECT_EQ(r.u16, 7);
       EXPECT_TRUE(r.flag);
       EXPECT_EQ(r.dur.count(), 60);
       EXPECT_EQ(r.inner.name, "in");
       EXPECT_EQ(r.addr[3], 4);
     }},
    {"NullEmptiesMapsListsOptionals", R"({"list": null, "map": null, "opt": null})", nullptr,
     [](const Rec& r) {
       EXPECT_TRUE(r.list.empty());
       EXPECT_TRUE(r.map.empty());
       EXPECT_FALSE(r.opt.has_value());
     }},
    {"MapsMergedEntriesReplaced", R"({"map": {"y": {"n": 2}, "x": {"n": 5}}})", nullptr,
     [](const Rec& r) {
       ASSERT_EQ(r.map.size(), 2u);
       EXPECT_EQ(r.map.at("x"), (Inner{"", 5}));  // a fresh value, not merged into the old
       EXPECT_EQ(r.map.at("y").n, 2);
     }},
    {"ListsReplacedWhole", R"({"list": [{"n": 3}]})", nullptr,
     [](const Rec& r) {
       ASSERT_EQ(r.list.size(), 1u);
       EXPECT_EQ(r.list[0], (Inner{"", 3}));
     }},
    {"FixedArrayShortInputZeroes", R"({"addr": [9]})", nullptr,
     [](const Rec& r) {
       EXPECT_EQ(r.addr, (std::array<uint8_t, 4>{9, 0, 0, 0}));
     }},
    {"RawKeptCompact", R"({"raw": { "b" : [1, 2], "a": "x" }})", nullptr,
     [](const Rec& r) { EXPECT_EQ(r.raw.text, R"({"b":[1,2],"a":"x"})"); }},
    {"RawNullKeptAsText", R"({"raw": null})", nullptr,
     [](const Rec& r) { EXPECT_EQ(r.raw.text, "null"); }},
    {"IntegerLimits",
     R"({"i8": -128, "u16": 65535, "i64": -9223372036854775808, "u64": 18446744073709551615})",
     nullptr,
     [](const Rec& r) {
       EXPECT_EQ(r.i8, -128);
       EXPECT_EQ(r.u16, 65535);
       EXPECT_EQ(r.i64, std::numeric_limits<int64_t>::min());
       EXPECT_EQ(r.u64, std::numeric_limits<uint64_t>::max());
     }},
    {"FloatsTakeIntegers", R"({"d": 3, "f": -2.5})", nullptr,
     [](const Rec& r) {
       EXPECT_EQ(r.d, 3.0);
       EXPECT_EQ(r.f, -2.5f);
     }},
    {"DurationNanoseconds", R"({"dur": 60000000000})", nullptr,
     [](const Rec& r) { EXPECT_EQ(r.dur, std::chrono::minutes(1)); }},
    {"TopLevelNullIsNoop", "null", nullptr, [](const Rec& r) { EXPECT_EQ(r.s, "keep"); }},
    // Errors: the wrong key is skipped, the others are applied.
    {"OutOfRangeUint16", R"({"u16": 70000, "s": "applied"})",
     "number 70000 into field \"u16\" of type uint16",
     [](const Rec& r) {
       EXPECT_EQ(r.u16, 7);
       EXPECT_EQ(r.s, "applied");
     }},
    {"OutOfRangeInt8", R"({"i8": 128})", "of type int8", [](const Rec& r) { EXPECT_EQ(r.i8, 5); }},
    {"NegativeUnsigned", R"({"u64": -1})", "number -1 into field \"u64\" of type uint64",
     [](const Rec& r) { EXPECT_EQ(r.u64, 9u); }},
    {"FractionIntoInteger", R"({"i64": 1.5})", "number 1.5",
     [](const Rec& r) { EXPECT_EQ(r.i64, -3); }},
    {"ExponentIntoInteger", R"({"i64": 1e3})", "of type int64",
     [](const Rec& r) { EXPECT_EQ(r.i64, -3); }},
    {"StringDuration", R"({"dur": "60s", "u16": 1})", "string into field \"dur\" of type duration",
     [](const Rec& r) {
       EXPECT_EQ(r.dur.count(), 60);
       EXPECT_EQ(r.u16, 1);
     }},
    {"NumberIntoString", R"({"s": 5})", "number 5 into field \"s\" of type string",
     [](const Rec& r) { EXPECT_EQ(r.s, "keep"); }},
    {"StringIntoBool", R"({"flag": "true"})", "string into field \"flag\" of type bool",
     [](const Rec& r) { EXPECT_TRUE(r.flag); }},
    {"ScalarIntoRecord", R"({"inner": 3})", "into field \"inner\" of type object",
     [](const Rec& r) { EXPECT_EQ(r.inner.name, "in"); }},
    {"ObjectIntoList", R"({"list": {}})", "object into field \"list\" of type list",
     [](const Rec& r) { EXPECT_EQ(r.list.size(), 2u); }},
    {"ErrorPathNamesElement", R"({"list": [{"n": 1}, {"n": "x"}], "map": {"k": {"n": true}}})",
     "field \"list[1].n\"",
     [](const Rec& r) {
       // Later keys still apply after an error inside a list element.
       EXPECT_EQ(r.list.size(), 2u);
       EXPECT_TRUE(r.map.contains("k"));
     }},
    {"TopLevelNotObject", "[1]", "array into value of type object",
     [](const Rec& r) { EXPECT_EQ(r.s, "keep"); }},
    {"SyntaxErrorLeavesRecord", R"({"s": "changed", )",
     "json: ", [](const Rec& r) { EXPECT_EQ(r.s, "keep"); }},
    {"EmptyInputIsError", "", "json: ", [](const Rec& r) { EXPECT_EQ(r.s, "keep"); }},
};

INSTANTIATE_TEST_SUITE_P(Json, DecodeRules, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonCodec, FirstErrorReported) {
  Rec r;
  auto res = decode(R"({"s": 1, "u16": -1})", r);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("\"s\""), std::string::npos) << res.error().text();
}

TEST(JsonCodec, DeepNestingRejectedWithoutCrash) {
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  Rec r;
  auto res = decode("{\"raw\": " + deep + "}", r);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("nesting"), std::string::npos);
  // Brackets inside strings do not count.
  EXPECT_TRUE(decode("{\"s\": \"" + deep + "\"}", r));
}

TEST(JsonCodec, EncodeOrderOmitEmptyAndSortedMaps) {
  Rec r;
  r.map = {{"b", {}}, {"a", {}}};
  r.headers = {{"z", "1"}, {"y", "2"}};
  const std::string out = encode(r);
  EXPECT_EQ(out, R"({"s":"","flag":false,"i8":0,"u16":0,"i64":0,"u64":0,"d":0.0,"f":0.0,"dur":0,)"
                 R"("inner":{"name":"","n":0},"list":[],"map":{"a":{"name":"","n":0},)"
                 R"("b":{"name":"","n":0}},"headers":{"y":"2","z":"1"},"addr":[0,0,0,0]})");
  r.opt = 0;
  r.raw.text = R"({"b":1,"a":2})";
  r.omitted = "x";
  const Value v = toJson(r);
  EXPECT_EQ(v.at("opt"), 0);
  EXPECT_EQ(dump(v.at("raw")), R"({"b":1,"a":2})");  // raw text keeps its key order
  EXPECT_EQ(v.at("omitted"), "x");
}

TEST(JsonCodec, UnorderedMapsEncodeSorted) {
  std::unordered_map<std::string, int> m{{"b", 1}, {"c", 2}, {"a", 3}};
  EXPECT_EQ(encode(m), R"({"a":3,"b":1,"c":2})");
}

TEST(JsonCodec, RoundTrip) {
  const Rec a = sample();
  Rec b;
  ASSERT_TRUE(decode(encode(a), b));
  EXPECT_EQ(encode(a), encode(b));
  EXPECT_EQ(b.list, a.list);
  EXPECT_EQ(b.raw, a.raw);
}

TEST(JsonCodec, IndentedPrinting) {
  Inner in{"x", 1};
  EXPECT_EQ(encode(in, 1, '\t'), "{\n\t\"name\": \"x\",\n\t\"n\": 1\n}");
  EXPECT_EQ(encode(std::vector<int>{}, 3, ' '), "[]");
}

TEST(JsonCodec, InvalidUtf8IsReplacedNotThrown) {
  std::string bad = "a\xff";
  EXPECT_EQ(encode(bad), "\"a\xEF\xBF\xBD\"");
}

struct Params {
  uint16_t count = 0;
  std::string name;
  std::vector<Inner> items;
  std::vector<int> ids;
  Inner nested;
  static constexpr auto jsonFields() {
    using T = Params;
    return fields(field("count", &T::count, required, atMost(255)),
                  field("name", &T::name, atLeast(2)), field("items", &T::items, dive),
                  field("ids", &T::ids, required), field("nested", &T::nested));
  }
};

struct Checked {
  int32_t n = 0;
  static constexpr auto jsonFields() {
    return fields(field("n", &Checked::n, atLeast(-1), atMost(1)));
  }
};

struct WithChecked {
  std::vector<Checked> list;
  Checked one;
  static constexpr auto jsonFields() {
    return fields(field("list", &WithChecked::list, dive), field("one", &WithChecked::one));
  }
};

TEST(JsonValidate, RequiredAndBounds) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"count": 1, "name": "ab", "ids": [1]})", nullptr},
      {R"({"count": 0, "name": "ab", "ids": [1]})", "field \"count\" is required"},
      {R"({"count": 256, "name": "ab", "ids": [1]})", "field \"count\" must be at most 255"},
      {R"({"count": 1, "name": "a", "ids": [1]})", "field \"name\" length must be at least 2"},
      {R"({"count": 1, "name": "ab", "ids": []})", "field \"ids\" is required"},
  };
  for (const auto& c : cases) {
    Params p;
    auto r = decodeValidate(c.json, p);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(JsonValidate, NestedRecordsAndDive) {
  WithChecked w;
  ASSERT_TRUE(decode(R"({"list": [{"n": 0}, {"n": 2}]})", w));
  auto r = validate(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "field \"list[1].n\" must be at most 1");

  WithChecked w2;
  w2.one.n = -2;
  r = validate(w2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "field \"one.n\" must be at least -1");

  std::vector<Checked> list(3);
  list[2].n = 5;
  r = validateEach(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "field \"[2].n\" must be at most 1");
}

TEST(JsonCodec, ForEachFieldVisitsEmbeddedInOrder) {
  Rec r;
  std::vector<std::string> names;
  forEachField(r, [&](std::string_view n, auto&, const FieldOptions&) { names.emplace_back(n); });
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "s");
  EXPECT_EQ(names[1], "flag");
  EXPECT_EQ(names[2], "i8");
}

}  // namespace
}  // namespace zel::json
