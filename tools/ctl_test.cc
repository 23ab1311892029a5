// zel-ctl's command line and its text renderings.
#include "tools/ctl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel::tools {
namespace {

// Calls the parser as main() would, with the program name as argv[0]. The pointers refer to the
// strings in `words`, which is taken by value and so lives until the call returns. The help flag
// is dropped.
Result<CtlOptions> parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"zel-ctl"};
  for (const auto& w : words) argv.push_back(w.c_str());
  bool help = false;
  return parseCtlArgs(static_cast<int>(argv.size()), argv.data(), &help);
}

TEST(CtlArgs, AddressesCommandsAndFlags) {
  auto o = parse({"--addr", "127.0.0.5:4600", "--json", "stats", "--since-clear"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->host, "127.0.0.5");
  EXPECT_EQ(o->port, 4600);
  EXPECT_TRUE(o->json);
  EXPECT_TRUE(o->sinceClear);
  EXPECT_EQ(o->command, "stats");

  // Options may follow the command and its words, and may be written as --addr=VALUE. The brackets
  // around an IPv6 address are removed from the host.
  o = parse({"log-level", "Proxy", "debug", "--addr=[::1]:4501"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 4501);
  EXPECT_EQ(o->args, (std::vector<std::string>{"Proxy", "debug"}));

  // A number alone is taken as the port, and the host keeps its default.
  o = parse({"--addr", "4700", "ping"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->host, "127.0.0.1");
  EXPECT_EQ(o->port, 4700);
}

// Each case pairs a command line with a part of the message it must produce, so a line rejected
// for some other reason fails the test too.
TEST(CtlArgs, MistakesAreRejectedWithTheReason) {
  struct Case {
    std::vector<std::string> words;
    std::string reason;
  };
  const Case cases[] = {
      {{}, "no command"},
      {{"restart"}, "unknown command \"restart\""},
      {{"log-level", "Proxy"}, "usage: zel-ctl log-level"},
      {{"stop", "now"}, "usage: zel-ctl stop"},
      {{"status", "--since-clear"}, "belong to the stats command"},
      {{"--addr", "127.0.0.1:0", "ping"}, "port 0"},
      {{"--addr", "127.0.0.1:70000", "ping"}, "above 65535"},
      {{"--addr", "::1:4500", "ping"}, "[ADDR]:PORT"},
      {{"--timeout", "0", "ping"}, "above 0"},
      {{"--bogus", "ping"}, "unknown option"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.words);
    // Stops at the first command line that is wrongly accepted, since the next line needs an error
    // to read.
    ASSERT_FALSE(o) << c.reason;
    EXPECT_NE(o.error().text().find(c.reason), std::string::npos) << o.error().text();
  }
}

TEST(CtlFormat, StatsTableFlattensAndHidesZeros) {
  // The sample holds the kinds of leaf that matter to skipZero: a 0, an array of zeros, an empty
  // string, ordinary text, and 0.25, a fraction that must not be rounded down to zero.
  const CtlJson s = CtlJson::parse(R"({"general":{"num_cpu_wait_events":0},
    "udp_proxy":{"netflow":{"proxy":{"udp_rx_pkts":7,"http_tx_worker_calls":[0,0]},
      "interface":{"err_rx_read_last":""},
      "tenants":{"alpha":{"devices":{"uuid-a":{"tenant":"alpha","counters":{"udp_pkts_received":7}}}}}}},
    "usage":{"cpu_sec":0.25}})");
  const std::string hidden = formatStatsTable(s, true);
  EXPECT_NE(hidden.find("udp_proxy.netflow.proxy.udp_rx_pkts"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("udp_proxy.netflow.tenants.alpha.devices.uuid-a.tenant"),
            std::string::npos);
  EXPECT_NE(hidden.find("usage.cpu_sec"), std::string::npos);
  // A leaf counts as zero here if it is 0, an array holding only zeros or an empty string; the row
  // is then left out, path and all.
  EXPECT_EQ(hidden.find("num_cpu_wait_events"), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("http_tx_worker_calls"), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("err_rx_read_last"), std::string::npos) << hidden;

  const std::string all = formatStatsTable(s, false);
  EXPECT_NE(all.find("general.num_cpu_wait_events"), std::string::npos) << all;
  // An array stays a single leaf printed as JSON and is not split into one row per element.
  EXPECT_NE(all.find("[0,0]"), std::string::npos) << all;
}

TEST(CtlFormat, ExportersJoinTheirFilterEntries) {
  // The first address has a filter entry and one transport that was never seen. The second is
  // blocked and missing from the configuration, and must still get a row.
  const CtlJson ex = CtlJson::parse(R"({"exporters":{
    "127.0.0.21":{"blocked":false,"apps":{"netflow":{
      "udp":{"seen":true,"last_received":"2026-12-17 23:00:05 +0000 UTC"},
      "http":{"seen":false,"last_received":"1970-01-01 00:00:00 +0000 UTC"}}}},
    "127.0.0.99":{"blocked":true,"apps":{"netflow":{
      "udp":{"seen":true,"last_received":"2026-12-17 23:00:07 +0000 UTC"}}}}}})");
  const CtlJson conf = CtlJson::parse(R"({"traffic_filter":{"ip_list":[
    {"ip":"127.0.0.21","name":"router-a","uuid":"uuid-a","tenant":"alpha"}]}})");
  const std::string t = formatExportersTable(ex, conf);
  // Splits the table at its newlines. Text after the last newline would be dropped, so every row
  // has to end with one to be counted.
  const auto lines = [&] {
    std::vector<std::string> v;
    std::size_t b = 0;
    for (std::size_t e; (e = t.find('\n', b)) != std::string::npos; b = e + 1)
      v.push_back(t.substr(b, e - b));
    return v;
  }();
  // One heading and two addresses. The assertion also protects the indexing below.
  ASSERT_EQ(lines.size(), 3u) << t;
  EXPECT_TRUE(lines[0].starts_with("ADDRESS")) << t;
  // " no " is the blocked column; its spaces keep it from matching letters inside another word.
  for (const char* cell : {"127.0.0.21", " no ", "alpha", "router-a", "uuid-a", "netflow/udp",
                           "2026-12-17 23:00:05 +0000 UTC"}) {
    EXPECT_NE(lines[1].find(cell), std::string::npos) << cell << "\n" << t;
  }
  // The http transport has "seen" false, so its 1970 timestamp must not turn into a row or cell.
  EXPECT_EQ(lines[1].find("netflow/http"), std::string::npos) << t;
  EXPECT_NE(lines[2].find("yes"), std::string::npos) << t;
  EXPECT_EQ(formatExportersTable(CtlJson::parse(R"({"exporters":{}})"), conf),
            "no exporters seen\n");
}

}  // namespace
}  // namespace zel::tools
