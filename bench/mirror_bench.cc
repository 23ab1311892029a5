// The mirror against what operators would otherwise run, judged alike, in the same run.
//
// Subjects, each replicating the same traffic to the same receiver:
// - the agent (build/zel-proxy) mirroring over IPv4 to 127.0.0.1, forwarding on to a
//   loopback data endpoint as in production;
// - pmacct's nfacctd with its tee plugin in transparent mode (exporters' source addresses
//   kept), tuned as the issue of record says (nfacctd_pipe_size 8388608,
//   plugin_pipe_size 20480000, plugin_buffer_size 102400);
// - one bare thread sending prepared datagrams through a raw socket with sendmmsg, 64 per
//   call: what one sending thread of any replicator can reach at best;
// - the agent mirroring IPv6 exporters to [::1], and the raw thread over IPv6.
// Traffic: NetFlow v9-shaped 1,400-byte datagrams from eight exporters on four sending
// threads (127.0.0.20-27; for IPv6 fd5a:5a::14-1b, put on the loopback interface for the
// run, or all ::1 on ports of their own where that is not allowed), paced.
//
// A trial sends for 3 s, then a trailer of 1,000-byte datagrams that is not counted: it
// pushes through whatever a subject still holds in its buffers (nfacctd hands datagrams
// to its plugin in buffers of plugin_buffer_size bytes). The receiver counts 1,400-byte
// datagrams apart from the trailer's (and the exporters' templates, sized apart too). A
// trial passes when at most 0.1 % of the data datagrams sent did not arrive. The highest
// passing rate is searched per subject (doubling from 100k/s, then bisecting); every
// round measures each subject once, and the figures are the medians over the rounds.
//
//   mirror_bench                  every subject, three rounds
//   mirror_bench --rounds N       N rounds
//   mirror_bench --only a,b       only these subjects (agent4, tee, raw4, agent6, raw6)
//   mirror_bench --replicator     only agent4 and tee
//   ZEL_BENCH_AGENT=<path>        run that agent binary instead of the build's (to compare
//                                 two builds)
//
// nfacctd comes from the Debian package pmacct (scripts/install-bench-deps.sh); without it
// that subject is skipped. Raw sockets need CAP_NET_RAW; without it the bench is skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_bench.h"
#include "bench/bench_result.h"
#include "bench/data_sink.h"
#include "packet_handling/ipv6_mirror.h"

namespace {

using Clock = std::chrono::steady_clock;
using zel::bench::LoadResult;
constexpr double kTrialSeconds = 3.0;
constexpr size_t kTrailerSize = 1000;
constexpr double kTrailerSeconds = 0.2;
constexpr double kTrailerRate = 50'000;
constexpr double kLossAllowed = 0.001;
constexpr int kBatch = 64;

// The destination of every subject: one thread with recvmmsg on a dual-stack socket,
// counting trial datagrams (1,400 bytes) apart from everything else.
class CountingReceiver {
 public:
  CountingReceiver() {
    sock_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    setsockopt(sock_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::exit(1);
    socklen_t len = sizeof(a);
    getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    const timeval timeout{0, 10'000};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const int want = 32 << 20;
    if (setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) != 0) {
      setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    }
    thread_ = std::thread([this] { receive(); });
    if (geteuid() == 0) {
      sched_param param{};
      param.sched_priority = sched_get_priority_max(SCHED_FIFO);
      pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
    }
  }
  ~CountingReceiver() {
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  uint16_t port() const { return port_; }
  uint64_t counted() const { return counted_.load(std::memory_order_relaxed); }
  uint64_t others() const { return others_.load(std::memory_order_relaxed); }
  uint64_t all() const { return counted() + others(); }

 private:
  void receive() {
    std::vector<unsigned char> bufs(kBatch * 2048);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs.data() + i * 2048, 2048};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_) {
      const int k = recvmmsg(sock_, msgs.data(), kBatch, 0, nullptr);
      uint64_t trial = 0;
      for (int i = 0; i < k; ++i) trial += msgs[i].msg_len == zel::bench_udp::kDatagram;
      if (k > 0) {
        counted_.fetch_add(trial, std::memory_order_relaxed);
        others_.fetch_add(static_cast<uint64_t>(k) - trial, std::memory_order_relaxed);
      }
    }
  }

  int sock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> counted_{0};
  std::atomic<uint64_t> others_{0};
  std::thread thread_;
};

// One thread sending prepared datagrams of eight exporters through a raw socket with
// header inclusion, 64 per sendmmsg call, paced; IPv4 from 127.0.0.20-27, IPv6 from the
// IPv6 exporters (UDP checksum filled in, as IPv6 requires).
class RawSender {
 public:
  RawSender(bool ipv6, uint16_t to) : ipv6_(ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    const int one = 1;
    if (ipv6) {
      setsockopt(fd_, IPPROTO_IPV6, 36 /* IPV6_HDRINCL */, &one, sizeof(one));
    } else {
      setsockopt(fd_, IPPROTO_IP, IP_HDRINCL, &one, sizeof(one));
    }
    to4_.sin_family = AF_INET;
    to4_.sin_port = htons(to);
    to4_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to6_.sin6_family = AF_INET6;
    to6_.sin6_addr = in6addr_loopback;
    for (size_t size : {zel::bench_udp::kDatagram, kTrailerSize}) {
      Prepared& p = size == kTrailerSize ? trailer_ : trial_;
      p.payload.assign(size, 0x5A);
      for (int i = 0; i < kBatch; ++i) {
        const int e = i % zel::bench::kExporters;
        const uint16_t sport = htons(static_cast<uint16_t>(5000 + e));
        uint8_t* h = p.headers[i].data();
        size_t hlen = 0;
        if (ipv6) {
          hlen = zel::IPv6Mirror::kHeaderSize;
          zel::Ipv6UdpMsgHeaders hh{};
          hh.bytes[0] = 0x60;
          const uint16_t plen = htons(static_cast<uint16_t>(8 + size));
          std::memcpy(hh.bytes + 4, &plen, 2);
          hh.bytes[6] = IPPROTO_UDP;
          hh.bytes[7] = 64;
          const in6_addr src6 = zel::bench::exporterIp6(e);
          std::memcpy(hh.bytes + 8, &src6, 16);
          std::memcpy(hh.bytes + 24, &in6addr_loopback, 16);
          std::memcpy(hh.bytes + 40, &sport, 2);
          std::memcpy(hh.bytes + 42, &to4_.sin_port, 2);
          std::memcpy(hh.bytes + 44, &plen, 2);
          const uint16_t sum = zel::IPv6Mirror::calculateUdpChecksum(
              hh, p.payload.data(), static_cast<uint32_t>(size));
          std::memcpy(hh.bytes + 46, &sum, 2);
          std::memcpy(h, hh.bytes, hlen);
        } else {
          hlen = 28;
          h[0] = 0x45;
          h[8] = 64;
          h[9] = IPPROTO_UDP;
          const uint16_t tot = htons(static_cast<uint16_t>(28 + size));
          const uint16_t ulen = htons(static_cast<uint16_t>(8 + size));
          const uint32_t src = htonl(zel::bench::kFirstExporter + static_cast<uint32_t>(e));
          std::memcpy(h + 2, &tot, 2);
          std::memcpy(h + 12, &src, 4);
          std::memcpy(h + 16, &to4_.sin_addr, 4);
          std::memcpy(h + 20, &sport, 2);
          std::memcpy(h + 22, &to4_.sin_port, 2);
          std::memcpy(h + 24, &ulen, 2);
        }
        p.iovs[i][0] = {h, hlen};
        p.iovs[i][1] = {p.payload.data(), size};
        msghdr& m = p.msgs[i].msg_hdr;
        m = {};
        m.msg_name = ipv6 ? static_cast<void*>(&to6_) : static_cast<void*>(&to4_);
        m.msg_namelen = ipv6 ? sizeof(to6_) : sizeof(to4_);
        m.msg_iov = p.iovs[i].data();
        m.msg_iovlen = 2;
      }
    }
  }
  ~RawSender() { close(fd_); }
  bool ok() const { return fd_ >= 0; }

  LoadResult send(double rate, double seconds, size_t size) {
    Prepared& p = size == kTrailerSize ? trailer_ : trial_;
    LoadResult out;
    const auto start = Clock::now();
    for (;;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (elapsed >= seconds) break;
      const double due = elapsed * rate - static_cast<double>(out.sent);
      if (due < 1) {
        const timespec ts{0, 20'000};
        nanosleep(&ts, nullptr);
        continue;
      }
      const int r = sendmmsg(fd_, p.msgs.data(),
                             static_cast<unsigned>(std::min<double>(due, kBatch)), 0);
      if (r > 0) out.sent += static_cast<uint64_t>(r);
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
  }

 private:
  struct Prepared {
    std::vector<uint8_t> payload;
    std::array<std::array<uint8_t, 48>, kBatch> headers{};
    std::array<std::array<iovec, 2>, kBatch> iovs{};
    std::array<mmsghdr, kBatch> msgs{};
  };
  bool ipv6_;
  int fd_ = -1;
  sockaddr_in to4_{};
  sockaddr_in6 to6_{};
  Prepared trial_, trailer_;
};

// nfacctd with one tee plugin in transparent mode, replicating to 127.0.0.1:`to`.
class Replicator {
 public:
  Replicator(const std::string& program, uint16_t to) {
    port_ = zel::test::freePort(SOCK_DGRAM);
    const std::string receivers =
        dir_.write("receivers.lst", "id=1 ip=127.0.0.1:" + std::to_string(to) + "\n");
    // Tuned as operators tune it for high rates: an 8 MiB socket, a 20 MB core-to-plugin
    // queue with 100 KB transfers.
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
                                           "plugin_pipe_size[a]: 20480000\n"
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

// The mirror's loss counters only (the forwarding path has its own bench).
std::map<std::string, uint64_t> mirrorLosses(const zel::bench::Json& stats) {
  std::map<std::string, uint64_t> out;
  for (const auto& [k, v] : zel::bench::dropCounters(stats)) {
    if (k.find("traffic_mirroring") != std::string::npos) out[k] = v;
  }
  return out;
}

// One subject as the search sees it: sends `rate` datagrams/s of `size` bytes for
// `seconds`; `grown` tells what the subject's own loss counters gained since last asked.
struct Subject {
  std::function<LoadResult(double rate, double seconds, size_t size)> send;
  std::function<std::string()> grown = [] { return std::string(); };
  uint16_t intakePort = 0;  // its UDP socket, whose kernel drops are noted; 0: none
};

// Waits until nothing has arrived at `rx` for `quiet`.
void waitQuiet(const CountingReceiver& rx, std::chrono::milliseconds quiet) {
  zel::bench::waitForCount([&] { return rx.all(); }, UINT64_MAX, quiet);
}

// Sends a few datagrams until they arrive (the path is up), then a warm-up load.
bool warmUp(Subject& s, CountingReceiver& rx) {
  for (int i = 0; i < 100; ++i) {
    const uint64_t before = rx.all();
    s.send(1000, 0.01, kTrailerSize);
    if (zel::bench::waitForCount([&] { return rx.all(); }, before + 1,
                                 std::chrono::milliseconds(100)) > before) {
      s.send(40'000, 0.5, zel::bench_udp::kDatagram);
      s.send(200'000, 0.5, zel::bench_udp::kDatagram);
      waitQuiet(rx, std::chrono::milliseconds(300));
      s.grown();
      return true;
    }
  }
  return false;
}

zel::bench_udp::Trial runTrial(Subject& s, CountingReceiver& rx, double rate,
                               std::string* lossNote) {
  waitQuiet(rx, std::chrono::milliseconds(200));  // what an earlier trial left queued
  const uint64_t before = rx.counted();
  const uint64_t trailerBefore = rx.others();
  const uint64_t intake0 = s.intakePort ? zel::bench::kernelSocketDrops(s.intakePort) : 0;
  const LoadResult l = s.send(rate, kTrialSeconds, zel::bench_udp::kDatagram);
  const LoadResult t = s.send(std::min(rate, kTrailerRate), kTrailerSeconds, kTrailerSize);
  zel::bench::waitForCount([&] { return rx.others() - trailerBefore; }, t.sent,
                           std::chrono::milliseconds(300));
  // Templates are counted with the trailer (their size is not the data's).
  const uint64_t want = l.sent - l.templates;
  const uint64_t got = zel::bench::waitForCount([&] { return rx.counted() - before; }, want,
                                                std::chrono::milliseconds(100));
  const uint64_t lost = want > got ? want - got : 0;
  const bool pass = static_cast<double>(lost) <= kLossAllowed * static_cast<double>(want);
  std::string grown = s.grown();
  if (s.intakePort != 0) {
    if (const uint64_t k = zel::bench::kernelSocketDrops(s.intakePort) - intake0; k != 0) {
      grown += (grown.empty() ? "" : ", ") + std::string("kernel drops at the intake +") +
               std::to_string(k);
    }
  }
  if (!pass) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "at %.0f/s: %llu of %llu arrived (%.2f%% lost)", rate,
                  static_cast<unsigned long long>(got), static_cast<unsigned long long>(want),
                  100.0 * static_cast<double>(lost) / static_cast<double>(want));
    *lossNote = buf + (grown.empty() ? "" : "; " + grown);
  }
  return {pass, static_cast<double>(l.sent) / l.seconds};
}

zel::bench_udp::Search search(Subject& s, CountingReceiver& rx, std::string* lossNote) {
  return zel::bench_udp::searchRate(
      [&](double rate) { return runTrial(s, rx, rate, lossNote); }, 100'000, 5);
}

struct Figures {
  std::vector<double> rates;
  bool senderLimited = false;
  std::string lossNote;
  double median() const {
    if (rates.empty()) return 0;
    std::vector<double> v = rates;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

// One search of the agent mirroring IPv4 (or IPv6) exporters to `rx`.
zel::bench_udp::Search measureAgent(bool ipv6, CountingReceiver& rx, uint16_t dataPort,
                                    std::string* lossNote) {
  zel::bench::AgentOptions o;
  o.dataPort = dataPort;
  o.mirrorPort = rx.port();
  o.mirrorIpv6 = ipv6;
  if (const char* other = std::getenv("ZEL_BENCH_AGENT"); other != nullptr && *other != 0) {
    o.program = other;
  }
  zel::bench::Agent agent(o);
  Subject s;
  s.intakePort = agent.rxPort();
  s.send = [&, port = agent.rxPort()](double rate, double secs, size_t size) {
    return zel::bench::sendLoad(port, rate, secs, 0, size, ipv6);
  };
  s.grown = [&, last = mirrorLosses(agent.stats())]() mutable {
    auto now = mirrorLosses(agent.stats());
    std::string g = zel::bench::grownCounters(last, now);
    last = std::move(now);
    return g;
  };
  if (!warmUp(s, rx)) {
    std::printf("the agent's %s mirror delivers nothing\n", ipv6 ? "IPv6" : "IPv4");
    std::exit(1);
  }
  return search(s, rx, lossNote);
}

zel::bench_udp::Search measureTee(const std::string& nfacctd, CountingReceiver& rx,
                                  std::string* lossNote) {
  Replicator tee(nfacctd, rx.port());
  Subject s;
  s.intakePort = tee.port();
  s.send = [port = tee.port()](double rate, double secs, size_t size) {
    return zel::bench::sendLoad(port, rate, secs, 0, size);
  };
  if (!warmUp(s, rx)) {
    std::printf("nfacctd replicates nothing; its log:\n%s\n", tee.log().c_str());
    std::exit(1);
  }
  return search(s, rx, lossNote);
}

zel::bench_udp::Search measureRaw(bool ipv6, CountingReceiver& rx, std::string* lossNote) {
  RawSender raw(ipv6, rx.port());
  Subject s;
  s.send = [&](double rate, double secs, size_t size) { return raw.send(rate, secs, size); };
  if (!warmUp(s, rx)) {
    std::printf("the raw %s sender delivers nothing\n", ipv6 ? "IPv6" : "IPv4");
    std::exit(1);
  }
  return search(s, rx, lossNote);
}

void ratio(const char* name, const char* what, const Figures& a, const Figures& b,
           const char* target, double load) {
  if (a.rates.empty() || b.rates.empty()) return;
  const double r = b.median() > 0 ? a.median() / b.median() : 0;
  double lo = 0, hi = 0;
  for (size_t i = 0; i < std::min(a.rates.size(), b.rates.size()); ++i) {
    const double x = b.rates[i] > 0 ? a.rates[i] / b.rates[i] : 0;
    lo = i == 0 ? x : std::min(lo, x);
    hi = i == 0 ? x : std::max(hi, x);
  }
  std::printf("%s: %.2f (medians %.0f / %.0f datagrams/s; rounds %.2f..%.2f)\n", what, r,
              a.median(), b.median(), lo, hi);
  char note[128];
  std::snprintf(note, sizeof(note), "; medians %.0f/%.0f per s, rounds %.2f..%.2f%s", a.median(),
                b.median(), lo, hi,
                a.senderLimited || b.senderLimited ? "; the senders limited a subject" : "");
  zel::bench::benchResult(name, r, target, zel::bench::loadNote(load) + note);
}

}  // namespace

// Eight IPv6 addresses on the loopback interface for the IPv6 exporters, so that they are
// as many senders as the IPv4 ones (loopback has only ::1 otherwise); removed again at the
// end. Without them (no `ip`, no permission) the exporters share ::1.
class Ipv6ExporterAddresses {
 public:
  Ipv6ExporterAddresses() {
    bool all = true;
    for (int i = 0; i < zel::bench::kExporters; ++i) all = all && run("add", i);
    if (all) {
      zel::bench::distinctIpv6Exporters = true;
    } else {
      std::printf("mirror_bench: could not add IPv6 addresses to lo; IPv6 exporters share ::1\n");
    }
  }
  ~Ipv6ExporterAddresses() {
    for (int i = 0; i < zel::bench::kExporters; ++i) run("del", i);
    zel::bench::distinctIpv6Exporters = false;
  }

 private:
  static bool run(const char* verb, int i) {
    char cmd[128];
    std::snprintf(cmd, sizeof(cmd), "ip -6 addr %s fd5a:5a::%x/128 dev lo%s 2>/dev/null", verb,
                  0x14 + i, std::strcmp(verb, "add") == 0 ? " nodad" : "");
    return std::system(cmd) == 0;
  }
};

int main(int argc, char** argv) {
  int rounds = 3;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream in(argv[++i]);
      for (std::string w; std::getline(in, w, ',');) only.insert(w);
    } else if (a == "--replicator") {
      only = {"agent4", "tee"};
    } else {
      std::fprintf(stderr, "usage: mirror_bench [--rounds N] [--only a,b] [--replicator]\n");
      return 2;
    }
  }
  auto wanted = [&](const char* s) { return only.empty() || only.count(s) != 0; };
  const int probe = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (probe < 0) {
    std::printf("mirror_bench: skipped, raw sockets need CAP_NET_RAW (%s)\n", strerror(errno));
    zel::bench::benchResult("mirror_vs_nfacctd_tee", 0, "1.2+", "skipped: no CAP_NET_RAW");
    return 0;
  }
  close(probe);
  const std::string nfacctd = zel::bench::findProgram("nfacctd");
  if (nfacctd.empty() && wanted("tee")) {
    std::printf(
        "mirror_bench: nfacctd is not installed (scripts/install-bench-deps.sh installs "
        "it); its subject is skipped\n");
    zel::bench::benchResult("mirror_vs_nfacctd_tee", 0, "1.2+", "skipped: nfacctd not installed");
  }
  std::printf(
      "mirror_bench: %zu-byte datagrams from %d exporters, %.0f s trials plus an uncounted "
      "trailer, at most %.1f%% lost, %d rounds, medians\n",
      zel::bench_udp::kDatagram, zel::bench::kExporters, kTrialSeconds, kLossAllowed * 100,
      rounds);
  const double load = zel::bench::loadPerCpu();
  std::optional<Ipv6ExporterAddresses> v6;
  if (wanted("agent6") || wanted("raw6")) v6.emplace();
  zel::bench::DataSink data;
  std::map<std::string, Figures> fig;
  for (int round = 0; round < rounds; ++round) {
    std::string line;
    auto record = [&](const char* name, const zel::bench_udp::Search& s, std::string& note) {
      Figures& f = fig[name];
      f.rates.push_back(s.rate);
      f.senderLimited = f.senderLimited || s.sender_limited;
      if (!note.empty()) f.lossNote = note;
      char buf[96];
      std::snprintf(buf, sizeof(buf), "%s %s %.0f%s", line.empty() ? "" : ",", name, s.rate,
                    s.sender_limited ? " (senders' limit)" : "");
      line += buf;
      std::printf("  round %d: %s %.0f/s%s%s%s\n", round + 1, name, s.rate,
                  s.sender_limited ? " (senders' limit)" : "", note.empty() ? "" : "; ",
                  note.c_str());
      std::fflush(stdout);
    };
    std::string note;
    // One receiver per subject, so that nothing one subject left behind reaches the next.
    if (wanted("agent4")) {
      CountingReceiver rx;
      note.clear();
      auto s = measureAgent(false, rx, data.port(), &note);
      record("agent4", s, note);
    }
    if (wanted("tee") && !nfacctd.empty()) {
      CountingReceiver rx;
      note.clear();
      auto s = measureTee(nfacctd, rx, &note);
      record("tee", s, note);
    }
    if (wanted("raw4")) {
      CountingReceiver rx;
      note.clear();
      auto s = measureRaw(false, rx, &note);
      record("raw4", s, note);
    }
    if (wanted("agent6")) {
      CountingReceiver rx;
      note.clear();
      auto s = measureAgent(true, rx, data.port(), &note);
      record("agent6", s, note);
    }
    if (wanted("raw6")) {
      CountingReceiver rx;
      note.clear();
      auto s = measureRaw(true, rx, &note);
      record("raw6", s, note);
    }
    std::printf("round %d:%s datagrams/s\n", round + 1, line.c_str());
  }
  static const std::map<std::string, const char*> kNames = {
      {"agent4", "agent IPv4 mirror"}, {"tee", "nfacctd tee (transparent)"},
      {"raw4", "one raw sendmmsg thread, IPv4"}, {"agent6", "agent IPv6 mirror"},
      {"raw6", "one raw sendmmsg thread, IPv6"}};
  for (const auto& [k, f] : fig) {
    std::printf("%-32s median %8.0f datagrams/s%s\n", kNames.at(k), f.median(),
                f.senderLimited ? " (senders' limit in a round)" : "");
    if (!f.lossNote.empty()) std::printf("  loss at its limit: %s\n", f.lossNote.c_str());
  }
  ratio("mirror_vs_nfacctd_tee", "agent IPv4 mirror / nfacctd tee", fig["agent4"], fig["tee"],
        "1.2+", load);
  ratio("mirror_vs_raw_sendmmsg", "agent IPv4 mirror / one raw sendmmsg thread", fig["agent4"],
        fig["raw4"], "0.9+", load);
  ratio("mirror6_vs_raw_sendmmsg", "agent IPv6 mirror / one raw sendmmsg thread (IPv6)",
        fig["agent6"], fig["raw6"], "0.9+", load);
  return 0;
}
