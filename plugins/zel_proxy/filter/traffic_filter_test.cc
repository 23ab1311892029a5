/*
 * Tests how a configured list of addresses decides which senders of flow data are let through, and
 * how sightings are recorded and reported. An IpsFilterList is turned into a TrafficFilter, whose
 * config map holds the listed sources and whose seen map collects the sources that sent something;
 * TrafficFilterManagerS owns the current filter and answers ProcessIp against it. Tests set up the
 * manager with Init or SetTrafficFilter, feed it addresses, then check the answers, the maps or
 * the exporter listings. Sightings are stamped from the process-wide cachedUnixTime, so tests that
 * set this clock put it back for those that follow.
 */
#include "plugins/zel_proxy/filter/traffic_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/log_testing.h"
#include "plugins/zel_proxy/filter/cached_time.h"

namespace zel::proxy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {a, b, c, d};
}
Bytes v4mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}
Bytes v6(const char* text) {
  Bytes b(16);
  // EXPECT is used because ASSERT needs a void function. Unparsable text therefore marks the test
  // as failed but still returns whatever is in the buffer.
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

// Sets exactly one of the two flags, depending on blocked. An entry with neither flag has to be
// edited afterwards, as sampleList does.
IpsFilterData entry(std::string ip, std::string name, std::string uuid, std::string tenant,
                    bool blocked = false, std::string info = "") {
  IpsFilterData e;
  e.is_allowlist = !blocked;
  e.is_blocklist = blocked;
  e.ip = std::move(ip);
  e.name = std::move(name);
  e.uuid = std::move(uuid);
  e.tenant = std::move(tenant);
  // The text is raw JSON and appears unquoted in the encoded list, so it has to be valid JSON when
  // it isn't empty.
  e.exporter_info.text = std::move(info);
  return e;
}

IpsFilterList sampleList(bool allowlist, bool ipPortName) {
  IpsFilterList l;
  l.enable_allowlist = allowlist;
  l.use_ip_port_name = ipPortName;
  l.ip_list = {
      entry("10.1.2.3", "r1", "u1", "t1", false, R"({"site":"a"})"),
      entry("10.9.9.9", "bad", "ubad", "t9", /*blocked=*/true),
      entry("not-an-ip", "x", "x", "tx"),
      entry("10.1.2.4", "", "", "t2"),
      entry("10.1.2.5", "n5", "", ""),
      entry("2001:db8::1", "v6", "u6", "t6"),
      entry("::ffff:10.1.2.6", "", "", "t7"),
  };
  l.ip_list[3].is_allowlist = false;  // neither allow nor block flag: still allowed
  return l;
}

// One row holds the mode of the list, the incoming address and port, and the full expected answer.
// The expected texts are empty whenever the source is refused.
struct ProcessIpCase {
  const char* what;
  bool allowlist;
  bool ipPortName;
  Bytes src;
  uint16_t port;
  bool allowed;
  bool unlisted;
  const char* uuid;
  const char* name;
  const char* tenant;
  const char* opaque;
};

TEST(TrafficFilterTest, ProcessIpDecisionsAndNames) {
  const ProcessIpCase cases[] = {
      {"listed v4 as 4 bytes", true, false, v4(10, 1, 2, 3), 2055, true, false, "u1", "r1", "t1",
       R"({"site":"a"})"},
      {"listed v4 as mapped 16 bytes", true, false, v4mapped(10, 1, 2, 3), 2055, true, false, "u1",
       "r1", "t1", R"({"site":"a"})"},
      {"blocked entry", true, false, v4(10, 9, 9, 9), 2055, false, false, "", "", "", ""},
      {"empty name and uuid use ip", true, false, v4(10, 1, 2, 4), 1, true, false, "10.1.2.4",
       "10.1.2.4", "t2", ""},
      {"empty uuid uses name", true, false, v4(10, 1, 2, 5), 1, true, false, "n5", "n5", "", ""},
      {"listed v6", true, false, v6("2001:db8::1"), 9, true, false, "u6", "v6", "t6", ""},
      {"entry written in mapped form matches 4 bytes", true, false, v4(10, 1, 2, 6), 1, true, false,
       "::ffff:10.1.2.6", "::ffff:10.1.2.6", "t7", ""},
      {"unknown source, allowlist", true, false, v4(10, 7, 7, 7), 1, false, true, "", "", "", ""},
      {"5-byte address, allowlist", true, false, Bytes{10, 1, 2, 3, 4}, 1, false, true, "", "", "",
       ""},
      {"ip:port name", true, true, v4(10, 1, 2, 3), 2055, true, false, "10.1.2.3:2055",
       "10.1.2.3:2055", "t1", R"({"site":"a"})"},
      {"ip:port name, other port", true, true, v4mapped(10, 1, 2, 3), 2056, true, false,
       "10.1.2.3:2056", "10.1.2.3:2056", "t1", R"({"site":"a"})"},
      {"ip:port name, v6 without brackets", true, true, v6("2001:db8::1"), 2055, true, false,
       "2001:db8::1:2055", "2001:db8::1:2055", "t6", ""},
      {"ip:port name, blocked entry", true, true, v4(10, 9, 9, 9), 2055, false, false, "", "", "",
       ""},
      {"unknown source, blocklist", false, false, v4(10, 7, 7, 7), 2055, true, true, "10.7.7.7",
       "10.7.7.7", "None", ""},
      {"unknown mapped source, blocklist", false, false, v4mapped(10, 7, 7, 8), 2055, true, true,
       "10.7.7.8", "10.7.7.8", "None", ""},
      {"unknown v6 source, blocklist", false, false, v6("2001:db8::99"), 2055, true, true,
       "2001:db8::99", "2001:db8::99", "None", ""},
      {"unknown source, blocklist, ip:port", false, true, v4(10, 7, 7, 7), 65535, true, true,
       "10.7.7.7:65535", "10.7.7.7:65535", "None", ""},
      {"empty address is the zero key", false, false, Bytes{}, 1, true, true, "::", "::", "None",
       ""},
      {"blocked entry, blocklist", false, false, v4(10, 9, 9, 9), 1, false, false, "", "", "", ""},
      {"listed, blocklist", false, false, v4(10, 1, 2, 3), 1, true, false, "u1", "r1", "t1",
       R"({"site":"a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a manager of its own; with a shared one, round 0 could meet a record left by
    // an earlier row and the creating path would go untested.
    TrafficFilterManagerS mgr{Logger{}};
    mgr.Init(sampleList(c.allowlist, c.ipPortName));
    // The first datagram creates the seen record; the second is judged from it and must
    // give the same answer, under the same record number.
    uint64_t source = 0;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ProcessIpResult r = mgr.ProcessIp(c.src, c.port, "netflow", TrafficType::UDP);
      EXPECT_EQ(r.allowed, c.allowed);
      EXPECT_EQ(r.unlisted, c.unlisted);
      // Only a decision named by the record's own texts carries its number.
      EXPECT_EQ(r.source != 0, c.allowed && !c.ipPortName);
      // Record numbers aren't known in advance, so the first round's number is kept and the second
      // round is compared with it.
      if (round == 0) source = r.source;
      EXPECT_EQ(r.source, source);
      EXPECT_EQ(r.uuid, c.uuid);
      EXPECT_EQ(r.name, c.name);
      EXPECT_EQ(r.tenant, c.tenant);
      EXPECT_EQ(r.opaqueInfo, c.opaque);
    }
  }
}

TEST(TrafficFilterTest, FourAndSixteenByteFormsShareOneRecord) {
  TrafficFilterManagerS mgr{Logger{}};
  mgr.Init(sampleList(true, false));
  mgr.ProcessIp(v4(10, 7, 7, 7), 1, "netflow", TrafficType::UDP);
  mgr.ProcessIp(v4mapped(10, 7, 7, 7), 1, "netflow", TrafficType::UDP);
  mgr.ProcessIp(v4(10, 1, 2, 3), 1, "netflow", TrafficType::UDP);
  mgr.ProcessIp(v4mapped(10, 1, 2, 3), 1, "plexo", TrafficType::HTTP);
  const TrafficFilter& f = mgr.Filter();
  EXPECT_EQ(f.ClientsSeenMap.size(), 2u);
  // A configured source's seen record is its config record, not a copy.
  const Ipv6Key k = Ipv6Key::fromBytes(v4(10, 1, 2, 3));
  EXPECT_EQ(f.ClientsSeenMap.at(k).get(), f.ClientsConfigMap.at(k).get());
  EXPECT_EQ(f.ClientsSeenMap.at(k)->IpPortPrefix, "10.1.2.3:");
  // The 4-byte sighting came from netflow and the mapped one from plexo, and both land in the one
  // record.
  EXPECT_EQ(f.ClientsSeenMap.at(k)->Apps.size(), 2u);
}

// Sightings of one source by applications in turn each land on their own application's
// entry, whichever application saw the source last.
TEST(TrafficFilterTest, SightingsGoToTheApplicationThatSawTheSource) {
  const int64_t saved = cachedUnixTime.load();
  TrafficFilterManagerS mgr{Logger{}};
  mgr.Init(sampleList(true, false));
  // The applications take turns so that the latest sighting often belongs to the other one.
  // Netflow's UDP time goes 100, 300, 400 and must stay at 400 when plexo reports at 500; plexo's
  // HTTP time must stay at 200 when its own UDP sighting arrives.
  const struct {
    int64_t now;
    const char* app;
    TrafficType type;
  } seen[] = {{100, "netflow", TrafficType::UDP},
              {200, "plexo", TrafficType::HTTP},
              {300, "netflow", TrafficType::UDP},
              {400, "netflow", TrafficType::UDP},
              {500, "plexo", TrafficType::UDP}};
  for (const auto& s : seen) {
    cachedUnixTime.store(s.now);
    mgr.ProcessIp(v4(10, 1, 2, 3), 1, s.app, s.type);
  }
  // Restored before the ASSERT below, which returns from the test on failure and would skip a
  // later restore.
  cachedUnixTime.store(saved);
  const auto& apps = mgr.Filter().ClientsSeenMap.at(Ipv6Key::fromBytes(v4(10, 1, 2, 3)))->Apps;
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_TRUE(apps.at("netflow").Udp.Seen);
  EXPECT_EQ(apps.at("netflow").Udp.LastReceived, 400);
  EXPECT_FALSE(apps.at("netflow").Http.Seen);
  EXPECT_EQ(apps.at("plexo").Http.LastReceived, 200);
  EXPECT_EQ(apps.at("plexo").Udp.LastReceived, 500);
}

// A source seen by one application and then by another whose name has the same length and
// differs in one byte (first, middle or last; lengths around the word sizes the comparison
// uses) gets a sighting of its own, and the first one's stays as it was.
TEST(TrafficFilterTest, ApplicationNamesDifferingInOneByteAreApart) {
  const int64_t saved = cachedUnixTime.load();
  for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 40}) {
    // For n = 8 this changes byte 0, 4 or 7. For n = 1 all three positions are 0, so the same pair
    // is simply tried three times.
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      const std::string first(n, 'a');
      std::string second = first;
      second[at] = 'b';
      SCOPED_TRACE(first + " then " + second);
      TrafficFilterManagerS mgr{Logger{}};
      mgr.Init(sampleList(true, false));
      const int64_t times[] = {100, 200, 300};
      // The second name is sent twice on purpose: at 200 it must get a new entry although the
      // source was last seen under a lookalike name, and at 300 it must find that entry again.
      // Were the names confused, the first entry's time would move on from 100.
      const std::string* apps[] = {&first, &second, &second};
      for (int i = 0; i < 3; ++i) {
        cachedUnixTime.store(times[i]);
        mgr.ProcessIp(v4(10, 1, 2, 3), 1, *apps[i], TrafficType::UDP);
      }
      const auto& seen = mgr.Filter().ClientsSeenMap.at(Ipv6Key::fromBytes(v4(10, 1, 2, 3)))->Apps;
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen.at(first).Udp.LastReceived, 100);
      EXPECT_EQ(seen.at(second).Udp.LastReceived, 300);
    }
  }
  cachedUnixTime.store(saved);
}

TEST(TrafficFilterTest, NoListMeansEveryoneBlocked) {
  TrafficFilterManagerS mgr{Logger{}};  // before Init: the empty allowlist
  EXPECT_FALSE(mgr.ProcessIp(v4(10, 1, 2, 3), 1, "netflow", TrafficType::UDP).allowed);
  // The starting state refuses by being in allowlist mode with no entries: every source is
  // unlisted, and unlisted sources don't pass in that mode.
  EXPECT_TRUE(mgr.IpFilterList().enable_allowlist);
  EXPECT_TRUE(mgr.IpFilterList().ip_list.empty());
}

// Resets the shared clock in TearDown, which gtest also runs after a fatal assertion, so tests on
// this fixture can set the time without restoring it themselves.
class CachedTimeFixture : public ::testing::Test {
 protected:
  void TearDown() override { cachedUnixTime.store(0); }
};

using ExportersListTest = CachedTimeFixture;

TEST_F(ExportersListTest, JsonDocument) {
  TrafficFilterManagerS mgr{Logger{}};
  mgr.Init(sampleList(true, false));
  cachedUnixTime.store(1741356309);  // 2025-03-07 14:05:09 UTC
  mgr.ProcessIp(v4(10, 1, 2, 3), 2055, "netflow", TrafficType::UDP);
  mgr.ProcessIp(v4(10, 9, 9, 9), 2055, "netflow", TrafficType::UDP);
  // Moving the clock by one second between the two applications makes their timestamps differ, so
  // a time written to the wrong application or protocol shows up in the text.
  cachedUnixTime.store(1741356310);
  mgr.ProcessIp(v6("2001:db8::2"), 40000, "plexo", TrafficType::HTTP);
  mgr.ProcessIp(v4(10, 1, 2, 3), 40000, "plexo", TrafficType::HTTP);

  ExportersList all;
  mgr.GetExportersList(all, false);
  // A protocol with no sighting is still written out, with time 0 shown as the Unix epoch, so
  // readers of the document must look at seen and not at the date.
  const std::string never = R"({"seen":false,"last_received":"1970-01-01 00:00:00 +0000 UTC"})";
  const std::string udp09 = R"({"seen":true,"last_received":"2025-03-07 14:05:09 +0000 UTC"})";
  const std::string http10 = R"({"seen":true,"last_received":"2025-03-07 14:05:10 +0000 UTC"})";
  // The comparison is on the exact text, which fixes the order of keys, exporters and applications
  // as well as the values. 2001:db8::2 is reported blocked because the sample list only holds
  // 2001:db8::1.
  const std::string want = R"({"exporters":{)"
                           R"("10.1.2.3":{"blocked":false,"apps":{)"
                           R"("netflow":{"udp":)" +
                           udp09 + R"(,"http":)" + never +
                           R"(},)"
                           R"("plexo":{"udp":)" +
                           never + R"(,"http":)" + http10 +
                           R"(}}},)"
                           R"("10.9.9.9":{"blocked":true,"apps":{"netflow":{"udp":)" +
                           udp09 + R"(,"http":)" + never +
                           R"(}}},)"
                           R"("2001:db8::2":{"blocked":true,"apps":{"plexo":{"udp":)" +
                           never + R"(,"http":)" + http10 + R"(}}}}})";
  EXPECT_EQ(json::encode(all), want);

  ExportersList blocked;
  mgr.GetBlockedExportersList(blocked);
  ASSERT_EQ(blocked.exporters.size(), 2u);
  EXPECT_TRUE(blocked.exporters.contains("10.9.9.9"));
  EXPECT_TRUE(blocked.exporters.contains("2001:db8::2"));
  EXPECT_EQ(blocked.exporters.at("10.9.9.9"), all.exporters.at("10.9.9.9"));
}

// The blocked flag in the listing and the allowed answer of ProcessIp are separate things here.
// The second call is judged from the existing record, so deriving its answer from the listed flag
// alone would wrongly refuse a source that passed the first time.
TEST_F(ExportersListTest, BlocklistModeUnknownSourcePassesButIsListedBlocked) {
  TrafficFilterManagerS mgr{Logger{}};
  mgr.Init(sampleList(false, false));
  EXPECT_TRUE(mgr.ProcessIp(v4(10, 7, 7, 7), 1, "netflow", TrafficType::UDP).allowed);
  EXPECT_TRUE(mgr.ProcessIp(v4(10, 7, 7, 7), 1, "netflow", TrafficType::UDP).allowed);
  ExportersList l;
  mgr.GetExportersList(l, false);
  ASSERT_TRUE(l.exporters.contains("10.7.7.7"));
  EXPECT_TRUE(l.exporters.at("10.7.7.7").blocked);
}

// Listing merges into the map it is given and doesn't clear it, so a caller that reuses an
// ExportersList keeps addresses from earlier listings. A fresh listing needs an empty object.
TEST_F(ExportersListTest, ListingAddsToCallersMap) {
  TrafficFilterManagerS mgr{Logger{}};
  mgr.Init(sampleList(true, false));
  mgr.ProcessIp(v4(10, 1, 2, 3), 1, "netflow", TrafficType::UDP);
  ExportersList l;
  l.exporters["10.1.2.3"].blocked = true;  // stale value under the same text is replaced
  l.exporters["192.0.2.1"];                // others are kept
  mgr.GetExportersList(l, false);
  EXPECT_FALSE(l.exporters.at("10.1.2.3").blocked);
  EXPECT_EQ(l.exporters.at("10.1.2.3").apps.size(), 1u);
  EXPECT_TRUE(l.exporters.contains("192.0.2.1"));
}

TEST(TrafficFilterManagerTest, UnchangedListKeepsSeenMapChangedListReplacesIt) {
  TrafficFilterManagerS mgr{Logger{}};
  const IpsFilterList list = sampleList(true, false);
  mgr.Init(list);
  mgr.ProcessIp(v4(10, 1, 2, 3), 1, "netflow", TrafficType::UDP);
  mgr.ProcessIp(v4(10, 7, 7, 7), 1, "netflow", TrafficType::UDP);
  // Kept to compare identity: equal addresses later mean the manager still holds the very same
  // filter object.
  const TrafficFilter* before = &mgr.Filter();

  // The same list again, built elsewhere: the current filter and its seen map stay.
  mgr.SetTrafficFilter(ToTrafficFilter(list, Logger{}), list);
  EXPECT_EQ(&mgr.Filter(), before);
  EXPECT_EQ(mgr.Filter().ClientsSeenMap.size(), 2u);

  // A null filter is ignored.
  mgr.SetTrafficFilter(nullptr, IpsFilterList{});
  EXPECT_EQ(&mgr.Filter(), before);

  // Only exporter_info differs: a new filter, an empty exporters list, the new list kept.
  IpsFilterList changed = list;
  changed.ip_list[0].exporter_info.text = R"({"site":"b"})";
  mgr.SetTrafficFilter(ToTrafficFilter(changed, Logger{}), changed);
  // Only the address is compared, as the old filter may be gone by now. The new filter was built
  // while the manager still held the old one, so the two can't share an address.
  EXPECT_NE(&mgr.Filter(), before);
  EXPECT_TRUE(mgr.Filter().ClientsSeenMap.empty());
  // Comparing the encoded forms covers the exporter_info text and the order of entries in one
  // check.
  EXPECT_EQ(json::encode(mgr.IpFilterList()), json::encode(changed));
  ExportersList l;
  mgr.GetExportersList(l, false);
  EXPECT_TRUE(l.exporters.empty());
  EXPECT_EQ(mgr.ProcessIp(v4(10, 1, 2, 3), 1, "netflow", TrafficType::UDP).opaqueInfo,
            R"({"site":"b"})");
}

// Sources judged lately are found again without the seen map: a replaced filter must
// not leave them judged by its records (Init and SetTrafficFilter both replace it).
TEST(TrafficFilterManagerTest, SourcesSeenBeforeAReplacementAreJudgedByTheNewList) {
  const IpsFilterList before = sampleList(true, false);
  IpsFilterList after = before;
  after.ip_list[0] = entry("10.1.2.3", "r1-new", "u1-new", "t1-new");
  after.ip_list[1].is_blocklist = false;  // 10.9.9.9 let through now
  after.ip_list[1].is_allowlist = true;
  after.ip_list.push_back(entry("10.7.7.7", "r7", "u7", "t7"));
  // The replacing step is a plain function pointer, which works because the lambdas below capture
  // nothing; they get the manager and the list as arguments.
  struct Case {
    const char* what;
    void (*replace)(TrafficFilterManagerS&, const IpsFilterList&);
  };
  const Case cases[] = {
      {"Init", [](TrafficFilterManagerS& m, const IpsFilterList& l) { m.Init(l); }},
      {"SetTrafficFilter",
       [](TrafficFilterManagerS& m, const IpsFilterList& l) {
         // Unlike Init, this call takes a filter that is already built, together with the list it
         // was built from; the two have to match.
         m.SetTrafficFilter(ToTrafficFilter(l, Logger{}), l);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrafficFilterManagerS mgr{Logger{}};
    mgr.Init(before);
    for (int i = 0; i < 2; ++i) {  // the second sighting of each is found without the map
      EXPECT_EQ(mgr.ProcessIp(v4(10, 1, 2, 3), 1, "netflow", TrafficType::UDP).uuid, "u1");
      EXPECT_FALSE(mgr.ProcessIp(v4(10, 9, 9, 9), 1, "netflow", TrafficType::UDP).allowed);
      EXPECT_FALSE(mgr.ProcessIp(v4(10, 7, 7, 7), 1, "netflow", TrafficType::UDP).allowed);
    }
    c.replace(mgr, after);
    // The first round must not reuse a remembered record of the replaced filter, and the second
    // must find the records made in the first.
    for (int i = 0; i < 2; ++i) {
      const ProcessIpResult r = mgr.ProcessIp(v4(10, 1, 2, 3), 1, "netflow", TrafficType::UDP);
      EXPECT_EQ(r.uuid, "u1-new");
      EXPECT_EQ(r.tenant, "t1-new");
      EXPECT_TRUE(mgr.ProcessIp(v4(10, 9, 9, 9), 1, "netflow", TrafficType::UDP).allowed);
      EXPECT_EQ(mgr.ProcessIp(v4(10, 7, 7, 7), 1, "netflow", TrafficType::UDP).uuid, "u7");
    }
    EXPECT_EQ(mgr.Filter().ClientsSeenMap.size(), 3u);
  }
}

TEST(TrafficFilterBuildTest, MD5OfKnownLists) {
  IpsFilterList l;
  l.enable_allowlist = true;
  l.ip_list = {entry("10.1.2.3", "r1", "u1", "t1", false, R"({"site":"a"})")};
  // The digest is of exactly this encoding (keys in this order).
  ASSERT_EQ(json::encode(l),
            R"({"enable_allowlist":true,"use_ip_port_name":false,"ip_list":[{"is_allowlist":)"
            R"(true,"is_blocklist":false,"ip":"10.1.2.3","name":"r1","uuid":"u1","tenant":"t1",)"
            R"("exporter_info":{"site":"a"}}]})");
  EXPECT_EQ(CalcualteMD5(l), "cae95007b208a952a2d51a69cd0cbaa8");
  // The filter carries the same digest as the list it was built from. Any change to the encoding,
  // even to the order of keys, changes the digest of every list.
  EXPECT_EQ(ToTrafficFilter(l, Logger{})->MD5Hash, "cae95007b208a952a2d51a69cd0cbaa8");

  l.Clear();
  // A cleared list is in allowlist mode with no entries, the combination that lets nobody through,
  // and not one that lets everybody through.
  EXPECT_TRUE(l.enable_allowlist);
  EXPECT_FALSE(l.use_ip_port_name);
  EXPECT_TRUE(l.ip_list.empty());
  EXPECT_EQ(CalcualteMD5(l), "357419344c0af938a3a73feba0c05622");
}

TEST(TrafficFilterBuildTest, LaterEntryForSameAddressWins) {
  IpsFilterList l;
  l.ip_list = {entry("10.1.2.3", "first", "u1", "t1"),
               entry("::ffff:10.1.2.3", "second", "u2", "t2")};
  auto f = ToTrafficFilter(l, Logger{});
  ASSERT_EQ(f->ClientsConfigMap.size(), 1u);
  EXPECT_EQ(f->ClientsConfigMap.begin()->second->Name, "second");
}

// Sends log output to a temporary file so that tests can search the written text. Code under test
// must be called without an explicit logger, as the tests below do, for its messages to be looked
// for there.
class TrafficFilterLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, which is why a leftover file is removed before logging starts.
    path_ = std::filesystem::temp_directory_path() /
            ("zel_filter_log_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path_);
    internal::resetLoggingForTest();
    SetLoggerOutput(path_.string(), 10, 1);
  }
  void TearDown() override {
    // Logging is reset first; in the reverse order the file would be deleted while still set as
    // the log output.
    internal::resetLoggingForTest();
    std::filesystem::remove(path_);
  }
  // A file that can't be opened gives an empty string, so the searches for expected messages fail
  // instead of passing unnoticed.
  std::string logText() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path path_;
};

TEST_F(TrafficFilterLogTest, BadEntriesSkippedWithWarningOthersApply) {
  IpsFilterList l;
  l.enable_allowlist = true;
  // Three of the four entries can't be used: 300 is above the largest octet value 255, one address
  // is empty, and one carries a zone suffix. The good entry sits between them, so giving up at the
  // first bad one would lose it.
  l.ip_list = {entry("10.1.2.300", "a", "a", "t"), entry("10.1.2.3", "r1", "u1", "t1"),
               entry("", "b", "b", "t"), entry("fe80::1%eth0", "c", "c", "t")};
  auto f = ToTrafficFilter(l);
  EXPECT_EQ(f->ClientsConfigMap.size(), 1u);
  const std::string log = logText();
  EXPECT_NE(log.find(R"("level":"warn")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"Error parsing ip in allow list: 10.1.2.300")"), std::string::npos)
      << log;
  // The text after the colon is what ties this to the empty address. Without the closing quote the
  // pattern would also match the warnings for the other two entries.
  EXPECT_NE(log.find(R"("msg":"Error parsing ip in allow list: ","service")"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"Error parsing ip in allow list: fe80::1%eth0")"), std::string::npos)
      << log;

  // The same list given to a manager shows that bad entries don't stop the rest from taking
  // effect.
  TrafficFilterManagerS mgr;
  mgr.Init(l);
  EXPECT_TRUE(mgr.ProcessIp(v4(10, 1, 2, 3), 1, "netflow", TrafficType::UDP).allowed);
}

TEST_F(TrafficFilterLogTest, ReplacingTheFilterIsLogged) {
  TrafficFilterManagerS mgr;
  IpsFilterList l = sampleList(true, false);
  // A new manager starts with the empty allowlist, so the sample list counts as a change and the
  // replacement goes ahead; an unchanged list would leave the current filter in place.
  mgr.SetTrafficFilter(ToTrafficFilter(l), l);
  EXPECT_NE(logText().find(R"("msg":"Traffic filter updated")"), std::string::npos);
}

TEST(CachedTimeTest, RefreshStoresCurrentSecond) {
  // Read before the refresh and cut to whole seconds, so the refreshed value can be equal or
  // later. An exact match would fail whenever a second boundary falls between the two readings.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t got = refreshCachedUnixTime();
  EXPECT_GE(got, before);
  EXPECT_EQ(loadCachedUnixTime(), got);
  cachedUnixTime.store(0);
}

}  // namespace
}  // namespace zel::proxy
