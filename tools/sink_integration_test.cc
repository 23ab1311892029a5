// Runs build/zel-sink and talks to it over loopback HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support/proc.h"
#include "tools/pcap_test_util.h"
#include "tools/test_support.h"

namespace zel::tools {
namespace {

using namespace std::chrono_literals;
using test::completeLines;
using test::Process;
using testing::toolArgs;

// The sink takes tenant and device from this path: its lines for these posts read "tenant=t1
// device=agent-1".
const std::string kDataPath = "/zel/public/data/t1/0/agent-1/post_file";

// Waits for the sink to say where it listens and returns its port (0 when it never said).
int startSink(Process& p) {
  // The sink prints this line only after bind() has succeeded, so the port it names is already
  // taken. The tests pass --port 0 and learn the real port here, which keeps them clear of ports
  // in use.
  auto line =
      p.waitForStdoutLine([](std::string_view l) { return l.starts_with("listening on "); }, 10s);
  if (!line) return 0;
  return std::stoi(line->substr(line->rfind(':') + 1));
}

// SIGTERM, then the exit status (-1 when it had to be killed after `grace`).
int terminate(Process& p, std::chrono::milliseconds grace = 10s) {
  // The sink waits for SIGTERM in a thread of its own and then leaves main normally, so 0 here
  // means that an orderly shutdown ran to its end.
  return p.stop(SIGTERM, grace).exitCode;
}

// `compressed` must match the mode `b` was built in: the file name ends in ".gz" only for
// compressed bodies, and the sink refuses a name and an encoding that disagree. The result is
// empty when no answer came, so callers assert it before reading the status.
httplib::Result postBatch(httplib::Client& c, const testing::BuiltBody& b, bool compressed,
                          const char* contentType = "application/octet-stream") {
  httplib::Headers h{{"X-Exporter-Filename", b.fileName},
                     {"X-Exporter-Type", "zel-proxy"},
                     {"X-Exporter-Version", "2"}};
  if (compressed) h.emplace("Content-Encoding", "zstd");
  return c.Post(kDataPath, h, reinterpret_cast<const char*>(b.body.data()), b.body.size(),
                contentType);
}

// Gives two lowercase digits per byte, the form of the sink's payload_hex, because the tests look
// datagrams up by that text.
std::string hexOf(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[3];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

// Writer-built bodies in both modes are accepted; a damaged one gets 400 and the reason;
// the pcap and the JSON lines hold every accepted datagram exactly once, from the right
// exporter.
TEST(SinkIntegration, AcceptsRecordsAndRejects) {
  const test::TempDir dir;
  const std::string pcap = dir.file("out.pcap"), jsonl = dir.file("out.jsonl");
  Process sink(ZEL_SINK_BIN, toolArgs({"--port", "0", "--pcap", pcap, "--jsonl", jsonl,
                                       "--pcap-dst", "127.0.0.1:2055"}));
  const int port = startSink(sink);
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);

  const auto exps = testing::threeExporters();
  const auto dgsPlain = testing::makeDatagrams(40, 3, 250);
  auto dgsZstd = testing::makeDatagrams(25, 3, 500);
  for (auto& d : dgsZstd) d.bytes[2] = 0x77;  // distinct from the plain batch's datagrams
  const auto plain = testing::buildBody(exps, dgsPlain, false, 1);
  const auto zstd = testing::buildBody(exps, dgsZstd, true, 2);

  // Labelled the way an HTTP client labels a POST body by default; over 8 KiB.
  ASSERT_GT(plain.body.size(), 8192u);
  // cpp-httplib by default limits form-encoded bodies to 8192 bytes when it reads them itself.
  // This body holds 40 datagrams of 250 bytes, 10000 bytes before any framing, so a 200 shows that
  // the limit does not reach batch posts.
  auto r = postBatch(c, plain, false, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  r = postBatch(c, zstd, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;

  auto bad = plain;
  // The content starts at size minus contentSize, and a chunk opens with a 4-byte size, so +4
  // lands on the magic. XOR with a non-zero value changes the byte whatever it held.
  bad.body[bad.body.size() - bad.contentSize + 4] ^= 0x5a;  // first chunk's magic
  r = postBatch(c, bad, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("chunk at offset 0: magic"), std::string::npos) << r->body;

  auto sum = c.Get("/_sink/summary");
  ASSERT_TRUE(sum);
  auto js = nlohmann::json::parse(sum->body);
  EXPECT_EQ(js["batches_ok"], 2);
  EXPECT_EQ(js["batches_rejected"], 1);
  // 40 plain and 25 compressed datagrams; the refused batch adds none, although most of its
  // content is intact.
  EXPECT_EQ(js["datagrams"], 65);

  // The sink has to exit before its output is read: only then are its stdout, the JSON lines and
  // the pcap sure to be complete.
  ASSERT_EQ(terminate(sink), 0);
  int batchLines = 0;
  for (const auto& l : completeLines(sink.out())) {
    if (l.rfind("batch tenant=t1 device=agent-1 ", 0) == 0) {
      ++batchLines;
      EXPECT_NE(l.find("exporters=3"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(batchLines, 2);
  // The process has ended, so a wait of 0ms is enough: the line is either there by now or will
  // never come.
  ASSERT_TRUE(sink.waitForStdoutLine(
      [](std::string_view l) {
        return l.find("reject tenant=t1") == 0 && l.find("status=400") != std::string::npos;
      },
      0ms));
  ASSERT_TRUE(
      sink.waitForStdoutLine([](std::string_view l) { return l.starts_with("summary "); }, 0ms));

  // JSON lines: each datagram once, with its exporter.
  std::map<std::string, int> seen;
  std::map<std::string, std::string> ipOf;
  std::ifstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["tenant"], "t1");
    // Counts repeats instead of only noting presence, so that a datagram recorded twice shows up
    // as 2 below.
    ++seen[j["payload_hex"].get<std::string>()];
    ipOf[j["payload_hex"].get<std::string>()] = j["exporter_ip"].get<std::string>();
  }
  // This check must come before the lookups below, because operator[] adds an entry for a missing
  // key and would change the size.
  EXPECT_EQ(seen.size(), 65u);
  const std::vector<testing::TestDatagram>* sets[] = {&dgsPlain, &dgsZstd};
  for (const auto* set : sets) {
    for (const auto& d : *set) {
      const std::string hex = hexOf(d.bytes);
      // A datagram that was never recorded reads as 0 here and fails just as a repeated one does.
      EXPECT_EQ(seen[hex], 1);
      EXPECT_EQ(ipOf[hex], exps[d.exporter].ip);
    }
  }

  // The pcap: well-formed, one packet per datagram, exporter as source.
  auto f = testing::readPcap(pcap);
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.magic, 0xa1b2c3d4u);
  EXPECT_EQ(f.linkType, 101u);
  ASSERT_EQ(f.packets.size(), 65u);
  std::map<std::string, int> perSource;
  for (std::size_t i = 0; i < f.packets.size(); ++i) {
    const auto& p = f.packets[i];
    EXPECT_TRUE(p.checksumsOk);
    ++perSource[p.src];
    // Packets stand in the order the batches were posted, so packet 39 is the last plain datagram
    // and packet 40 is dgsZstd[0].
    const auto& want = i < 40 ? dgsPlain[i] : dgsZstd[i - 40];
    EXPECT_EQ(p.payload, want.bytes) << i;
    // Expected of the IPv6 exporter's packets too, although --pcap-dst names an IPv4 address.
    EXPECT_EQ(p.dstPort, 2055);
  }
  // 40 datagrams over three exporters give 14, 13 and 13, and 25 give 9, 8 and 8; the three sums
  // add up to 65.
  EXPECT_EQ(perSource["127.0.0.21"], 14 + 9);
  EXPECT_EQ(perSource["127.0.0.22"], 13 + 8);
  // The key is 2001:db8::5 written without shortening, as the test's pcap reader reports it.
  EXPECT_EQ(perSource["2001:db8:0:0:0:0:0:5"], 13 + 8);
}

// Injected statuses answer the first N data posts; the agent's retry then lands once.
TEST(SinkIntegration, FailStatusForFirstRequests) {
  // No --fail-on is given, and the rule still has to hit data posts. It is used up after two of
  // them.
  Process sink(ZEL_SINK_BIN, toolArgs({"--port", "0", "--fail-status", "503", "--fail-count", "2",
                                       "--token", "t1=s3cret"}));
  const int port = startSink(sink);
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers({{"Authorization", "Bearer s3cret"}});
  const auto b =
      testing::buildBody(testing::threeExporters(), testing::makeDatagrams(5, 3, 64), false);
  // The statuses are collected and compared as one list, so a failure shows the whole sequence.
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = postBatch(c, b, false);
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));
  // Same file again: accepted and flagged as a duplicate.
  auto r = postBatch(c, b, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A wrong token.
  httplib::Client other("127.0.0.1", port);
  other.set_default_headers({{"Authorization", "Bearer nope"}});
  // The tenant in the path has a token configured, so the same valid body is refused here because
  // of its header alone.
  r = postBatch(other, b, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // Rules replaced at run time.
  auto f = c.Post("/_sink/faults", "data:500x1", "text/plain");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  // The new rule has a count of 1, so it takes this post and the next one goes through.
  r = postBatch(c, b, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  r = postBatch(c, b, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto js = nlohmann::json::parse(c.Get("/_sink/summary")->body);
  // Two 503s from the command line rule and one 500 from the rule posted later; the 401 is not an
  // injected fault.
  EXPECT_EQ(js["faults_injected"], 3);
  EXPECT_EQ(js["batches_ok"], 3);
  // Three posts of this file were accepted, and the first is no duplicate. The earlier 503s did
  // not mark the name as seen, or this would be 3.
  EXPECT_EQ(js["duplicate_files"], 2);
  ASSERT_EQ(terminate(sink), 0);
  // The token must not leak into the output, neither from the options nor from the posts that
  // carried it.
  for (const auto& l : completeLines(sink.out()))
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// A request held by a long delay does not hold up the sink's shutdown.
TEST(SinkIntegration, StopsDuringDelay) {
  // The delay is ten minutes, far beyond every timeout in this test, so the sink can only exit in
  // time by breaking off the wait.
  Process sink(ZEL_SINK_BIN,
               toolArgs({"--port", "0", "--delay-ms", "600000", "--delay-on", "config"}));
  const int port = startSink(sink);
  ASSERT_GT(port, 0);
  std::thread client([port] {
    httplib::Client c("127.0.0.1", port);
    // The answer is ignored, since the sink goes away while this request is pending. The timeout
    // bounds the join below should the connection stay open.
    c.set_read_timeout(30, 0);
    (void)c.Get("/zel/public/api/etc/configuration");
  });
  // The request is in the sink once it has counted it.
  httplib::Client c("127.0.0.1", port);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polling works because the sink counts a configuration request before it starts the delay and
  // keeps answering other requests meanwhile.
  while (std::chrono::steady_clock::now() < deadline) {
    auto s = c.Get("/_sink/summary");
    if (s && nlohmann::json::parse(s->body)["config_requests"] == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
  // ends the whole test program.
  EXPECT_EQ(terminate(sink, 15s), 0);
  client.join();
}

// The configuration file is served at the agent's path and a change is picked up; faults
// aimed at the configuration leave data posts alone; statistics posts are checked.
TEST(SinkIntegration, ControlPlaneDouble) {
  const test::TempDir dir;
  const std::string cfg = dir.file("cfg.json");
  auto writeCfg = [&](const std::string& text) {
    // The text goes to a second file that is renamed over the first. rename replaces the target in
    // one step, so the sink sees the old content or the new, never half of it. The temporary
    // stream closes at the end of its statement, before the rename.
    const std::string tmp = cfg + ".tmp";
    std::ofstream(tmp) << text;
    ASSERT_EQ(std::rename(tmp.c_str(), cfg.c_str()), 0);
  };
  writeCfg(R"({"control_cfg":{"poll_period_sec":5,"jwt":"j1"}})");
  const std::string stats = dir.file("stats.jsonl");
  Process sink(ZEL_SINK_BIN, toolArgs({"--port", "0", "--config", cfg, "--stats-jsonl", stats,
                                       "--fault", "config:410x1"}));
  const int port = startSink(sink);
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  // The "/base" prefix checks that the path is matched by its ending, as no configuration path was
  // set. "%2C" is an encoded comma and must come out as "tenants=t1,t2" in the sink's line.
  const std::string path = "/base/zel/public/api/etc/configuration?agentId=agent-1&tenants=t1%2Ct2";
  httplib::Headers h{{"x_agent_id", "agent-1"}, {"Authorization", "Basic YWJj"}};

  auto r = c.Get(path, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 410);
  r = c.Get(path, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"control_cfg":{"poll_period_sec":5,"jwt":"j1"}})");

  writeCfg(R"({"control_cfg":{"poll_period_sec":7},"tenants":{"t1":{"jwt":"x"}}})");
  // The sink was not restarted or told of the change; the next request alone has to bring the new
  // content.
  r = c.Get(path, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"control_cfg":{"poll_period_sec":7},"tenants":{"t1":{"jwt":"x"}}})");

  const std::string doc =
      R"({"timestamp":"2024-03-05 14:07:09.5 +0000 UTC","stats":{"udp_proxy":{"netflow":{"proxy":{"udp_rx_pkts":12}}}},"exporters":{"exporters":{"a":{}}},"events":null})";
  auto s = c.Post("/zel/public/api/etc/statistics", {{"x_agent_id", "agent-1"}}, doc,
                  "application/json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  // Valid JSON, but the timestamp is a number where a string is expected, so the refusal comes
  // from the check of the fields and not from the parser.
  s = c.Post("/zel/public/api/etc/statistics", "{\"timestamp\":1}", "application/json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 400);
  EXPECT_NE(s->body.find("timestamp"), std::string::npos);

  auto js = nlohmann::json::parse(c.Get("/_sink/summary")->body);
  // The request answered with the injected 410 counts as well: 410, 200 and 200 make 3.
  EXPECT_EQ(js["config_requests"], 3);
  // The first content served is version 1 and the rewritten file version 2.
  EXPECT_EQ(js["config_version"], 2);
  // The refused document is not counted here, nor does it replace last_stats below.
  EXPECT_EQ(js["stats_posts"], 1);
  EXPECT_EQ(js["last_stats"]["stats"]["udp_proxy"]["netflow"]["proxy"]["udp_rx_pkts"], 12);
  ASSERT_EQ(terminate(sink), 0);

  EXPECT_TRUE(sink.waitForStdoutLine(
      [](std::string_view l) {
        // find() == 0 ties the match to the start of the line. Only the scheme of the
        // Authorization header appears, not the credentials.
        return l.find(
                   "config agent=agent-1 query_agent=agent-1 tenants=t1,t2 auth=basic "
                   "status=200 version=2") == 0;
      },
      0ms));
  EXPECT_TRUE(sink.waitForStdoutLine(
      [](std::string_view l) {
        return l.find("stats agent=agent-1 ") == 0 && l.find("udp_rx_pkts=12") != std::string::npos;
      },
      0ms));
  std::ifstream in(stats);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // Both sides are parsed before comparing, so spacing and key order do not matter.
  EXPECT_EQ(nlohmann::json::parse(line), nlohmann::json::parse(doc));
}

}  // namespace
}  // namespace zel::tools
