/*
 * Exercises a native UDP reader over real loopback sockets: a sender emits datagrams, a receive
 * thread places them in a ring of fixed-size slots, and the test reads slots back and releases
 * them with flush. The write index grows as datagrams are published and the read index grows by
 * the count given to flush; when they differ by the slot count, the ring is full. Port and feature
 * changes travel as tasks, run on the caller while no receive thread exists and on that thread
 * otherwise. As that thread keeps its own pace, tests wait, with a bound, for an index or counter
 * before they assert.
 */
#include "packet_handling/threaded_udp_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packet_handling/reader_test_util.h"

namespace zel::native {
namespace {

using testing::boundPort;
using testing::eventually;
using testing::FnTask;
using testing::UdpSender;
using testing::waitWriteIndex;

// A native reader that is stopped and destroyed with the test.
struct Reader {
  Reader(int count, int size) : r(threaded_udp_reader_init(count, size)) {}
  // Stopping comes first so that the receive thread is gone before its reader is freed. A test may
  // already have stopped the reader itself, since a repeated stop is accepted.
  ~Reader() {
    threaded_udp_reader_stop(r);
    threaded_udp_reader_destroy(r);
  }
  // Lets a Reader be passed straight to the C functions, which take the reader as a void pointer.
  operator void*() const { return r; }
  void* r;
};

// Opens the reader on a kernel-chosen port and returns that port.
uint16_t openOnFreePort(void* reader) {
  EXPECT_EQ(threaded_udp_reader_set_port(reader, 0), 0) << std::strerror(errno);
  int port = boundPort(reader);
  // A non-fatal check, because the ASSERT macros cannot be used in a function that returns a
  // value. On failure the test goes on with a port that is not usable.
  EXPECT_GT(port, 0);
  return static_cast<uint16_t>(port);
}

// The index is the running datagram number, not a slot number: with 10 slots, index 18 means slot
// 8. The bytes are copied into the string, so the result stays valid after the slot is released
// and filled again.
std::string slotData(void* reader, uint64_t index) {
  char* data = nullptr;
  char* addr = nullptr;
  uint32_t len = 0;
  uint32_t addr_len = 0;
  threaded_udp_reader_get_packet(reader, index, &data, &len, &addr, &addr_len);
  return std::string(data, len);
}

struct Counters {
  uint64_t received, queue_full, cpu_limited, written, read;
};
Counters counters(void* reader) {
  Counters c{};
  threaded_udp_reader_get_counters(reader, &c.received, &c.queue_full, &c.cpu_limited, &c.written,
                                   &c.read);
  return c;
}

// Records every batch it is shown as (first slot number, count).
class BatchRecorder final : public UdpReaderFeatureInterface {
 public:
  // Learns the slot layout by asking for the data addresses of slots 0 and 1, so the reader needs
  // at least two slots. Their distance is the stride by which an address is later turned back into
  // a slot number.
  explicit BatchRecorder(void* reader) {
    char* data;
    char* addr;
    uint32_t len, addr_len;
    threaded_udp_reader_get_packet(reader, 0, &data, &len, &addr, &addr_len);
    base_ = data;
    threaded_udp_reader_get_packet(reader, 1, &data, &len, &addr, &addr_len);
    stride_ = data - base_;
  }
  // Called on the receive thread once the reader is started, while the test thread may be in
  // batches(); the mutex guards the list they share. An empty batch returns before its first
  // message is looked at.
  void ProcessPackets(mmsghdr* msgs, int32_t count, std::atomic<uint64_t>*) override {
    if (count == 0) return;
    auto* first = static_cast<char*>(msgs->msg_hdr.msg_iov->iov_base);
    std::lock_guard lock(mu_);
    // The first message's buffer address gives the slot number: an address eight strides past the
    // base is slot 8.
    batches_.push_back({(first - base_) / stride_, count});
  }
  // Returns a copy made under the lock, so the caller can loop over it while the receive thread
  // goes on adding.
  std::vector<std::pair<long, int>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  char* base_;
  long stride_;
  std::mutex mu_;
  std::vector<std::pair<long, int>> batches_;
};

TEST(ThreadedUdpReader, RefusesSlotCountOrSizeBelowOne) {
  for (auto [count, size] : {std::pair{0, 1500}, {-3, 1500}, {4, 0}, {4, -1}}) {
    // Cleared in each round so that EINVAL left by the round before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(threaded_udp_reader_init(count, size), nullptr) << count << " " << size;
    EXPECT_EQ(errno, EINVAL);
  }
  // One slot of one byte is the smallest ring accepted, the other side of the limit tested above.
  void* one = threaded_udp_reader_init(1, 1);
  EXPECT_NE(one, nullptr);
  threaded_udp_reader_destroy(one);
  threaded_udp_reader_destroy(nullptr);
  test_feature_destroy(nullptr);
}

TEST(ThreadedUdpReader, BatchNeverWrapsTheSlotArray) {
  Reader reader(10, 64);
  const uint16_t port = openOnFreePort(reader);
  BatchRecorder recorder(reader);
  // The recorder lives on this stack: stop the thread before it goes, on every path.
  struct StopFirst {
    void* r;
    ~StopFirst() { threaded_udp_reader_stop(r); }
  } stop_first{reader};
  // The parameter is a void pointer and loses the type, so the address is converted to that of the
  // interface base first.
  ASSERT_EQ(
      threaded_udp_reader_add_feature(reader, static_cast<UdpReaderFeatureInterface*>(&recorder)),
      0);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender sender("127.0.0.2");

  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) sender.send(port, "pkt" + std::to_string(i));
  };
  // Bring the ring to write index 18 (slot 8) while full, so that the receive thread
  // computes its next batch only after the flush below empties the ring.
  send(0, 8);
  ASSERT_EQ(waitWriteIndex(reader, 8), 8u);
  // Releases 8 slots, leaving both indexes at 8. The next ten datagrams then fill slots 8, 9 and 0
  // to 7.
  ASSERT_EQ(threaded_udp_reader_flush(reader, 8), 0);
  send(8, 18);
  ASSERT_EQ(waitWriteIndex(reader, 18), 18u);
  // The stall count shows that the thread has noticed the full ring. Flushing earlier could let it
  // work out its next batch while fewer slots were free, and the wrap at slot 9 might not be put
  // to the test.
  ASSERT_TRUE(eventually([&] { return counters(reader).queue_full == 1; }));
  // Flush takes a number of slots, not an index: the read index goes from 8 to 8 + 10 = 18.
  ASSERT_EQ(threaded_udp_reader_flush(reader, 10), 0);
  // Write index 18, nothing unread: the next receive may fill slots 8 and 9 only.
  send(18, 23);
  // Datagrams 18 to 22 land in slots 8, 9, 0, 1 and 2, so they need at least two batches.
  ASSERT_EQ(waitWriteIndex(reader, 23), 23u);

  int total = 0;
  bool saw_tail = false;
  for (auto [first, count] : recorder.batches()) {
    // A batch must end at or before the end of the array: first 8 with count 2 gives 10 and
    // passes, while first 8 with count 3 would run past slot 9.
    EXPECT_LE(first + count, 10) << "batch at " << first << " of " << count;
    EXPECT_LE(count, 10);
    if (first == 8) {
      saw_tail = true;
      // Slot 8 starts a batch at datagram 18 and may also do so at datagram 8. In both cases two
      // slots remain before the end.
      EXPECT_LE(count, 2);
    }
    total += count;
  }
  EXPECT_TRUE(saw_tail);
  // The batch sizes add up to the number sent, so no datagram was withheld from the feature or
  // shown to it twice.
  EXPECT_EQ(total, 23);
  // These five were never flushed, so their slots cannot have been filled again and still hold the
  // text as sent.
  for (uint64_t i = 18; i < 23; ++i) EXPECT_EQ(slotData(reader, i), "pkt" + std::to_string(i));
  Counters c = counters(reader);
  EXPECT_EQ(c.received, 23u);
  EXPECT_EQ(c.written, 23u);
  // Only the flushes of 8 and 10 count as read; looking at a slot does not release it.
  EXPECT_EQ(c.read, 18u);
  EXPECT_EQ(threaded_udp_reader_get_read_index(reader), 18u);
}

TEST(ThreadedUdpReader, FullRingCountsOneStallAndResumesAfterFlush) {
  Reader reader(4, 64);
  const uint16_t port = openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender sender("127.0.0.3");

  // Four datagrams fill the ring and the other three stay in the socket buffer until slots are
  // released.
  for (int i = 0; i < 7; ++i) sender.send(port, "d" + std::to_string(i));
  ASSERT_EQ(waitWriteIndex(reader, 4), 4u);
  ASSERT_TRUE(eventually([&] { return counters(reader).queue_full == 1; }));

  // While the ring stays full the thread keeps waking every 10 ms; two tasks run one
  // after the other prove several of those wake-ups passed within this stall.
  for (int i = 0; i < 2; ++i) {
    FnTask task([](ThreadedUdpReader&) {});
    auto handed =
        std::async(std::launch::async, [&] { return threaded_udp_reader_run_task(reader, &task); });
    // The wait is bounded so that a lost task fails the test. A future from std::async blocks in
    // its destructor until its call returns, which is why the ring is released before FAIL leaves
    // the scope.
    if (handed.wait_for(testing::kBound) != std::future_status::ready) {
      threaded_udp_reader_flush(reader, 4);  // let the stuck thread go before failing
      FAIL() << "a task handed over during a full-ring stall never ran";
    }
    EXPECT_EQ(handed.get(), 0);
    EXPECT_NE(task.ran_on, std::this_thread::get_id());
  }
  // The counter rises once per stall, not once per wake-up, so it is still 1 after the two tasks.
  EXPECT_EQ(counters(reader).queue_full, 1u);
  EXPECT_EQ(counters(reader).written, 4u);

  // The three datagrams that waited in the socket buffer arrive after the flush.
  ASSERT_EQ(threaded_udp_reader_flush(reader, 4), 0);
  ASSERT_EQ(waitWriteIndex(reader, 7), 7u);
  for (uint64_t i = 4; i < 7; ++i) EXPECT_EQ(slotData(reader, i), "d" + std::to_string(i));
  EXPECT_EQ(counters(reader).queue_full, 1u);

  // A second stall is a second count.
  sender.send(port, "d7");
  ASSERT_EQ(waitWriteIndex(reader, 8), 8u);
  ASSERT_TRUE(eventually([&] { return counters(reader).queue_full == 2; }));
}

// While the ring is full the socket buffer overflows; every datagram sent is then either
// received or counted as dropped by the kernel, across a change of socket as well.
TEST(ThreadedUdpReader, SocketDropsAccountForEveryDatagramNotReceived) {
  Reader reader(64, 1500);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender sender("127.0.0.3");
  // Each round sends 20,000 x 1400 = 28,000,000 payload bytes, against 8,388,608 bytes in 8 MiB
  // and 64 x 1400 = 89,600 in the ring's slots.
  const std::string payload(1400, 'x');
  uint64_t sent = 0;
  // Both totals run on across the two sockets, so the final comparison holds only if the reader
  // keeps the first socket's drops after the change.
  uint64_t released = 0;
  for (int socketNo = 0; socketNo < 2; ++socketNo) {
    // The receive thread is already running, so the port is opened, and in the second round
    // replaced, on that thread.
    const uint16_t port = openOnFreePort(reader);
    // Far more than the 8 MiB buffer holds while nobody releases the ring.
    for (int i = 0; i < 20'000; ++i, ++sent) sender.send(port, payload);
    ASSERT_TRUE(eventually([&] { return threaded_udp_reader_get_socket_drops(reader) > 0; }))
        << "socket " << socketNo;
    // Drain: release whatever was received until everything is accounted for.
    const auto deadline = std::chrono::steady_clock::now() + testing::kBound;
    while (released + threaded_udp_reader_get_socket_drops(reader) != sent &&
           std::chrono::steady_clock::now() < deadline) {
      // Returns when the write index differs from the released count, or with the same value on a
      // time-out. The loop then looks at the drop counter again, so drops reported without new
      // datagrams are noticed too.
      const uint64_t written = threaded_udp_reader_wait_on_write_index(reader, released);
      if (written > released) {
        // The difference is what was published since the last release: a write index of 150 with
        // 100 released flushes 50. It cannot exceed the 64 slots, so it fits an int.
        ASSERT_EQ(threaded_udp_reader_flush(reader, static_cast<int>(written - released)), 0);
        released = written;
      }
    }
    ASSERT_EQ(released + threaded_udp_reader_get_socket_drops(reader), sent)
        << "socket " << socketNo << ": received " << released << ", dropped "
        << threaded_udp_reader_get_socket_drops(reader);
  }
}

TEST(ThreadedUdpReader, FlushRefusesSlotsNotHandedOut) {
  Reader reader(4, 64);
  errno = 0;
  // Nothing has been received, so even one slot is more than was handed out.
  EXPECT_EQ(threaded_udp_reader_flush(reader, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(threaded_udp_reader_flush(reader, -1), -1);
  // Releasing nothing is valid, unlike a negative count, and leaves the index where it was.
  EXPECT_EQ(threaded_udp_reader_flush(reader, 0), 0);
  EXPECT_EQ(threaded_udp_reader_get_read_index(reader), 0u);
}

TEST(ThreadedUdpReader, PendingTaskRunsWhileNoDatagramArrives) {
  Reader reader(8, 64);
  openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  ASSERT_TRUE(testing::waitUntilRunning(reader));

  FnTask task([](ThreadedUdpReader&) {});
  // The hand-over blocks until the task is done, so it runs on a helper thread and the test can
  // put a bound on the wait.
  auto done =
      std::async(std::launch::async, [&] { return threaded_udp_reader_run_task(reader, &task); });
  ASSERT_EQ(done.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  // A default-constructed id names no thread, so a different value shows that the task was run.
  EXPECT_NE(task.ran_on, std::thread::id());
  EXPECT_TRUE(task.post_ran);
}

TEST(ThreadedUdpReader, TasksRunOnCallerBeforeStartAndOnReceiveThreadAfter) {
  Reader reader(8, 64);
  FnTask before([](ThreadedUdpReader&) {});
  ASSERT_EQ(threaded_udp_reader_run_task(reader, &before), 0);
  EXPECT_EQ(before.ran_on, std::this_thread::get_id());
  EXPECT_TRUE(before.post_ran);

  // Without a socket the thread naps 1 ms per pass and still takes tasks.
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  ASSERT_TRUE(testing::waitUntilRunning(reader));
  // Start reports failure as 0 and success as a non-zero value, the reverse of the other calls
  // here, where 0 is success.
  EXPECT_EQ(threaded_udp_reader_start(reader, 0), 0u) << "second start must be refused";

  EXPECT_EQ(threaded_udp_reader_stop(reader), 0);
  // Stopping a stopped reader also succeeds, which the Reader destructor relies on.
  EXPECT_EQ(threaded_udp_reader_stop(reader), 0);
  FnTask after([](ThreadedUdpReader&) {});
  // With the thread gone nobody would pick up a handed-over task, so it must run on the caller
  // again, as before the start.
  ASSERT_EQ(threaded_udp_reader_run_task(reader, &after), 0);
  EXPECT_EQ(after.ran_on, std::this_thread::get_id());
}

TEST(ThreadedUdpReader, SecondTaskIsRefusedWhileOneIsPending) {
  Reader reader(8, 64);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  ASSERT_TRUE(testing::waitUntilRunning(reader));
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  FnTask blocker([&](ThreadedUdpReader&) {
    entered.set_value();
    // Bounded, so that if an assertion leaves the test early the receive thread still gets free
    // and the future's destructor can finish.
    released.wait_for(testing::kBound);
  });
  auto first = std::async(std::launch::async,
                          [&] { return threaded_udp_reader_run_task(reader, &blocker); });
  // Waits until the blocker is inside its body. Without this, set_port below could be handed over
  // first and succeed.
  ASSERT_EQ(entered.get_future().wait_for(testing::kBound), std::future_status::ready);
  errno = 0;
  // Changing the port is itself a task, so it is refused at once with EBUSY instead of queueing
  // behind the blocker.
  EXPECT_EQ(threaded_udp_reader_set_port(reader, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  void* feature = test_feature_create();
  EXPECT_EQ(threaded_udp_reader_add_feature(reader, feature), -1);
  release.set_value();
  EXPECT_EQ(first.get(), 0);
  threaded_udp_reader_stop(reader);
  // The refused feature was never taken on and is still the test's to destroy.
  test_feature_destroy(feature);
}

TEST(ThreadedUdpReader, HandOverRacingWithStopNeverHangs) {
  // A task handed over while the thread is leaving its loop must still run, either on
  // the way out or directly once the loop is gone.
  for (int i = 0; i < 100; ++i) {
    // A fresh reader per round, because the order in which the hand-over and the stop meet varies
    // from run to run.
    Reader reader(2, 64);
    ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
    ASSERT_TRUE(testing::waitUntilRunning(reader));
    bool ran = false;
    FnTask task([&](ThreadedUdpReader&) { ran = true; });
    auto handed =
        std::async(std::launch::async, [&] { return threaded_udp_reader_run_task(reader, &task); });
    auto stopped = std::async(std::launch::async, [&] { return threaded_udp_reader_stop(reader); });
    ASSERT_EQ(handed.wait_for(testing::kBound), std::future_status::ready) << "round " << i;
    ASSERT_EQ(stopped.wait_for(testing::kBound), std::future_status::ready) << "round " << i;
    EXPECT_EQ(handed.get(), 0);
    // The flag is a plain bool, read only after get() has returned and the hand-over is therefore
    // complete.
    EXPECT_TRUE(ran);
  }
}

TEST(ThreadedUdpReader, SetPortToBusyPortFailsAndThreadKeepsRunning) {
  // Holds a port on the dual-stack wildcard.
  int holder = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed fields mean the wildcard address and port 0, so the kernel picks a free port, which
  // getsockname then reads back.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int busy = ntohs(a.sin6_port);

  Reader reader(8, 64);
  errno = 0;
  EXPECT_EQ(threaded_udp_reader_set_port(reader, busy), -1);
  EXPECT_EQ(errno, EADDRINUSE) << "a set-up run on the caller's thread keeps its errno";
  // A port of -1 means that no socket is open: the failed set-up left none behind.
  EXPECT_EQ(boundPort(reader), -1);

  const uint16_t port = openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  ASSERT_TRUE(testing::waitUntilRunning(reader));
  // This set-up runs on the receive thread. As errno is kept per thread, only the return value is
  // checked here.
  EXPECT_EQ(threaded_udp_reader_set_port(reader, busy), -1);
  EXPECT_EQ(boundPort(reader), -1) << "the old socket is closed, no new one open";

  // Still running: a later set-up succeeds on the receive thread and datagrams flow.
  const uint16_t again = openOnFreePort(reader);
  EXPECT_NE(again, 0);
  (void)port;
  UdpSender sender("127.0.0.4");
  sender.send(again, "after");
  // The index starts from 0, as no datagram was sent to the earlier socket.
  ASSERT_EQ(waitWriteIndex(reader, 1), 1u);
  EXPECT_EQ(slotData(reader, 0), "after");
  close(holder);
}

TEST(ThreadedUdpReader, FeatureTableHoldsOneFeatureForLife) {
  // Same rules whether the tasks run directly or on the receive thread.
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "receive thread running" : "before start");
    Reader reader(8, 64);
    if (started) {
      ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
    }
    void* f1 = test_feature_create();
    void* f2 = test_feature_create();
    struct Step {
      const char* what;
      // Lambdas without captures convert to plain function pointers, so the reader and both
      // features are passed in as arguments.
      int (*op)(void* reader, void* f1, void* f2);
      int want;
    };
    const Step steps[] = {
        {"remove before any add",
         [](void* r, void*, void*) { return threaded_udp_reader_remove_feature(r, 0); }, -1},
        {"first add gets index 0",
         [](void* r, void* a, void*) { return threaded_udp_reader_add_feature(r, a); }, 0},
        {"second add is refused",
         [](void* r, void*, void* b) { return threaded_udp_reader_add_feature(r, b); }, -1},
        {"null feature is refused",
         [](void* r, void*, void*) { return threaded_udp_reader_add_feature(r, nullptr); }, -1},
        {"remove index 1",
         [](void* r, void*, void*) { return threaded_udp_reader_remove_feature(r, 1); }, -1},
        {"remove index -1",
         [](void* r, void*, void*) { return threaded_udp_reader_remove_feature(r, -1); }, -1},
        {"remove index 0",
         [](void* r, void*, void*) { return threaded_udp_reader_remove_feature(r, 0); }, 0},
        {"remove index 0 again",
         [](void* r, void*, void*) { return threaded_udp_reader_remove_feature(r, 0); }, 0},
        {"add after remove is refused",
         [](void* r, void*, void* b) { return threaded_udp_reader_add_feature(r, b); }, -1},
    };
    // The steps share one reader and depend on their order, each starting from the state the last
    // one left. Removing index 0 succeeds twice, yet the place is not given back, so the final add
    // is refused.
    for (const Step& s : steps) EXPECT_EQ(s.op(reader, f1, f2), s.want) << s.what;
    // The features are destroyed by the test, so the thread that may call them has to end first.
    threaded_udp_reader_stop(reader);
    test_feature_destroy(f1);
    test_feature_destroy(f2);
  }
}

TEST(ThreadedUdpReader, FeatureSeesEveryDatagramUntilRemoved) {
  Reader reader(64, 64);
  const uint16_t port = openOnFreePort(reader);
  void* feature = test_feature_create();
  ASSERT_EQ(threaded_udp_reader_add_feature(reader, feature), 0);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender sender("127.0.0.5");
  for (int i = 0; i < 5; ++i) sender.send(port, "x");
  ASSERT_EQ(waitWriteIndex(reader, 5), 5u);
  // Checked without a further wait: this needs the feature to have seen a batch before the write
  // index that covers it is published.
  EXPECT_EQ(test_feature_get_num_packets_received(feature), 5);

  // The call returns once the removal has been carried out, so the datagram sent next can no
  // longer reach the feature.
  ASSERT_EQ(threaded_udp_reader_remove_feature(reader, 0), 0);
  sender.send(port, "y");
  ASSERT_EQ(waitWriteIndex(reader, 6), 6u);
  EXPECT_EQ(test_feature_get_num_packets_received(feature), 5);
  // Removing the feature does not affect intake: the sixth datagram is received and counted as
  // usual.
  EXPECT_EQ(counters(reader).received, 6u);
  threaded_udp_reader_stop(reader);
  test_feature_destroy(feature);
}

TEST(ThreadedUdpReader, WaitOnWriteIndexReturnsAtOnceForOtherIndexAndWakesOnData) {
  Reader reader(8, 64);
  const uint16_t port = openOnFreePort(reader);
  // The argument is the index the caller already knows. 5 differs from the current 0, so the call
  // returns without waiting.
  EXPECT_EQ(threaded_udp_reader_wait_on_write_index(reader, 5), 0u);
  EXPECT_EQ(threaded_udp_reader_wait_on_write_index(reader, 0), 0u);  // times out
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender sender("127.0.0.6");
  sender.send(port, "wake");
  EXPECT_EQ(waitWriteIndex(reader, 1), 1u);
}

TEST(ThreadedUdpReader, WaitForWriteIndexReturnsOnceTheTargetIsReachedOrTheTimeIsUp) {
  Reader reader(64, 64);
  const uint16_t port = openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender sender("127.0.0.6");
  // Fewer than asked for by the time-out: what is there, after the whole wait.
  for (int i = 0; i < 3; ++i) sender.send(port, "d");
  ASSERT_EQ(waitWriteIndex(reader, 3), 3u);
  auto t0 = std::chrono::steady_clock::now();
  // The time-out is in nanoseconds: 50,000,000 is 50 ms. Index 3 stays below the target of 10, so
  // the call waits it out and returns 3.
  EXPECT_EQ(threaded_udp_reader_wait_for_write_index(reader, 10, 50'000'000), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  // Already there: at once, whatever the time-out.
  EXPECT_EQ(threaded_udp_reader_wait_for_write_index(reader, 2, 0), 3u);
  // Datagrams published one at a time below the target do not end the wait; the one that
  // reaches it does, long before the time-out.
  auto waited = std::async(std::launch::async, [&] {
    return threaded_udp_reader_wait_for_write_index(reader, 8, 30'000'000'000);
  });
  for (int i = 0; i < 5; ++i) {
    // Looked at before each send, with the index at 3, 4, 5, 6 and 7 in turn, all below 8. The
    // fifth send then brings it to 3 + 5 = 8 and ends the wait.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << i;
    sender.send(port, "d");
  }
  ASSERT_EQ(waited.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_EQ(waited.get(), 8u);
}

TEST(ThreadedUdpReader, SourceAddressesOfBothFamilies) {
  Reader reader(8, 64);
  const uint16_t port = openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender v4("127.0.0.7");
  UdpSender v6("::1");
  v4.send(port, "four");
  // Waiting between the two sends fixes the order: IPv4 is datagram 0 and IPv6 datagram 1,
  // matching the table below.
  ASSERT_EQ(waitWriteIndex(reader, 1), 1u);
  v6.send(port, "six");
  ASSERT_EQ(waitWriteIndex(reader, 2), 2u);

  struct Want {
    uint16_t port;
    unsigned char ip[16];
  };
  const Want want[] = {{v4.port(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 7}},
                       {v6.port(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  for (uint64_t i = 0; i < 2; ++i) {
    char* data;
    char* addr;
    uint32_t len, addr_len;
    threaded_udp_reader_get_packet(reader, i, &data, &len, &addr, &addr_len);
    // 28 bytes is the size of a sockaddr_in6 on Linux, the form used for both senders.
    ASSERT_EQ(addr_len, 28u);
    sockaddr_in6 sa;
    // Copied out because the address is handed over as plain bytes, with no promise here about
    // alignment.
    std::memcpy(&sa, addr, sizeof(sa));
    EXPECT_EQ(sa.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(sa.sin6_port), want[i].port);
    EXPECT_EQ(std::memcmp(&sa.sin6_addr, want[i].ip, 16), 0) << "datagram " << i;
  }
}

TEST(ThreadedUdpReader, DatagramLongerThanSlotIsCut) {
  Reader reader(4, 8);
  const uint16_t port = openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender sender("127.0.0.8");
  sender.send(port, "0123456789abcdef");
  ASSERT_EQ(waitWriteIndex(reader, 1), 1u);
  // The slot holds 8 bytes, so of the 16 sent the first 8 are kept and the rest are lost.
  EXPECT_EQ(slotData(reader, 0), "01234567");
}

TEST(ThreadedUdpReader, CutDatagramKeepsItsLengthAsSent) {
  Reader reader(4, 8);
  const uint16_t port = openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  UdpSender sender("127.0.0.8");
  sender.send(port, "0123456789abcdef");
  sender.send(port, "short");
  ASSERT_EQ(waitWriteIndex(reader, 2), 2u);
  char* data;
  char* addr;
  uint32_t len, addr_len;
  threaded_udp_reader_get_packet(reader, 0, &data, &len, &addr, &addr_len);
  EXPECT_EQ(len, 8u) << "the slot never reports more than it holds";
  EXPECT_EQ(threaded_udp_reader_packet_truncated(reader, 0), 1);
  // The length as sent is kept apart from the stored length: 16 here, against 8 in the slot. For
  // the 5-byte datagram, which fits, it is simply 5.
  EXPECT_EQ(threaded_udp_reader_packet_length(reader, 0), 16u);
  EXPECT_EQ(threaded_udp_reader_packet_truncated(reader, 1), 0);
  EXPECT_EQ(threaded_udp_reader_packet_length(reader, 1), 5u);
}

// A receive failure (here: the socket swapped for a non-socket behind the reader's back,
// so recvmmsg fails with ENOTSOCK) is counted, the socket is reopened on the same port and
// intake goes on; the consumer sees no error.
TEST(ThreadedUdpReader, ReceiveFailureIsCountedAndTheSocketReopened) {
  Reader reader(4, 64);
  const uint16_t port = openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  FnTask sabotage([](ThreadedUdpReader& r) {
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // After dup2 the reader's descriptor number is still open but refers to /dev/null. Doing this
    // in a task puts the swap on the receive thread, so it cannot fall in the middle of a receive
    // call. Closing devnull leaves the duplicate open.
    dup2(devnull, r.SocketFd());
    close(devnull);
  });
  ASSERT_EQ(threaded_udp_reader_run_task(reader, &sabotage), 0);
  int32_t err = 0;
  int32_t op = -1;
  ASSERT_TRUE(
      eventually([&] { return threaded_udp_reader_get_read_errors(reader, &err, &op) > 0; }));
  EXPECT_EQ(err, ENOTSOCK);
  EXPECT_EQ(op, ThreadedUdpReader::kReadErrorReceive);

  UdpSender sender("127.0.0.8");
  // Sends again on each try, since datagrams that arrive before the socket is reopened are lost.
  // Several copies may get through, but they are identical, so slot 0 reads the same.
  ASSERT_TRUE(eventually([&] {
    sender.send(port, "after");
    return threaded_udp_reader_wait_on_write_index(reader, 0) > 0;
  }));
  EXPECT_EQ(slotData(reader, 0), "after");
  // Shows that the receive failure does not surface in the consumer's errno when it reads an
  // index.
  errno = 0;
  threaded_udp_reader_get_read_index(reader);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(threaded_udp_reader_flush(reader, 1), 0);
  // The loop still runs: a task is run by the receive thread.
  FnTask after([](ThreadedUdpReader&) {});
  ASSERT_EQ(threaded_udp_reader_run_task(reader, &after), 0);
  EXPECT_NE(after.ran_on, std::this_thread::get_id());
  EXPECT_EQ(threaded_udp_reader_stop(reader), 0);
}

TEST(ThreadedUdpReader, StopEndsAnIdleThread) {
  Reader reader(4, 64);
  openOnFreePort(reader);
  ASSERT_NE(threaded_udp_reader_start(reader, 0), 0u);
  // No datagram is ever sent, so the thread must notice the stop without one arriving to wake it.
  // The helper thread turns a stop that hangs into a failed wait.
  auto stopped = std::async(std::launch::async, [&] { return threaded_udp_reader_stop(reader); });
  ASSERT_EQ(stopped.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0);
}

}  // namespace
}  // namespace zel::native
