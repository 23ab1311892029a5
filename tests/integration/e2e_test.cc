// The whole path: zel-loadgen sends NetFlow datagrams from three exporters of two tenants,
// the agent batches them (Zstandard-compressed) and posts them with each tenant's token
// to zel-sink, which checks every batch and writes what it decoded as JSON lines and as a
// pcap. Every datagram sent must arrive exactly once, unchanged, under its exporter's
// tenant and uuid; tshark must read the pcap back with the exporters' source addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "test_support/agent_config.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The identity the test expects for one exporter. It goes into the agent's filter list and is
// later compared with what the sink reports; `ip` is also the generator's source address and the
// lookup key.
struct ExporterDef {
  std::string ip, name, uuid, tenant;
};
// Addresses must be distinct, since datagrams are matched by address and sequence number. Two
// exporters share alpha, so the right tenant alone does not prove the right uuid.
const ExporterDef kExporters[] = {
    {"127.0.0.41", "router-a", "uuid-a", "alpha"},
    {"127.0.0.42", "router-b", "uuid-b", "alpha"},
    {"127.0.0.43", "router-c", "uuid-c", "beta"},
};
// Feeds both the sink's --token arguments and the agent's tenant settings, so the two sides agree.
// Its keys must cover the tenants named in kExporters.
const std::map<std::string, std::string> kTokens = {{"alpha", "token-alpha"},
                                                    {"beta", "token-beta"}};
constexpr int kPerExporter = 400;

// Parses without exceptions: a malformed line stays in the result as a discarded value, so callers
// must check is_discarded(). A file that cannot be opened gives an empty vector.
std::vector<Json> readJsonLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

// Complete lines only: the writer may be in the middle of one.
std::size_t countLines(const std::string& path) {
  // A file that does not exist yet reads as empty and counts as zero lines, so polling may begin
  // before the sink has written anything.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return completeLines(text).size();
}

// The NetFlow v9 sequence number (header bytes 12..15) of a datagram in hex.
uint32_t seqOfHex(const std::string& hex) {
  // Two hex digits per byte put byte 12 at digit 24, and four bytes take 8 digits. The 16-byte
  // header needs 32 digits; shorter input yields UINT32_MAX instead of an exception from substr or
  // stoul.
  return hex.size() >= 32 ? static_cast<uint32_t>(std::stoul(hex.substr(24, 8), nullptr, 16))
                          : UINT32_MAX;
}

// Returns the first executable match in these fixed directories, or an empty string; PATH is not
// consulted.
std::string findTool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Start order matters: the sink's port goes into the agent's configuration, and the agent must be
// receiving before the generator sends. The generator's own record is then the reference for both
// the JSON lines and the pcap.
TEST(EndToEnd, EveryDatagramArrivesOnceUnchanged) {
  const TempDir dir;
  const std::string jsonl = dir.file("sink.jsonl"), pcap = dir.file("sink.pcap"),
                    record = dir.file("sent.jsonl");
  // Chosen up front because the sink's pcap destination, the agent and the generator all need the
  // same port.
  const uint16_t rxPort = freePort(SOCK_DGRAM);
  ASSERT_NE(rxPort, 0);

  std::vector<std::string> sinkArgs = {
      "--port", "0",  "--jsonl",    jsonl,
      "--pcap", pcap, "--pcap-dst", "127.0.0.1:" + std::to_string(rxPort)};
  for (const auto& [tenant, token] : kTokens) {
    sinkArgs.push_back("--token");
    sinkArgs.push_back(tenant + "=" + token);
  }
  ProcOptions so(sinkArgs);
  so.captureStderr = false;
  Process sink(ZEL_SINK_BIN, so);
  auto listening = sink.waitForStdoutLine(
      [](std::string_view l) { return l.starts_with("listening on "); }, 10s);
  ASSERT_TRUE(listening) << sink.out();
  // Port 0 lets the system choose, so the real port is taken from the text after the last colon: a
  // line ending in ":43210" gives 43210.
  const int sinkPort = std::stoi(listening->substr(listening->rfind(':') + 1));

  Json cfg = forwardingAgentConfig(0, rxPort, sinkPort);
  cfg["device_id"] = "agent-e2e";
  Json& nf = cfg["udp_proxy"]["netflow"];
  nf["is_compress"] = true;
  nf["pkts_batch_max_interval"] = 100'000'000;  // 100 ms
  nf["pkts_batch_max_chunks"] = 8;              // several batches per tenant
  Json list = Json::array();
  for (const auto& e : kExporters) {
    list.push_back({{"is_allowlist", true},
                    {"ip", e.ip},
                    {"name", e.name},
                    {"uuid", e.uuid},
                    {"tenant", e.tenant}});
  }
  cfg["traffic_filter"] = {{"enable_allowlist", true}, {"ip_list", list}};
  for (const auto& [tenant, token] : kTokens) cfg["tenants"][tenant]["jwt"] = token;
  const std::string cfgPath = dir.write("agent.json", cfg.dump());
  Process agent(ZEL_PROXY_BIN, ProcOptions({"-config-file", cfgPath}, dir.path()));
  // UDP has no retransmission, so datagrams sent before the agent listens would be lost and
  // counted as missing below.
  ASSERT_TRUE(agent.waitForStdout("Start packet processing", 20s)) << agent.out() << agent.err();

  std::vector<std::string> genArgs = {"--target",
                                      "127.0.0.1:" + std::to_string(rxPort),
                                      "--count",
                                      std::to_string(kPerExporter),
                                      "--rate",
                                      "4000",
                                      "--size",
                                      "700",
                                      "--template-every",
                                      "100",
                                      "--record",
                                      record,
                                      "--json"};
  for (const auto& e : kExporters) {
    genArgs.push_back("--src");
    genArgs.push_back(e.ip);
  }
  ProcOptions go(genArgs);
  go.timeout = 30s;
  const ProcResult gen = runProcess(ZEL_LOADGEN_BIN, go);
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  const Json report = Json::parse(gen.out, nullptr, false);
  // The 3 is the number of entries in kExporters; here and in `total` it must change with that
  // table.
  ASSERT_EQ(report["datagrams"], 3 * kPerExporter) << gen.out;
  ASSERT_EQ(report["errors"], 0) << gen.out;

  // Bounded wait until the sink has written as many datagrams as were sent.
  const std::size_t total = 3 * kPerExporter;
  // Running out of time is not a failure here; the comparisons below report what is missing.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (countLines(jsonl) < total && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // The agent stops first, so that anything it still posts while shutting down finds the sink
  // listening.
  agent.stop(SIGTERM);
  const ProcResult sinkEnd = sink.stop(SIGTERM, 10s);
  EXPECT_EQ(sinkEnd.exitCode, 0);
  // The leading newline ties the match to the start of a line.
  EXPECT_EQ(sinkEnd.out.find("\nreject "), std::string::npos) << sinkEnd.out;
  EXPECT_NE(sinkEnd.out.find("summary batches_ok="), std::string::npos) << sinkEnd.out;
  EXPECT_NE(sinkEnd.out.find("batches_rejected=0 "), std::string::npos) << sinkEnd.out;
  // Both tenants' batches arrived, each with its own token.
  EXPECT_NE(sinkEnd.out.find("batch tenant=alpha "), std::string::npos) << sinkEnd.out;
  EXPECT_NE(sinkEnd.out.find("batch tenant=beta "), std::string::npos) << sinkEnd.out;

  // What was sent, by (exporter, sequence number).
  std::map<std::pair<std::string, uint32_t>, std::string> sent;
  std::map<std::string, uint64_t> sentPerExporter, sentBytesPerExporter;
  for (const Json& l : readJsonLines(record)) {
    ASSERT_FALSE(l.is_discarded());
    const std::string src = l["src"];
    sent[{src, l["seq"].get<uint32_t>()}] = l["payload_hex"];
    ++sentPerExporter[src];
    sentBytesPerExporter[src] += l["len"].get<uint64_t>();
  }
  // A repeated (exporter, sequence) pair would have overwritten its entry, so this also proves the
  // keys are unique, which the duplicate check relies on.
  ASSERT_EQ(sent.size(), total);

  const auto received = readJsonLines(jsonl);
  EXPECT_EQ(received.size(), total);
  std::set<std::pair<std::string, uint32_t>> seen;
  std::size_t changed = 0, duplicated = 0, unknown = 0, misattributed = 0;
  for (const Json& l : received) {
    ASSERT_FALSE(l.is_discarded());
    // A non-string address becomes "", which matches no sent key and is counted as unknown instead
    // of throwing.
    const std::string ip = l["exporter_ip"].is_string() ? l["exporter_ip"] : "";
    const std::string hex = l["payload_hex"];
    const std::pair<std::string, uint32_t> key{ip, seqOfHex(hex)};
    auto it = sent.find(key);
    if (it == sent.end()) {
      ++unknown;
      continue;
    }
    if (!seen.insert(key).second) ++duplicated;
    // `len` counts bytes and the payload is hex, so a length of 700 needs 1400 digits.
    if (it->second != hex || l["len"].get<std::size_t>() * 2 != hex.size()) ++changed;
    const ExporterDef* def = nullptr;
    for (const auto& e : kExporters) {
      if (e.ip == ip) def = &e;
    }
    if (def == nullptr || l["tenant"] != def->tenant || l["uuid"] != def->uuid ||
        l["exporter_name"] != def->name || l["device_id"] != "agent-e2e") {
      ++misattributed;
    }
  }
  EXPECT_EQ(unknown, 0u);
  EXPECT_EQ(duplicated, 0u);
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(misattributed, 0u);
  // Only keys found in `sent` enter `seen`, so the subtraction cannot wrap: 1197 seen of 1200
  // reports 3 lost.
  EXPECT_EQ(seen.size(), total) << "datagrams lost: " << total - seen.size();

  // The pcap, read by tshark: one UDP packet per datagram, from its exporter's address.
  const std::string tshark = findTool("tshark");
  ASSERT_FALSE(tshark.empty()) << "tshark is not installed (scripts/install-deps.sh installs it)";
  // -n turns off name resolution, keeping addresses numeric for the comparisons.
  ProcOptions to(
      {"-n", "-r", pcap, "-T", "fields", "-e", "ip.src", "-e", "ip.dst", "-e", "udp.length"});
  to.timeout = 60s;
  const ProcResult ts = runProcess(tshark, to);
  ASSERT_EQ(ts.exitCode, 0) << ts.err;
  std::map<std::string, uint64_t> pcapPerExporter, pcapBytesPerExporter;
  std::size_t badDst = 0;
  for (const auto& line : completeLines(ts.out)) {
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string src = line.substr(0, t1);
    if (line.substr(t1 + 1, t2 - t1 - 1) != "127.0.0.1") ++badDst;
    ++pcapPerExporter[src];
    // The UDP length field includes the 8-byte header, so 708 stands for 700 payload bytes,
    // comparable with the recorded `len`.
    pcapBytesPerExporter[src] += std::stoull(line.substr(t2 + 1)) - 8;  // UDP header
  }
  EXPECT_EQ(badDst, 0u);
  // Comparing whole maps also fails on an unexpected source address or an absent exporter.
  EXPECT_EQ(pcapPerExporter, sentPerExporter);
  EXPECT_EQ(pcapBytesPerExporter, sentBytesPerExporter);
}

}  // namespace
}  // namespace zel::test
