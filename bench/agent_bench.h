// Shared parts of the benchmarks that drive the built agent (build/zel-proxy) from outside:
// flow-export load from several 127.0.0.x exporters, the agent started with a configuration
// written for the run, and its statistics read over JSON-RPC.
//
//   zel::bench::AgentOptions o;
//   o.dataPort = sinkPort;                     // the loopback data endpoint
//   zel::bench::Agent agent(o);                // started, ready for datagrams
//   auto sent = zel::bench::sendLoad(agent.rxPort(), 200'000, 0.5);
//   auto drops = zel::bench::dropCounters(agent.stats());
//
// Exporters are sending threads running the load generator of tools/loadgen.h: NetFlow
// v9-shaped 1,400-byte datagrams (a template every 1,000), `kSenderThreads` threads with
// `kExportersPerThread` source addresses each, from 127.0.0.20 up.
//
// An Agent belongs to the thread that created it. Destroying it asks the agent to shut down
// (the shutdown method) and kills it when it has not ended within 30 s.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_udp.h"
#include "test_support/agent_config.h"
#include "test_support/agent_rpc.h"
#include "test_support/proc.h"
#include "tools/loadgen.h"

namespace zel::bench {

using Json = nlohmann::ordered_json;

inline constexpr int kSenderThreads = 4;
inline constexpr int kExportersPerThread = 2;
inline constexpr int kExporters = kSenderThreads * kExportersPerThread;
inline constexpr uint32_t kFirstExporter = 0x7f000014u;  // 127.0.0.20

// IPv6 exporters: fd5a:5a::14 to fd5a:5a::1b when a bench has put them on the loopback
// interface (Ipv6ExporterAddresses), else all ::1, each on a port of its own.
inline std::atomic<bool> distinctIpv6Exporters{false};
inline in6_addr exporterIp6(int i) {
  in6_addr a = in6addr_loopback;
  if (distinctIpv6Exporters.load()) {
    a = {};
    a.s6_addr[0] = 0xfd;
    a.s6_addr[1] = 0x5a;
    a.s6_addr[3] = 0x5a;
    a.s6_addr[15] = static_cast<uint8_t>(0x14 + i);
  }
  return a;
}

inline std::string exporterIp(int i) {
  const uint32_t a = kFirstExporter + static_cast<uint32_t>(i);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// The full path of an executable in $PATH or the sbin directories; empty when none.
inline std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string p = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return {};
}

struct LoadResult {
  uint64_t sent = 0;  // datagrams the kernel accepted
  uint64_t templates = 0;  // of them, template datagrams (sized apart from the data)
  double seconds = 0;
  double senderCpuSeconds = 0;  // of the sending threads together
};

// CPU seconds the calling thread has used so far.
inline double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Sends `rate` datagrams per second in total to 127.0.0.1:`port` for `seconds`, or a fixed
// `countPerExporter` when not 0 (then `seconds` is only an upper bound). Datagrams of
// `size` bytes; with `ipv6`, to [::1]:`port` from the IPv6 exporters (exporterIp6).
inline LoadResult sendLoad(uint16_t port, double rate, double seconds,
                           uint64_t countPerExporter = 0, std::size_t size = bench_udp::kDatagram,
                           bool ipv6 = false) {
  std::vector<std::thread> threads;
  std::vector<tools::LoadGenReport> reports(kSenderThreads);
  std::vector<double> cpu(kSenderThreads);
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kSenderThreads; ++t) {
    threads.emplace_back([&, t] {
      tools::LoadGenOptions o;
      o.target.len = 4;
      const uint8_t lo[4] = {127, 0, 0, 1};
      std::copy(lo, lo + 4, o.target.addr);
      o.target.port = port;
      o.exporters = kExportersPerThread;
      const uint32_t first = kFirstExporter + static_cast<uint32_t>(t * kExportersPerThread);
      o.srcBase.len = 4;
      o.srcBase.addr[0] = static_cast<uint8_t>(first >> 24);
      o.srcBase.addr[1] = static_cast<uint8_t>(first >> 16);
      o.srcBase.addr[2] = static_cast<uint8_t>(first >> 8);
      o.srcBase.addr[3] = static_cast<uint8_t>(first);
      if (ipv6) {
        o.target = {};
        o.target.len = 16;
        o.target.addr[15] = 1;
        o.target.port = port;
        for (int k = 0; k < kExportersPerThread; ++k) {
          tools::IpPort src = o.target;
          const in6_addr a = exporterIp6(t * kExportersPerThread + k);
          std::copy(a.s6_addr, a.s6_addr + 16, src.addr);
          o.sources.push_back(src);
        }
      }
      o.rate = rate / kSenderThreads;
      o.durationSec = seconds;
      o.count = countPerExporter;
      o.size = size;
      auto r = tools::RunLoadGen(o, stop);
      if (!r) {
        std::fprintf(stderr, "load generator: %s\n", r.error().text().c_str());
        std::exit(1);
      }
      reports[static_cast<std::size_t>(t)] = std::move(*r);
      cpu[static_cast<std::size_t>(t)] = threadCpuSeconds();
    });
  }
  for (auto& t : threads) t.join();
  LoadResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& r : reports) {
    out.sent += r.datagrams - r.errors;
    for (const auto& e : r.exporters) out.templates += e.templates;
  }
  for (double c : cpu) out.senderCpuSeconds += c;
  return out;
}

// Load that is not counted: half a second at 40,000 datagrams/s (more than the reader's ring
// holds, so every slot has been touched), then half a second at 400,000/s, so pools that grow
// with the rate (the agent's batches) have grown before the first trial.
inline void warmUpLoad(uint16_t port) {
  sendLoad(port, 40'000, 0.5);
  sendLoad(port, 400'000, 0.5);
}

// Waits until `count()` reaches `want` or has not moved for `quiet`; returns the last count.
template <typename F>
uint64_t waitForCount(F count, uint64_t want, std::chrono::milliseconds quiet) {
  uint64_t seen = count();
  auto since = std::chrono::steady_clock::now();
  while (seen < want && std::chrono::steady_clock::now() - since < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t now = count();
    if (now != seen) since = std::chrono::steady_clock::now();
    seen = now;
  }
  return seen;
}

struct AgentOptions {
  uint16_t dataPort = 0;  // data endpoint on 127.0.0.1
  bool compress = false;
  int httpTxParallel = 0;   // 0: the agent's default
  uint16_t mirrorPort = 0;  // when not 0, mirror to 127.0.0.1:mirrorPort
  bool mirrorIpv6 = false;  // mirror IPv6 exporters to [::1]:mirrorPort instead
  // The agent program: ZEL_BENCH_AGENT when set (an earlier build, to compare with), else
  // this build's.
  std::string program = std::getenv("ZEL_BENCH_AGENT") != nullptr ? std::getenv("ZEL_BENCH_AGENT")
                                                                 : ZEL_PROXY_BIN;
  std::vector<std::string> prefix;  // e.g. valgrind and its options
  std::chrono::seconds startTimeout{20};
  // When set, the spool in this directory, and back-off from 20 ms to at most 200 ms so
  // that an endpoint that answers again is found within a fraction of a second.
  std::string spoolDir;
  int tenants = 1;  // exporters spread over this many tenants in turn ("bench", "bench-1", ...)
  // pkts_batch_max_interval: short, so that a trial's tail leaves at once.
  std::chrono::nanoseconds batchInterval = std::chrono::milliseconds(20);
};

// The agent as a bench subject: every exporter allowed under tenant "bench" (or spread over
// AgentOptions::tenants tenants), batches flushed every AgentOptions::batchInterval, CPU
// and memory limits lifted, logs to a file in its directory.
class Agent {
 public:
  explicit Agent(const AgentOptions& o) {
    rpcPort_ = test::freePort(SOCK_STREAM);
    rxPort_ = test::freePort(SOCK_DGRAM);
    Json cfg = test::forwardingAgentConfig(rpcPort_, rxPort_, o.dataPort);
    cfg["device_id"] = "bench-agent";
    cfg["logger"]["file_name"] = dir_.file("zel-proxy.log");
    // 100% of every CPU can never be exceeded: the limiter never holds a thread.
    cfg["resources_limits"]["cpu_limit_percent_cpus_avg"] = 100;
    cfg["resources_limits"]["mem_limit_percent"] = 0;
    Json& nf = cfg["udp_proxy"]["netflow"];
    nf["is_compress"] = o.compress;
    if (o.httpTxParallel > 0) nf["http_tx_parallel"] = o.httpTxParallel;
    nf["pkts_batch_max_interval"] = static_cast<int64_t>(o.batchInterval.count());
    if (o.mirrorPort != 0) {
      nf["traffic_mirroring"][o.mirrorIpv6 ? "ipv6" : "ipv4"] = {
          {"enabled", true},
          {"dest_ip", o.mirrorIpv6 ? "::1" : "127.0.0.1"},
          {"dest_port", o.mirrorPort}};
    }
    // One tenant takes all the workers and the whole queue, as the README advises.
    if (o.tenants <= 1) cfg["udp_proxy"]["delivery"]["tenant_share_percent"] = 100;
    if (!o.spoolDir.empty()) {
      Json& d = cfg["udp_proxy"]["delivery"];
      d["spool_dir"] = o.spoolDir;
      d["retry_backoff_base"] = 20'000'000;
      d["retry_backoff_max"] = 200'000'000;
    }
    Json list = Json::array();
    Json tenants = Json::object();
    auto tenantName = [](int t) { return t == 0 ? std::string("bench") : "bench-" + std::to_string(t); };
    for (int t = 0; t < std::max(o.tenants, 1); ++t) tenants[tenantName(t)] = {{"jwt", "bench-token"}};
    for (int i = 0; i < kExporters; ++i) {
      list.push_back(Json{{"is_allowlist", true},
                          {"ip", exporterIp(i)},
                          {"name", "exporter-" + std::to_string(i)},
                          {"uuid", "uuid-" + std::to_string(i)},
                          {"tenant", tenantName(i % std::max(o.tenants, 1))}});
    }
    cfg["traffic_filter"] = {{"enable_allowlist", true}, {"ip_list", list}};
    cfg["tenants"] = std::move(tenants);
    const std::string path = dir_.write("zel-proxy.json", cfg.dump());

    std::string program = o.program;
    std::vector<std::string> args;
    if (!o.prefix.empty()) {
      program = o.prefix.front();
      args.assign(o.prefix.begin() + 1, o.prefix.end());
      args.push_back(o.program);
    }
    args.insert(args.end(), {"-config-file", path});
    test::ProcOptions po(args, dir_.path());
    proc_ = std::make_unique<test::Process>(program, po);
    rpc_.setPort(rpcPort_);
    if (!rpc_.waitReady(o.startTimeout)) {
      std::fprintf(stderr, "the agent did not start:\n%s\n%s\n", proc_->out().c_str(),
                   proc_->err().c_str());
      std::exit(1);
    }
    if (!rpc_.handshake()) {
      std::fprintf(stderr, "api_sync_v2 failed\n");
      std::exit(1);
    }
  }
  ~Agent() { stop(); }

  uint16_t rxPort() const { return rxPort_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  const test::TempDir& dir() const { return dir_; }

  // The statistics document, counted since start.
  Json stats() {
    Json r = rpc_.call("zel_proxy_get_stats", {{"ignore_clear", true}});
    if (!r.contains("result")) {
      std::fprintf(stderr, "zel_proxy_get_stats failed: %s\n", r.dump().c_str());
      std::exit(1);
    }
    return r["result"];
  }

  // Asks the agent to end (the shutdown method), then stops it for good.
  test::ProcResult stop() {
    if (!proc_) return {};
    (void)rpc_.call("shutdown");
    test::ProcResult r = proc_->wait(std::chrono::seconds(30));
    proc_.reset();
    return r;
  }

 private:
  test::TempDir dir_;
  uint16_t rpcPort_ = 0;
  uint16_t rxPort_ = 0;
  test::AgentRpc rpc_;
  std::unique_ptr<test::Process> proc_;
};

// Every counter of the forwarding path whose name says a datagram or batch was lost
// (drops, full queues, failures, errors), by its path in the statistics document; the
// reader's socket_drops counts what the kernel dropped at the agent's socket buffer.
inline std::map<std::string, uint64_t> dropCounters(const Json& stats) {
  std::map<std::string, uint64_t> out;
  auto isLoss = [](const std::string& k) {
    // The reader's queue_full counts stalls: the receive thread waits for the main thread
    // while the datagrams wait in the socket buffer; nothing is lost by it.
    if (k == "queue_full") return false;
    for (const char* w : {"drop", "full", "fail", "err", "discard", "overflow", "reject"}) {
      if (k.find(w) != std::string::npos) return true;
    }
    return false;
  };
  auto walk = [&](auto&& self, const Json& j, const std::string& path) -> void {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        self(self, it.value(), path.empty() ? it.key() : path + "." + it.key());
      }
    } else if (j.is_number_unsigned() || j.is_number_integer()) {
      const auto dot = path.rfind('.');
      if (isLoss(dot == std::string::npos ? path : path.substr(dot + 1))) {
        out[path] = j.get<uint64_t>();
      }
    }
  };
  if (stats.contains("udp_proxy")) walk(walk, stats["udp_proxy"], "udp_proxy");
  return out;
}

// How often the reader's receive thread found its ring full (the main thread lagging).
inline uint64_t readerRingFull(const Json& stats) {
  try {
    return stats.at("udp_proxy")
        .at("netflow")
        .at("interface")
        .at("reader_stats")
        .at("queue_full")
        .get<uint64_t>();
  } catch (const std::exception&) {
    return 0;
  }
}

// Datagrams the kernel dropped at full receive buffers of the UDP sockets bound to local
// `port` (IPv4 and IPv6), from the last column of /proc/net/udp and /proc/net/udp6.
inline uint64_t kernelSocketDrops(uint16_t port) {
  uint64_t drops = 0;
  char want[8];
  std::snprintf(want, sizeof(want), ":%04X", port);
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local;
      in >> slot >> local;
      if (!local.ends_with(want)) continue;
      const auto last = line.find_last_not_of(" \n");
      const auto start = line.find_last_of(' ', last);
      drops += std::strtoull(line.c_str() + start + 1, nullptr, 10);
    }
  }
  return drops;
}

// The counters of `after` that grew since `before`, as "name +n" texts.
inline std::string grownCounters(const std::map<std::string, uint64_t>& before,
                                 const std::map<std::string, uint64_t>& after) {
  std::string out;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    const uint64_t was = it == before.end() ? 0 : it->second;
    if (v > was) out += (out.empty() ? "" : ", ") + k + " +" + std::to_string(v - was);
  }
  return out;
}

}  // namespace zel::bench
