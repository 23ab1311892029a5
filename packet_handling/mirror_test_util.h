// Helpers shared by the mirror tests: a stand-in for the reader's ring slots, a UDP sink
// on loopback and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packet_handling/mirror_feature.h"

namespace zel::mirror_test {

// The address of a received datagram's sender, as text.
inline std::string ipOf(const sockaddr_storage& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

inline sockaddr_in6 mappedV4(const char* ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::string text = std::string("::ffff:") + ip;
  inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
  return a;
}

inline sockaddr_in6 v6(const char* ip, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

inline sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline std::vector<uint8_t> payloadOf(size_t len, uint8_t seed) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// Ring slots prepared the way the reader prepares its own: a 28-byte address buffer and
// one data buffer per slot. Filled by the test the way recvmmsg fills them.
class FakeReaderSlots {
 public:
  explicit FakeReaderSlots(size_t count, size_t size = 2048)
      : size_(size), msgs_(count), iovs_(count), addrs_(count), data_(count * size) {
    for (size_t i = 0; i < count; ++i) {
      iovs_[i] = {data_.data() + i * size, size};
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  template <typename Addr>
  void Set(size_t i, const Addr& from, const std::vector<uint8_t>& payload) {
    std::memset(&addrs_[i], 0, sizeof(addrs_[i]));
    std::memcpy(&addrs_[i], &from, sizeof(from));
    msgs_[i].msg_hdr.msg_namelen = sizeof(from);
    size_t n = std::min(payload.size(), size_);
    if (n > 0) std::memcpy(iovs_[i].iov_base, payload.data(), n);
    msgs_[i].msg_len = static_cast<unsigned>(n);
    // As recvmmsg marks a datagram longer than the buffer it was given.
    msgs_[i].msg_hdr.msg_flags = payload.size() > size_ ? MSG_TRUNC : 0;
  }
  mmsghdr* data() { return msgs_.data(); }
  size_t size() const { return msgs_.size(); }

 private:
  size_t size_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_in6> addrs_;
  std::vector<uint8_t> data_;
};

struct Received {
  std::vector<uint8_t> payload;
  sockaddr_storage from{};
  int ttl = -1;  // TTL (IPv4) or hop limit (IPv6) as received
};

// An ordinary UDP socket on loopback (kernel-chosen port) that reports the sender's
// address and the TTL or hop limit of each datagram.
class UdpSink {
 public:
  explicit UdpSink(int family) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    if (family == AF_INET) {
      setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one));
      sockaddr_in a = v4("127.0.0.1", 0);
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    } else {
      setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof(one));
      sockaddr_in6 a = v6("::1", 0);
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    sockaddr_storage s{};
    socklen_t len = sizeof(s);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);  // same offset for both
  }
  ~UdpSink() { close(fd_); }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

  std::optional<Received> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Received r;
    r.payload.resize(70000);
    iovec iov{r.payload.data(), r.payload.size()};
    alignas(cmsghdr) char control[256];
    msghdr m{};
    m.msg_name = &r.from;
    m.msg_namelen = sizeof(r.from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &m, 0);
    if (n < 0) return std::nullopt;
    r.payload.resize(static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        std::memcpy(&r.ttl, CMSG_DATA(c), sizeof(int));
      }
    }
    return r;
  }

  // Reads what is already queued, without waiting (at most `limit` datagrams, so that a
  // socket still being fed cannot keep it busy).
  size_t Drain(size_t limit = 100000) {
    static thread_local char buf[65536];
    size_t n = 0;
    while (n < limit && recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  int family_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// Runs `fn` on a helper thread and reports whether it returned within `limit`. A call that
// hangs ends the test program: nothing else could be trusted afterwards.
inline bool finishesWithin(std::function<void()> fn,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, limit, [&] { return done; })) {
    fprintf(stderr, "call did not return within %lld ms\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  lock.unlock();
  t.join();
  return true;
}

inline size_t openFdCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

inline bool rawSocketsAllowed() {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  close(fd);
  return true;
}

struct ConnCounters {
  uint64_t queued = 0, bytes_queued = 0, dropped = 0, sent = 0, bytes_sent = 0, errors = 0;
};

inline ConnCounters ipv4Counters(void* f) {
  ConnCounters c;
  traffic_mirror_feature_get_ipv4_counters(f, &c.queued, &c.bytes_queued, &c.dropped, &c.sent,
                                           &c.bytes_sent, &c.errors);
  return c;
}

inline ConnCounters ipv6Counters(void* f) {
  ConnCounters c;
  traffic_mirror_feature_get_ipv6_counters(f, &c.queued, &c.bytes_queued, &c.dropped, &c.sent,
                                           &c.bytes_sent, &c.errors);
  return c;
}

struct GlobalCounters {
  uint64_t taken = 0, accepted = 0, failed = 0;
};

inline GlobalCounters globalCounters(void* f) {
  GlobalCounters g;
  traffic_mirror_feature_get_counters(f, &g.taken, &g.accepted, &g.failed);
  return g;
}

inline TrafficMirrorFeature* asFeature(void* f) {
  return static_cast<TrafficMirrorFeature*>(static_cast<native::UdpReaderFeatureInterface*>(f));
}

}  // namespace zel::mirror_test
