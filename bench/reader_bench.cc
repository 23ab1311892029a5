// Lossless receive rate of the threaded UDP reader, as a ratio to a bare recvmmsg loop.
//
// Several senders on 127.0.0.x send 1,400-byte datagrams at a paced rate to one
// receiver. A trial is lossless when every datagram sent is received. For each receiver
// the highest lossless rate is searched (doubling, then bisection), and the reader's
// figure is printed as a ratio to the bare loop measured in the same run, since absolute
// rates on a shared machine say little.
//
//   reader: ThreadedUdpReader (16384 slots of 1500 bytes) + one consumer thread that
//           waits on the write index, reads with the binding and releases the slots;
//   bare:   one thread calling recvmmsg(64) on an identically configured socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "packet_handling/reader_binding.h"

namespace {

using Clock = std::chrono::steady_clock;
using zel::packet_handling::Message;
using zel::packet_handling::ThreadedUdpReader;

constexpr int kSenders = 4;
constexpr size_t kDatagram = 1400;
constexpr auto kTrial = std::chrono::milliseconds(250);

// A receiver under test: started on a port, counts what it delivered.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual const char* name() const = 0;
  virtual uint16_t port() const = 0;
  virtual uint64_t delivered() const = 0;
};

class ReaderReceiver final : public Receiver {
 public:
  ReaderReceiver() {
    if (auto r = reader_.Init(16384, 1500); !r) fail(r.error().text());
    if (auto r = reader_.SetPort(0); !r) fail(r.error().text());
    port_ = reader_.LocalPort().value_or(0);
    if (auto r = reader_.Start(); !r) fail(r.error().text());
    consumer_ = std::thread([this] { consume(); });
  }
  ~ReaderReceiver() override {
    stop_ = true;
    consumer_.join();
    reader_.Stop();
  }
  const char* name() const override { return "reader"; }
  uint16_t port() const override { return port_; }
  uint64_t delivered() const override { return delivered_.load(std::memory_order_relaxed); }

 private:
  static void fail(const std::string& why) {
    std::fprintf(stderr, "reader set-up failed: %s\n", why.c_str());
    std::exit(1);
  }
  void consume() {
    std::vector<Message> msgs(64);
    for (auto& m : msgs) m.Buffers.resize(1);
    uint64_t last = 0;
    uint64_t sum = 0;
    while (!stop_) {
      uint64_t w = reader_.WaitOnIndex(last).value_or(last);
      while (true) {
        auto got = reader_.Read(w, msgs);
        if (!got || got->consumed == 0) break;
        for (size_t i = 0; i < got->delivered; ++i) sum += msgs[i].Buffers[0][0];
        delivered_.fetch_add(got->delivered, std::memory_order_relaxed);
        (void)reader_.ReadFlush(static_cast<int>(got->consumed));
      }
      last = w;
    }
    sink_ = sum;
  }

  ThreadedUdpReader reader_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> delivered_{0};
  std::thread consumer_;
  volatile uint64_t sink_ = 0;
};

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
uint64_t sendPaced(int id, uint16_t port, double rate, Clock::duration duration) {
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
Trial runTrial(Receiver& rx, double rate) {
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

// Highest lossless rate, found by doubling from 50k/s and then bisecting. When the
// senders cannot reach the offered rate, the best rate they reached losslessly is the
// answer (flagged: the receiver was not the limit).
Search searchLossless(const std::function<std::unique_ptr<Receiver>()>& make) {
  auto rx = make();
  Search out;
  double good = 0;
  double bad = 0;
  double last_achieved = 0;
  for (double rate = 50'000; rate <= 16'000'000; rate *= 2) {
    Trial t = runTrial(*rx, rate);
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
    for (int i = 0; i < 6 && bad - good > good * 0.02; ++i) {
      const double mid = (good + bad) / 2;
      Trial t = runTrial(*rx, mid);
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

}  // namespace

int main() {
  Search reader;
  Search bare;
  // Alternate the two and keep each one's best: the machine may be shared.
  for (int round = 0; round < 3; ++round) {
    Search b = searchLossless([] { return std::make_unique<BareReceiver>(); });
    if (b.rate > bare.rate) bare = b;
    Search r = searchLossless([] { return std::make_unique<ReaderReceiver>(); });
    if (r.rate > reader.rate) reader = r;
  }
  auto note = [](const Search& s) { return s.sender_limited ? " (senders' limit)" : ""; };
  std::printf("datagrams of %zu bytes from %d senders on 127.0.0.x, %s scheduling\n", kDatagram,
              kSenders, geteuid() == 0 ? "real-time receive" : "normal");
  std::printf("bare recvmmsg lossless rate: %.0f datagrams/s%s\n", bare.rate, note(bare));
  std::printf("reader        lossless rate: %.0f datagrams/s%s\n", reader.rate, note(reader));
  std::printf("reader / bare: %.2f\n", bare.rate > 0 ? reader.rate / bare.rate : 0.0);
  return 0;
}
