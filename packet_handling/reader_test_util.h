// Helpers for the reader tests: loopback senders, bounded waits and a reader handle.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/test_util.h"
#include "packet_handling/threaded_udp_reader.h"

namespace zel::native::testing {

inline constexpr auto kBound = std::chrono::seconds(10);

// A UDP socket bound to a loopback address (127.0.0.x or ::1) on a kernel-chosen port.
class UdpSender {
 public:
  explicit UdpSender(const std::string& ip) : v6_(ip.find(':') != std::string::npos) {
    fd_ = socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_storage ss{};
    socklen_t len = fill(ip, 0, ss);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
    len = sizeof(ss);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~UdpSender() { close(fd_); }
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  uint16_t port() const { return port_; }

  // Sends to the reader's port on the loopback address of this sender's family.
  void send(uint16_t to_port, std::string_view payload) const {
    sockaddr_storage ss{};
    socklen_t len = fill(v6_ ? "::1" : "127.0.0.1", to_port, ss);
    ASSERT_EQ(sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
  }

 private:
  socklen_t fill(const std::string& ip, uint16_t port, sockaddr_storage& ss) const {
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      return sizeof(*a);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    return sizeof(*a);
  }

  bool v6_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

using zel::eventually;

// Waits on the reader's write index (futex, 10 ms per round) until it reaches `target`.
inline uint64_t waitWriteIndex(void* reader, uint64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  uint64_t w = threaded_udp_reader_wait_on_write_index(reader, ~uint64_t{0});
  while (w < target && std::chrono::steady_clock::now() < deadline) {
    w = threaded_udp_reader_wait_on_write_index(reader, w);
  }
  return w;
}

// A task that runs a callable on whichever thread the reader runs tasks on.
template <typename F>
struct FnTask final : ThreadedUdpReaderTaskInterface {
  explicit FnTask(F f) : fn(std::move(f)) {}
  void Run(ThreadedUdpReaderInterface& r) override {
    ran_on = std::this_thread::get_id();
    fn(static_cast<ThreadedUdpReader&>(r));
  }
  void PostRun() override { post_ran = true; }
  F fn;
  std::thread::id ran_on;
  bool post_ran = false;
};

// The port the reader's socket is bound to, asked through a task.
inline int boundPort(void* reader) {
  int port = -1;
  FnTask task([&](ThreadedUdpReader& r) { port = r.BoundPort(); });
  EXPECT_EQ(threaded_udp_reader_run_task(reader, &task), 0);
  return port;
}

// Waits until the receive loop runs, that is until tasks run on another thread.
inline bool waitUntilRunning(void* reader) {
  return eventually([&] {
    FnTask probe([](ThreadedUdpReader&) {});
    return threaded_udp_reader_run_task(reader, &probe) == 0 &&
           probe.ran_on != std::this_thread::get_id();
  });
}

}  // namespace zel::native::testing

// The minimal reader feature, for the reader's own tests: counts the datagrams it is
// shown. Handed to the flat interface as a UdpReaderFeatureInterface* converted to void*.
namespace zel::native::testing {
class TestFeature final : public UdpReaderFeatureInterface {
 public:
  void ProcessPackets(mmsghdr*, int32_t count, std::atomic<uint64_t>*) override {
    num_packets_received_.fetch_add(count, std::memory_order_relaxed);
  }
  int32_t Received() const { return num_packets_received_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> num_packets_received_{0};  // written by the receive thread
};
}  // namespace zel::native::testing

inline void* test_feature_create() {
  return static_cast<zel::native::UdpReaderFeatureInterface*>(
      new zel::native::testing::TestFeature());
}

inline void test_feature_destroy(void* feature) {
  delete static_cast<zel::native::testing::TestFeature*>(
      static_cast<zel::native::UdpReaderFeatureInterface*>(feature));
}

inline int test_feature_get_num_packets_received(void* feature) {
  return static_cast<zel::native::testing::TestFeature*>(
             static_cast<zel::native::UdpReaderFeatureInterface*>(feature))
      ->Received();
}
