// The traffic filter's table of remembered sources under its bounds (max_sources,
// idle_timeout), driven by random sightings against a plain model of what it must remember.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "plugins/zel_proxy/filter/cached_time.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"

namespace zel::proxy {
namespace {

std::array<uint8_t, 4> addr(uint32_t i) {
  return {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}

// What the table must hold: unlisted sources by their last sighting (time, then order).
struct Model {
  uint64_t cap;
  int64_t idle;
  std::map<uint32_t, std::pair<int64_t, uint64_t>> lastSeen;  // source -> (second, order)
  // Grows with each sighting, so it ranks sources seen within the same second, which the time
  // alone cannot.
  uint64_t order = 0;
  uint64_t forgotten = 0;
  uint64_t expired = 0;

  // Scans every entry instead of relying on order. The limit is inclusive: with idle 3, a source
  // seen at second 100 stays at 102 and goes at 103.
  void expire(int64_t now) {
    for (auto it = lastSeen.begin(); it != lastSeen.end();) {
      if (idle > 0 && now - it->second.first >= idle) {
        it = lastSeen.erase(it);
        ++expired;
      } else {
        ++it;
      }
    }
  }
  // Expiry comes first, as in the filter: a source that is both idle and oldest counts as expired,
  // not forgotten, and a source returning after its idle time is entered as new.
  void see(uint32_t src, int64_t now) {
    expire(now);
    // A source still remembered needs no room, so a full table loses nothing when it is seen
    // again.
    if (!lastSeen.contains(src) && cap != 0) {
      while (lastSeen.size() >= cap) {
        auto oldest = std::min_element(lastSeen.begin(), lastSeen.end(), [](auto& a, auto& b) {
          return a.second.second < b.second.second;
        });
        lastSeen.erase(oldest);
        ++forgotten;
      }
    }
    lastSeen[src] = {now, ++order};
  }
};

// One pair of bounds under one list mode; 0 turns the bound in question off.
struct Case {
  bool allowlist;
  uint64_t cap;
  int64_t idleSec;
};

class SourceTable : public ::testing::TestWithParam<Case> {};

TEST_P(SourceTable, RandomSightingsMatchTheModel) {
  const Case c = GetParam();
  // The clock is shared by the whole process, so its value is put back at the end for other tests.
  const int64_t saved = cachedUnixTime.load();
  int64_t now = 1'700'000'000;
  cachedUnixTime.store(now);

  // Sources 0..9 are listed: even ones allowed, odd ones blocked; they are never forgotten.
  IpsFilterList list;
  list.enable_allowlist = c.allowlist;
  std::set<uint32_t> listed;
  for (uint32_t i = 0; i < 10; ++i) {
    IpsFilterData e;
    e.ip = Ipv6Key::fromBytes(addr(i)).toString();
    e.is_blocklist = i % 2 == 1;
    e.is_allowlist = !e.is_blocklist;
    e.tenant = "t";
    e.uuid = "u" + std::to_string(i);
    list.ip_list.push_back(e);
    listed.insert(i);
  }
  TrafficFilterManagerS mgr{Logger{}};
  mgr.Init(list);
  SourceLimits limits;
  limits.max_sources = c.cap;
  limits.idle_timeout = std::chrono::seconds(c.idleSec);
  mgr.SetLimits(limits);

  Model model;
  model.cap = c.cap;
  model.idle = c.idleSec;
  // The seed is fixed for a given cap, so a failing run repeats exactly.
  std::mt19937 rng(12345 + c.cap);
  std::set<uint32_t> listedSeen;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    // About 3 steps in 100 move the clock, by 0 to 3 seconds, so many sightings share a second and
    // eviction has to follow their order.
    if (op < 3) {
      now += static_cast<int64_t>(rng() % 4);  // the clock moves on, sometimes not at all
      cachedUnixTime.store(now);
      continue;
    }
    // 190 of the 200 sources are unlisted, well above the largest cap of 50.
    const uint32_t src = static_cast<uint32_t>(rng() % 200);
    const ProcessIpResult r = mgr.ProcessIp(addr(src), 2055, "netflow", TrafficType::UDP);
    // The decision never depends on what the table remembers.
    if (listed.contains(src)) {
      EXPECT_EQ(r.allowed, src % 2 == 0) << src;
      EXPECT_FALSE(r.unlisted);
      listedSeen.insert(src);
      // A listed sighting expires idle unlisted sources too: ProcessIp leaves its short path when
      // expiry is due, and judge() calls ExpireIdle.
      model.expire(now);
    } else {
      EXPECT_EQ(r.allowed, !c.allowlist) << src;
      EXPECT_TRUE(r.unlisted);
      if (r.allowed) {
        EXPECT_EQ(r.tenant, kNoListTenant);
      }
      model.see(src, now);
    }

    // Steps that move the clock never get here, so the table and the model have both expired at
    // the current second before they are compared.
    if (step % 97 == 0 || step == 19999) {
      const ClientsMap& seen = mgr.Filter().ClientsSeenMap;
      // Equal sizes, with every expected source found below, leave no room for an extra one.
      ASSERT_EQ(seen.size(), model.lastSeen.size() + listedSeen.size()) << "step " << step;
      for (const auto& [s, t] : model.lastSeen) {
        auto it = seen.find(Ipv6Key::fromBytes(addr(s)));
        ASSERT_NE(it, seen.end()) << "source " << s << " forgotten too early";
        EXPECT_EQ(it->second->Apps.at("netflow").Udp.LastReceived, t.first);
      }
      for (uint32_t s : listedSeen) EXPECT_TRUE(seen.contains(Ipv6Key::fromBytes(addr(s))));
      EXPECT_EQ(mgr.sourceCounters().SourcesForgotten, model.forgotten);
      EXPECT_EQ(mgr.sourceCounters().SourcesExpired, model.expired);
      if (c.cap != 0) {
        EXPECT_LE(mgr.Filter().Unlisted.size(), c.cap);
      }
    }
  }
  // Listing also forgets what has gone idle.
  now += c.idleSec > 0 ? c.idleSec : 1;
  cachedUnixTime.store(now);
  // With an idle limit, the jump makes every unlisted source due, so the model empties. No
  // sighting follows, so Snapshot has to do the forgetting itself.
  model.expire(now);
  const SourcesSnapshot snap = mgr.Snapshot();
  EXPECT_EQ(snap.size(), model.lastSeen.size() + listedSeen.size());
  cachedUnixTime.store(saved);
}

// Covers the cap alone in both modes, idleness alone, both together, a table of one entry, and no
// bounds.
INSTANTIATE_TEST_SUITE_P(Bounds, SourceTable,
                         ::testing::Values(Case{false, 50, 0}, Case{true, 50, 0},
                                           Case{false, 0, 5}, Case{false, 30, 3},
                                           Case{true, 1, 2}, Case{false, 0, 0}));

TEST(SourceTableList, PagesInAddressOrderWithTotals) {
  SourcesSnapshot snap;
  for (const char* ip : {"10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.1"}) {
    SourceSnapshot s;
    s.Ip = ip;
    s.Blocked = std::string_view(ip) == "10.0.0.2";
    s.Apps.push_back({"netflow", AppInfo{{true, 5, 0}, {}}});
    snap.push_back(s);
  }
  EXPECT_EQ(CountSources(snap).total, 3u);
  EXPECT_EQ(CountSources(snap).blocked, 1u);
  EXPECT_EQ(ExportersListOf(snap).exporters.size(), 3u);
  // Sorted, the addresses end in 1, 2, 3; skipping one and keeping one leaves 10.0.0.2.
  const ExportersList page = ExportersListOf(snap, 1, 1);
  ASSERT_EQ(page.exporters.size(), 1u);
  EXPECT_EQ(page.exporters.begin()->first, "10.0.0.2");
  EXPECT_TRUE(page.exporters.begin()->second.blocked);
  // An offset equal to the total skips everything, and the limit of 0 means no limit.
  EXPECT_TRUE(ExportersListOf(snap, 3, 0).exporters.empty());
}

}  // namespace
}  // namespace zel::proxy
