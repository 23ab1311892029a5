/*
 * Checks counter records, databases and vectors by comparing their JSON and text output with exact
 * strings, so a change in key order, number form or padding fails a test. The counters are plain
 * locals or fields that a test writes directly; records read them through pointers, so a new value
 * needs no second registration. Tests of the runtime tree build their own CtxTree, which keeps
 * values set in one case out of the next. Text written to a FILE* is collected by Capture, which
 * must flush the stream before reading its buffer.
 */
#include "core/counters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zel {
namespace {

// Everything a FILE* receives, as text.
class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    // Closing comes first because fclose still flushes into the buffer and may move it; only then
    // is buf_ final and the caller's to free.
    if (f_ != nullptr) std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    // A memory stream brings buf_ and len_ up to date only on a flush or close, so without this
    // the text could be missing or stale.
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // buf_ and len_ must stay declared before f_: members are initialised in this order, and the
  // nullptr and 0 must be in place before open_memstream receives their addresses.
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

// The runtime's own tree: "ctx" { "timerw", "Async Handler" { "Async Handler Mgr" } }.
struct CtxTree {
  // The counters are declared before the databases that point at them, and the databases before
  // the vectors, so destruction in reverse order takes down each pointer before its target.
  uint64_t activeTimer = 0, processedEvents = 0, ticks = 0;
  std::atomic<uint64_t> sentToMain{0};
  uint64_t errHandling = 0;

  CCounterDb timerw{"timerw"};
  CCounterDb mgr{"Async Handler Mgr"};
  CCounterDbVec async{"Async Handler"};
  CCounterDbVec ctx{"ctx"};

  CtxTree() {
    timerw.Add({
        {&activeTimer, "activeTimer", "active timers", "timers"},
        {&processedEvents, "processedEvents", "processed events"},
        {&ticks, "ticks", "ticks", "ops"},
    });
    mgr.Add({
        {&sentToMain, "sentToMain", "Number of events sent to main", "num"},
        {&errHandling, "errHandling", "Error handling a message sent from a worker", "num"},
    });
    async.Add(&mgr);
    // Add returns the vector itself, which allows the chaining. The database goes in before the
    // sub-vector, yet both the sorted output and the record walk put the sub-vector first.
    ctx.Add(&timerw).AddVec(&async);
  }
};

// Takes each supported kind through the same cycle: zero, set, read in every form, cleared back to
// zero.
TEST(CCounterRec, KindsZeroAndText) {
  uint64_t u64 = 0;
  std::atomic<uint64_t> a64{0};
  uint32_t u32 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string str;
  AtomicValue any;

  struct Case {
    const char* name;
    CCounterRec rec;
    // Writes the local variable, not the record; the record sees the change because it points at
    // the same variable.
    std::function<void()> set;  // makes the counter non-zero
    bool numeric;
    const char* text;  // GetValAsString after set
    const char* json;  // Value() after set
  };
  // The values are picky about conversion. The largest uint64_t would lose digits if it passed
  // through a double, and 0.1f widened to double would print as 0.10000000149011612 instead of
  // 0.1.
  Case cases[] = {
      {"u64",
       {&u64, "c", "h"},
       [&] { u64 = 18446744073709551615ull; },
       true,
       "18446744073709551615",
       "18446744073709551615"},
      {"atomic", {&a64, "c", "h"}, [&] { a64 = 7; }, true, "7", "7"},
      {"u32", {&u32, "c", "h"}, [&] { u32 = 4000000000u; }, true, "4000000000", "4000000000"},
      {"f32", {&f32, "c", "h"}, [&] { f32 = 0.1f; }, true, "0.1", "0.1"},
      {"f64", {&f64, "c", "h"}, [&] { f64 = 1.5e-7; }, true, "1.5e-07", "1.5e-07"},
      {"string", {&str, "c", "h"}, [&] { str = "boom"; }, false, "boom", "\"boom\""},
      {"any",
       {&any, "c", "h"},
       [&] { any.Store("read failed"); },
       false,
       "read failed",
       "\"read failed\""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rec.IsNumeric(), c.numeric);
    if (std::string(c.name) != "any") {  // an empty holder is never zero
      EXPECT_TRUE(c.rec.IsZero());
      EXPECT_FALSE(c.rec.IsValid());
    }
    c.set();
    EXPECT_FALSE(c.rec.IsZero());
    EXPECT_TRUE(c.rec.IsValid());
    EXPECT_EQ(c.rec.GetValAsString(), c.text);
    EXPECT_EQ(c.rec.Value().dump(), c.json);
    EXPECT_EQ(c.rec.MarshalValue().dump(), std::string("{\"cnt\":") + c.json + "}");
    EXPECT_EQ(c.rec.NumericValue().has_value(), c.numeric);
    // The holder ends up zero here too, although it did not start so: it now holds a string, which
    // clearing replaces with "".
    c.rec.ClearValue();
    EXPECT_TRUE(c.rec.IsZero());
  }
}

// One record serves all cases since it points at v. The shorter notation is expected: 1e6 is
// written out while 1e21 keeps its exponent, and 0.0001 is written out while -2.5e-5 is not.
TEST(CCounterRec, FloatTextForms) {
  double v = 0;
  CCounterRec r(&v, "f", "h");
  struct {
    double in;
    const char* text;
  } cases[] = {{1e6, "1000000"},
               {123.25, "123.25"},
               {0.0001, "0.0001"},
               {1e21, "1e+21"},
               {-2.5e-5, "-2.5e-05"}};
  for (auto& c : cases) {
    v = c.in;
    EXPECT_EQ(r.GetValAsString(), c.text) << c.in;
  }
}

TEST(CCounterRec, HolderAndUnsupported) {
  AtomicValue any;
  CCounterRec holder(&any, "errRxReadLast", "last read error");
  // Nothing held: never zero, value null.
  EXPECT_FALSE(holder.IsZero());
  EXPECT_EQ(holder.Value().dump(), "null");
  // A stored empty string counts as zero, unlike a holder that was never stored to.
  any.Store("");
  EXPECT_TRUE(holder.IsZero());
  // A non-string content is never zero and survives clearing.
  any.Store(CounterJson(42));
  EXPECT_FALSE(holder.IsZero());
  holder.ClearValue();
  EXPECT_EQ(holder.Value().dump(), "42");
  EXPECT_EQ(holder.GetValAsString(), "42");

  CCounterRec none;
  none.Name = "nothing";
  EXPECT_FALSE(none.IsZero());
  EXPECT_FALSE(none.IsNumeric());
  EXPECT_EQ(none.GetValAsString(), "N/A");
  EXPECT_EQ(none.Value().dump(), "null");
  Capture cap;
  // The line is printed although DumpZero is off: an unsupported record is not zero, and that
  // alone makes it valid. The name is padded to 30 characters and "N/A" right-aligned in 10.
  none.Dump(cap.file());
  EXPECT_EQ(cap.text(), "nothing                        :        N/A \n");
}

TEST(CCounterRec, MetaAndInfoDefaults) {
  uint64_t t = 5, e = 0;
  CCounterRec ticks(&t, "ticks", "ticks", "ops");
  // The counter's value 5 does not appear, since only the description is written; "zero" is the
  // DumpZero flag, not a statement about the value.
  EXPECT_EQ(
      ticks.MarshalMetaAndVal().dump(),
      R"({"name":"ticks","help":"ticks","unit":"ops","no_clear":false,"zero":false,"info":18})");
  // On a temporary the with... calls return an rvalue reference, so err is moved from it before
  // the temporary ends with this statement.
  CCounterRec err =
      CCounterRec(&e, "errClosing", "Error closing handler", "num").withNoClear().withDumpZero();
  EXPECT_EQ(
      err.MarshalMetaAndVal().dump(),
      R"({"name":"errClosing","help":"Error closing handler","unit":"num","no_clear":true,"zero":true,"info":20})");
  EXPECT_EQ(CCounterRec(&e, "x", "h").withInfo(7).Info, 7);
}

TEST(CCounterRec, ClearRespectsNoClear) {
  uint64_t kept = 9, cleared = 9;
  CCounterRec a = CCounterRec(&kept, "kept", "h").withNoClear();
  CCounterRec b(&cleared, "cleared", "h");
  a.ClearValue();
  b.ClearValue();
  EXPECT_EQ(kept, 9u);
  EXPECT_EQ(cleared, 0u);
}

TEST(CCounterDb, ValuesMetaClearAndHook) {
  uint64_t add = 5, remove = 2, active = 0, errA = 0;
  uint64_t always = 0;
  CCounterDb db("ns");
  int hookCalls = 0;
  db.Add({{&add, "addClient", "add client", "ops"},
          {&remove, "removeClient", "remove client", "ops"},
          {&active, "activeClient", "active client", "ops"},
          {&errA, "errInvalidMac", "err invalid mac", "ops"}})
      .Add(CCounterRec(&always, "zzz", "always shown").withDumpZero())
      .SetIOpt([&] {
        ++hookCalls;
        // Gives 5 - 2 = 3 here. The comparison keeps the unsigned subtraction from wrapping round
        // when remove exceeds add.
        active = remove < add ? add - remove : 0;
      });

  // Zero counters are left out, except DumpZero; keys ascending; the hook ran first.
  EXPECT_EQ(db.MarshalValues(false).dump(),
            R"({"activeClient":3,"addClient":5,"removeClient":2,"zzz":0})");
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(db.MarshalValues(true).dump(),
            R"({"activeClient":3,"addClient":5,"errInvalidMac":0,"removeClient":2,"zzz":0})");

  auto meta = db.MarshalMeta();
  EXPECT_EQ(meta["name"], "ns");
  ASSERT_EQ(meta["meta"].size(), 5u);
  // Index 3 is errInvalidMac, the fourth record added; its name begins with "err", hence 20.
  EXPECT_EQ(meta["meta"][3]["info"], 20);  // records keep their order
  // Holds because the JSON type keeps insertion order; a sorted object would put "meta" first.
  EXPECT_EQ(meta.begin().key(), "name");

  db.ClearValues();
  // Two MarshalValues calls and one ClearValues make three, so clearing runs the hook as well and
  // MarshalMeta does not.
  EXPECT_EQ(hookCalls, 3);
  // The hook runs again and derives activeClient from the cleared counters, 0 and 0, so it stays 0
  // and is left out.
  EXPECT_EQ(db.MarshalValues(false).dump(), R"({"zzz":0})");
}

TEST(CCounterDb, DumpLines) {
  uint64_t ticks = 12, zero = 0;
  CCounterDb db("timerw");
  db.Add({{&ticks, "ticks", "ticks", "ops"}, {&zero, "activeTimer", "active timers"}});
  Capture cap;
  // activeTimer is zero without DumpZero and therefore gets no line.
  db.Dump(cap.file());
  EXPECT_EQ(cap.text(),
            " counters db: timerw\n"
            "ticks                          :         12 \n"
            " ===\n");
}

TEST(CCounterDbVec, ValuesLeaveOutEmptyParts) {
  CtxTree t;
  // With all counters at zero each database result is empty, which empties the sub-vector's result
  // in turn, so not even the names remain.
  EXPECT_EQ(t.ctx.MarshalValues(false).dump(), "{}");
  EXPECT_EQ(
      t.ctx.MarshalValues(true).dump(),
      R"({"Async Handler":{"Async Handler Mgr":{"errHandling":0,"sentToMain":0}},"timerw":{"activeTimer":0,"processedEvents":0,"ticks":0}})");
  t.ticks = 3;
  EXPECT_EQ(t.ctx.MarshalValues(false).dump(), R"({"timerw":{"ticks":3}})");
  t.sentToMain.fetch_add(2);
  EXPECT_EQ(t.ctx.MarshalValues(false).dump(),
            R"({"Async Handler":{"Async Handler Mgr":{"sentToMain":2}},"timerw":{"ticks":3}})");
}

TEST(CCounterDbVec, GeneralCountersQueries) {
  struct Case {
    const char* params;
    // nullptr means that only the presence of the top-level names is checked, not the full text.
    const char* want;
  } cases[] = {
      {"", R"({"Async Handler":{"Async Handler Mgr":{"sentToMain":4}},"timerw":{"ticks":3}})"},
      {R"({"api_h":"abc"})",
       R"({"Async Handler":{"Async Handler Mgr":{"sentToMain":4}},"timerw":{"ticks":3}})"},
      {R"({"mask":["timerw"]})", R"({"timerw":{"ticks":3}})"},
      {R"({"mask":["Async Handler Mgr"]})",
       R"({"Async Handler":{"Async Handler Mgr":{"sentToMain":4}}})"},
      // Sub-vector names are not matched by the mask.
      {R"({"mask":["Async Handler"]})", "{}"},
      {R"({"MASK":["timerw"],"Zero":true})",
       R"({"timerw":{"activeTimer":0,"processedEvents":0,"ticks":3}})"},
      {R"({"mask":null,"zero":null})",
       R"({"Async Handler":{"Async Handler Mgr":{"sentToMain":4}},"timerw":{"ticks":3}})"},
      {R"({"meta":true})",
       R"({"timerw":{"name":"timerw","meta":[{"name":"activeTimer","help":"active timers","unit":"timers","no_clear":false,"zero":false,"info":18},{"name":"processedEvents","help":"processed events","unit":"","no_clear":false,"zero":false,"info":18},{"name":"ticks","help":"ticks","unit":"ops","no_clear":false,"zero":false,"info":18}]}})"},
      // Meta wins over mask.
      {R"({"meta":true,"mask":["Async Handler Mgr"]})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // A new tree for each query, so that the cases do not depend on their order.
    CtxTree t;
    t.ticks = 3;
    t.sentToMain = 4;
    ApiCntParams p;
    auto r = t.ctx.GeneralCounters(nullptr, c.params, &p);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (c.want != nullptr)
      EXPECT_EQ(r->dump(), c.want);
    else
      EXPECT_TRUE(r->contains("timerw") && !r->contains("Async Handler"));
  }
}

TEST(CCounterDbVec, GeneralCountersClearWinsAndSkipsSubVectors) {
  CtxTree t;
  t.ticks = 3;
  t.sentToMain = 4;
  // Clear is honoured before meta and mask: the answer is null rather than meta data.
  auto r = t.ctx.GeneralCounters(nullptr, R"({"clear":true,"meta":true,"mask":["timerw"]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(t.ticks, 0u);
  EXPECT_EQ(t.sentToMain.load(), 4u);  // sub-vectors are not cleared
}

TEST(CCounterDbVec, GeneralCountersErrors) {
  CtxTree t;
  // The caller's error is answered although the params "{}" would decode without trouble.
  Error given("api gate refused");
  auto r = t.ctx.GeneralCounters(&given, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "api gate refused");

  // A mask can fail in two ways: as a whole when it is not an array, reported against []string, or
  // by one element, reported against string.
  struct {
    const char* params;
    const char* text;
  } bad[] = {
      {R"({"meta":1})", "cannot decode number into field ApiCntParams.meta of type bool"},
      {R"({"mask":"timerw"})",
       "cannot decode string into field ApiCntParams.mask of type []string"},
      {R"({"mask":[1]})", "cannot decode number into field ApiCntParams.mask of type string"},
      {R"([true])", "cannot decode array into ApiCntParams"},
      {R"({"meta":)", "invalid params: not valid JSON"},
  };
  for (auto& b : bad) {
    auto e = t.ctx.GeneralCounters(nullptr, b.params);
    ASSERT_FALSE(e.has_value()) << b.params;
    EXPECT_EQ(e.error().text(), b.text);
  }
}

TEST(CCounterDbVec, DecodeKeepsExistingValuesAndPrefersExactKeys) {
  ApiCntParams p;
  p.Zero = true;
  p.Mask = {"old"};
  // The exact key "meta" wins whether a differently cased spelling comes before or after it. Zero
  // and Mask are absent from the text and keep their earlier values.
  ASSERT_TRUE(decodeApiCntParams(R"({"META":false,"meta":true,"Meta":false})", p).has_value());
  EXPECT_TRUE(p.Meta);
  EXPECT_TRUE(p.Zero);
  EXPECT_EQ(p.Mask, std::vector<std::string>{"old"});
  ASSERT_TRUE(decodeApiCntParams(R"({"mask":null})", p).has_value());
  EXPECT_TRUE(p.Mask.empty());
}

TEST(CCounterDbVec, RemoveKeepsOrderAndFreesName) {
  uint64_t x = 1;
  CCounterDb a("a"), b("b"), c("c"), b2("b");
  // All four records share x; nothing requires a counter to belong to a single database.
  for (CCounterDb* db : {&a, &b, &c, &b2}) db->Add({&x, "x", "h"});
  CCounterDbVec v("v");
  v.Add(&a).Add(&b).Add(&c);
  v.Remove("b");
  v.Remove("nope");
  ASSERT_EQ(v.Dbs().size(), 2u);
  EXPECT_EQ(v.Dbs()[0]->Name, "a");
  EXPECT_EQ(v.Dbs()[1]->Name, "c");
  v.Add(&b2);  // the name is free again
  // b2 was added last but appears between a and c, because values are sorted by name whereas Dbs()
  // keeps the order of adding.
  EXPECT_EQ(v.MarshalValues(false).dump(), R"({"a":{"x":1},"b":{"x":1},"c":{"x":1}})");

  CCounterDbVec s1("s1");
  v.AddVec(&s1);
  v.Remove("s1");  // names a sub-vector, not a database: nothing happens
  EXPECT_EQ(v.SubVecs().size(), 1u);
  v.RemoveVec("s1");
  EXPECT_TRUE(v.SubVecs().empty());
  // Adding s1 a second time works only because RemoveVec freed its name; a name still in use would
  // abort the process.
  v.AddVec(&s1);
}

TEST(CCounterDbVecDeathTest, DuplicateNamesAbort) {
  // The block runs in a child process, so the abort ends that process only, and the message is
  // matched against its error output.
  EXPECT_DEATH(
      {
        CtxTree t;
        CCounterDb again("timerw");
        t.ctx.Add(&again);
      },
      " same key is added twice timerw");
  // Here a sub-vector takes the name of a database, which clashes because both share one name
  // space.
  EXPECT_DEATH(
      {
        CtxTree t;
        CCounterDbVec clash("timerw");
        t.ctx.AddVec(&clash);
      },
      " same key is added twice timerw");
}

TEST(CCounterDbVec, DumpVisitsOwnDatabasesOnly) {
  CtxTree t;
  t.ticks = 1;
  // Non-zero, so that the counter would show up in the text if Dump went into the sub-vector.
  t.sentToMain = 1;
  Capture cap;
  // The first " ===" closes the database and the second closes the vector.
  t.ctx.Dump(cap.file());
  EXPECT_EQ(cap.text(),
            " counters ctx dbvec\n"
            " counters db: timerw\n"
            "ticks                          :          1 \n"
            " ===\n"
            " ===\n");
}

TEST(CCounterDbVec, ForEachNumericWalksSubVectorsFirst) {
  CtxTree t;
  std::string text;
  CCounterDb strings("strings");
  std::string s = "x";
  // This record is skipped for its kind, not for its value, which is not empty.
  strings.Add({&s, "text", "not numeric"});
  t.async.Add(&strings);
  t.sentToMain = 6;
  t.ctx.ForEachNumeric(
      [&](std::span<const std::string> path, const CCounterDb& db, const CCounterRec& rec) {
        for (const auto& p : path) text += p + "/";
        // Dereferencing the optional relies on ForEachNumeric passing numeric records only; a
        // string record would yield nullopt. std::to_string writes six decimals, so 6 becomes
        // 6.000000.
        text += db.Name + "." + rec.Name + "=" + std::to_string(*rec.NumericValue()) + ";";
      });
  // Zero counters are visited too, unlike in MarshalValues with zero off.
  EXPECT_EQ(text,
            "Async Handler/Async Handler Mgr.sentToMain=6.000000;"
            "Async Handler/Async Handler Mgr.errHandling=0.000000;"
            "timerw.activeTimer=0.000000;timerw.processedEvents=0.000000;timerw.ticks=0.000000;");
  int all = 0;
  t.ctx.ForEachRecord([&](auto, const auto&, const auto&) { ++all; });
  // Three records in timerw, two in the manager's database and the one string record that the
  // numeric walk left out.
  EXPECT_EQ(all, 6);
}

}  // namespace
}  // namespace zel
