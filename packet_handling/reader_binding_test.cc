/*
 * Drives the reader binding end to end over loopback sockets and checks its parts that need no
 * socket: address parsing, counter arithmetic and JSON, and the sampled limiter callback. A socket
 * test usually opens a reader on a free port, starts its receive thread, sends datagrams and waits
 * for the write index to reach the expected count. That wait must come before Read, which takes
 * the index as given and does not block for data. Records view the ring slots directly, so
 * contents are compared before new datagrams can reuse a flushed slot. Limiter tests publish a
 * process-wide pointer and withdraw it on scope exit.
 */
#include "packet_handling/reader_binding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu_limiter_if.h"
#include "packet_handling/reader_test_util.h"

namespace zel::packet_handling {
namespace {

using native::testing::eventually;
using native::testing::FnTask;
using native::testing::UdpSender;
using native::testing::waitWriteIndex;

// Copies the bytes, so the result stays good after the slot it came from is released.
std::string text(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// A reader binding opened on a kernel-chosen port.
struct Fixture {
  // The receive thread is not running yet, so SetPort opens the socket on the calling thread and a
  // failure carries the system's own text. Tests call Start themselves, after any setting such as
  // SetDeliverOversize that has to be in place first.
  explicit Fixture(int slots = 128, int size = 1500) {
    EXPECT_TRUE(reader.Init(slots, size).has_value());
    auto set = reader.SetPort(0);
    EXPECT_TRUE(set.has_value()) << set.error().text();
    // An error from LocalPort becomes 0, which the next check refuses, since a bound socket has a
    // non-zero port.
    port = reader.LocalPort().value_or(0);
    EXPECT_NE(port, 0);
  }
  // Its destructor stops the receive thread and frees the native reader, so whatever that thread
  // uses has to be declared before the fixture.
  ThreadedUdpReader reader;
  uint16_t port = 0;
};

// Builds a raw socket address of exactly `len` bytes, zero except for the family (host order), the
// port and the bytes listed in `set` as offset and value. The port is given as a plain number and
// stored high byte first: 4511 is 0x119F, so offset 2 gets 0x11 and offset 3 gets 0x9F. Offsets in
// `set` must be below `len`, as they are not checked.
std::vector<uint8_t> sockaddrBytes(uint16_t family, uint16_t port_be, size_t len,
                                   std::initializer_list<std::pair<size_t, uint8_t>> set = {}) {
  std::vector<uint8_t> b(len, 0);
  // The length guards keep the writes inside short buffers: with `len` 3 the family is stored but
  // the port is left out, which is what the case without a port needs.
  if (len >= 2) std::memcpy(b.data(), &family, 2);
  if (len >= 4) {
    b[2] = static_cast<uint8_t>(port_be >> 8);
    b[3] = static_cast<uint8_t>(port_be);
  }
  for (auto [at, v] : set) b[at] = v;
  return b;
}

TEST(ParseInetAddr, ReadsLinuxSocketAddresses) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string network;
    std::string error;  // empty: success
    std::vector<uint8_t> ip;
    uint16_t port;
    AddrKind kind;
  };
  // The IPv6 address starts at offset 8 of the socket address, so setting byte 23 in the table
  // below gives 1 in the last of its 16 bytes, that is ::1.
  std::vector<uint8_t> v6ip(16, 0);
  v6ip[15] = 1;
  // The lengths sit on the limits: 16 and 28 are the full IPv4 and IPv6 socket addresses, 15 and
  // 27 are one byte short. Family 1 is neither, so it needs only the 4 bytes up to the end of the
  // port and yields an empty IP. The network name decides the kind alone and does not have to
  // match the family.
  const Case cases[] = {
      {"empty", {}, "udp", "invalid address", {}, 0, AddrKind::Udp},
      {"one byte", {10}, "udp", "invalid address", {}, 0, AddrKind::Udp},
      {"ipv4",
       sockaddrBytes(2, 4511, 16, {{4, 192}, {5, 0}, {6, 2}, {7, 1}}),
       "udp",
       "",
       {192, 0, 2, 1},
       4511,
       AddrKind::Udp},
      {"ipv4 short", sockaddrBytes(2, 1, 15), "udp", "short address", {}, 0, AddrKind::Udp},
      {"ipv6", sockaddrBytes(10, 2055, 28, {{23, 1}}), "tcp6", "", v6ip, 2055, AddrKind::Tcp},
      {"ipv6 short", sockaddrBytes(10, 1, 27), "udp", "short address", {}, 0, AddrKind::Udp},
      {"other family", sockaddrBytes(1, 80, 8), "ip", "", {}, 80, AddrKind::Ip},
      {"other family without port",
       sockaddrBytes(1, 0, 3),
       "udp",
       "short address",
       {},
       0,
       AddrKind::Udp},
      {"tcp4", sockaddrBytes(2, 1, 16), "tcp4", "", {0, 0, 0, 0}, 1, AddrKind::Tcp},
      {"udp4", sockaddrBytes(2, 1, 16), "udp4", "", {0, 0, 0, 0}, 1, AddrKind::Udp},
      {"unknown network", sockaddrBytes(2, 1, 16), "unix", "", {0, 0, 0, 0}, 1, AddrKind::Ip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parseInetAddr(c.bytes, c.network);
    // A failing row has no address to compare, so its ip, port and kind columns go unused.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(std::vector<uint8_t>(got->IP().begin(), got->IP().end()), c.ip);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->kind, c.kind);
  }
}

TEST(ReaderBinding, ReadsBothFamiliesAndReleasesWithFlush) {
  Fixture f;
  ASSERT_TRUE(f.reader.Start().has_value());
  UdpSender v4("127.0.0.9");
  UdpSender v6("::1");
  v4.send(f.port, "from v4");
  ASSERT_EQ(waitWriteIndex(f.reader.receiver(), 1), 1u);
  // Sent only after the first datagram has reached the ring, which fixes the order: v4 in slot 0,
  // v6 in slot 1.
  v6.send(f.port, "from v6");
  ASSERT_EQ(waitWriteIndex(f.reader.receiver(), 2), 2u);

  std::array<Message, 64> msgs;
  auto got = f.reader.Read(2, msgs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->consumed, 2u);
  ASSERT_EQ(got->delivered, 2u);

  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 9};
  EXPECT_EQ(text(msgs[0].Buffers[0]), "from v4");
  EXPECT_EQ(msgs[0].N, 7u);
  EXPECT_EQ(std::vector<uint8_t>(msgs[0].Addr.IP().begin(), msgs[0].Addr.IP().end()), mapped);
  EXPECT_EQ(msgs[0].Addr.port, v4.port());
  EXPECT_EQ(msgs[0].Addr.kind, AddrKind::Udp);

  std::vector<uint8_t> loop6(16, 0);
  loop6[15] = 1;
  EXPECT_EQ(text(msgs[1].Buffers[0]), "from v6");
  EXPECT_EQ(std::vector<uint8_t>(msgs[1].Addr.IP().begin(), msgs[1].Addr.IP().end()), loop6);
  EXPECT_EQ(msgs[1].Addr.port, v6.port());

  // Nothing new: nothing read, records untouched.
  ASSERT_TRUE(f.reader.ReadFlush(2).has_value());
  auto again = f.reader.Read(2, msgs);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->consumed, 0u);
  // The record still views slot 0 although it was flushed. Its bytes are unchanged because no
  // datagram has arrived since; a consumer must not rely on this.
  EXPECT_EQ(text(msgs[0].Buffers[0]), "from v4");

  ReaderCounters c = f.reader.GetCounters();
  EXPECT_EQ(c.PacketsReceived, 2u);
  EXPECT_EQ(c.PacketsWritten, 2u);
  EXPECT_EQ(c.PacketsRead, 2u);
  EXPECT_EQ(c.ParseError, 0u);
}

// A datagram longer than a slot is cut by the kernel; it is counted and dropped, never
// delivered as if whole, and the datagrams around it still arrive.
TEST(ReaderBinding, DatagramLongerThanASlotIsCountedNotDelivered) {
  Fixture f(16, 100);
  ASSERT_TRUE(f.reader.Start().has_value());
  UdpSender s("127.0.0.9");
  s.send(f.port, "before");
  s.send(f.port, std::string(101, 'x'));
  s.send(f.port, std::string(100, 'y'));  // exactly a slot: whole
  ASSERT_EQ(waitWriteIndex(f.reader.receiver(), 3), 3u);

  std::array<Message, 64> msgs;
  auto got = f.reader.Read(3, msgs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->consumed, 3u);
  // The cut slot is consumed but fills no record, so the next datagram takes over record 1. The
  // flush therefore has to release `consumed` (3), not `delivered` (2), or the read index would
  // fall behind.
  ASSERT_EQ(got->delivered, 2u);
  EXPECT_EQ(text(msgs[0].Buffers[0]), "before");
  EXPECT_EQ(text(msgs[1].Buffers[0]), std::string(100, 'y'));
  ASSERT_TRUE(f.reader.ReadFlush(3).has_value());
  EXPECT_EQ(f.reader.GetCounters().Truncated, 1u);
}

// Asked to, Read hands the oversize datagram on as its sender and length only.
TEST(ReaderBinding, OversizeDatagramDeliveredAsSenderAndLengthWhenAsked) {
  Fixture f(16, 100);
  f.reader.SetDeliverOversize(true);
  ASSERT_TRUE(f.reader.Start().has_value());
  UdpSender s("127.0.0.9");
  s.send(f.port, "before");
  s.send(f.port, std::string(3000, 'x'));
  ASSERT_EQ(waitWriteIndex(f.reader.receiver(), 2), 2u);

  std::array<Message, 64> msgs;
  auto got = f.reader.Read(2, msgs);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->delivered, 2u);
  EXPECT_EQ(msgs[0].OversizeLen, 0u);
  EXPECT_EQ(text(msgs[0].Buffers[0]), "before");
  // The length as sent, not the 100 bytes that fitted the slot.
  EXPECT_EQ(msgs[1].OversizeLen, 3000u);
  EXPECT_TRUE(msgs[1].Buffers[0].empty());
  EXPECT_EQ(msgs[1].N, 0u);
  const uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 9};
  ASSERT_EQ(msgs[1].Addr.IP().size(), 16u);
  EXPECT_EQ(std::memcmp(msgs[1].Addr.IP().data(), want, 16), 0);
  ASSERT_TRUE(f.reader.ReadFlush(2).has_value());
  EXPECT_EQ(f.reader.GetCounters().Truncated, 1u);
}

TEST(ReaderBinding, ReadTakesAtMostTheRecordArray) {
  Fixture f(128, 64);
  ASSERT_TRUE(f.reader.Start().has_value());
  UdpSender sender("127.0.0.10");
  // All 100 fit the 128 slots, so none is lost for lack of room while nothing is being read.
  for (int i = 0; i < 100; ++i) sender.send(f.port, std::to_string(i));
  ASSERT_EQ(waitWriteIndex(f.reader.receiver(), 100), 100u);

  std::vector<Message> msgs(64);  // records without a buffer entry get one
  auto first = f.reader.Read(100, msgs);
  ASSERT_TRUE(first.has_value());
  // The array is the limit here: the smaller of 64 records and 100 unread slots. After the flush
  // the read index is 64, so the second call finds 100 - 64 = 36.
  EXPECT_EQ(first->consumed, 64u);
  EXPECT_EQ(first->delivered, 64u);
  EXPECT_EQ(text(msgs[63].Buffers[0]), "63");
  ASSERT_TRUE(f.reader.ReadFlush(64).has_value());

  auto rest = f.reader.Read(100, msgs);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->consumed, 36u);
  // Record 35 of the second run is slot 64 + 35 = 99; the records are filled again from the start.
  EXPECT_EQ(text(msgs[35].Buffers[0]), "99");
  ASSERT_TRUE(f.reader.ReadFlush(36).has_value());

  // A stale write index behind the read index reads nothing.
  auto stale = f.reader.Read(50, msgs);
  ASSERT_TRUE(stale.has_value());
  // The read index is now 100, and 50 - 100 would wrap to a huge unsigned count; Read treats it as
  // nothing unread.
  EXPECT_EQ(stale->consumed, 0u);
}

TEST(ReaderBinding, ForeignAddressFamilyIsDeliveredWithEmptyIp) {
  Fixture f(8, 64);
  ASSERT_TRUE(f.reader.Start().has_value());
  UdpSender sender("127.0.0.11");
  sender.send(f.port, "odd");
  sender.send(f.port, "fine");
  ASSERT_EQ(waitWriteIndex(f.reader.receiver(), 2), 2u);
  // The consumer owns unread slots: rewrite the first one's family.
  char *data, *addr;
  uint32_t len, addr_len;
  // Index 0 is the slot holding "odd". The change has to be made before Read, which parses the
  // address while filling the record.
  threaded_udp_reader_get_packet(f.reader.receiver(), 0, &data, &len, &addr, &addr_len);
  const uint16_t family = 1;
  std::memcpy(addr, &family, 2);

  std::array<Message, 4> msgs;
  auto got = f.reader.Read(2, msgs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->delivered, 2u);
  EXPECT_TRUE(msgs[0].Addr.IP().empty());
  EXPECT_EQ(text(msgs[0].Buffers[0]), "odd");
  EXPECT_EQ(msgs[1].Addr.IP().size(), 16u);
  // An unknown family is a valid address without an IP, not a parse error, so the datagram is
  // still delivered.
  EXPECT_EQ(f.reader.GetCounters().ParseError, 0u);
}

// The same failure is reported in two ways. Before Start the socket is opened on the calling
// thread, whose errno gives the system's text and number; once the receive thread runs, only a
// return code comes back and the binding supplies a fixed text.
TEST(ReaderBinding, SetPortOnBusyPortGivesBothErrorForms) {
  int holder = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t alen = sizeof(a);
  // The bind asked for port 0, so the port the kernel chose has to be read back.
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &alen);
  const int busy = ntohs(a.sin6_port);

  Fixture f(8, 64);
  auto before = f.reader.SetPort(busy);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().text(), "Address already in use");
  EXPECT_EQ(before.error().sysErrno(), EADDRINUSE);

  ASSERT_TRUE(f.reader.SetPort(0).has_value());
  ASSERT_TRUE(f.reader.Start().has_value());
  // Without this wait the thread might not be up yet, and SetPort could still take the
  // calling-thread path and give the other error text.
  ASSERT_TRUE(native::testing::waitUntilRunning(f.reader.receiver()));
  auto after = f.reader.SetPort(busy);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "failed to initialize socket");
  // The failed change leaves the reader with no socket, so there is no port to report until the
  // next SetPort succeeds.
  EXPECT_FALSE(f.reader.LocalPort().has_value());
  EXPECT_TRUE(f.reader.SetPort(0).has_value()) << "the receive thread keeps running";
  close(holder);
}

// Owns the native feature that the base class only points to, and frees it on destruction.
struct TestFeatureHandle : FeatureBase {
  TestFeatureHandle() { featurePtr = test_feature_create(); }
  ~TestFeatureHandle() override { test_feature_destroy(featurePtr); }
};

TEST(ReaderBinding, FeatureAttachAndDetach) {
  TestFeatureHandle first, second;  // outlive the reader's thread
  // Declared after the handles, so it is destroyed first and the receive thread has ended before
  // the features are freed.
  Fixture f(8, 64);
  ASSERT_TRUE(f.reader.Start().has_value());
  ASSERT_TRUE(f.reader.AddFeature(first).has_value());
  EXPECT_EQ(first.GetId(), 0);

  auto full = f.reader.AddFeature(second);
  ASSERT_FALSE(full.has_value());
  EXPECT_FALSE(full.error().text().empty());
  EXPECT_EQ(second.GetId(), -1) << "a refused feature must not record -1 as its index";

  auto notFound = f.reader.RemoveFeature(second);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().text(), "feature not found");
  // Tries an index the reader did not hand out, besides the initial -1.
  second.SetId(1);
  EXPECT_EQ(f.reader.RemoveFeature(second).error().text(), "feature not found");

  EXPECT_TRUE(f.reader.RemoveFeature(first).has_value());
  EXPECT_FALSE(f.reader.AddFeature(second).has_value()) << "the one slot is used for life";
  f.reader.Stop();
}

// Zero slots are refused through errno, and the binding keeps no native object. Later calls then
// fail as not initialised, while GetCounters returns zeros instead of an error.
TEST(ReaderBinding, InitErrorsComeFromErrno) {
  ThreadedUdpReader reader;
  auto r = reader.Init(0, 1500);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sysErrno(), EINVAL);
  EXPECT_EQ(r.error().text(), "Invalid argument");
  EXPECT_FALSE(reader.SetPort(0).has_value());
  std::array<Message, 1> msgs;
  EXPECT_FALSE(reader.Read(1, msgs).has_value());
  EXPECT_EQ(reader.GetCounters(), ReaderCounters{});
}

// A receive failure is counted with its text and intake resumes on a fresh socket on the
// same port; Read and ReadFlush report no error.
TEST(ReaderBinding, ReceiveFailureIsCountedAndIntakeResumes) {
  Fixture f(8, 64);
  ASSERT_TRUE(f.reader.Start().has_value());
  EXPECT_EQ(f.reader.GetReadErrors().count, 0u);
  FnTask sabotage([](native::ThreadedUdpReader& r) {
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Puts /dev/null under the socket's descriptor number, so the reader's next receive on that
    // number fails with "not a socket". Closing `devnull` afterwards drops only the spare
    // descriptor.
    dup2(devnull, r.SocketFd());
    close(devnull);
  });
  ASSERT_TRUE(f.reader.RunTask(sabotage));
  ASSERT_TRUE(eventually([&] { return f.reader.GetReadErrors().count > 0; }));
  EXPECT_EQ(f.reader.GetReadErrors().last, "recvmmsg: Socket operation on non-socket");
  EXPECT_GE(f.reader.GetCounters().ReadErrors, 1u);

  UdpSender s("127.0.0.9");
  uint64_t w = 0;
  // Sends again on every try, since a datagram sent while the socket is being replaced is lost.
  // WaitOnIndex waits at most 10 ms while the index is still 0, which paces the loop.
  ASSERT_TRUE(eventually([&] {
    s.send(f.port, "after");
    w = f.reader.WaitOnIndex(0).value_or(0);
    return w > 0;
  }));
  std::array<Message, 4> msgs;
  // Several copies may have arrived by now; a write index of 1 takes just the first.
  auto read = f.reader.Read(1, msgs);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->delivered, 1u);
  EXPECT_EQ(text(msgs[0].Buffers[0]), "after");
  EXPECT_TRUE(f.reader.ReadFlush(1).has_value());
}

TEST(ReaderCounters, JsonKeysInOrderAndArithmetic) {
  // The values follow the declaration order of the fields and all differ, so a field that is
  // swapped or left out of the table shows up in the sums or the JSON.
  ReaderCounters a{1, 2, 3, 4, 5, 6, 7, 8, 9};
  ReaderCounters b{10, 20, 30, 40, 50, 60, 70, 80, 90};
  b.Sub(a);
  EXPECT_EQ(b, (ReaderCounters{9, 18, 27, 36, 45, 54, 63, 72, 81}));
  b.Add(a);
  EXPECT_EQ(b, (ReaderCounters{10, 20, 30, 40, 50, 60, 70, 80, 90}));
  // The ordered type keeps the order of insertion; plain nlohmann::json would sort the keys and
  // hide a wrong order.
  nlohmann::ordered_json j = a;
  EXPECT_EQ(j.dump(),
            R"({"packets_received":1,"queue_full":2,"cpu_limited_100th":3,"packets_written":4,)"
            R"("packets_read":5,"parse_error":6,"truncated":7,"socket_drops":8,"read_errors":9})");
}

// Records the labels it is called with; optionally slow.
class RecordingLimiter final : public CpuLimiterIF {
 public:
  explicit RecordingLimiter(std::chrono::milliseconds delay = {}) : delay_(delay) {}
  void Wait(std::string_view label) override {
    {
      // Wait is called from the receive thread and the test's thread, so the set needs the lock.
      // It is released before the sleep, so that a slow wait does not hold up the other thread or
      // saw().
      std::lock_guard lock(mu_);
      labels_.insert(std::string(label));
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
  }
  bool saw(const std::string& label) {
    std::lock_guard lock(mu_);
    return labels_.count(label) > 0;
  }

 private:
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::set<std::string> labels_;
};

// Publishes a limiter for the length of a scope. Declare it after the limiter, so that the global
// pointer is cleared before the limiter is destroyed.
struct PublishedLimiter {
  explicit PublishedLimiter(CpuLimiterIF* l) { publishCpuLimiter(l); }
  ~PublishedLimiter() { publishCpuLimiter(nullptr); }
};

TEST(CpuLimiterCallback, ReaderAndReadPassTheLimiterWithTheirLabels) {
  RecordingLimiter limiter;
  PublishedLimiter published(&limiter);
  Fixture f(8, 64);
  ASSERT_TRUE(f.reader.Start().has_value());
  UdpSender sender("127.0.0.12");
  sender.send(f.port, "x");
  ASSERT_EQ(waitWriteIndex(f.reader.receiver(), 1), 1u);
  std::array<Message, 4> msgs;
  ASSERT_EQ(f.reader.Read(1, msgs).value().consumed, 1u);
  // This label comes from the native reader, the next one from Read, which passes the limiter once
  // per run of up to 64 slots.
  EXPECT_TRUE(limiter.saw(native::kThreadedUdpReaderCpuLabel));
  EXPECT_TRUE(limiter.saw("Udp Reader Read Packets"));
  f.reader.Stop();
}

TEST(CpuLimiterCallback, ReportsSlowSampledWaitsOnly) {
  // With no limiter published the callback returns before it advances its call count.
  EXPECT_EQ(goCpuLimiterWait("none published"), 0);
  // 3 ms is above the callback's 1 ms threshold, so a timed wait must be reported as throttled.
  RecordingLimiter slow(std::chrono::milliseconds(3));
  PublishedLimiter published(&slow);
  // A fresh thread: its first call is the sampled one, the next 99 are not timed.
  std::thread([] {
    EXPECT_EQ(goCpuLimiterWait("t"), 1);
    // Just as slow, but call 2 is not timed: only calls 1, 101, 201 and so on of a thread are.
    EXPECT_EQ(goCpuLimiterWait("t"), 0);
  }).join();
}

// Lowers the calling thread's effective capabilities (only this thread's).
bool dropCapability(int cap) {
  // Version 3 spreads the capabilities over two 32-bit words, and pid 0 names the calling thread.
  // The current sets are read first so that only one bit changes: CAP_NET_ADMIN is 12, so bit 12
  // of word 0 is cleared.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}

// Tests the calling thread's effective set; a failing capget counts as not having the capability.
bool hasCapability(int cap) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return syscall(SYS_capget, &hdr, data) == 0 && (data[cap / 32].effective >> (cap % 32)) & 1;
}

// Asks the kernel from inside a reader task, where the socket's descriptor can be reached. If the
// task or getsockopt fails the result stays -1, which matches no expected size.
int receiveBufferOf(ThreadedUdpReader& reader) {
  int size = -1;
  FnTask task([&](native::ThreadedUdpReader& r) {
    socklen_t len = sizeof(size);
    getsockopt(r.SocketFd(), SOL_SOCKET, SO_RCVBUF, &size, &len);
  });
  EXPECT_TRUE(reader.RunTask(task));
  return size;
}

TEST(ReaderBinding, ReceiveBufferBeyondRmemMaxWhenAllowed) {
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0);
  // Only with this capability can a socket's receive buffer be forced beyond rmem_max, so without
  // it this half is skipped.
  if (hasCapability(CAP_NET_ADMIN)) {
    Fixture f(4, 64);
    // Linux reports twice the size it set aside.
    EXPECT_EQ(receiveBufferOf(f.reader), 2 * native::kReceiveBufferBytes);
  }
  // Without the capability the capped size is taken, and the fallback leaves no error.
  std::thread([&] {
    // Linux keeps capabilities per thread, so dropping one here ends with this thread and leaves
    // later tests unaffected.
    if (hasCapability(CAP_NET_ADMIN)) {
      ASSERT_TRUE(dropCapability(CAP_NET_ADMIN));
    }
    ThreadedUdpReader reader;
    ASSERT_TRUE(reader.Init(4, 64).has_value());
    // Runs on this thread because the reader is not started, so the socket is opened without the
    // capability.
    auto set = reader.SetPort(0);
    ASSERT_TRUE(set.has_value()) << set.error().text();
    // The smaller of the limit and the wanted size, doubled by Linux: an rmem_max of 212992 below
    // the wanted size reads back as 425984.
    EXPECT_EQ(receiveBufferOf(reader), 2 * std::min<long>(rmem_max, native::kReceiveBufferBytes));
  }).join();
}

}  // namespace
}  // namespace zel::packet_handling
