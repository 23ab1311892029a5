// zel-ctl top's frame over fixed statistics documents: rates from two samples, totals,
// tenants, mirror, exporters by rate, and what a restart or a missing sample shows.
#include "tools/top_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ctl.h"

namespace zel::tools {
namespace {

// A statistics document shaped as zel_proxy_get_stats answers, with the counters the
// view reads.
CtlJson statsDoc(uint64_t rx, uint64_t drops, uint64_t alphaRx, uint64_t alphaPosts,
                 uint64_t alphaFailed, uint64_t dev2, uint64_t dev3, uint64_t mirrorSent,
                 uint64_t mirrorRingDrops, double cpuSec, double uptime) {
  CtlJson nf;
  // The agent-wide figures are those of the two tenants added up: the extra 3 posts are beta's,
  // which has no failed ones.
  nf["proxy"] = {{"udp_rx_pkts", rx},
                 {"udp_rx_pkts_blocked", 7},
                 {"http_tx_posts", alphaPosts + 3},
                 {"http_tx_posts_failed", alphaFailed}};
  nf["interface"] = {{"reader_stats", {{"socket_drops", drops}}}};
  auto device = [](uint64_t n) {
    return CtlJson{{"tenant", "alpha"}, {"counters", {{"udp_pkts_received", n}}}};
  };
  nf["tenants"]["alpha"] = {
      {"http_transmitter", {{"tx_posts", alphaPosts}, {"tx_posts_failed", alphaFailed}}},
      {"udp_receiver", {{"udp_pkts_received", alphaRx}}},
      {"devices", {{"uuid-2", device(dev2)}, {"uuid-3", device(dev3)}}}};
  // beta is the same in every document, so its rates must read 0.0 when there is an earlier
  // sample. Its devices are an explicit empty object, which gives it a tenant row but no exporter
  // rows.
  nf["tenants"]["beta"] = {{"http_transmitter", {{"tx_posts", 3}, {"tx_posts_failed", 0}}},
                           {"udp_receiver", {{"udp_pkts_received", 40}}},
                           {"devices", CtlJson::object()}};
  // There is no oversize_drops here, so the mirror's sum also runs over a missing counter and must
  // take it as 0.
  nf["traffic_mirroring"] = {
      {"global", {{"ring_full_drops", mirrorRingDrops}, {"bad_address_drops", 1}}},
      {"ipv4", {{"packets_sent", mirrorSent}, {"packets_dropped", 0}}},
      {"ipv6", {{"packets_sent", 0}, {"packets_dropped", 0}}}};
  CtlJson doc;
  doc["udp_proxy"]["netflow"] = nf;
  doc["usage"] = {{"cpu_sec", cpuSec}, {"mem_rss", 3 * 1024 * 1024}, {"uptime_sec", uptime}};
  return doc;
}

CtlJson confDoc() {
  // A braced list becomes a JSON object only when each element is a pair starting with a string.
  // The two entries here are objects themselves, so ip_list comes out as the array the view asks
  // for.
  return {{"traffic_filter",
           {{"ip_list",
             {{{"ip", "127.0.0.2"}, {"uuid", "uuid-2"}, {"name", "edge-2"}},
              {{"ip", "127.0.0.3"}, {"uuid", "uuid-3"}, {"name", "edge-3"}}}}}}};
}

// The line of the frame that starts (after blanks) with `head`.
std::string lineOf(const std::string& frame, const std::string& head) {
  // Returns the first match, or an empty string when no line matches, which is how a test shows
  // that a row is absent. Relies on each line ending with a newline, as renderTopFrame ensures.
  std::size_t start = 0;
  while (start < frame.size()) {
    std::size_t end = frame.find('\n', start);
    std::string line = frame.substr(start, end - start);
    if (line.find_first_not_of(' ') != std::string::npos &&
        line.substr(line.find_first_not_of(' ')).starts_with(head)) {
      return line;
    }
    start = end + 1;
  }
  return "";
}

// Splits a table line back into its cells. Columns are at least two blanks apart, so the single
// blank inside a cell such as "datagrams received" survives.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t j = line.find("  ", i);
    std::string w = line.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // Padding of odd length leaves one blank before the next cell, which is stripped here, and
    // pieces without text are dropped: "  beta   0.0" gives "beta" and "0.0".
    if (auto b = w.find_first_not_of(' '); b != std::string::npos) out.push_back(w.substr(b));
    if (j == std::string::npos) break;
    i = j + 2;
  }
  return out;
}

TEST(TopFrame, RatesAreGrowthOverTheTimeBetweenSamples) {
  const TopSample prev{100.0, statsDoc(1000, 5, 800, 10, 1, 300, 500, 200, 2, 1.0, 50), confDoc()};
  // Two seconds later.
  const TopSample cur{102.0, statsDoc(3000, 9, 2400, 14, 3, 1300, 900, 600, 6, 1.5, 52), confDoc()};
  const std::string f = renderTopFrame(prev, cur, {.agent = "127.0.0.1:4500"});
  SCOPED_TRACE(f);

  EXPECT_NE(f.find("agent 127.0.0.1:4500"), std::string::npos);
  EXPECT_NE(f.find("up 0h00m52s"), std::string::npos);
  EXPECT_NE(f.find("cpu 25.0 %"), std::string::npos);  // 0.5 s of CPU in 2 s
  EXPECT_NE(f.find("memory (rss) 3.0 MiB"), std::string::npos);
  EXPECT_NE(f.find("last control-plane answer n/a"), std::string::npos);

  struct Row {
    std::string head;
    std::vector<std::string> cells;
  };
  // Rates are differences halved, as the samples are 2 s apart: alpha goes from 800 to 2400
  // datagrams, and 1600 / 2 is 800.0. For dropped, 2 + 1 becomes 6 + 1, and 4 / 2 is 2.0. The last
  // cell is the later sample's total.
  const Row rows[] = {
      {"datagrams received", {"datagrams received", "1000.0", "3000"}},
      {"blocked by the filter", {"blocked by the filter", "0.0", "7"}},
      {"kernel drops", {"kernel drops (full socket buffer)", "2.0", "9"}},
      {"failed posts", {"failed posts", "1.0", "3"}},
      {"alpha", {"alpha", "800.0", "2.0", "1.0", "3"}},
      {"beta", {"beta", "0.0", "0.0", "0.0", "0"}},
      {"sent (ipv4)", {"sent (ipv4)", "200.0", "600"}},
      {"dropped", {"dropped", "2.0", "7"}},  // ring 6 + bad address 1
      {"uuid-2", {"uuid-2", "alpha", "edge-2", "127.0.0.2", "500.0", "1300"}},
      {"uuid-3", {"uuid-3", "alpha", "edge-3", "127.0.0.3", "200.0", "900"}},
  };
  for (const Row& r : rows) EXPECT_EQ(words(lineOf(f, r.head)), r.cells) << r.head;
  // Exporters by rate, fastest first.
  EXPECT_LT(f.find("uuid-2"), f.find("uuid-3"));
}

TEST(TopFrame, WithoutAPreviousSampleRatesAreUnknownAndTotalsShown) {
  const TopSample cur{5.0, statsDoc(3000, 9, 2400, 14, 3, 1300, 900, 600, 6, 1.5, 52), {}};
  const std::string f = renderTopFrame(std::nullopt, cur, {.agent = "a:1"});
  SCOPED_TRACE(f);
  EXPECT_EQ(words(lineOf(f, "datagrams received")),
            (std::vector<std::string>{"datagrams received", "-", "3000"}));
  EXPECT_NE(f.find("cpu -"), std::string::npos);
  // No configuration: exporters without names.
  EXPECT_EQ(words(lineOf(f, "uuid-2")),
            (std::vector<std::string>{"uuid-2", "alpha", "-", "-", "-", "1300"}));
}

TEST(TopFrame, CountersThatWentDownReadAsNoTrafficAndOnlyTheTopExportersShow) {
  // Every figure passed in falls. RunTop would discard prev here, as the uptime went from 500 to
  // 1; calling the renderer directly checks that it copes by itself.
  const TopSample prev{1.0, statsDoc(5000, 9, 4000, 20, 3, 2000, 2000, 600, 6, 9.0, 500), {}};
  const TopSample cur{2.0, statsDoc(10, 0, 8, 1, 0, 5, 3, 0, 0, 0.1, 1), {}};
  const std::string f = renderTopFrame(prev, cur, {.agent = "a:1", .topExporters = 1});
  SCOPED_TRACE(f);
  EXPECT_EQ(words(lineOf(f, "datagrams received")),
            (std::vector<std::string>{"datagrams received", "0.0", "10"}));
  // Both devices fell, so both rates are 0 and the stable sort leaves uuid-2 first; the limit of
  // one then removes uuid-3.
  EXPECT_EQ(lineOf(f, "uuid-3"), "");
  EXPECT_NE(lineOf(f, "uuid-2"), "");
}

TEST(TopFrame, EmptyStatisticsAndTheUnreachableFrame) {
  // A default sample has null statistics, so the lookups find no values. The title alone is longer
  // than 30 characters, so the width check below does meet a cut line.
  const std::string f = renderTopFrame(std::nullopt, TopSample{}, {.agent = "a:1", .width = 30});
  EXPECT_NE(f.find("no tenants"), std::string::npos) << f;
  EXPECT_NE(f.find("no exporters seen"), std::string::npos) << f;
  // e is set in the condition before the body uses it, and e - s is the line's length without its
  // newline.
  for (std::size_t s = 0, e; (e = f.find('\n', s)) != std::string::npos; s = e + 1) {
    EXPECT_LE(e - s, 30u) << f.substr(s, e - s);
  }
  const std::string u = renderUnreachableFrame("127.0.0.1:4500", "connection refused");
  EXPECT_NE(u.find("agent unreachable: connection refused"), std::string::npos);
}

}  // namespace
}  // namespace zel::tools
