// The whole forwarding path of the built agent: exporters → zel-proxy → data endpoint.
//
// Eight exporters on 127.0.0.20-27 (four sending threads) send NetFlow v9-shaped
// 1,400-byte datagrams to the real agent (build/zel-proxy, configuration written here, CPU
// limit lifted); the agent batches them and POSTs the batches to a loopback data endpoint
// (bench/data_sink.h, which decodes every batch and counts its datagrams). A
// trial at a rate is lossless when every datagram sent arrived at the sink and none of the
// agent's loss counters (read with zel_proxy_get_stats) grew. The highest lossless rate is
// searched (doubling, then bisection) for:
//
//   bare   one thread calling recvmmsg(64), the same senders (baseline of the plain path);
//   plain  the agent without compression: ratio to bare, target 0.8 or more;
//   zstd   the agent with compression: ratio to single-thread Zstandard level 3 on batches
//          of the same datagrams, times min(cpus, http_tx_parallel) workers; target 0.7.
//
// Three rounds, each one search of every kind; the best of each is kept and the spread of
// the per-round ratios printed. Every figure comes with the machine's load at the start.
//
//   path_bench                    the rates and ratios
//   path_bench --callgrind [N]    main-thread instructions per datagram: the agent under
//                                 callgrind (threads apart), N datagrams per exporter
//                                 (default 1000) at 1,000/s; counters zeroed before the
//                                 traffic, dumped after it, and an idle stretch of the same
//                                 length subtracted (ticks and timers are not per datagram);
//                                 batches closed after 1 s (about a hundred datagrams each;
//                                 the figure with the target), then after 20 ms as in the
//                                 rate benches (a handful each, for comparison);
//                                 ZEL_CALLGRIND_DIR=<dir> keeps the profiles there (cg.*
//                                 and cg-20ms.*)
//   path_bench --hold RATE [zstd]  one sustained load at RATE datagrams/s, exporters spread
//                                 over two tenants (2 s to settle, 5 s measured): what
//                                 arrived and was lost, and where the CPU went (each agent
//                                 thread, the senders, the sink, the machine)
//   path_bench --cpu [RATE]       CPU per datagram at a held rate (default 300,000/s): the
//                                 agent's (all threads, from /proc) over a bare recvmmsg
//                                 receiver's at the same rate, target at most 1.8; with
//                                 compression, over the bare receiver's plus one thread's
//                                 Zstandard level 3 on the same bytes, target at most 1.3;
//                                 per-thread CPU printed; two rounds
//   path_bench --perf RATE [zstd]  the same with the agent under `perf record` (per-thread
//                                 samples in ./perf.data)
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_bench.h"
#include "bench/bench_result.h"
#include "bench/bench_udp.h"
#include "bench/data_sink.h"
#include "core/res_monitor.h"
#include "plugins/zel_proxy/batch/batch.h"
#include "plugins/zel_proxy/batch/batch_format.h"
#include "tools/netflow_v9.h"

namespace {

using namespace zel::bench;
using zel::bench_udp::Search;
using zel::bench_udp::Trial;
using Clock = std::chrono::steady_clock;

constexpr double kTrialSeconds = 0.5;
constexpr int kRounds = 3;
// The agent's defaults for the batch shape and the workers, set explicitly here.
constexpr int kHttpTxParallel = 15;
constexpr std::size_t kChunkSize = 32768;
constexpr std::size_t kChunksPerBatch = 256;

Search searchBare() {
  zel::bench_udp::BareReceiver rx;
  warmUpLoad(rx.port());
  return zel::bench_udp::searchRate([&](double rate) {
    waitForCount([&] { return rx.delivered(); }, UINT64_MAX, std::chrono::milliseconds(100));
    const uint64_t before = rx.delivered();
    const LoadResult l = sendLoad(rx.port(), rate, kTrialSeconds);
    const uint64_t seen = waitForCount([&] { return rx.delivered(); }, before + l.sent,
                                       std::chrono::milliseconds(100));
    return Trial{seen - before >= l.sent, static_cast<double>(l.sent) / l.seconds};
  });
}

// What one stretch of load lost on its way through the agent: datagrams that did not
// reach the sink, loss counters of the agent that grew (its socket buffer's drops among
// them) and batches the sink refused; and how often the reader's ring was full meanwhile.
// Made just before the load is sent; finish() after it.
class LossCheck {
 public:
  LossCheck(Agent& agent, DataSink& sink)
      : agent_(agent), sink_(sink), stats0_(agent.stats()), sink0_(sink.summary()) {}

  // Waits for the `sent` datagrams (until none arrived for 500 ms), then compares.
  void finish(uint64_t sent) {
    sent_ = sent;
    waitForCount([&] { return sink_.summary().datagrams; }, sink0_.datagrams + sent,
                 std::chrono::milliseconds(500));
    sink1_ = sink_.summary();
    stats1_ = agent_.stats();
    grown_ = grownCounters(dropCounters(stats0_), dropCounters(stats1_));
  }

  uint64_t arrived() const { return sink1_.datagrams - sink0_.datagrams; }
  bool sinkRejected() const { return sink1_.batchesRejected != sink0_.batchesRejected; }
  bool lossless() const { return arrived() >= sent_ && grown_.empty() && !sinkRejected(); }
  const Json& statsBefore() const { return stats0_; }
  const Json& statsAfter() const { return stats1_; }

  // "at R/s: N of M arrived; <what grew>; ...; the reader's ring was full F times".
  std::string describe(double rate) const {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "at %.0f/s: %llu of %llu arrived", rate,
                  static_cast<unsigned long long>(arrived()),
                  static_cast<unsigned long long>(sent_));
    std::string out = buf;
    if (!grown_.empty()) out += "; " + grown_;
    if (sinkRejected()) out += "; the sink rejected batches (last: " + sink1_.lastReject + ")";
    if (const uint64_t f = readerRingFull(stats1_) - readerRingFull(stats0_); f != 0) {
      out += "; the reader's ring was full " + std::to_string(f) + " times";
    }
    return out;
  }

 private:
  Agent& agent_;
  DataSink& sink_;
  Json stats0_;
  SinkCounts sink0_;
  SinkCounts sink1_;
  Json stats1_;
  std::string grown_;
  uint64_t sent_ = 0;
};

// What a lossy trial left queued in the agent arrives before the next stretch starts.
void drain(DataSink& sink) {
  waitForCount([&] { return sink.summary().datagrams; }, UINT64_MAX,
               std::chrono::milliseconds(300));
}

Search searchAgent(DataSink& sink, bool compress, std::string* lossNote) {
  AgentOptions o;
  o.dataPort = sink.port();
  o.compress = compress;
  o.httpTxParallel = kHttpTxParallel;
  Agent agent(o);
  warmUpLoad(agent.rxPort());
  return zel::bench_udp::searchRate([&](double rate) {
    drain(sink);
    LossCheck check(agent, sink);
    const LoadResult l = sendLoad(agent.rxPort(), rate, kTrialSeconds);
    check.finish(l.sent);
    if (!check.lossless()) *lossNote = check.describe(rate);
    return Trial{check.lossless(), static_cast<double>(l.sent) / l.seconds};
  });
}

// Batches as the agent builds them from the load generator's datagrams: the largest batch
// of the default shape (256 chunks of at most 32 KiB), messages of eight exporters in turn.
// With `perExporter`, each batch holds one exporter's datagrams, drawn from the 64 the load
// generator cycles through for it (as each sending thread builds them): the batches the
// agent makes when every exporter has an accumulator of its own, as in the bench's set-up
// (eight exporters, fifteen workers).
std::vector<zel::proxy::PktsBatchPtr> makeBatches(int count, uint64_t* datagrams,
                                                  bool perExporter = false) {
  using namespace zel::proxy;
  std::vector<PktsBatchPtr> out;
  uint64_t rng = 0x5eed;
  constexpr std::size_t kCycle = 64;  // datagrams each load generator exporter cycles through
  const std::size_t pool = perExporter ? kCycle * kExportersPerThread : kCycle * kExporters;
  std::vector<std::vector<uint8_t>> dgrams(pool, std::vector<uint8_t>(zel::bench_udp::kDatagram));
  for (std::size_t i = 0; i < dgrams.size(); ++i) {
    zel::tools::V9Header h{60000, 1'700'000'000u, static_cast<uint32_t>(i / kExporters),
                           static_cast<uint32_t>(i % kExporters)};
    if (perExporter) h = {0, 0, 0, static_cast<uint32_t>(i / kCycle)};
    zel::tools::buildV9Data(dgrams[i], h, rng);
  }
  std::vector<std::string> uuids;
  for (int e = 0; e < kExporters; ++e) uuids.push_back("uuid-" + std::to_string(e));
  *datagrams = 0;
  uint32_t seq = 0;
  for (int b = 0; b < count; ++b) {
    auto batch = std::make_unique<pktsBatch>(kChunkSize * kChunksPerBatch + 65536);
    PktMsgHeader h;
    std::size_t chunks = 0;
    bool open = false;
    for (;;) {
      const int exporter = perExporter ? b % kExporters : static_cast<int>(seq % kExporters);
      const std::size_t own = static_cast<std::size_t>(exporter % kExportersPerThread);
      std::vector<uint8_t>& d =
          perExporter ? dgrams[own * kCycle + seq % kCycle] : dgrams[seq % dgrams.size()];
      // Refresh the header fields as the exporters do, so batches differ.
      zel::tools::patchV9Header(
          d, {60000 + seq, 1'700'000'000u + seq / 1000, seq,
              static_cast<uint32_t>(perExporter ? own : static_cast<std::size_t>(exporter))});
      const bool newChunk =
          !open ||
          h.GetChunkTotalSize(*batch) + PktMsgHeader::GetHeaderMaxSize() + d.size() > kChunkSize;
      if (newChunk) {
        if (open) h.UpdateChunkTotalSize(*batch);
        if (chunks == kChunksPerBatch) break;
        ++chunks;
        open = true;
      }
      const uint8_t ip[4] = {127, 0, 0, static_cast<uint8_t>(20 + exporter)};
      h.Init(newChunk, static_cast<uint16_t>(d.size()), ip,
             uuids[static_cast<std::size_t>(exporter)], static_cast<uint16_t>(40000 + exporter));
      h.Marshal(*batch);
      batch->buffer.append(d.data(), d.size());
      ++batch->numPackets;
      ++seq;
    }
    *datagrams += batch->numPackets;
    out.push_back(std::move(batch));
  }
  return out;
}

// Datagrams per second that one thread compresses at level 3 with a 1 MiB window, the
// agent's settings; best of three passes over the batches. With `cpuPerDatagram`, also the
// thread's CPU seconds per datagram (the lowest pass), over batches of one exporter each.
double zstdRate(double* cpuPerDatagram = nullptr) {
  uint64_t datagrams = 0;
  auto batches = makeBatches(cpuPerDatagram != nullptr ? 8 : 6, &datagrams,
                             cpuPerDatagram != nullptr);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
  std::vector<char> out(ZSTD_compressBound(kChunkSize * kChunksPerBatch + 65536));
  double best = 0;
  double bestCpu = 0;
  std::size_t in = 0;
  std::size_t packed = 0;
  for (int pass = 0; pass < 3; ++pass) {
    in = packed = 0;
    const auto t0 = Clock::now();
    const double cpu0 = threadCpuSeconds();
    for (const auto& b : batches) {
      const std::size_t n =
          ZSTD_compress2(cctx, out.data(), out.size(), b->buffer.data(), b->buffer.size());
      if (ZSTD_isError(n)) {
        std::fprintf(stderr, "compression failed: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
      }
      in += b->buffer.size();
      packed += n;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = (threadCpuSeconds() - cpu0) / static_cast<double>(datagrams);
    best = std::max(best, static_cast<double>(datagrams) / secs);
    bestCpu = pass == 0 ? cpu : std::min(bestCpu, cpu);
  }
  if (cpuPerDatagram != nullptr) *cpuPerDatagram = bestCpu;
  ZSTD_freeCCtx(cctx);
  std::printf(
      "zstd level 3, one thread: %.0f datagrams/s (%.1f MB/s, ratio %.2f, %zu batches "
      "of %llu datagrams)\n",
      best, best * static_cast<double>(in) / static_cast<double>(datagrams) / 1e6,
      static_cast<double>(in) / static_cast<double>(packed), batches.size(),
      static_cast<unsigned long long>(datagrams / batches.size()));
  return best;
}

const char* limitNote(const Search& s) {
  return s.sender_limited ? " (senders' limit)" : "";
}

int runRates() {
  const double load = loadPerCpu();
  const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  const int workers = static_cast<int>(std::min<long>(cpus, kHttpTxParallel));
  DataSink sink;
  std::printf(
      "path_bench: %zu-byte NetFlow v9 datagrams from %d exporters on 127.0.0.20-%d, "
      "%.1f s trials, %d rounds, %ld cpus, load %.2f per cpu\n",
      zel::bench_udp::kDatagram, kExporters, 20 + kExporters - 1, kTrialSeconds, kRounds, cpus,
      load);
  Search bare, plain, zstd;
  double zstdOne = 0;
  std::vector<double> plainRatios, zstdRatios;
  std::string plainLoss, zstdLoss;
  for (int round = 0; round < kRounds; ++round) {
    const Search b = searchBare();
    const Search p = searchAgent(sink, false, &plainLoss);
    const Search z = searchAgent(sink, true, &zstdLoss);
    const double one = zstdRate();
    std::printf("round %d: bare %.0f%s, plain %.0f%s, compressed %.0f%s datagrams/s\n", round + 1,
                b.rate, limitNote(b), p.rate, limitNote(p), z.rate, limitNote(z));
    if (b.rate > bare.rate) bare = b;
    if (p.rate > plain.rate) plain = p;
    if (z.rate > zstd.rate) zstd = z;
    zstdOne = std::max(zstdOne, one);
    plainRatios.push_back(b.rate > 0 ? p.rate / b.rate : 0);
    zstdRatios.push_back(one > 0 ? z.rate / (one * workers) : 0);
  }
  auto spread = [](const std::vector<double>& v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "; rounds %.2f..%.2f", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return std::string(buf);
  };
  const double plainRatio = bare.rate > 0 ? plain.rate / bare.rate : 0;
  const double zstdRatio = zstdOne > 0 ? zstd.rate / (zstdOne * workers) : 0;
  std::printf("bare recvmmsg lossless:       %10.0f datagrams/s%s\n", bare.rate, limitNote(bare));
  std::printf("agent plain lossless:         %10.0f datagrams/s%s\n", plain.rate, limitNote(plain));
  std::printf("agent compressed lossless:    %10.0f datagrams/s%s\n", zstd.rate, limitNote(zstd));
  std::printf("zstd one thread x %d workers: %10.0f datagrams/s\n", workers, zstdOne * workers);
  if (!plainLoss.empty()) std::printf("plain, loss at the limit: %s\n", plainLoss.c_str());
  if (!zstdLoss.empty()) std::printf("compressed, loss at the limit: %s\n", zstdLoss.c_str());
  std::printf("plain / bare recvmmsg: %.2f; compressed / (zstd x %d): %.2f\n", plainRatio, workers,
              zstdRatio);
  std::string note = loadNote(load);
  if (bare.sender_limited) note += "; the senders limited the baseline";
  benchResult("path_plain_vs_recvmmsg", plainRatio, "0.8+", note + spread(plainRatios));
  std::string znote = loadNote(load) + "; " + std::to_string(workers) + " workers";
  if (zstd.sender_limited) znote += "; the senders limited the agent";
  benchResult("path_zstd_vs_zstd_x_workers", zstdRatio, "0.7+", znote + spread(zstdRatios));
  // Whether compressing costs the path anything at all: near 1 when the intake, not the
  // workers, sets the pace.
  benchResult("path_zstd_vs_plain", plain.rate > 0 ? zstd.rate / plain.rate : 0, "-",
              loadNote(load));
  return 0;
}

// Instructions of the main thread (callgrind's thread 1) in dump `part` of `out`.
uint64_t mainThreadInstructions(const std::string& out, int part) {
  std::ifstream f(out + "." + std::to_string(part) + "-01");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("summary:") || line.starts_with("totals:")) {
      return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return 0;
}

bool callgrindControl(const char* what, pid_t pid) {
  const std::string cmd =
      std::string("callgrind_control ") + what + " " + std::to_string(pid) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct CallgrindFigures {
  double perDatagram = 0;
  uint64_t sent = 0;
  uint64_t delivered = 0;
  uint64_t batches = 0;
};

// One agent under callgrind whose batches close after `batchInterval`: `perExporter`
// datagrams from every exporter at 1,000/s in all, then an idle stretch as long.
std::optional<CallgrindFigures> callgrindOnce(const std::string& valgrind, uint64_t perExporter,
                                              std::chrono::nanoseconds batchInterval,
                                              const std::string& out) {
  constexpr double kRate = 1000;
  DataSink sink;
  AgentOptions o;
  o.dataPort = sink.port();
  o.prefix = {valgrind, "--tool=callgrind", "--separate-threads=yes",
              "--callgrind-out-file=" + out};
  o.startTimeout = std::chrono::seconds(180);
  o.batchInterval = batchInterval;
  Agent agent(o);
  // The agent's first datagrams set up its per-exporter state: not the steady cost.
  sendLoad(agent.rxPort(), kRate, 10, 20);
  // Batches close `batchInterval` after they open: wait for that too.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(5) + 2 * batchInterval);
  waitForCount([&] { return sink.summary().datagrams; }, 20 * kExporters, wait);

  const auto s0 = sink.summary();
  if (!callgrindControl("-z", agent.pid())) {
    std::printf("callgrind: callgrind_control failed\n");
    return std::nullopt;
  }
  const auto t0 = Clock::now();
  const LoadResult l = sendLoad(agent.rxPort(), kRate, 600, perExporter);
  const uint64_t seen = waitForCount([&] { return sink.summary().datagrams; },
                                     s0.datagrams + l.sent, wait);
  const auto busy = Clock::now() - t0;
  callgrindControl("-d", agent.pid());
  // The same stretch without traffic: what the main loop spends on time alone.
  callgrindControl("-z", agent.pid());
  std::this_thread::sleep_for(busy);
  callgrindControl("-d", agent.pid());
  agent.stop();

  CallgrindFigures f;
  f.sent = l.sent;
  f.delivered = seen - s0.datagrams;
  f.batches = sink.summary().batchesOk - s0.batchesOk;
  const uint64_t busyIr = mainThreadInstructions(out, 1);
  const uint64_t idleIr = mainThreadInstructions(out, 2);
  if (busyIr == 0 || f.delivered == 0) {
    std::printf("callgrind: no main-thread counts found (%s.1-01)\n", out.c_str());
    return std::nullopt;
  }
  f.perDatagram = (static_cast<double>(busyIr) - static_cast<double>(idleIr)) /
                  static_cast<double>(f.delivered);
  std::printf(
      "callgrind, batches closed after %.0f ms: %llu datagrams sent, %llu delivered in %llu "
      "batches, main thread %llu instructions with traffic, %llu idle over the same %.1f s: "
      "%.0f per datagram\n",
      std::chrono::duration<double, std::milli>(batchInterval).count(),
      static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.delivered),
      static_cast<unsigned long long>(f.batches), static_cast<unsigned long long>(busyIr),
      static_cast<unsigned long long>(idleIr), std::chrono::duration<double>(busy).count(),
      f.perDatagram);
  return f;
}

std::string callgrindNote(const CallgrindFigures& f) {
  std::string note = "agent under callgrind, " + std::to_string(f.delivered) + " datagrams in " +
                     std::to_string(f.batches) + " batches";
  if (f.delivered < f.sent) note += " (" + std::to_string(f.sent - f.delivered) + " lost)";
  return note;
}

// The main thread's cost per datagram. At 1,000 datagrams/s the batches the rate benches
// close every 20 ms hold a handful of datagrams, so that their per-batch work (taking a
// batch, its timer, handing it to the transmitter) counts many times per datagram; under
// load a batch holds thousands. The figure with the target is measured with batches that
// close after a second (about a hundred datagrams each), the other for comparison.
int runCallgrind(uint64_t perExporter) {
  const std::string valgrind = findProgram("valgrind");
  if (valgrind.empty() || findProgram("callgrind_control").empty()) {
    std::printf("callgrind: skipped, valgrind is not installed\n");
    benchResult("main_thread_instructions_per_datagram", 0, "-", "skipped: valgrind not installed");
    return 0;
  }
  zel::test::TempDir outDir;
  // ZEL_CALLGRIND_DIR keeps the profiles (for callgrind_annotate); else they go with the run.
  const char* keep = std::getenv("ZEL_CALLGRIND_DIR");
  const std::string dir = keep != nullptr ? std::string(keep) : outDir.path();
  const auto steady = callgrindOnce(valgrind, perExporter, std::chrono::seconds(1), dir + "/cg");
  const auto small =
      callgrindOnce(valgrind, perExporter, std::chrono::milliseconds(20), dir + "/cg-20ms");
  if (!steady || !small) return 1;
  std::printf("main-thread instructions per datagram: %.0f (batches of a second), %.0f "
              "(batches of 20 ms)\n",
              steady->perDatagram, small->perDatagram);
  benchResult("main_thread_instructions_per_datagram", steady->perDatagram, "700-",
              callgrindNote(*steady) + "; batches closed after 1 s");
  benchResult("main_thread_instructions_per_datagram_20ms_batches", small->perDatagram, "-",
              callgrindNote(*small) + "; batches closed after 20 ms, as in the rate benches");
  return 0;
}

// CPU seconds of each thread of `pid` from now on, summed by thread name when read.
class ThreadCpu {
 public:
  explicit ThreadCpu(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied)) {
      std::string name;
      std::getline(std::ifstream(e.path() / "comm"), name);
      zel::ResMonitor m((e.path() / "stat").string());
      if (m.Init()) threads_.emplace_back(std::move(name), std::move(m));
    }
  }
  // Threads that ended since are left out.
  std::map<std::string, double> secondsByName() {
    std::map<std::string, double> out;
    for (auto& [name, m] : threads_) {
      if (auto u = m.GetUsageTotal()) out[name] += u->cpuSec;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, zel::ResMonitor>> threads_;
};

// Busy and total ticks of the whole machine, from the first line of /proc/stat.
std::pair<uint64_t, uint64_t> machineTicks() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  f >> cpu;
  uint64_t v[8] = {};
  for (uint64_t& x : v) f >> x;
  uint64_t total = 0;
  for (uint64_t x : v) total += x;
  return {total - v[3] - v[4], total};  // idle and iowait are not busy
}

// What one sustained load through the agent showed: what was sent and arrived, what was
// lost, and the CPU seconds of every agent thread (by name), of the senders and of the rest
// of this process (the sink) over the measured stretch.
struct HoldFigures {
  uint64_t sent = 0;
  uint64_t arrived = 0;
  double seconds = 0;
  bool lossless = false;
  std::string loss;  // LossCheck::describe
  std::map<std::string, double> agentSeconds;
  double senderSeconds = 0;
  double sinkSeconds = 0;
  double machineBusy = 0;  // fraction of all CPUs
};

// One sustained load at `rate` with two tenants: 2 s to let the agent reach its steady
// state (batches made, pages touched), then 5 s measured. Prints what arrived and was lost
// and the pool's batches. With `perf`, the agent runs under `perf record` instead
// (per-thread samples in ./perf.data) and no CPU is measured.
HoldFigures hold(double rate, bool compress, bool perf) {
  const std::string out = (std::filesystem::current_path() / "perf.data").string();
  DataSink sink;
  AgentOptions o;
  o.dataPort = sink.port();
  o.compress = compress;
  o.httpTxParallel = kHttpTxParallel;
  o.tenants = 2;
  if (perf) o.prefix = {findProgram("perf"), "record", "-q", "-g", "-F", "4999", "-o", out, "--"};
  Agent agent(o);
  warmUpLoad(agent.rxPort());
  sendLoad(agent.rxPort(), rate, 2);
  drain(sink);

  LossCheck check(agent, sink);
  std::optional<ThreadCpu> agentCpu;  // under perf, agent.pid() is perf's
  if (!perf) agentCpu.emplace(agent.pid());
  zel::ResMonitor selfCpu;  // senders and sink, threads that end included
  (void)selfCpu.Init();
  const auto machine0 = machineTicks();
  const LoadResult l = sendLoad(agent.rxPort(), rate, 5);
  HoldFigures f;
  if (agentCpu) f.agentSeconds = agentCpu->secondsByName();
  const double selfSeconds = selfCpu.GetUsageTotal().value_or(zel::ResUsageTotal{}).cpuSec;
  const auto machine1 = machineTicks();
  check.finish(l.sent);
  f.sent = l.sent;
  f.arrived = check.arrived();
  f.seconds = l.seconds;
  f.lossless = check.lossless();
  f.loss = check.describe(static_cast<double>(l.sent) / l.seconds);
  f.senderSeconds = l.senderCpuSeconds;
  f.sinkSeconds = selfSeconds - l.senderCpuSeconds;
  const double total = static_cast<double>(machine1.second - machine0.second);
  f.machineBusy = total > 0 ? static_cast<double>(machine1.first - machine0.first) / total : 0;
  std::printf("%s\n", f.loss.c_str());
  const Json& nf0 = check.statsBefore()["udp_proxy"]["netflow"]["proxy"];
  const Json& nf = check.statsAfter()["udp_proxy"]["netflow"]["proxy"];
  std::printf("batches: %llu made, %llu taken from the pool\n",
              static_cast<unsigned long long>(nf.value("pkts_batch_allocs", uint64_t{0}) -
                                              nf0.value("pkts_batch_allocs", uint64_t{0})),
              static_cast<unsigned long long>(nf.value("pkts_batch_gets", uint64_t{0}) -
                                              nf0.value("pkts_batch_gets", uint64_t{0})));
  agent.stop();
  if (perf) std::printf("profile: perf report -i %s --sort comm,dso,sym\n", out.c_str());
  return f;
}

// The agent's threads by their part of the path: the reader's receive thread, the
// notification thread, the main loop, the transmitter's workers, and the rest.
std::string threadRole(const std::string& name) {
  if (name == "udp-reader") return "receive";
  if (name == "veth_rx") return "notification";
  if (name == "zel-proxy") return "main";
  if (name.starts_with("http-tx-")) return "workers";
  return "other";
}

double totalSeconds(const std::map<std::string, double>& byName) {
  double t = 0;
  for (const auto& [name, secs] : byName) t += secs;
  return t;
}

int runHold(double rate, bool compress, bool perf) {
  if (perf && findProgram("perf").empty()) {
    std::printf("perf is not installed\n");
    return 1;
  }
  const HoldFigures f = hold(rate, compress, perf);
  if (perf) return 0;
  // Percent of one CPU over the measured stretch.
  auto percent = [&](double seconds) { return 100.0 * seconds / f.seconds; };
  std::printf("agent threads, %% of one cpu:");
  for (const auto& [name, secs] : f.agentSeconds) {
    if (percent(secs) >= 1) std::printf(" %s %.0f", name.c_str(), percent(secs));
  }
  std::printf("\nagent %.0f%%, senders %.0f%%, sink %.0f%%, machine busy %.0f%% of %ld cpus\n",
              percent(totalSeconds(f.agentSeconds)), percent(f.senderSeconds),
              percent(f.sinkSeconds), 100 * f.machineBusy, sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}

// CPU seconds per datagram of one thread calling recvmmsg(64) under the same load at `rate`
// (2 s to settle, 5 s measured, as the agent's hold).
double bareCpuPerDatagram(double rate) {
  zel::bench_udp::BareReceiver rx;
  warmUpLoad(rx.port());
  sendLoad(rx.port(), rate, 2);
  waitForCount([&] { return rx.delivered(); }, UINT64_MAX, std::chrono::milliseconds(100));
  const uint64_t before = rx.delivered();
  const double cpu0 = rx.cpuSeconds();
  const LoadResult l = sendLoad(rx.port(), rate, 5);
  const uint64_t seen = waitForCount([&] { return rx.delivered(); }, before + l.sent,
                                     std::chrono::milliseconds(100));
  const double cpu = rx.cpuSeconds() - cpu0;
  std::printf("bare recvmmsg at %.0f/s: %llu of %llu received, %.0f%% of one cpu, %.0f ns per "
              "datagram\n",
              static_cast<double>(l.sent) / l.seconds,
              static_cast<unsigned long long>(seen - before),
              static_cast<unsigned long long>(l.sent), 100 * cpu / l.seconds,
              1e9 * cpu / static_cast<double>(std::max<uint64_t>(seen - before, 1)));
  return cpu / static_cast<double>(std::max<uint64_t>(seen - before, 1));
}

// The agent's CPU per datagram (all threads) and where it went, printed; returns the total.
double agentCpuPerDatagram(const char* label, const HoldFigures& f) {
  const double n = static_cast<double>(std::max<uint64_t>(f.sent, 1));
  std::map<std::string, double> byRole;
  for (const auto& [name, secs] : f.agentSeconds) byRole[threadRole(name)] += secs;
  const double total = totalSeconds(f.agentSeconds);
  std::printf("%s: %.0f ns per datagram; by thread, %% of one cpu (ns per datagram):", label,
              1e9 * total / n);
  for (const char* role : {"receive", "main", "notification", "workers", "other"}) {
    const double secs = byRole[role];
    std::printf(" %s %.0f%% (%.0f)", role, 100 * secs / f.seconds, 1e9 * secs / n);
  }
  std::printf("; senders %.0f%%, sink %.0f%%, machine busy %.0f%%\n",
              100 * f.senderSeconds / f.seconds, 100 * f.sinkSeconds / f.seconds,
              100 * f.machineBusy);
  return total / n;
}

// The agent's CPU time per datagram, over all its threads, at a held rate well below every
// limit, against what the same datagrams cost a bare recvmmsg receiver (plain path) and
// that receiver plus one thread compressing the same bytes at Zstandard level 3 (the
// compressed path). Two rounds; the lower ratio of each is the figure, both in the note.
int runCpu(double rate) {
  const double load = loadPerCpu();
  std::printf(
      "path_bench --cpu: %zu-byte datagrams from %d exporters of 2 tenants at %.0f/s, "
      "2 rounds, load %.2f per cpu\n",
      zel::bench_udp::kDatagram, kExporters, rate, load);
  std::vector<double> plainRatios, zstdRatios;
  std::string plainLoss, zstdLoss;
  for (int round = 1; round <= 2; ++round) {
    const double bare = bareCpuPerDatagram(rate);
    double zstdCpu = 0;
    zstdRate(&zstdCpu);
    std::printf("zstd level 3, one thread: %.0f ns per datagram\n", 1e9 * zstdCpu);
    const HoldFigures p = hold(rate, false, false);
    const double plain = agentCpuPerDatagram("plain", p);
    const HoldFigures z = hold(rate, true, false);
    const double zstd = agentCpuPerDatagram("compressed", z);
    if (!p.lossless) plainLoss = p.loss;
    if (!z.lossless) zstdLoss = z.loss;
    plainRatios.push_back(bare > 0 ? plain / bare : 0);
    zstdRatios.push_back(bare + zstdCpu > 0 ? zstd / (bare + zstdCpu) : 0);
    std::printf("round %d: plain / bare %.2f, compressed / (bare + zstd) %.2f\n", round,
                plainRatios.back(), zstdRatios.back());
  }
  auto note = [&](const std::vector<double>& r, const std::string& loss) {
    char buf[96];
    std::snprintf(buf, sizeof(buf), "; rounds %.2f, %.2f (lower kept)", r[0], r[1]);
    std::string out = loadNote(load) + buf;
    if (!loss.empty()) out += "; lossy: " + loss;
    return out;
  };
  benchResult("cpu_per_datagram_plain_vs_recvmmsg",
              *std::min_element(plainRatios.begin(), plainRatios.end()), "1.8-",
              note(plainRatios, plainLoss));
  benchResult("cpu_per_datagram_zstd_vs_recvmmsg_zstd",
              *std::min_element(zstdRatios.begin(), zstdRatios.end()), "1.3-",
              note(zstdRatios, zstdLoss));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && (std::strcmp(argv[1], "--hold") == 0 || std::strcmp(argv[1], "--perf") == 0)) {
    return runHold(std::strtod(argv[2], nullptr), argc > 3 && std::strcmp(argv[3], "zstd") == 0,
                   std::strcmp(argv[1], "--perf") == 0);
  }
  if (argc > 1 && std::strcmp(argv[1], "--cpu") == 0) {
    const double rate = argc > 2 ? std::strtod(argv[2], nullptr) : 0;
    return runCpu(rate > 0 ? rate : 300'000);
  }
  if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0) {
    const uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
    return runCallgrind(n == 0 ? 1000 : n);
  }
  return runRates();
}
