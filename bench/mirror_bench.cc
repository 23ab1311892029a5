// Mirror throughput against a bare raw-socket sender, measured in the same run.
//
// Baseline: one thread sends prepared IPv4+UDP datagrams (source 127.0.0.2:5000) through
// a raw socket with header inclusion, 64 per sendmmsg call, as fast as it can.
// Mirror: a feeder thread plays the reader's receive thread and offers the same
// datagrams to TrafficMirrorFeature::ProcessPackets in batches of 64, but only when the
// mirror's ring has room, so nothing is lost; the rate is datagrams sent per second from
// the first offer until the sending thread has released the last copy. That is the
// mirror's lossless rate. Both send to an ordinary UDP socket on 127.0.0.1 drained by a
// thread of its own. Printed: both rates and mirror / bare.
//
// Then the whole agent against an open replicator, same traffic on the same machine: eight
// exporters on 127.0.0.20-27 send NetFlow v9-shaped 1,400-byte datagrams (four sending
// threads) either to the agent (build/zel-proxy, forwarding to a loopback data endpoint and
// mirroring over IPv4 to a receiver on 127.0.0.1) or to pmacct's nfacctd running its tee
// plugin in transparent mode towards the same kind of receiver, exporters' source addresses
// kept. For each the highest lossless rate is searched (every datagram reaches the receiver;
// for the agent the mirror's drop and error counters also stay put), three rounds taken
// alternately, best kept. Printed: both rates and mirror / nfacctd. nfacctd comes from the
// Debian package pmacct (scripts/install-bench-deps.sh); without it that part is skipped.
//
//   mirror_bench                  both comparisons
//   mirror_bench --replicator     only the one with nfacctd
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_bench.h"
#include "bench/bench_result.h"
#include "bench/data_sink.h"
#include "packet_handling/mirror_feature.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kDatagrams = 200'000;
constexpr int kBatch = 64;
constexpr int kRounds = 3;

class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 16 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    drain_ = std::thread([this] { Drain(); });
  }
  ~Sink() {
    stop_.store(true);
    drain_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Drain() {
    std::vector<char> buf(kBatch * 2048);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * 2048, 2048};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

double bareRate(uint16_t port, size_t payload_len) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof(one));
  std::vector<uint8_t> payload(payload_len, 0x5A);
  std::vector<std::array<uint8_t, 28>> headers(kBatch);
  std::vector<std::array<iovec, 2>> iovs(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kBatch; ++i) {
    uint8_t* h = headers[i].data();
    std::memset(h, 0, 28);
    h[0] = 0x45;
    h[8] = 64;
    h[9] = IPPROTO_UDP;
    uint16_t tot = htons(static_cast<uint16_t>(28 + payload_len));
    std::memcpy(h + 2, &tot, 2);
    inet_pton(AF_INET, "127.0.0.2", h + 12);
    std::memcpy(h + 16, &to.sin_addr, 4);
    uint16_t sport = htons(5000), ulen = htons(static_cast<uint16_t>(8 + payload_len));
    std::memcpy(h + 20, &sport, 2);
    std::memcpy(h + 22, &to.sin_port, 2);
    std::memcpy(h + 24, &ulen, 2);
    iovs[i][0] = {h, 28};
    iovs[i][1] = {payload.data(), payload_len};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof(to);
    msgs[i].msg_hdr.msg_iov = iovs[i].data();
    msgs[i].msg_hdr.msg_iovlen = 2;
  }
  uint64_t sent = 0;
  double secs = 0;
  std::thread sender([&] {
    auto t0 = Clock::now();
    while (sent < kDatagrams) {
      int r = sendmmsg(fd, msgs.data(), kBatch, 0);
      if (r > 0) sent += static_cast<uint64_t>(r);
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  sender.join();
  close(fd);
  return static_cast<double>(sent) / secs;
}

double mirrorRate(uint16_t port, size_t payload_len, bool* lossless) {
  void* f = traffic_mirror_feature_create(2048, 2048);
  traffic_mirror_feature_start(f);
  traffic_mirror_feature_set_ipv4_mirror(f, "127.0.0.1", port, nullptr);
  auto* feature = static_cast<zel::TrafficMirrorFeature*>(
      static_cast<zel::native::UdpReaderFeatureInterface*>(f));

  // Slots laid out as the reader lays out its own.
  std::vector<mmsghdr> slots(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<sockaddr_in6> from(kBatch);
  std::vector<uint8_t> data(kBatch * 2048, 0x5A);
  for (int i = 0; i < kBatch; ++i) {
    from[i] = {};
    from[i].sin6_family = AF_INET6;
    from[i].sin6_port = htons(5000);
    inet_pton(AF_INET6, "::ffff:127.0.0.2", &from[i].sin6_addr);
    iov[i] = {data.data() + i * 2048, 2048};
    slots[i].msg_hdr.msg_name = &from[i];
    slots[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
    slots[i].msg_hdr.msg_iov = &iov[i];
    slots[i].msg_hdr.msg_iovlen = 1;
    slots[i].msg_len = static_cast<unsigned>(payload_len);
  }
  double secs = 0;
  std::thread feeder([&] {
    std::atomic<uint64_t> cpu_limited{0};
    uint64_t offered = 0;
    auto t0 = Clock::now();
    while (offered < kDatagrams) {
      if (feature->slot_count() - (feature->write_index() - feature->read_index()) < kBatch) {
        std::this_thread::yield();
        continue;
      }
      feature->ProcessPackets(slots.data(), kBatch, &cpu_limited);
      offered += kBatch;
    }
    while (feature->read_index() < offered) std::this_thread::yield();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  });
  feeder.join();
  uint64_t taken = 0, accepted = 0, errors = 0, ring_full = 0, bad = 0;
  traffic_mirror_feature_get_counters(f, &taken, &accepted, &errors);
  traffic_mirror_feature_get_drop_counters(f, &ring_full, &bad);
  *lossless = ring_full == 0 && errors == 0 && accepted == taken;
  traffic_mirror_feature_remove_ipv4_mirror(f);
  traffic_mirror_feature_stop(f);
  traffic_mirror_feature_destroy(f);
  return static_cast<double>(accepted) / secs;
}

// nfacctd with one tee plugin in transparent mode, replicating to 127.0.0.1:`to`.
class Replicator {
 public:
  Replicator(const std::string& program, uint16_t to) {
    port_ = zel::test::freePort(SOCK_DGRAM);
    const std::string receivers =
        dir_.write("receivers.lst", "id=1 ip=127.0.0.1:" + std::to_string(to) + "\n");
    // Buffers as large as the agent's: an 8 MiB socket, and a core-to-plugin queue with
    // 100 KB transfers (the documented 1:1000 ratio), so neither side is starved by defaults.
    const std::string cfg = dir_.write("nfacctd.conf",
                                       "daemonize: false\n"
                                       "nfacctd_ip: 127.0.0.1\n"
                                       "nfacctd_port: " +
                                           std::to_string(port_) +
                                           "\n"
                                           "nfacctd_pipe_size: 8388608\n"
                                           "logfile: " +
                                           dir_.file("nfacctd.log") +
                                           "\n"
                                           "plugins: tee[a]\n"
                                           "tee_receivers[a]: " +
                                           receivers +
                                           "\n"
                                           "tee_transparent[a]: true\n"
                                           "tee_pipe_size[a]: 8388608\n"
                                           "plugin_pipe_size[a]: 102400000\n"
                                           "plugin_buffer_size[a]: 102400\n");
    proc_ = std::make_unique<zel::test::Process>(program,
                                                 zel::test::ProcOptions({"-f", cfg}, dir_.path()));
  }
  // The tee plugin runs as a child process of nfacctd's core; the core does not end on
  // SIGTERM while its plugin lives, and the plugin does not always end with the core. So the
  // children are ended by their pids first, then the core.
  ~Replicator() {
    std::vector<pid_t> children;
    std::ifstream f("/proc/" + std::to_string(proc_->pid()) + "/task/" +
                    std::to_string(proc_->pid()) + "/children");
    for (pid_t c; f >> c;) children.push_back(c);
    for (pid_t c : children) kill(c, SIGTERM);
    proc_->stop();
    for (pid_t c : children) {
      for (int i = 0; i < 100 && alive(c); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (alive(c)) kill(c, SIGKILL);
    }
  }
  uint16_t port() const { return port_; }
  // Running, not a zombie waiting for its new parent to reap it.
  static bool alive(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return false;
    const auto close = line.rfind(')');  // the name may hold spaces and parentheses
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }
  std::string log() const {
    std::ifstream f(dir_.file("nfacctd.log"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  zel::test::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<zel::test::Process> proc_;
};

// Sends a few datagrams until `rx` sees them (the path is up), then the warm-up load.
bool warmUp(uint16_t port, zel::bench_udp::Receiver& rx) {
  for (int i = 0; i < 100; ++i) {
    const uint64_t before = rx.delivered();
    zel::bench::sendLoad(port, 1000, 1, 1);
    if (zel::bench::waitForCount([&] { return rx.delivered(); }, before + 1,
                                 std::chrono::milliseconds(100)) > before) {
      zel::bench::warmUpLoad(port);
      return true;
    }
  }
  return false;
}

// The mirror's loss counters only (the forwarding path has its own bench).
std::map<std::string, uint64_t> mirrorLosses(const zel::bench::Json& stats) {
  std::map<std::string, uint64_t> out;
  for (const auto& [k, v] : zel::bench::dropCounters(stats)) {
    if (k.find("traffic_mirroring") != std::string::npos) out[k] = v;
  }
  return out;
}

// `lossNote` gets what the last lossy trial saw.
zel::bench_udp::Search searchReplication(uint16_t port, zel::bench_udp::Receiver& rx,
                                         const std::function<std::string()>& countersGrown,
                                         std::string* lossNote) {
  return zel::bench_udp::searchRate(
      [&](double rate) {
        // What a lossy trial left queued arrives before this one starts.
        zel::bench::waitForCount([&] { return rx.delivered(); }, UINT64_MAX,
                                 std::chrono::milliseconds(200));
        const uint64_t before = rx.delivered();
        const uint64_t kernel0 = zel::bench::kernelSocketDrops(port);
        const uint64_t rxKernel0 = zel::bench::kernelSocketDrops(rx.port());
        const zel::bench::LoadResult l = zel::bench::sendLoad(port, rate, 0.5);
        const uint64_t seen = zel::bench::waitForCount(
            [&] { return rx.delivered(); }, before + l.sent, std::chrono::milliseconds(200));
        std::string grown = countersGrown();
        if (const uint64_t k = zel::bench::kernelSocketDrops(port) - kernel0; k != 0) {
          grown += (grown.empty() ? "" : ", ") +
                   std::string("kernel socket drops at the intake +") + std::to_string(k);
        }
        if (const uint64_t k = zel::bench::kernelSocketDrops(rx.port()) - rxKernel0; k != 0) {
          grown += (grown.empty() ? "" : ", ") +
                   std::string("kernel socket drops at the receiver +") + std::to_string(k);
        }
        const bool lossless = seen - before >= l.sent && grown.empty();
        if (!lossless) {
          char buf[160];
          std::snprintf(buf, sizeof(buf), "at %.0f/s: %llu of %llu arrived", rate,
                        static_cast<unsigned long long>(seen - before),
                        static_cast<unsigned long long>(l.sent));
          *lossNote = buf + (grown.empty() ? "" : "; " + grown);
        }
        return zel::bench_udp::Trial{lossless, static_cast<double>(l.sent) / l.seconds};
      },
      20000);
}

int compareWithReplicator() {
  const std::string nfacctd = zel::bench::findProgram("nfacctd");
  if (nfacctd.empty()) {
    std::printf(
        "mirror vs nfacctd: skipped, nfacctd is not installed "
        "(scripts/install-bench-deps.sh installs it)\n");
    zel::bench::benchResult("mirror_vs_nfacctd_tee", 0, "1.2+", "skipped: nfacctd not installed");
    return 0;
  }
  const double load = zel::bench::loadPerCpu();
  zel::bench::DataSink data;
  zel::bench_udp::Search agentBest, teeBest;
  std::vector<double> ratios;
  std::string agentLoss, teeLoss;
  for (int round = 0; round < kRounds; ++round) {
    zel::bench_udp::Search a, t;
    {
      zel::bench_udp::BareReceiver rx;
      zel::bench::AgentOptions o;
      o.dataPort = data.port();
      o.mirrorPort = rx.port();
      zel::bench::Agent agent(o);
      if (!warmUp(agent.rxPort(), rx)) {
        std::printf("mirror vs nfacctd: the agent's mirror delivers nothing\n");
        return 1;
      }
      a = searchReplication(
          agent.rxPort(), rx,
          [&, last = mirrorLosses(agent.stats())]() mutable {
            auto now = mirrorLosses(agent.stats());
            std::string grown = zel::bench::grownCounters(last, now);
            last = std::move(now);
            return grown;
          },
          &agentLoss);
    }
    {
      zel::bench_udp::BareReceiver rx;
      Replicator tee(nfacctd, rx.port());
      if (!warmUp(tee.port(), rx)) {
        std::printf("mirror vs nfacctd: nfacctd replicates nothing; its log:\n%s\n",
                    tee.log().c_str());
        return 1;
      }
      t = searchReplication(
          tee.port(), rx, [] { return std::string(); }, &teeLoss);
    }
    std::printf("round %d: agent mirror %.0f%s, nfacctd tee %.0f%s datagrams/s\n", round + 1,
                a.rate, a.sender_limited ? " (senders' limit)" : "", t.rate,
                t.sender_limited ? " (senders' limit)" : "");
    if (a.rate > agentBest.rate) agentBest = a;
    if (t.rate > teeBest.rate) teeBest = t;
    ratios.push_back(t.rate > 0 ? a.rate / t.rate : 0);
  }
  const double ratio = teeBest.rate > 0 ? agentBest.rate / teeBest.rate : 0;
  std::printf(
      "agent mirror lossless %.0f datagrams/s, nfacctd tee (transparent) lossless %.0f "
      "datagrams/s, ratio %.2f\n",
      agentBest.rate, teeBest.rate, ratio);
  if (!agentLoss.empty()) std::printf("agent mirror, loss at the limit: %s\n", agentLoss.c_str());
  if (!teeLoss.empty()) std::printf("nfacctd tee, loss at the limit: %s\n", teeLoss.c_str());
  char spread[96];
  std::snprintf(spread, sizeof(spread), "; rounds %.2f..%.2f%s",
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()),
                agentBest.sender_limited ? "; the senders limited the agent" : "");
  zel::bench::benchResult("mirror_vs_nfacctd_tee", ratio, "1.2+",
                          zel::bench::loadNote(load) + spread);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --replicator: only the comparison with nfacctd.
  if (argc > 1 && std::strcmp(argv[1], "--replicator") == 0) return compareWithReplicator();
  int probe = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (probe < 0) {
    std::printf("mirror_bench: skipped, raw sockets need CAP_NET_RAW (%s)\n", strerror(errno));
    return 0;
  }
  close(probe);
  Sink sink;
  std::printf("mirror_bench: %llu datagrams per run, best of %d runs, 127.0.0.2 -> 127.0.0.1\n",
              static_cast<unsigned long long>(kDatagrams), kRounds);
  bool all_lossless = true;
  const double load = zel::bench::loadPerCpu();
  for (size_t len : {200u, 1200u}) {
    double bare = 0, mirror = 0, lo = 0, hi = 0;
    for (int round = 0; round < kRounds; ++round) {
      const double b = bareRate(sink.port(), len);
      bool lossless = false;
      const double m = mirrorRate(sink.port(), len, &lossless);
      bare = std::max(bare, b);
      mirror = std::max(mirror, m);
      lo = round == 0 ? m / b : std::min(lo, m / b);
      hi = round == 0 ? m / b : std::max(hi, m / b);
      all_lossless = all_lossless && lossless;
    }
    std::printf(
        "payload %4zu B: bare raw sendmmsg %10.0f dgram/s, mirror %10.0f dgram/s, "
        "ratio mirror/bare %.3f (per-round %.2f..%.2f)\n",
        len, bare, mirror, mirror / bare, lo, hi);
    if (len == 1200) {
      char spread[64];
      std::snprintf(spread, sizeof(spread), "; %zu-byte payloads, rounds %.2f..%.2f", len, lo, hi);
      zel::bench::benchResult("mirror_vs_raw_sendmmsg", mirror / bare, "-",
                              zel::bench::loadNote(load) + spread);
    }
  }
  if (!all_lossless) {
    std::printf("mirror_bench: the mirror lost datagrams in a closed-loop run\n");
    return 1;
  }
  return compareWithReplicator();
}
