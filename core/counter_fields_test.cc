/*
 * Checks the counter record helpers on small sample records. The first test runs AddCounters and
 * SubCounters over a record that mixes plain, peak, list, embedded and text fields with one field
 * left out of the table, then encodes a record as JSON. The second raises a LiveCounters object
 * from several threads and compares the copy from NonAtomic() with exact totals.
 */
#include "core/counter_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

struct Inner {
  uint64_t x = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("x", &Inner::x)); }
};

// Every kind of field a counter record holds.
struct Rec {
  uint64_t a = 0;
  uint64_t peak = 0;
  std::vector<uint64_t> perWorker;
  Inner inner;
  std::string last;    // a current value: the receiver's stays
  uint64_t hidden = 0;  // not in the table: neither written nor added

  static constexpr auto jsonFields() {
    using T = Rec;
    namespace j = zel::json;
    return j::fields(j::field("a", &T::a), j::field("peak", &T::peak, j::peak),
                     j::field("per_worker", &T::perWorker), j::embed(&T::inner),
                     j::field("last", &T::last));
  }
};

TEST(CounterRecord, AddSubAndJsonFollowTheTable) {
  struct Case {
    const char* name;
    bool add;
    Rec into, other;
    uint64_t a, peak;
    std::vector<uint64_t> perWorker;
    uint64_t x;
  };
  // Each row gives both operands, then the expected a, peak, perWorker and x. In the sub row, peak
  // is still max(3, 7) = 7, the missing second list element counts as 0 and wraps to 2^64 - 4, and
  // x = 2 - 3 wraps to 2^64 - 1.
  const Case cases[] = {
      {"add", true, {5, 3, {1}, {2}, "mine", 9}, {2, 7, {1, 4}, {3}, "theirs", 1}, 7, 7, {2, 4}, 5},
      {"sub", false, {5, 3, {1}, {2}, "mine", 9}, {2, 7, {1, 4}, {3}, "theirs", 1}, 3, 7,
       {0, static_cast<uint64_t>(-4)}, static_cast<uint64_t>(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r = c.into;
    c.add ? AddCounters(r, c.other) : SubCounters(r, c.other);
    EXPECT_EQ(r.a, c.a);
    EXPECT_EQ(r.peak, c.peak);
    EXPECT_EQ(r.perWorker, c.perWorker);
    EXPECT_EQ(r.inner.x, c.x);
    EXPECT_EQ(r.last, "mine");
    EXPECT_EQ(r.hidden, 9u);
  }
  // The embedded record adds no object of its own: x stands beside the outer keys, and hidden is
  // absent.
  EXPECT_EQ(json::encode(cases[0].into), R"({"a":5,"peak":3,"per_worker":[1],"x":2,"last":"mine"})");
}

struct Flat {
  uint64_t a = 0, b = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("a", &Flat::a), json::field("b", &Flat::b));
  }
};

TEST(CounterRecord, LiveTwinCountsEveryRaiseFromManyThreads) {
  LiveCounters<Flat> live;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        bump(live.a);
        bump(live.b, 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  const Flat f = live.NonAtomic();
  EXPECT_EQ(f.a, 40000u);
  EXPECT_EQ(f.b, 80000u);
}

}  // namespace
}  // namespace zel
