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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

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

}  // namespace

int main() {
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
  for (size_t len : {200u, 1200u}) {
    double bare = 0, mirror = 0;
    for (int round = 0; round < kRounds; ++round) {
      bare = std::max(bare, bareRate(sink.port(), len));
      bool lossless = false;
      mirror = std::max(mirror, mirrorRate(sink.port(), len, &lossless));
      all_lossless = all_lossless && lossless;
    }
    std::printf(
        "payload %4zu B: bare raw sendmmsg %10.0f dgram/s, mirror %10.0f dgram/s, "
        "ratio mirror/bare %.3f\n",
        len, bare, mirror, mirror / bare);
  }
  if (!all_lossless) {
    std::printf("mirror_bench: the mirror lost datagrams in a closed-loop run\n");
    return 1;
  }
  return 0;
}
