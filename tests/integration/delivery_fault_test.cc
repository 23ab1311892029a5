// Delivery under data-endpoint faults, on the built program: two tenants, each with its
// own endpoint and two exporters sending sequence-numbered datagrams, while tenant A's
// endpoint refuses connections, answers 503, hangs, or closes mid-request.
//   - with the spool, every datagram of both tenants arrives exactly once, in order per
//     exporter (a batch stored by the endpoint whose answer was lost may arrive again
//     under the same file name, and only then), and B's batches keep arriving during A's
//     fault;
//   - without it, B loses nothing and A's losses are exactly its datagram drop counters;
//   - a kill -9 during an outage loses nothing that was in the spool, and a partly written
//     or damaged spool file is never posted;
//   - a small spool cap evicts the oldest batches, counted exactly, and keeps the newest;
//   - a full disk under the spool is counted and forwarding goes on.
//
// The tenants are named by their endpoints' loopback addresses and the data URL template
// puts the tenant in the host, so each tenant's batches go to its own endpoint.
//
// ZEL_DELIVERY_SOAK=<seconds> runs the long versions: faults of that length (30 to 90) at
// 20,000 datagrams/s (`make soak` runs 60).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/test_util.h"
#include "test_support/agent_config.h"
#include "test_support/agent_under_test.h"
#include "test_support/fault_endpoint.h"
#include "test_support/proc.h"
#include "test_support/seq_exporter.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Answer = FaultEndpoint::Answer;
namespace fs = std::filesystem;

const std::string kTenantA = "127.0.0.21";
const std::string kTenantB = "127.0.0.22";
// (address, uuid) of each tenant's exporters.
const std::vector<std::pair<std::string, std::string>> kExportersA = {{"127.0.0.31", "uuid-a1"},
                                                                      {"127.0.0.32", "uuid-a2"}};
const std::vector<std::pair<std::string, std::string>> kExportersB = {{"127.0.0.41", "uuid-b1"},
                                                                      {"127.0.0.42", "uuid-b2"}};

// How long and how hard: a few seconds at a few thousand datagrams/s in `make test`, the
// long version under ZEL_DELIVERY_SOAK.
struct Scale {
  int rate = 4000;  // datagrams/s from all exporters together
  std::chrono::milliseconds warm{1000};
  std::chrono::milliseconds fault{4000};
  std::chrono::milliseconds after{1500};
  std::chrono::milliseconds settle{60000};  // bound of the waits for the end state
  // The transmit queue (http_tx_chan_size; a tenant holds half). It must hold what a
  // tenant sends while its first failing posts time out and before its circuit opens
  // (about 4 s here): batches refused for a full share are dropped and counted, never
  // spooled, since the exporter's batch ahead of them may still be in a post.
  int queue = 64;
};

Scale scale() {
  Scale s;
  if (const char* v = std::getenv("ZEL_DELIVERY_SOAK"); v != nullptr && std::atoi(v) > 0) {
    s.rate = 20000;
    s.warm = 5s;
    s.fault = std::chrono::seconds(std::clamp(std::atoi(v), 30, 90));
    s.after = 10s;
    s.settle = 600s;
    s.queue = 1024;
  }
  return s;
}

// The two tenants' endpoints: the same port on two loopback addresses.
struct Endpoints {
  Endpoints() {
    for (int i = 0; i < 20 && !b; ++i) {
      a = std::make_unique<FaultEndpoint>(kTenantA);
      try {
        b = std::make_unique<FaultEndpoint>(kTenantB, a->port());
      } catch (const std::exception&) {
        // That port is taken on B's address: take another pair.
      }
    }
  }
  int port() const { return a->port(); }
  std::unique_ptr<FaultEndpoint> a;
  std::unique_ptr<FaultEndpoint> b;
};

// Four workers, small batches posted every 200 ms, a 1 s client timeout, one retry of
// each kind spaced from 50 ms, the circuit opening after three failed batches, and the
// spool in `spoolDir` (none when empty).
Json deliveryConfig(int rxPort, int dataPort, const std::string& spoolDir) {
  Json cfg = forwardingAgentConfig(0, rxPort, dataPort);
  // A line per batch: into a file in the agent's directory, not a pipe the test reads
  // only now and then (a full pipe would hold the agent's threads).
  cfg["logger"]["file_name"] = "zel-proxy.log";
  Json& nf = cfg["udp_proxy"]["netflow"];
  nf["target_url"]["url_format"] =
      "{{.Scheme}}://{{.Tenant}}:{{.Port}}/zel/public/data/{{.Tenant}}/0/{{.Base.DeviceId}}/"
      "post_file";
  nf["http_tx_parallel"] = 4;
  nf["http_tx_chan_size"] = scale().queue;
  nf["receive_pkt_queue_size"] = 16384;
  nf["pkts_batch_max_interval"] = 200'000'000;
  nf["pkts_batch_max_chunk_size"] = 8192;
  nf["pkts_batch_max_chunks"] = 4;
  nf["http_client_timeout"] = 1'000'000'000;
  nf["http_tx_max_post_fail_retries"] = 1;
  nf["http_tx_max_post_5xx_retries"] = 1;
  Json& dl = cfg["udp_proxy"]["delivery"];
  dl["retry_backoff_base"] = 50'000'000;
  dl["retry_backoff_max"] = 500'000'000;
  dl["circuit_failures"] = 3;
  dl["spool_dir"] = spoolDir;
  Json list = Json::array();
  for (const auto& [ip, uuid] : kExportersA) list.push_back(allowedExporter(ip, uuid, kTenantA));
  for (const auto& [ip, uuid] : kExportersB) list.push_back(allowedExporter(ip, uuid, kTenantB));
  cfg["traffic_filter"] = {{"enable_allowlist", true}, {"ip_list", list}};
  return cfg;
}

std::vector<std::string> ipsOf(const std::vector<std::pair<std::string, std::string>>& exps) {
  std::vector<std::string> out;
  for (const auto& e : exps) out.push_back(e.first);
  return out;
}

// Sends sequence-numbered datagrams from every exporter in turn, `rate` a second from all
// together, until stopped; every exporter sends the same numbers 0, 1, ...
class Traffic {
 public:
  Traffic(const std::vector<std::string>& ips, int port, int rate) : port_(port), rate_(rate) {
    for (const auto& ip : ips) exporters_.push_back(std::make_unique<SeqExporter>(ip));
    thread_ = std::thread([this] { run(); });
  }
  ~Traffic() { stop(); }
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  // Stops; the datagrams each exporter sent.
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return rounds_;
  }

 private:
  void run() {
    const auto t0 = std::chrono::steady_clock::now();
    const double perExporter = static_cast<double>(rate_) / static_cast<double>(exporters_.size());
    int rounds = 0;
    while (!stop_) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - t0;
      const int due = static_cast<int>(elapsed.count() * perExporter);
      while (rounds < due && !stop_) {
        for (auto& e : exporters_) e->send(port_, rounds);
        ++rounds;
      }
      std::this_thread::sleep_for(1ms);
    }
    rounds_ = rounds;
  }

  const int port_;
  const int rate_;
  std::vector<std::unique_ptr<SeqExporter>> exporters_;
  std::atomic<bool> stop_{false};
  int rounds_ = 0;
  std::thread thread_;
};

// What one endpoint holds: per exporter the sequence numbers in the order stored, each
// batch once, and the posts that repeated a file name already stored.
struct Arrivals {
  std::map<std::string, std::vector<int>> seqs;  // exporter uuid -> sequence numbers
  int repeats = 0;
  // Repeats whose earlier copy was answered (its answer was not lost) or that differ
  // from it: the agent posted a delivered batch again.
  int unexplainedRepeats = 0;
  std::size_t distinct() const {
    std::size_t n = 0;
    for (const auto& [uuid, s] : seqs) n += std::set<int>(s.begin(), s.end()).size();
    return n;
  }
};

Arrivals arrivalsAt(const FaultEndpoint& ep) {
  Arrivals out;
  std::map<std::string, FaultEndpoint::Post> last;  // file name -> its latest copy
  for (FaultEndpoint::Post& p : ep.stored()) {
    auto it = last.find(p.fileName);
    if (it != last.end()) {
      ++out.repeats;
      if (!it->second.answerLost || it->second.seqs != p.seqs) ++out.unexplainedRepeats;
      it->second = std::move(p);
      continue;
    }
    for (const auto& [uuid, s] : p.seqs) {
      auto& dst = out.seqs[uuid];
      dst.insert(dst.end(), s.begin(), s.end());
    }
    last.emplace(p.fileName, std::move(p));
  }
  return out;
}

// Exactly 0 .. n-1 from each of the exporters, in order.
void expectAllOnceInOrder(const Arrivals& got,
                          const std::vector<std::pair<std::string, std::string>>& exporters,
                          int n) {
  for (const auto& [ip, uuid] : exporters) {
    auto it = got.seqs.find(uuid);
    ASSERT_TRUE(it != got.seqs.end()) << uuid << " sent nothing that arrived";
    const std::vector<int>& s = it->second;
    ASSERT_EQ(s.size(), static_cast<std::size_t>(n)) << uuid;
    for (int i = 0; i < n; ++i) ASSERT_EQ(s[i], i) << uuid << " datagram " << i;
  }
}

// Each exporter's arrivals rise strictly (in order, no datagram twice).
void expectRisingPerExporter(const Arrivals& got) {
  for (const auto& [uuid, s] : got.seqs) {
    for (std::size_t i = 1; i < s.size(); ++i)
      ASSERT_LT(s[i - 1], s[i]) << uuid << " out of order or twice at " << i;
  }
}

// A tenant's lost datagrams as its counters give them: every datagram drop and refusal.
uint64_t tenantDrops(const AgentStats& s, const std::string& tenant) {
  const Json& t = s.tenantTx(tenant);
  return AgentStats::sumPrefix(t, "tx_pkts_dropped_") +
         AgentStats::sumPrefix(t, "tx_pkts_refused_");
}

// A transmit or spool counter (the proxy record holds them).
uint64_t txNum(const AgentStats& s, const std::string& key) {
  return AgentStats::num(s.proxy(), key);
}

// How often a wait asks the agent for its statistics (a whole document each time).
constexpr auto kStatsPoll = std::chrono::milliseconds(100);

// The agent holds nothing any more: it received `received` datagrams (every one sent: a
// wait that never ends here means the kernel dropped some before the agent), nothing is
// in flight and the spool is empty.
bool drained(const AgentUnderTest& agent, uint64_t received) {
  const AgentStats s = agent.stats();
  return AgentStats::num(s.proxy(), "udp_rx_pkts") >= received && s.inFlight() == 0 &&
         txNum(s, "spool_batches_held") == 0;
}

// Applies a fault to tenant A's endpoint (Answer::Ok with `refuse` false lifts it).
void setFault(FaultEndpoint& ep, bool refuse, FaultEndpoint::Rule rule) {
  ep.setRule(std::move(rule));
  ASSERT_TRUE(ep.setRefusing(refuse));
}

enum class Fault { Refuse, Unavailable, Hang, CloseMidRequest };

struct FaultCase {
  const char* name;
  Fault fault;
};

// The endpoint's rule under the fault. Closing mid-request alternates a close before
// anything was stored with a close after the batch was stored (its answer lost), where
// spooling is on; without the spool only the former, so that A's losses are exact.
FaultEndpoint::Rule ruleOf(Fault f, bool answersMayBeLost) {
  switch (f) {
    case Fault::Unavailable:
      return FaultEndpoint::always(Answer::Unavailable);
    case Fault::Hang:
      return FaultEndpoint::always(Answer::Hang);
    case Fault::CloseMidRequest:
      if (!answersMayBeLost) return FaultEndpoint::always(Answer::Close);
      return [](const std::string&, int n) {
        return n % 2 == 0 ? Answer::Close : Answer::StoreAndClose;
      };
    case Fault::Refuse:
      break;
  }
  return FaultEndpoint::always(Answer::Ok);
}

// Both tenants send for the whole scale; tenant A's endpoint fails for the fault's
// length. Returns the datagrams each exporter sent; checks B's batches kept arriving
// during the fault.
int runWithFaultOnA(const Scale& sc, Endpoints& eps, int rxPort, Fault fault,
                    bool answersMayBeLost) {
  std::vector<std::string> ips = ipsOf(kExportersA);
  for (const auto& ip : ipsOf(kExportersB)) ips.push_back(ip);
  Traffic traffic(ips, rxPort, sc.rate);
  std::this_thread::sleep_for(sc.warm);

  setFault(*eps.a, fault == Fault::Refuse, ruleOf(fault, answersMayBeLost));
  // B's posts during A's fault: never two seconds without one (batches leave every 200 ms;
  // B held up by A would wait out the whole fault).
  const auto faultEnd = std::chrono::steady_clock::now() + sc.fault;
  auto lastB = std::chrono::steady_clock::now();
  std::size_t postsB = eps.b->storedDatagrams(kTenantB);
  std::chrono::milliseconds longestGap{0};
  while (std::chrono::steady_clock::now() < faultEnd) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = eps.b->storedDatagrams(kTenantB);
    const auto t = std::chrono::steady_clock::now();
    if (now != postsB) {
      postsB = now;
      lastB = t;
    }
    longestGap =
        std::max(longestGap, std::chrono::duration_cast<std::chrono::milliseconds>(t - lastB));
  }
  setFault(*eps.a, false, FaultEndpoint::always(Answer::Ok));
  EXPECT_LT(longestGap, 2000ms) << "tenant B's batches stalled during A's fault";

  std::this_thread::sleep_for(sc.after);
  const int n = traffic.stop();
  std::printf("%d datagrams from each of 4 exporters; B's longest gap during the fault %lld ms\n",
              n, static_cast<long long>(longestGap.count()));
  return n;
}

class DeliveryFaultWithSpool : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DeliveryFaultWithSpool, EveryDatagramOfBothTenantsArrivesOnceInOrder) {
  const Scale sc = scale();
  Endpoints eps;
  ASSERT_TRUE(eps.b) << "no port free on both loopback addresses";
  TempDir spool;
  const int rxPort = freePort(SOCK_DGRAM);
  AgentUnderTest agent(deliveryConfig(rxPort, eps.port(), spool.path()));
  ASSERT_TRUE(agent.ready) << agent.proc->out();

  const int n = runWithFaultOnA(sc, eps, rxPort, GetParam().fault, true);
  ASSERT_TRUE(eventually([&] { return drained(agent, 4u * n); }, sc.settle, kStatsPoll))
      << agent.stats().netflow().dump();
  // Stored before answered: there already, unless some are missing (shown below).
  EXPECT_GE(eps.a->storedDatagrams(kTenantA), 2u * n);

  const AgentStats s = agent.stats();
  SCOPED_TRACE(s.proxy().dump() + "\n" + s.tenants().dump());
  const Arrivals a = arrivalsAt(*eps.a);
  const Arrivals b = arrivalsAt(*eps.b);
  expectAllOnceInOrder(a, kExportersA, n);
  expectAllOnceInOrder(b, kExportersB, n);
  EXPECT_EQ(b.repeats, 0);
  EXPECT_EQ(a.unexplainedRepeats, 0) << "a batch posted again after its answer arrived";
  EXPECT_LE(a.repeats, eps.a->answersLost());
  EXPECT_EQ(eps.a->undecodable() + eps.b->undecodable(), 0);
  std::printf("%s: A's batches spooled %llu, replayed %llu; posted again after a lost answer %d\n",
              GetParam().name, static_cast<unsigned long long>(txNum(s, "spool_batches_spooled")),
              static_cast<unsigned long long>(txNum(s, "spool_batches_replayed")), a.repeats);

  // The books: every batched datagram delivered, live or from the spool, none dropped.
  EXPECT_GT(txNum(s, "spool_batches_spooled"), 0u) << "the fault never reached the spool";
  EXPECT_EQ(txNum(s, "spool_batches_replayed"), txNum(s, "spool_batches_spooled"));
  EXPECT_EQ(txNum(s, "spool_pkts_spooled"), s.spooled());
  EXPECT_EQ(s.batched(), 4u * n);
  EXPECT_EQ(s.delivered() + AgentStats::num(s.proxy(), "pkts_delivered_from_spool"), s.batched());
  EXPECT_EQ(s.droppedAfterBatching() + AgentStats::num(s.proxy(), "pkts_dropped_no_batch"), 0u);
  EXPECT_EQ(tenantDrops(s, kTenantB), 0u);
  EXPECT_EQ(tenantDrops(s, kTenantA), 0u);
}

class DeliveryFaultWithoutSpool : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DeliveryFaultWithoutSpool, TenantBLosesNothingAndALossesAreItsDropCounters) {
  const Scale sc = scale();
  Endpoints eps;
  ASSERT_TRUE(eps.b) << "no port free on both loopback addresses";
  const int rxPort = freePort(SOCK_DGRAM);
  AgentUnderTest agent(deliveryConfig(rxPort, eps.port(), ""));
  ASSERT_TRUE(agent.ready) << agent.proc->out();

  const int n = runWithFaultOnA(sc, eps, rxPort, GetParam().fault, false);
  ASSERT_TRUE(eventually([&] { return drained(agent, 4u * n); }, sc.settle, kStatsPoll))
      << agent.stats().netflow().dump();

  const AgentStats s = agent.stats();
  SCOPED_TRACE(s.proxy().dump() + "\n" + s.tenants().dump());
  const Arrivals a = arrivalsAt(*eps.a);
  const Arrivals b = arrivalsAt(*eps.b);
  expectAllOnceInOrder(b, kExportersB, n);
  EXPECT_EQ(tenantDrops(s, kTenantB), 0u);
  EXPECT_EQ(a.repeats, 0);
  expectRisingPerExporter(a);
  const uint64_t lostA = 2u * n - a.distinct();
  std::printf("%s: A lost %llu of %d\n", GetParam().name, static_cast<unsigned long long>(lostA),
              2 * n);
  EXPECT_GT(lostA, 0u) << "the fault cost A nothing: not a fault";
  EXPECT_EQ(lostA, tenantDrops(s, kTenantA));
  EXPECT_EQ(s.spooled(), 0u);
}

const auto kFaults = ::testing::Values(
    FaultCase{"Refuse", Fault::Refuse}, FaultCase{"Unavailable", Fault::Unavailable},
    FaultCase{"Hang", Fault::Hang}, FaultCase{"CloseMidRequest", Fault::CloseMidRequest});
INSTANTIATE_TEST_SUITE_P(Faults, DeliveryFaultWithSpool, kFaults,
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Faults, DeliveryFaultWithoutSpool, kFaults,
                         [](const auto& info) { return std::string(info.param.name); });

// --- The spool across a crash, at its cap, on a full disk ---------------------------------

std::vector<fs::path> spoolFiles(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".batch") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Tenant A alone sends `perExporter` datagrams from each exporter at the scale's rate.
void sendFromA(int rxPort, int perExporter, int rate) {
  std::vector<std::unique_ptr<SeqExporter>> exps;
  for (const auto& ip : ipsOf(kExportersA)) exps.push_back(std::make_unique<SeqExporter>(ip));
  const int perMs = std::max(1, rate / 1000 / static_cast<int>(exps.size()));
  for (int i = 0; i < perExporter; ++i) {
    for (auto& e : exps) e->send(rxPort, i);
    if (i % perMs == perMs - 1) std::this_thread::sleep_for(1ms);
  }
}

// All of A's batched datagrams are in the spool or dropped: none in flight.
bool allSpooled(const AgentUnderTest& agent, uint64_t received) {
  const AgentStats s = agent.stats();
  return AgentStats::num(s.proxy(), "udp_rx_pkts") >= received && s.inFlight() == 0;
}

TEST(DeliveryFaultKill, EverythingSpooledArrivesAfterARestartAndDamagedFilesAreNeverPosted) {
  const Scale sc = scale();
  Endpoints eps;
  ASSERT_TRUE(eps.b) << "no port free on both loopback addresses";
  ASSERT_TRUE(eps.a->setRefusing(true));
  TempDir spool;
  const int n = static_cast<int>(sc.rate * (sc.fault / 1ms) / 1000 / 2);
  {
    const int rxPort = freePort(SOCK_DGRAM);
    AgentUnderTest agent(deliveryConfig(rxPort, eps.port(), spool.path()));
    ASSERT_TRUE(agent.ready) << agent.proc->out();
    sendFromA(rxPort, n, sc.rate);
    ASSERT_TRUE(eventually([&] { return allSpooled(agent, 2u * n); }, sc.settle, kStatsPoll))
        << agent.stats().netflow().dump();
    const AgentStats s = agent.stats();
    ASSERT_EQ(s.spooled(), 2u * n) << s.proxy().dump();
    // The outage goes on; the agent dies without a word.
    const ProcResult r = agent.proc->stop(SIGKILL);
    ASSERT_EQ(r.termSignal, SIGKILL);
  }
  const std::vector<fs::path> held = spoolFiles(spool.path());
  ASSERT_GE(held.size(), 2u);
  // What an interrupted write and a damaged disk leave: a temporary file cut short, a
  // record cut short under its final name, a record with one byte changed. Copies of a
  // real record, so a post of any of them would show as a repeated batch.
  const std::string record = readAll(held.front());
  writeAll(fs::path(spool.path()) / ".00000000000000999997.tmp",
           record.substr(0, record.size() / 2));
  writeAll(fs::path(spool.path()) / "00000000000000999998.batch",
           record.substr(0, record.size() / 2));
  std::string flipped = record;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x5A);
  writeAll(fs::path(spool.path()) / "00000000000000999999.batch", flipped);

  ASSERT_TRUE(eps.a->setRefusing(false));
  const int rxPort = freePort(SOCK_DGRAM);
  AgentUnderTest agent(deliveryConfig(rxPort, eps.port(), spool.path()));
  ASSERT_TRUE(agent.ready) << agent.proc->out();
  ASSERT_TRUE(eventually([&] { return drained(agent, 0); }, sc.settle, kStatsPoll))
      << agent.stats().netflow().dump();
  // Stored before answered: there already, unless some are missing (shown below).
  EXPECT_GE(eps.a->storedDatagrams(kTenantA), 2u * n);

  const AgentStats s = agent.stats();
  SCOPED_TRACE(s.proxy().dump());
  const Arrivals a = arrivalsAt(*eps.a);
  expectAllOnceInOrder(a, kExportersA, n);
  EXPECT_EQ(a.repeats, 0);
  EXPECT_EQ(eps.a->undecodable(), 0);
  EXPECT_EQ(txNum(s, "spool_batches_replayed"), held.size());
  EXPECT_EQ(AgentStats::num(s.proxy(), "pkts_delivered_from_spool"), 2u * n);
  EXPECT_EQ(txNum(s, "spool_files_corrupt"), 2u);
  std::size_t asideCount = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(spool.file("corrupt"))) ++asideCount;
  EXPECT_EQ(asideCount, 2u);
  EXPECT_FALSE(fs::exists(spool.file(".00000000000000999997.tmp")));
  EXPECT_TRUE(spoolFiles(spool.path()).empty());
}

TEST(DeliveryFaultSpoolCap, OldestBatchesAreEvictedAndCountedTheNewestArrive) {
  const Scale sc = scale();
  Endpoints eps;
  ASSERT_TRUE(eps.b) << "no port free on both loopback addresses";
  ASSERT_TRUE(eps.a->setRefusing(true));
  TempDir spool;
  const int rxPort = freePort(SOCK_DGRAM);
  Json cfg = deliveryConfig(rxPort, eps.port(), spool.path());
  // Batches of about 8 KiB; the cap holds a few tens of them.
  cfg["udp_proxy"]["netflow"]["pkts_batch_max_chunk_size"] = 4096;
  cfg["udp_proxy"]["netflow"]["pkts_batch_max_chunks"] = 2;
  cfg["udp_proxy"]["delivery"]["spool_max_bytes"] = 160 * 1024;
  // A small batch costs the spool two syncs like a large one, and a disk shared with other
  // tests can take tens of milliseconds for each: a queue that holds the whole run, so
  // that only the cap decides what is lost (a full queue would drop, counted, instead).
  cfg["udp_proxy"]["netflow"]["http_tx_chan_size"] = std::max(sc.queue, 1024);
  AgentUnderTest agent(cfg);
  ASSERT_TRUE(agent.ready) << agent.proc->out();

  const int n = static_cast<int>(sc.rate * (sc.fault / 1ms) / 1000 / 2);
  sendFromA(rxPort, n, sc.rate);
  ASSERT_TRUE(eventually([&] { return allSpooled(agent, 2u * n); }, sc.settle, kStatsPoll))
      << agent.stats().netflow().dump();
  ASSERT_TRUE(eps.a->setRefusing(false));
  ASSERT_TRUE(eventually([&] { return drained(agent, 2u * n); }, sc.settle, kStatsPoll))
      << agent.stats().netflow().dump();

  const AgentStats s = agent.stats();
  SCOPED_TRACE(s.proxy().dump());
  const uint64_t evictedPkts = txNum(s, "spool_pkts_evicted");
  EXPECT_GT(txNum(s, "spool_batches_evicted"), 0u) << "the cap evicted nothing";
  EXPECT_EQ(txNum(s, "spool_batches_evicted"),
            txNum(s, "spool_batches_spooled") - txNum(s, "spool_batches_replayed"));
  EXPECT_EQ(txNum(s, "spool_write_errors"), 0u);
  EXPECT_EQ(tenantDrops(s, kTenantA), 0u);
  EXPECT_EQ(s.spooled(), 2u * n);
  EXPECT_EQ(AgentStats::num(s.proxy(), "pkts_delivered_from_spool") + evictedPkts, 2u * n);

  // Per exporter the newest datagrams arrived, in order: a run up to the last one; the
  // missing ones before it are exactly the evicted ones.
  const Arrivals a = arrivalsAt(*eps.a);
  EXPECT_EQ(a.repeats, 0);
  uint64_t missing = 0;
  for (const auto& [ip, uuid] : kExportersA) {
    const auto it = a.seqs.find(uuid);
    const std::vector<int> got = it == a.seqs.end() ? std::vector<int>{} : it->second;
    ASSERT_FALSE(got.empty()) << uuid << ": nothing kept";
    const int first = got.front();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n - first)) << uuid;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], first + static_cast<int>(i)) << uuid << " kept batches not the newest";
    missing += static_cast<uint64_t>(first);
  }
  EXPECT_EQ(missing, evictedPkts);
}

// A tmpfs mounted for the test and unmounted after it.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string opts = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

TEST(DeliveryFaultFullDisk, WriteErrorsAreCountedAndForwardingGoesOn) {
  const Scale sc = scale();
  TempDir base;
  SmallTmpfs disk(base.file("spool"), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.error();
  Endpoints eps;
  ASSERT_TRUE(eps.b) << "no port free on both loopback addresses";
  const int rxPort = freePort(SOCK_DGRAM);
  AgentUnderTest agent(deliveryConfig(rxPort, eps.port(), base.file("spool")));
  ASSERT_TRUE(agent.ready) << agent.proc->out();

  const int n = runWithFaultOnA(sc, eps, rxPort, Fault::Refuse, false);
  ASSERT_TRUE(eventually([&] { return drained(agent, 4u * n); }, sc.settle, kStatsPoll))
      << agent.stats().netflow().dump();

  const AgentStats s = agent.stats();
  SCOPED_TRACE(s.proxy().dump() + "\n" + s.tenants().dump());
  EXPECT_GT(txNum(s, "spool_write_errors"), 0u) << "the disk never filled";
  EXPECT_GT(txNum(s, "spool_batches_spooled"), 0u);
  const Arrivals a = arrivalsAt(*eps.a);
  const Arrivals b = arrivalsAt(*eps.b);
  expectAllOnceInOrder(b, kExportersB, n);
  EXPECT_EQ(tenantDrops(s, kTenantB), 0u);
  // A: in order, its last datagrams there (forwarding went on), every loss counted.
  EXPECT_EQ(a.repeats, 0);
  expectRisingPerExporter(a);
  for (const auto& [ip, uuid] : kExportersA) {
    ASSERT_TRUE(a.seqs.contains(uuid));
    EXPECT_EQ(a.seqs.at(uuid).back(), n - 1) << uuid;
  }
  const uint64_t lostA = 2u * n - a.distinct();
  EXPECT_GT(lostA, 0u);
  EXPECT_EQ(lostA, tenantDrops(s, kTenantA) + txNum(s, "spool_pkts_evicted"));
}

}  // namespace
}  // namespace zel::test
