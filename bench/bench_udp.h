// Shared parts of the UDP receive benchmarks: paced loopback senders, the lossless-rate
// search and the bare recvmmsg receiver every receive path is compared with.
//
// Several senders on 127.0.0.x send 1,400-byte datagrams at a paced rate to one
// receiver. A trial is lossless when every datagram sent is received. The highest lossless
// rate is searched by doubling from 50k/s and then bisecting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "packet_handling/threaded_udp_reader.h"

namespace zel::bench_udp {

using Clock = std::chrono::steady_clock;

inline constexpr int kSenders = 4;
inline constexpr size_t kDatagram = 1400;
inline constexpr auto kTrial = std::chrono::milliseconds(250);

// A receiver under test: started on a port, counts what it delivered.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual const char* name() const = 0;
  virtual uint16_t port() const = 0;
  virtual uint64_t delivered() const = 0;
};

// One thread calling recvmmsg(64) on a socket configured like the reader's (dual stack,
// 10 ms receive timeout, 8 MiB buffer, real-time priority as root).
class BareReceiver final : public Receiver {
 public:
  BareReceiver() {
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
    const int want = zel::native::kReceiveBufferBytes;
    if (setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) != 0) {
      setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    }
    thread_ = std::thread([this] { receive(); });
    if (geteuid() == 0) {
      // The reader's receive thread runs real-time as root; so does its baseline.
      sched_param param{};
      param.sched_priority = sched_get_priority_max(SCHED_FIFO);
      pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
    }
  }
  ~BareReceiver() override {
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  const char* name() const override { return "bare recvmmsg"; }
  uint16_t port() const override { return port_; }
  uint64_t delivered() const override { return delivered_.load(std::memory_order_relaxed); }
  // CPU seconds the receiving thread has used so far.
  double cpuSeconds() const {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0) {
      return 0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  void receive() {
    std::vector<unsigned char> bufs(64 * 1500);
    std::vector<sockaddr_in6> addrs(64);
    std::vector<iovec> iov(64);
    std::vector<mmsghdr> msgs(64);
    for (int i = 0; i < 64; ++i) {
      iov[i] = {bufs.data() + i * 1500, 1500};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
    }
    while (!stop_) {
      for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in6);
      int k = recvmmsg(sock_, msgs.data(), 64, 0, nullptr);
      if (k > 0) delivered_.fetch_add(static_cast<uint64_t>(k), std::memory_order_relaxed);
    }
  }

  int sock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> delivered_{0};
  std::thread thread_;
};

// Sends from 127.0.0.(20+id) to `port` at `rate` datagrams per second for `duration`,
// in bursts of 16 with sendmmsg; returns how many were sent.
inline uint64_t sendPaced(int id, uint16_t port, double rate, Clock::duration duration) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(20 + id));
  bind(s, reinterpret_cast<sockaddr*>(&src), sizeof(src));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(0x7f000001u);
  connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));

  constexpr int kBurst = 16;
  std::vector<unsigned char> payload(kDatagram, static_cast<unsigned char>('a' + id));
  iovec iov{payload.data(), payload.size()};
  mmsghdr msgs[kBurst]{};
  for (auto& m : msgs) {
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  const auto start = Clock::now();
  const auto end = start + duration;
  uint64_t sent = 0;
  for (;;) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(sent / rate));
    if (due >= end) break;
    while (Clock::now() < due) {
    }
    int k = sendmmsg(s, msgs, kBurst, 0);
    if (k > 0) sent += static_cast<uint64_t>(k);
    if (Clock::now() >= end + duration / 2) break;  // the senders cannot keep up
  }
  close(s);
  return sent;
}

struct Trial {
  bool lossless;
  double achieved;  // datagrams per second really sent
};

// One trial at `rate` datagrams per second in total.
inline Trial runTrial(Receiver& rx, double rate) {
  const uint64_t before = rx.delivered();
  std::vector<std::thread> senders;
  std::vector<uint64_t> sent(kSenders);
  const auto start = Clock::now();
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] { sent[i] = sendPaced(i, rx.port(), rate / kSenders, kTrial); });
  }
  for (auto& t : senders) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t want = 0;
  for (uint64_t n : sent) want += n;
  // Drain: wait until all arrived or nothing moved for 100 ms.
  uint64_t seen = rx.delivered() - before;
  auto quiet_since = Clock::now();
  while (seen < want && Clock::now() - quiet_since < std::chrono::milliseconds(100)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now = rx.delivered() - before;
    if (now != seen) quiet_since = Clock::now();
    seen = now;
  }
  return {seen >= want, static_cast<double>(want) / secs};
}

struct Search {
  double rate = 0;
  bool sender_limited = false;
};

// Highest rate at which `trial` is lossless, found by doubling from `start` and then
// bisecting to about 2%. When the senders cannot reach the offered rate, the best rate they
// reached losslessly is the answer (flagged: the receiver was not the limit).
inline Search searchRate(const std::function<Trial(double)>& trial, double start = 50'000,
                         int bisections = 6) {
  Search out;
  double good = 0;
  double bad = 0;
  double last_achieved = 0;
  for (double rate = start; rate <= 16'000'000; rate *= 2) {
    Trial t = trial(rate);
    if (!t.lossless) {
      bad = rate;
      break;
    }
    good = std::max(good, t.achieved);
    if (t.achieved < 0.9 * rate) {
      // The senders fall short of the offered rate; go on only while they still gain.
      out.sender_limited = true;
      if (t.achieved < 1.1 * last_achieved) break;
    }
    last_achieved = t.achieved;
  }
  if (bad != 0) {
    for (int i = 0; i < bisections && bad - good > good * 0.02; ++i) {
      const double mid = (good + bad) / 2;
      Trial t = trial(mid);
      if (t.lossless) {
        good = std::max(good, t.achieved);
      } else {
        bad = mid;
      }
    }
  }
  out.rate = good;
  return out;
}

// Highest lossless rate of a receiver with the paced senders above.
inline Search searchLossless(const std::function<std::unique_ptr<Receiver>()>& make) {
  auto rx = make();
  return searchRate([&](double rate) { return runTrial(*rx, rate); });
}

// Runs the search for the bare receiver and for `make` alternately, `rounds` times, keeping
// each one's best (the machine may be shared), and prints both rates, their ratio and the
// spread of the per-round ratios. With `resultName`, also the BENCH-RESULT line.
inline void compareWithBare(const char* label,
                            const std::function<std::unique_ptr<Receiver>()>& make, int rounds = 3,
                            const char* resultName = nullptr, const char* target = "0.8+") {
  const double load = zel::bench::loadPerCpu();
  Search mine;
  Search bare;
  double lo = 0;
  double hi = 0;
  for (int round = 0; round < rounds; ++round) {
    Search b = searchLossless([] { return std::make_unique<BareReceiver>(); });
    if (b.rate > bare.rate) bare = b;
    Search r = searchLossless(make);
    if (r.rate > mine.rate) mine = r;
    const double ratio = b.rate > 0 ? r.rate / b.rate : 0.0;
    lo = round == 0 ? ratio : std::min(lo, ratio);
    hi = round == 0 ? ratio : std::max(hi, ratio);
  }
  auto note = [](const Search& s) { return s.sender_limited ? " (senders' limit)" : ""; };
  std::printf("datagrams of %zu bytes from %d senders on 127.0.0.x, %s scheduling\n", kDatagram,
              kSenders, geteuid() == 0 ? "real-time receive" : "normal");
  std::printf("bare recvmmsg lossless rate: %.0f datagrams/s%s\n", bare.rate, note(bare));
  std::printf("%-13s lossless rate: %.0f datagrams/s%s\n", label, mine.rate, note(mine));
  const double ratio = bare.rate > 0 ? mine.rate / bare.rate : 0.0;
  std::printf("%s / bare: %.2f (best of %d rounds each; per-round ratios %.2f..%.2f)\n", label,
              ratio, rounds, lo, hi);
  if (resultName != nullptr) {
    std::string why = zel::bench::loadNote(load);
    if (bare.sender_limited) why += "; the senders limited the baseline";
    char spread[64];
    std::snprintf(spread, sizeof(spread), "; rounds %.2f..%.2f", lo, hi);
    zel::bench::benchResult(resultName, ratio, target, why + spread);
  }
}

}  // namespace zel::bench_udp
