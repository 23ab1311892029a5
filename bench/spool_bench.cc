// The spool's cost and speed on the built agent, each figure against a baseline measured in
// the same run (exporters and data endpoint as in path_bench: bench/agent_bench.h and
// bench/data_sink.h):
//
//   drain  the data endpoint refuses connections for a few seconds of live traffic, so
//          the agent spools it; then the endpoint comes back while the live traffic goes
//          on. The rate at which the spooled datagrams are delivered (from the first to
//          the last one replayed) over the live rate: target 5 or more.
//   idle   the agent's CPU seconds for the same live load to a healthy endpoint with the
//          spool on (never written) and off, best of two rounds each: target about 1.
//
// About 40 s. Every figure comes with the machine's load at the start.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/agent_bench.h"
#include "bench/bench_result.h"
#include "bench/data_sink.h"
#include "core/res_monitor.h"

namespace {

using namespace zel::bench;
using namespace std::chrono_literals;

constexpr double kLiveRate = 10'000;  // datagrams/s of the live traffic while draining
constexpr double kOutageSeconds = 4;  // of live traffic spooled
constexpr double kLiveSeconds = 12;   // live traffic after the endpoint came back
constexpr double kIdleRate = 50'000;  // datagrams/s of the idle-spool comparison
constexpr double kIdleSeconds = 3;

// A counter of the proxy record (datagram fates, transmit and spool counters).
uint64_t proxyNum(const Json& s, const char* key) {
  const Json& p = s["udp_proxy"]["netflow"]["proxy"];
  return p.contains(key) && p[key].is_number() ? p[key].get<uint64_t>() : 0;
}

// Datagrams batched and not yet delivered, spooled or dropped.
uint64_t inFlight(const Json& s) {
  uint64_t dropped = 0;
  for (const auto& [k, v] : s["udp_proxy"]["netflow"]["proxy"].items()) {
    if (k.starts_with("pkts_dropped_") && k != "pkts_dropped_no_batch" && v.is_number())
      dropped += v.get<uint64_t>();
  }
  return proxyNum(s, "pkts_batched") - proxyNum(s, "pkts_delivered") - proxyNum(s, "pkts_spooled") -
         dropped;
}

// Returns false (after printing why) when the run could not measure.
bool drain(double load) {
  const uint16_t dataPort = zel::test::freePort(SOCK_STREAM);
  zel::test::TempDir spool;
  AgentOptions o;
  o.dataPort = dataPort;  // nothing listens there yet: connections refused
  o.spoolDir = spool.path();
  Agent agent(o);

  const LoadResult outage = sendLoad(agent.rxPort(), kLiveRate, kOutageSeconds);
  const auto settleBy = std::chrono::steady_clock::now() + 30s;
  Json s = agent.stats();
  while (inFlight(s) != 0 && std::chrono::steady_clock::now() < settleBy) {
    std::this_thread::sleep_for(50ms);
    s = agent.stats();
  }
  const uint64_t spooled = proxyNum(s, "pkts_spooled");
  std::printf("outage: %llu datagrams sent, %llu spooled in %llu batches (%llu bytes)\n",
              static_cast<unsigned long long>(outage.sent),
              static_cast<unsigned long long>(spooled),
              static_cast<unsigned long long>(proxyNum(s, "spool_batches_spooled")),
              static_cast<unsigned long long>(proxyNum(s, "spool_bytes_held")));
  if (spooled == 0) {
    benchResult("spool_drain_vs_live", 0, "5+", "nothing was spooled");
    return false;
  }

  DataSink sink(dataPort);
  LoadResult live;
  std::thread sender([&] { live = sendLoad(agent.rxPort(), kLiveRate, kLiveSeconds); });
  std::chrono::steady_clock::time_point first{}, last{};
  uint64_t replayed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLiveSeconds);
  while (std::chrono::steady_clock::now() < until && replayed < spooled) {
    std::this_thread::sleep_for(5ms);
    const uint64_t now = proxyNum(agent.stats(), "pkts_delivered_from_spool");
    const auto t = std::chrono::steady_clock::now();
    if (now > 0 && replayed == 0) first = t;
    if (now != replayed) last = t;
    replayed = now;
  }
  sender.join();
  const Json end = agent.stats();
  std::printf("by the end: %llu batches replayed, %llu spooled in all, %llu held\n",
              static_cast<unsigned long long>(proxyNum(end, "spool_batches_replayed")),
              static_cast<unsigned long long>(proxyNum(end, "spool_batches_spooled")),
              static_cast<unsigned long long>(proxyNum(end, "spool_batches_held")));
  const double liveRate = static_cast<double>(live.sent) / live.seconds;
  const double drainSeconds = std::chrono::duration<double>(last - first).count();
  std::printf("after: %llu of %llu spooled datagrams replayed in %.3f s while %.0f/s live\n",
              static_cast<unsigned long long>(replayed), static_cast<unsigned long long>(spooled),
              drainSeconds, liveRate);
  if (replayed < spooled || drainSeconds <= 0) {
    benchResult("spool_drain_vs_live", 0, "5+",
                "the spool did not drain within the live window; " + loadNote(load));
    return false;
  }
  const double drainRate = static_cast<double>(replayed) / drainSeconds;
  std::printf("drain %.0f datagrams/s, live %.0f datagrams/s\n", drainRate, liveRate);
  benchResult("spool_drain_vs_live", drainRate / liveRate, "5+",
              std::to_string(static_cast<long long>(drainRate)) + "/s drained while " +
                  std::to_string(static_cast<long long>(liveRate)) + "/s live; " + loadNote(load));
  return true;
}

// The agent's CPU seconds for the idle-spool load, spool on or off.
double liveCpu(bool spoolOn) {
  zel::test::TempDir spool;
  DataSink sink;
  AgentOptions o;
  o.dataPort = sink.port();
  if (spoolOn) o.spoolDir = spool.path();
  Agent agent(o);
  sendLoad(agent.rxPort(), kIdleRate, 0.5);  // warm-up, not counted
  zel::ResMonitor cpu("/proc/" + std::to_string(agent.pid()) + "/stat");
  if (!cpu.Init()) return 0;
  const LoadResult l = sendLoad(agent.rxPort(), kIdleRate, kIdleSeconds);
  waitForCount([&] { return proxyNum(agent.stats(), "pkts_delivered"); }, l.sent, 2s);
  const auto used = cpu.GetUsageTotal();
  const Json s = agent.stats();
  if (spoolOn && proxyNum(s, "spool_batches_spooled") != 0)
    std::printf("warning: the spool was written during the idle-spool run\n");
  return used ? used->cpuSec : 0;
}

void idle(double load) {
  double off = 0, on = 0;
  for (int round = 0; round < 2; ++round) {
    const double a = liveCpu(false);
    const double b = liveCpu(true);
    std::printf("round %d: agent CPU %.3f s spool off, %.3f s spool on (idle)\n", round, a, b);
    off = round == 0 ? a : std::min(off, a);
    on = round == 0 ? b : std::min(on, b);
  }
  if (off <= 0) {
    benchResult("spool_idle_cpu_vs_off", 0, "~1.0", "could not read the agent's CPU time");
    return;
  }
  benchResult("spool_idle_cpu_vs_off", on / off, "~1.0",
              "agent CPU for " + std::to_string(static_cast<long long>(kIdleRate)) +
                  " datagrams/s, best of two; " + loadNote(load));
}

}  // namespace

int main() {
  const double load = loadPerCpu();
  drain(load);
  idle(load);
  return 0;
}
