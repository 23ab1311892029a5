#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "core/test_util.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedKeepsOrderAndRefusesWhenFull) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.trySend(i), ChanStatus::Ok);
  EXPECT_EQ(ch.trySend(99), ChanStatus::Full);
  EXPECT_EQ(ch.size(), 3u);
  int v = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ch.tryRecv(v), ChanStatus::Ok);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(ch.tryRecv(v), ChanStatus::Empty);
  EXPECT_FALSE(ch.recvReady());
}

TEST(Chan, WaitingSendersEnterTheRingInOrder) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.send(0));
  std::vector<std::jthread> senders;
  // Start senders one at a time so that their order in line is known.
  std::atomic<int> started{0};
  for (int i = 1; i <= 3; ++i) {
    senders.emplace_back([&, i] {
      started = i;
      EXPECT_TRUE(ch.send(int{i}));
    });
    ASSERT_TRUE(eventually([&] { return started == i && ch.waitingSenders() == size_t(i); }));
  }
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(*ch.recv());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Chan, RendezvousSenderReturnsOnlyAfterReceiverTookTheItem) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.trySend(1), ChanStatus::Full) << "nobody is receiving";
  EXPECT_EQ(ch.sendFor(1, 1ms), ChanStatus::Timeout);
  EXPECT_FALSE(ch.recvReady()) << "a timed-out sender must leave the line";

  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.send(42));
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return ch.recvReady(); }));
  EXPECT_FALSE(returned.load()) << "sender returned before anyone received";
  EXPECT_EQ(ch.size(), 0u) << "a rendezvous channel buffers nothing";
  auto v = ch.recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  sender.join();
  EXPECT_TRUE(returned.load());
}

TEST(Chan, TrySendHandsToABlockedReceiver) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.recv(); });
  ASSERT_TRUE(eventually([&] { return ch.trySend(7) == ChanStatus::Ok; }));
  receiver.join();
  EXPECT_EQ(got, 7);
}

TEST(Chan, CloseFailsSendersAtOnceAndLeavesTheirItems) {
  for (size_t cap : {0u, 2u}) {
    SCOPED_TRACE(cap);
    Chan<std::unique_ptr<int>> ch(cap);
    for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(ch.send(std::make_unique<int>(int(i))));
    // One sender blocked for lack of room, one receiver that will find items or close.
    std::atomic<int> blockedResult{-1};
    std::jthread blocked([&] {
      auto p = std::make_unique<int>(100);
      bool ok = ch.send(std::move(p));
      blockedResult = ok ? 1 : (p && *p == 100 ? 0 : 2);
    });
    ASSERT_TRUE(eventually([&] { return ch.waitingSenders() == 1; }));
    ch.close();
    blocked.join();
    EXPECT_EQ(blockedResult.load(), 0) << "blocked sender must fail with its item intact";

    auto late = std::make_unique<int>(5);
    EXPECT_FALSE(ch.send(std::move(late)));
    ASSERT_TRUE(late) << "a refused item is not consumed";
    EXPECT_EQ(ch.trySend(std::move(late)), ChanStatus::Closed);

    // Items already buffered are still delivered, then receivers see the close.
    for (size_t i = 0; i < cap; ++i) {
      auto v = ch.recv();
      ASSERT_TRUE(v && *v);
      EXPECT_EQ(**v, int(i));
    }
    EXPECT_FALSE(ch.recv().has_value());
    std::unique_ptr<int> out;
    EXPECT_EQ(ch.tryRecv(out), ChanStatus::Closed);
    ch.close();  // idempotent
  }
}

TEST(Chan, CloseWakesBlockedReceivers) {
  Chan<int> ch(4);
  std::atomic<int> woke{0};
  std::vector<std::jthread> rs;
  for (int i = 0; i < 3; ++i) {
    rs.emplace_back([&] {
      if (!ch.recv()) ++woke;
    });
  }
  ASSERT_TRUE(eventually([&] { return ch.waitingReceivers() == 3; }));
  ch.close();
  rs.clear();
  EXPECT_EQ(woke.load(), 3);
}

TEST(Chan, TimedReceiveGivesUpAndLeavesNoTrace) {
  Chan<int> ch(0);
  int v = 0;
  EXPECT_EQ(ch.recvFor(v, 1ms), ChanStatus::Timeout);
  // The timed-out receiver must not still be registered to swallow a try-send.
  EXPECT_EQ(ch.trySend(3), ChanStatus::Full);
}

// Many senders and receivers on a rendezvous channel, closed in the middle: every item
// whose send succeeded is received exactly once, no refused item is received, and every
// blocked thread ends.
TEST(Chan, StressRendezvousWithCloseLosesNothing) {
  constexpr int kSenders = 4, kReceivers = 3, kPerSender = 50000;
  Chan<int> ch(0);
  std::atomic<int64_t> sentSum{0}, recvSum{0};
  std::atomic<int> sentCount{0}, recvCount{0};
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          int v = s * kPerSender + i + 1;
          if (!ch.send(int{v})) return;
          sentSum += v;
          ++sentCount;
        }
      });
    }
    for (int r = 0; r < kReceivers; ++r) {
      threads.emplace_back([&, r] {
        for (;;) {
          int v = 0;
          ChanStatus st;
          if (r == 0) {
            auto got = ch.recv();
            st = got ? ChanStatus::Ok : ChanStatus::Closed;
            v = got.value_or(0);
          } else {
            st = ch.recvFor(v, 1ms);
          }
          if (st == ChanStatus::Closed) return;
          if (st == ChanStatus::Ok) {
            recvSum += v;
            ++recvCount;
          }
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return sentCount.load() > 2000; }));
    ch.close();
  }
  EXPECT_EQ(recvCount.load(), sentCount.load());
  EXPECT_EQ(recvSum.load(), sentSum.load());
  EXPECT_LT(sentCount.load(), kSenders * kPerSender) << "close came too late to test anything";
}

TEST(Chan, StressBufferedEveryItemExactlyOnce) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 5000;
  for (size_t cap : {0u, 1u, 64u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    std::atomic<int> sendersLeft{kSenders};
    std::vector<std::jthread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          int v = s * kPerSender + i;
          if (i % 3 == 0) {
            while (ch.trySend(int{v}) != ChanStatus::Ok) std::this_thread::yield();
          } else {
            ASSERT_TRUE(ch.send(int{v}));
          }
        }
        if (--sendersLeft == 0) ch.close();
      });
    }
    for (int r = 0; r < kReceivers; ++r) {
      threads.emplace_back([&] {
        while (auto v = ch.recv()) seen[*v]++;
      });
    }
    threads.clear();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  }
}

TEST(Select, PicksUniformlyAmongReadyChannels) {
  // Three channels that are always ready; each pick refills the one it drained.
  Chan<int> a(1), b(1), c(1);
  std::array<int, 3> hits{};
  Select sel;
  sel.addRecv(a, [&](int) { ++hits[0]; });
  sel.addRecv(b, [&](int) { ++hits[1]; });
  sel.addRecv(c, [&](int) { ++hits[2]; });
  std::array<Chan<int>*, 3> chans{&a, &b, &c};
  for (auto* ch : chans) ASSERT_TRUE(ch->send(0));
  constexpr int kRounds = 30000;
  for (int i = 0; i < kRounds; ++i) {
    int idx = sel.runOnce();
    ASSERT_GE(idx, 0);
    ASSERT_TRUE(chans[idx]->send(0));
  }
  for (int h : hits) {
    // Expected 10000 each; 6 standard deviations is about +-490.
    EXPECT_NEAR(h, kRounds / 3, 600);
  }
}

TEST(Select, OnlyReadyChannelsArePicked) {
  Chan<int> idle(4), busy(4);
  int idleHits = 0, busyHits = 0;
  Select sel;
  sel.addRecv(idle, [&](int) { ++idleHits; });
  sel.addRecv(busy, [&](int) { ++busyHits; });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(busy.send(int{i}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sel.runOnce(), 1);
  EXPECT_EQ(busyHits, 4);
  EXPECT_EQ(idleHits, 0);
  EXPECT_EQ(sel.runOnceFor(1ms), -1) << "nothing ready: the timed wait gives up";
}

TEST(Select, ClosedChannelDisablesItsCaseOrRunsOnClosed) {
  Chan<int> plain(1), done(0);
  int closedCalls = 0;
  Select sel;
  size_t plainIdx = sel.addRecv(plain, [](int) {});
  size_t doneIdx = sel.addRecv(
      done, [](int) {}, [&] { ++closedCalls; });
  plain.close();
  EXPECT_EQ(sel.runOnce(), int(plainIdx));
  EXPECT_FALSE(sel.enabled(plainIdx));
  done.close();
  EXPECT_EQ(sel.runOnce(), int(doneIdx));
  EXPECT_EQ(closedCalls, 1);
  sel.disable(doneIdx);
  EXPECT_EQ(sel.runOnce(), -1) << "no case left: return at once";
}

TEST(Select, WakesForASenderArrivingLaterAndCompletesTheRendezvous) {
  Chan<int> ch(0), other(0);
  int got = 0;
  Select sel;
  sel.addRecv(other, [](int) {});
  sel.addRecv(ch, [&](int v) { got = v; });
  for (int round = 1; round <= 200; ++round) {
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
      EXPECT_TRUE(ch.send(int{round}));
      sent = true;
    });
    ASSERT_EQ(sel.runOnceFor(10s), 1);
    EXPECT_EQ(got, round);
    sender.join();
    EXPECT_TRUE(sent.load());
  }
}

TEST(Select, AWaitingSelectWakesWhenAChannelCloses) {
  Chan<int> a(0), done(0);
  bool closed = false;
  Select sel;
  sel.addRecv(a, [](int) {});
  sel.addRecv(
      done, [](int) {}, [&] { closed = true; });
  std::jthread closer([&] { done.close(); });
  EXPECT_EQ(sel.runOnceFor(10s), 1);
  EXPECT_TRUE(closed);
}

// Producers on several channel kinds against one selecting consumer: no item is lost or
// doubled and no wake-up is missed (the consumer would hang on the bounded wait).
TEST(Select, StressManyProducersOneSelector) {
  constexpr int kPerProducer = 4000;
  Chan<int> r0(0), b4(4), b64(64);
  std::array<Chan<int>*, 3> chans{&r0, &b4, &b64};
  std::vector<int> seen(3 * 2 * kPerProducer, 0);
  Select sel;
  for (auto* ch : chans) sel.addRecv(*ch, [&](int v) { ++seen[v]; });
  std::vector<std::jthread> producers;
  for (int c = 0; c < 3; ++c) {
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([&, c, p] {
        int base = (c * 2 + p) * kPerProducer;
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(chans[c]->send(base + i));
      });
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_GE(sel.runOnceFor(10s), 0) << "stuck at " << i;
  producers.clear();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
}

}  // namespace
}  // namespace zel
