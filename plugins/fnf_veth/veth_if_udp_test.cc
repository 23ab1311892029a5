#include "plugins/fnf_veth/veth_if_udp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_ctx.h"
#include "packet_handling/reader_test_util.h"

namespace zel::fnf_veth {
namespace {

using namespace std::chrono_literals;
using native::testing::eventually;
using native::testing::UdpSender;
namespace fs = std::filesystem;

// Log lines of this test process go to a file of their own, so that tests can read them.
class LogToFile : public ::testing::Environment {
 public:
  static fs::path& path() {
    static fs::path p;
    return p;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/fnf_veth_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path() = dir_ / "zel.log";
    SetLoggerOutput(path().string(), 10, 1);
  }
  void TearDown() override {
    SyncLoggers();
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
};
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogToFile);

std::string readLog() {
  SyncLoggers();
  std::ifstream in(LogToFile::path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::array<uint8_t, 16> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

struct Seen {
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  std::string data;
};

// ---- driven: the test thread plays the main thread, notifications are handled by hand ----

// An interface whose native reader runs but whose notification thread does not: the test
// decides when OnRxStream runs and with which index.
class DrivenVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(veth.Create(0, 1024, ctx.GetVethChan(), ctx.GetTimerCtx()));
    ASSERT_TRUE(veth.GetThreadedUdpReader().Start());
    auto p = veth.GetThreadedUdpReader().LocalPort();
    ASSERT_TRUE(p) << p.error().text();
    port = *p;
  }

  // Sends `n` datagrams of `len` bytes (numbered in their first bytes) in paced groups, so
  // that a small socket buffer cannot overflow, and waits until the reader published them.
  void sendAndWait(const UdpSender& s, int n, size_t len = 64) {
    for (int i = 0; i < n; ++i) {
      std::string payload = std::to_string(sent_++);
      payload.resize(len, '.');
      s.send(port, payload);
      if ((i + 1) % 100 == 0 || i + 1 == n) {
        ASSERT_TRUE(eventually([&] { return writeIndex() >= sent_; }));
      }
    }
  }
  uint64_t writeIndex() const { return veth.GetReaderCounters().PacketsWritten; }

  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  VethIFUdp veth;
  uint16_t port = 0;
  uint64_t sent_ = 0;
};

TEST_F(DrivenVeth, OneNotificationDrainsABurstInPassesOf64) {
  std::vector<std::string> got;
  got.reserve(1000);
  veth.SetFnfCb([&](UdpDataForCb* d) {
    got.emplace_back(reinterpret_cast<const char*>(d->FnfData.data()), d->FnfData.size());
    return RC::RCOk;
  });
  UdpSender s("127.0.0.7");
  sendAndWait(s, 1000);
  ASSERT_EQ(writeIndex(), 1000u);

  veth.OnRxStream(1000);
  EXPECT_EQ(veth.Stats().RxBatch, 16u);  // 15 × 64 + 40
  EXPECT_EQ(veth.Stats().RxPkts, 1000u);
  EXPECT_EQ(veth.Stats().ReqIpv4, 1000u);
  EXPECT_EQ(veth.Stats().RxBytes, 64'000u);
  ASSERT_EQ(got.size(), 1000u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].substr(0, got[i].find('.')), std::to_string(i)) << "datagram " << i;
  }
  EXPECT_EQ(veth.GetReaderCounters().PacketsRead, 1000u) << "every slot released";

  // Later notifications for indexes already drained find nothing.
  veth.OnRxStream(1000);
  veth.OnRxStream(640);
  EXPECT_EQ(veth.Stats().RxBatch, 16u);
  EXPECT_EQ(got.size(), 1000u);

  // A notification reads only up to its own index.
  sendAndWait(s, 100);
  veth.OnRxStream(1070);
  EXPECT_EQ(veth.Stats().RxPkts, 1070u);
  EXPECT_EQ(veth.Stats().RxBatch, 18u);  // 64 + 6
  veth.OnRxStream(1100);
  EXPECT_EQ(veth.Stats().RxPkts, 1100u);
}

// What the receiver answers, or whether there is one, decides which counters move.
TEST_F(DrivenVeth, CountersFollowTheCallbackAndItsAnswer) {
  UdpSender s("127.0.0.8");
  struct Case {
    const char* name;
    bool registered;
    RC answer;
    bool delAfterRegister;
    uint64_t bytes, ipv4, parseErr, calls;
    bool runsOutOfMemory = false;  // every second call throws std::bad_alloc
    uint64_t outOfMemory = 0;
  } cases[] = {
      {"no callback", false, RC::RCOk, false, 0, 0, 0, 0},
      {"ok", true, RC::RCOk, false, 5 * 64, 5, 0, 5},
      {"short header", true, RC::RCErrShortHeader, false, 5 * 64, 5, 5, 5},
      {"zero fields", true, RC::RCErrZeroFields, false, 5 * 64, 5, 5, 5},
      {"removed again", true, RC::RCErrBadLength, true, 0, 0, 0, 0},
      {"out of memory", true, RC::RCOk, false, 5 * 64, 5, 0, 5, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    if (c.registered) {
      veth.SetFnfCb([&, answer = c.answer, runsOut = c.runsOutOfMemory](UdpDataForCb*) {
        if (++calls % 2 == 0 && runsOut) throw std::bad_alloc();
        return answer;
      });
    }
    if (c.delAfterRegister) veth.CbDel();
    const VethIfUdpStatsNonAtomic before = veth.Stats().NonAtomic();
    sendAndWait(s, 5);
    veth.OnRxStream(writeIndex());
    VethIfUdpStatsNonAtomic d = veth.Stats().NonAtomic();
    d.Sub(before);
    EXPECT_EQ(d.RxPkts, 5u);
    EXPECT_GE(d.RxBatch, 1u);
    EXPECT_EQ(d.RxBytes, c.bytes);
    EXPECT_EQ(d.ReqIpv4, c.ipv4);
    EXPECT_EQ(d.ReqIpv6, 0u);
    EXPECT_EQ(d.ErrRxParse, c.parseErr);
    EXPECT_EQ(d.ErrRxOutOfMemory, c.outOfMemory);
    EXPECT_EQ(static_cast<uint64_t>(calls), c.calls);
    veth.CbDel();
  }
  EXPECT_EQ(veth.GetReaderCounters().PacketsRead, 30u) << "datagrams released either way";
}

// A receiver may remove itself (and register another) from inside its own call.
TEST_F(DrivenVeth, CallbackMayReplaceItself) {
  int first = 0, second = 0;
  veth.SetFnfCb([&](UdpDataForCb*) {
    ++first;
    veth.CbDel();
    veth.SetFnfCb([&](UdpDataForCb*) {
      ++second;
      return RC::RCOk;
    });
    return RC::RCOk;
  });
  UdpSender s("127.0.0.9");
  sendAndWait(s, 3);
  veth.OnRxStream(3);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

// Removing another interface from inside the callback hands the queued notifications over
// at once, one of them naming the interface that is dispatching: it is not read re-entrantly
// but folded into the pass under way, so nothing it announced is left waiting.
TEST_F(DrivenVeth, NotificationArrivingDuringDispatchIsFoldedIn) {
  VethIFUdp other;
  ASSERT_TRUE(other.Create(0, 8, ctx.GetVethChan(), ctx.GetTimerCtx()));
  UdpSender s("127.0.0.13");
  sendAndWait(s, 10);
  ASSERT_TRUE(ctx.GetVethChan().send(VethChanItem{10, &veth}));
  int calls = 0;
  veth.SetFnfCb([&](UdpDataForCb*) {
    if (++calls == 1) other.OnRemove();
    return RC::RCOk;
  });
  veth.OnRxStream(3);
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(veth.Stats().RxPkts, 10u);
  EXPECT_EQ(ctx.GetVethChan().size(), 0u);
}

TEST_F(DrivenVeth, RateMeasurerRunsOnTheTimerWheel) {
  TimerCtx& tc = ctx.GetTimerCtx();
  EXPECT_EQ(tc.ActiveTimers(), 1u) << "the rate timer is armed at creation";
  veth.SetFnfCb([](UdpDataForCb*) { return RC::RCOk; });
  // The first expiry (after 5 s of ticks) only takes the starting value.
  for (int i = 0; i < 520; ++i) ctx.HandleMainTimerTicks();
  EXPECT_EQ(veth.Stats().RxPps, 0u);
  UdpSender s("127.0.0.10");
  sendAndWait(s, 10);
  veth.OnRxStream(writeIndex());
  // One period (1 s of ticks) later the rate reflects the 10 datagrams.
  for (int i = 0; i < 101 && veth.Stats().RxPps == 0; ++i) ctx.HandleMainTimerTicks();
  EXPECT_GT(veth.Stats().RxPps, 0u);
  EXPECT_EQ(veth.GetStats().RxPps, veth.Stats().RxPps);
  EXPECT_EQ(tc.ActiveTimers(), 1u) << "re-armed for the next period";
  veth.OnRemove();
  EXPECT_EQ(tc.ActiveTimers(), 0u);
  for (int i = 0; i < 200; ++i) ctx.HandleMainTimerTicks();  // nothing fires any more
}

// ---- removal --------------------------------------------------------------------------

// Records the notifications that reach it.
struct RecordingVeth : VethIF {
  uint16_t GetListenPort() const override { return 0; }
  void OnRemove() override {}
  void OnRxStream(uint64_t index) override { seen.push_back(index); }
  void StartRxThread() override {}
  std::vector<uint64_t> seen;
};

// The notification thread is parked on a full veth queue that only the main thread
// empties, and the main thread calls OnRemove: the removal must finish, and none of the
// removed interface's notifications may stay queued for the loop to hand to it later.
TEST(VethIFUdpRemove, FullQueueNeitherStallsNorKeepsStaleNotifications) {
  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  Chan<VethChanItem>& q = ctx.GetVethChan();
  RecordingVeth other;
  auto veth = std::make_unique<VethIFUdp>();
  ASSERT_TRUE(veth->Create(0, 64, q, ctx.GetTimerCtx()));
  veth->SetFnfCb([](UdpDataForCb*) { return RC::RCOk; });
  const uint16_t port = *veth->GetThreadedUdpReader().LocalPort();
  for (uint64_t i = 0; i + 1 < CThreadCtx::kVethQueueCapacity; ++i) {
    ASSERT_TRUE(q.send(VethChanItem{i, &other}));
  }
  veth->StartRxThread();
  UdpSender s("127.0.0.11");
  s.send(port, "first");
  ASSERT_TRUE(eventually([&] { return q.size() == CThreadCtx::kVethQueueCapacity; }));
  s.send(port, "second");
  ASSERT_TRUE(eventually([&] { return q.waitingSenders() == 1; }))
      << "the notification thread should be waiting on the full queue";

  VethIFUdp* removed = veth.get();
  auto done = std::async(std::launch::async, [&] { veth->OnRemove(); });
  if (done.wait_for(10s) != std::future_status::ready) {
    q.close();  // let the parked sender go so that the test can end
    done.wait();
    FAIL() << "OnRemove stalled on the full queue";
  }
  EXPECT_EQ(veth->GetThreadedUdpReader().receiver(), nullptr) << "reader destroyed";
  EXPECT_EQ(veth->Stats().RxPkts, 0u) << "its own queued notifications were not dispatched";
  veth.reset();

  // Whatever is still queued must not name the removed interface; the other interface's
  // notifications were handled in their order.
  VethChanItem item;
  while (q.tryRecv(item) == ChanStatus::Ok) {
    if (item.Veth == removed) {
      ADD_FAILURE() << "a notification for the removed interface is still queued";
    } else if (item.Veth != nullptr) {
      item.Veth->OnRxStream(item.Index);
    }
  }
  ASSERT_EQ(other.seen.size(), CThreadCtx::kVethQueueCapacity - 1);
  for (uint64_t i = 0; i < other.seen.size(); ++i) EXPECT_EQ(other.seen[i], i);
}

TEST(VethIFUdpRemove, RemoveWithoutThreadAndTwice) {
  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  VethIFUdp veth;
  ASSERT_TRUE(veth.Create(0, 8, ctx.GetVethChan(), ctx.GetTimerCtx()));
  veth.OnRemove();
  veth.OnRemove();
  veth.StartRxThread();  // ignored after removal
  veth.OnRxStream(10);   // a late notification finds nothing to read
  EXPECT_EQ(veth.Stats().RxBatch, 0u);
  EXPECT_EQ(ctx.GetTimerCtx().ActiveTimers(), 0u);
}

TEST(VethIFUdpCallback, SecondRegistrationAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VethIFUdp veth;
  veth.SetFnfCb([](UdpDataForCb*) { return RC::RCOk; });
  EXPECT_DEATH(veth.SetFnfCb([](UdpDataForCb*) { return RC::RCOk; }), "callback not nil");
}

// ---- with the main loop running on its own thread ----------------------------------------

class VethOnLoop : public ::testing::Test {
 protected:
  template <typename F>
  auto run(F&& f) {
    return runOnMainThread(ctx.GetTasksMgr(), std::forward<F>(f));
  }
  void SetUp() override {
    loop_ = std::jthread([this] { ctx.MainLoop(nullptr, nullptr); });
  }
  void TearDown() override {
    // Remove the interface on the main thread while the loop still runs.
    (void)run([&] { veth.reset(); });
    (void)run([&] { ctx.Shutdown(0ns); });
    loop_.join();
  }
  // Creates the interface on the main thread with `cb` and starts its notification thread.
  uint16_t start(VethIFUdp::FnfColCb cb) {
    auto r = run([&]() -> uint16_t {
      veth = std::make_unique<VethIFUdp>();
      EXPECT_TRUE(veth->Create(0, 256, ctx.GetVethChan(), ctx.GetTimerCtx()));
      if (cb) veth->SetFnfCb(std::move(cb));
      veth->StartRxThread();
      return veth->GetThreadedUdpReader().LocalPort().value_or(0);
    });
    EXPECT_TRUE(r);
    return r.value_or(0);
  }

  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  std::unique_ptr<VethIFUdp> veth;
  std::jthread loop_;
};

TEST_F(VethOnLoop, SendersAreClassifiedAndTheirDatagramsHandedOver) {
  std::vector<Seen> seen;  // main thread
  const uint16_t port = start([&](UdpDataForCb* d) {
    seen.push_back(
        {std::vector<uint8_t>(d->ExpIp.begin(), d->ExpIp.end()), d->ExpPort,
         std::string(reinterpret_cast<const char*>(d->FnfData.data()), d->FnfData.size())});
    return RC::RCOk;
  });
  ASSERT_NE(port, 0);
  UdpSender v4("127.0.0.5");
  UdpSender v6("::1");
  v4.send(port, "from v4");
  ASSERT_TRUE(eventually([&] { return run([&] { return seen.size(); }).value_or(0) == 1; }));
  v6.send(port, "from the v6 side");
  ASSERT_TRUE(eventually([&] { return run([&] { return seen.size(); }).value_or(0) == 2; }));

  auto got = run([&] { return seen; });
  ASSERT_TRUE(got);
  const auto v4ip = mapped(127, 0, 0, 5);
  EXPECT_EQ((*got)[0].ip, std::vector<uint8_t>(v4ip.begin(), v4ip.end()))
      << "IPv4 senders arrive as 16-byte IPv4-mapped addresses";
  EXPECT_EQ((*got)[0].port, v4.port());
  EXPECT_EQ((*got)[0].data, "from v4");
  std::vector<uint8_t> loop6(16, 0);
  loop6[15] = 1;
  EXPECT_EQ((*got)[1].ip, loop6);
  EXPECT_EQ((*got)[1].port, v6.port());
  EXPECT_EQ((*got)[1].data, "from the v6 side");

  auto stats = run([&] { return veth->GetStats(); });
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->ReqIpv4, 1u);
  EXPECT_EQ(stats->ReqIpv6, 1u);
  EXPECT_EQ(stats->RxPkts, 2u);
  EXPECT_EQ(stats->RxBatch, 2u);
  EXPECT_EQ(stats->RxBytes, 7u + 16u);
  EXPECT_EQ(stats->ErrRxParse, 0u);
  EXPECT_EQ(stats->ErrRxRead, 0u);
  EXPECT_EQ(stats->ErrRxReadLast, "");
  EXPECT_EQ(stats->ReaderStats.PacketsReceived, 2u);
  EXPECT_EQ(stats->ReaderStats.PacketsRead, 2u);

  // The same figures through the counter database.
  auto values = run([&] { return veth->GetCounterDb().MarshalValues(false); });
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["req_ipv4"], 1);
  EXPECT_EQ((*values)["req_ipv6"], 1);
  EXPECT_EQ((*values)["rx_pkts"], 2);
  EXPECT_EQ((*values)["reader_packets_received"], 2);
  EXPECT_FALSE(values->contains("err_rx_parse")) << "zero counters are left out";
  ASSERT_TRUE(run([&] { veth.reset(); }));  // before `seen` goes
}

// Remove the interface (and free it) in the middle of a stream of datagrams: the loop goes on
// and no notification reaches the freed object (the sanitizer builds would see it).
TEST_F(VethOnLoop, RemovedWhileDatagramsFlow) {
  std::atomic<uint64_t> delivered{0};
  const uint16_t port = start([&](UdpDataForCb*) {
    delivered.fetch_add(1, std::memory_order_relaxed);
    return RC::RCOk;
  });
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    UdpSender s("127.0.0.12");
    while (!stop.load()) {
      for (int i = 0; i < 20; ++i) s.send(port, "flow");
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return delivered.load() >= 200; }));
  ASSERT_TRUE(run([&] { veth.reset(); }));
  stop = true;
  sender.join();
  // The loop still serves: a task round trip after the removal.
  EXPECT_TRUE(run([] {}));
  EXPECT_EQ(ctx.GetVethChan().size(), 0u);
}

// ---- creation -----------------------------------------------------------------------------

TEST(VethIFUdpCreate, Failures) {
  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  {
    VethIFUdp veth;
    auto r = veth.Create(0, 0, ctx.GetVethChan(), ctx.GetTimerCtx());
    ASSERT_FALSE(r) << "a reader without slots is refused";
    EXPECT_FALSE(r.error().text().empty());
  }
  {
    // A dual-stack socket already holds the port.
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t taken = ntohs(a.sin6_port);

    VethIFUdp veth;
    auto r = veth.Create(taken, 8, ctx.GetVethChan(), ctx.GetTimerCtx());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Address already in use");
    EXPECT_NE(readLog().find("Error creating UDP socket: Address already in use"),
              std::string::npos)
        << readLog();
    EXPECT_EQ(ctx.GetTimerCtx().ActiveTimers(), 0u) << "no rate measurer on a failed interface";
    veth.OnRemove();
    close(fd);
  }
}

// ---- host MTU -----------------------------------------------------------------------------

TEST(GetMaxMtu, LargestNonLoopbackMtuAndAtLeast1500) {
  // The same answer read another way: /sys/class/net/<if>/{flags,mtu}.
  int want = 1500;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    std::ifstream flagsIn(e.path() / "flags");
    std::ifstream mtuIn(e.path() / "mtu");
    unsigned flags = 0;
    int mtu = 0;
    if (!(flagsIn >> std::hex >> flags) || !(mtuIn >> mtu)) continue;
    if (flags & 0x8) continue;  // IFF_LOOPBACK
    want = std::max(want, mtu);
  }
  EXPECT_EQ(GetMaxMtu(), want);
  EXPECT_GE(GetMaxMtu(), 1500);
}

// ---- statistics document and result codes --------------------------------------------------

TEST(VethIfUdpStats, DocumentKeysAndArithmetic) {
  VethIfUdpStatsWithReader a;
  a.ReqIpv4 = 10;
  a.ReqIpv6 = 20;
  a.RxBatch = 30;
  a.RxBytes = 40;
  a.RxPkts = 50;
  a.ErrBadExporterIp = 60;
  a.ErrRxDrop = 70;
  a.ErrRxParse = 80;
  a.ErrRxIpBlocked = 90;
  a.ErrRxRead = 100;
  a.ErrRxReadLast = "kept";
  a.RxPps = 7;
  a.ReaderStats = {1, 2, 3, 4, 5, 6};
  VethIfUdpStatsWithReader b = a;
  b.ErrRxReadLast = "other";
  b.RxPps = 9;

  VethIfUdpStatsWithReader sum = a;
  sum.Add(b);
  EXPECT_EQ(sum.ReqIpv4, 20u);
  EXPECT_EQ(sum.ErrRxRead, 200u);
  EXPECT_EQ(sum.ReaderStats.ParseError, 12u);
  EXPECT_EQ(sum.ErrRxReadLast, "kept");
  EXPECT_EQ(sum.RxPps, 7u);
  sum.Sub(b);
  EXPECT_EQ(sum, a);
  VethIfUdpStatsWithReader zero = a;
  zero.Sub(a);
  zero.Sub(a);  // wraps, as every counter group does
  EXPECT_EQ(zero.RxPkts, uint64_t(0) - 50);

  nlohmann::ordered_json j = a;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"req_ipv4", "req_ipv6", "rx_batch", "rx_bytes",
                                            "rx_pkts", "err_bad_exporter_ip", "err_rx_drop",
                                            "err_rx_parse", "err_rx_ip_blocked", "err_rx_read",
                                            "err_rx_read_last", "err_rx_out_of_memory",
                                            "reader_stats"}));
  EXPECT_EQ(j["err_rx_read_last"], "kept");
  EXPECT_EQ(j["reader_stats"]["parse_error"], 6);
  EXPECT_EQ(j["err_rx_ip_blocked"], 90);
}

TEST(RC, NamesAndErrors) {
  const std::pair<RC, std::string_view> table[] = {
      {RC::RCOk, "RCOk"},
      {RC::RCErrBadBr, "RCErrBadBr"},
      {RC::RCErrBadFieldSize, "RCErrBadFieldSize"},
      {RC::RCErrBadLength, "RCErrBadLength"},
      {RC::RCErrBadPen, "RCErrBadPen"},
      {RC::RCErrBadTc, "RCErrBadTc"},
      {RC::RCErrFlowSetId, "RCErrFlowSetId"},
      {RC::RCErrFnfVersion, "RCErrFnfVersion"},
      {RC::RCErrNotEnoughData, "RCErrNotEnoughData"},
      {RC::RCErrShortHeader, "RCErrShortHeader"},
      {RC::RCErrV9TemplateInvalid, "RCErrV9TemplateInvalid"},
      {RC::RCErrV9TemplateMissing, "RCErrV9TemplateMissing"},
      {RC::RCErrZeroFields, "RCErrZeroFields"},
      {RC::RCMax, ""},
      {static_cast<RC>(200), ""},
  };
  for (const auto& [rc, name] : table) {
    SCOPED_TRACE(static_cast<int>(rc));
    EXPECT_EQ(String(rc), name);
    auto e = ToError(rc);
    if (rc == RC::RCOk) {
      EXPECT_TRUE(e);
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text(), name);
    }
  }
}

}  // namespace
}  // namespace zel::fnf_veth
