#include "core/thread_ctx.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/test_util.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// A thread context without a tick thread whose main loop runs on its own thread (the
// "main thread" of these tests). Ticks are fed by hand.
class LoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (loop_.joinable()) {
      // Whatever the test did, end the loop so the thread can be joined.
      (void)runOnMainThread(ctx.GetTasksMgr(), [&] { ctx.Shutdown(0ns); });
      loop_.join();
    }
  }
  void start(CpuLimiterIF* limiter = nullptr) {
    loop_ = std::jthread([this, limiter] {
      ctx.MainLoop(nullptr, limiter);
      ended = true;
    });
  }
  template <typename F>
  auto run(F&& f) {
    return runOnMainThread(ctx.GetTasksMgr(), std::forward<F>(f));
  }
  void feedTicks(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(ctx.GetTimerCtx().GetC().send(std::chrono::steady_clock::now()));
  }
  // Waits until the loop has processed `n` ticks in total.
  bool ticksProcessed(uint64_t n) {
    return eventually([&] {
      auto t = run([&] { return ctx.GetTickSim(); });
      return t && *t >= n;
    });
  }
  bool waitEnded() {
    if (!eventually([&] { return ended.load(); })) return false;
    loop_.join();
    return true;
  }

  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  std::atomic<bool> ended{false};
  std::jthread loop_;
};

TEST_F(LoopTest, RunTaskWithResultReturnsExactlyTheHandlersValue) {
  start();
  auto h = std::make_shared<BasicTaskHandler>(
      [](std::any d) -> std::any { return std::any_cast<int>(d) * 2; });
  auto r = ctx.GetTasksMgr().RunTaskWithResult(h, 21);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::any_cast<int>(*r), 42);

  auto empty = ctx.GetTasksMgr().RunTaskWithResult(
      std::make_shared<BasicTaskHandler>([](std::any) { return std::any{}; }), {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  // A task without a handler still answers (with nothing) instead of leaving the
  // sender waiting.
  auto none = ctx.GetTasksMgr().RunTaskWithResult(nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto s = run([] { return std::string("on main"); });
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "on main");
  std::thread::id mainId;
  ASSERT_TRUE(run([&] { mainId = std::this_thread::get_id(); }));
  EXPECT_EQ(mainId, loop_.get_id()) << "tasks run on the loop's thread";
}


TEST_F(LoopTest, ATaskThatRunsOutOfMemoryFailsAloneAndTheLoopGoesOn) {
  start();
  auto failed = run([]() -> int { throw std::bad_alloc(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "task failed: out of memory");
  EXPECT_EQ(failed.error().sysErrno(), ENOMEM);
  // Without a waiting sender too.
  ASSERT_TRUE(ctx.GetTasksMgr().RunTask(
      std::make_shared<BasicTaskHandler>([](std::any) -> std::any { throw std::bad_alloc(); }),
      {}));
  ASSERT_TRUE(eventually([&] { return ctx.GetTasksMgr().TasksOutOfMemory() == 2; }));

  auto next = run([] { return 7; });
  ASSERT_TRUE(next) << "the main loop ended with the failed task";
  EXPECT_EQ(*next, 7);
  EXPECT_FALSE(ended.load());
}
TEST_F(LoopTest, RunTaskWaitsUntilTheLoopTakesTheTask) {
  std::atomic<bool> returned{false}, ran{false};
  std::jthread sender([&] {
    EXPECT_TRUE(
        ctx.GetTasksMgr().RunTask(std::make_shared<BasicTaskHandler>([&](std::any) -> std::any {
                                    ran = true;
                                    return {};
                                  }),
                                  {}));
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return ctx.GetTasksMgr().TasksChannel().waitingSenders() == 1; }));
  EXPECT_FALSE(returned.load()) << "returned before the main loop took the task";
  start();
  sender.join();
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
}

TEST_F(LoopTest, AfterTheLoopEndsTasksAreRefusedAtOnce) {
  start();
  ASSERT_TRUE(run([&] { ctx.Shutdown(0ns); }));
  ASSERT_TRUE(waitEnded());
  auto r = ctx.GetTasksMgr().RunTask(std::make_shared<BasicTaskHandler>(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "task queue is closed: the main loop has ended");
  auto rr = ctx.GetTasksMgr().RunTaskWithResult(std::make_shared<BasicTaskHandler>(), {});
  ASSERT_FALSE(rr);
  // Notifications from reader threads are turned away as well.
  EXPECT_EQ(ctx.GetVethChan().sendFor(VethChanItem{}, 10s), ChanStatus::Closed);
  // A shutdown request after the end is ignored.
  ctx.Shutdown(1s);
  EXPECT_EQ(ctx.GetTimerCtx().ActiveTimers(), 0u);
}

TEST(TasksMgr, CloseDiscardsOfferedTasksWithoutLeavingSendersWaiting) {
  TasksMgr mgr;
  std::atomic<bool> ran{false};
  Result<std::any> got = std::any{};
  std::jthread sender([&] {
    got = mgr.RunTaskWithResult(std::make_shared<BasicTaskHandler>([&](std::any) -> std::any {
                                  ran = true;
                                  return 1;
                                }),
                                {});
  });
  ASSERT_TRUE(eventually([&] { return mgr.TasksChannel().waitingSenders() == 1; }));
  mgr.Close();
  sender.join();
  EXPECT_FALSE(ran.load());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "task discarded: the main loop has ended");
  mgr.Close();  // idempotent
}

TEST_F(LoopTest, TasksOfferedAtShutdownEitherRunOrFailButNeverHang) {
  std::vector<std::jthread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto r = ctx.GetTasksMgr().RunTaskWithResult(
            std::make_shared<BasicTaskHandler>([](std::any) { return std::any(7); }), {});
        if (!r) return;
        EXPECT_EQ(std::any_cast<int>(*r), 7);
        ++answered;
      }
    });
  }
  start();
  ASSERT_TRUE(eventually([&] { return answered.load() > 10; }));
  ASSERT_TRUE(run([&] { ctx.Shutdown(0ns); }).has_value() || ended.load());
  ASSERT_TRUE(waitEnded());
  senders.clear();  // every sender returns
}

TEST_F(LoopTest, DelayedShutdownEndsAfterItsTicksAndALaterRequestReplacesIt) {
  start();
  ASSERT_TRUE(run([&] { ctx.Shutdown(5s); }));
  feedTicks(10);
  ASSERT_TRUE(ticksProcessed(10));
  // Replaced by a 3 s request: 300 ticks, firing while the 301st following tick is
  // handled (started between ticks).
  ASSERT_TRUE(run([&] { ctx.Shutdown(3s); }));
  feedTicks(300);
  ASSERT_TRUE(ticksProcessed(310));
  EXPECT_FALSE(ended.load());
  EXPECT_FALSE(*run([&] { return ctx.ShutdownRequested(); }));
  feedTicks(1);
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(ctx.GetTickSim(), 311u);
  EXPECT_TRUE(ctx.ShutdownRequested());
}

TEST_F(LoopTest, ImmediateShutdownOverridesADelayedOne) {
  start();
  ASSERT_TRUE(run([&] { ctx.Shutdown(3s); }));
  feedTicks(5);
  ASSERT_TRUE(ticksProcessed(5));
  ASSERT_TRUE(run([&] { ctx.Shutdown(0ns); }));
  ASSERT_TRUE(waitEnded()) << "no further tick is needed";
  ctx.Delete();
  EXPECT_EQ(ctx.GetTimerCtx().ActiveTimers(), 0u) << "Delete stops the shutdown timer";
}

// Timer that re-arms itself every tick and records the tick in the main thread's log.
struct TickRecorder : CHTimerOnEvent {
  void OnEvent(void*, void*) override {
    log->push_back(1);
    tc->StartTicks(&t, 1);
  }
  std::vector<int>* log;
  TimerCtx* tc;
  CHTimerObj t;
};

// Three sources full at once (veth notifications, ticks, tasks), each with more items
// waiting than the window looked at: the loop serves them in a fair mix, one item per
// iteration, instead of emptying one source before the next.
TEST_F(LoopTest, BusySourcesShareTheLoopFairly) {
  constexpr int kParked = 30, kTaskSenders = 60, kWindow = 90;
  struct LogVeth : VethIF {
    uint16_t GetListenPort() const override { return 0; }
    void OnRemove() override {}
    void OnRxStream(uint64_t) override { log->push_back(0); }
    void StartRxThread() override {}
    std::vector<int>* log;
  };
  std::vector<int> log;  // main thread: which source each iteration served
  log.reserve(1000);
  LogVeth veth;
  veth.log = &log;
  TickRecorder rec;
  rec.log = &log;
  rec.tc = &ctx.GetTimerCtx();
  rec.t.SetCB(&rec, nullptr, nullptr);
  ctx.GetTimerCtx().StartTicks(&rec.t, 0);

  std::vector<std::jthread> senders;
  for (size_t i = 0; i < CThreadCtx::kVethQueueCapacity; ++i) {
    ASSERT_TRUE(ctx.GetVethChan().send(VethChanItem{i, &veth}));
  }
  feedTicks(TimerCtx::kTickQueueCapacity);
  for (int i = 0; i < kParked; ++i) {
    senders.emplace_back([&] { ctx.GetVethChan().send(VethChanItem{0, &veth}); });
    senders.emplace_back([&] { ctx.GetTimerCtx().GetC().send(std::chrono::steady_clock::now()); });
  }
  auto h = std::make_shared<BasicTaskHandler>([&](std::any) -> std::any {
    log.push_back(2);
    return {};
  });
  for (int i = 0; i < kTaskSenders; ++i) {
    senders.emplace_back([&] { (void)ctx.GetTasksMgr().RunTask(h, {}); });
  }
  ASSERT_TRUE(eventually([&] {
    return ctx.GetVethChan().waitingSenders() == size_t(kParked) &&
           ctx.GetTimerCtx().GetC().waitingSenders() == size_t(kParked) &&
           ctx.GetTasksMgr().TasksChannel().waitingSenders() == size_t(kTaskSenders);
  }));
  start();
  std::vector<int> seen;
  ASSERT_TRUE(eventually([&] {
    auto l = run([&] { return log; });
    if (l) seen = *l;
    return seen.size() >= size_t(kWindow);
  }));
  ASSERT_TRUE(run([&] {
    ctx.GetTimerCtx().Stop(&rec.t);
    ctx.Shutdown(0ns);
  }));
  ASSERT_TRUE(waitEnded());
  ctx.GetTimerCtx().StopTicker();  // closes the tick queue: parked tick senders return
  senders.clear();
  std::array<int, 3> counts{};
  for (int i = 0; i < kWindow; ++i) counts[seen[i]]++;
  // Expected 30 each; 12 is four standard deviations below.
  for (int c : counts) {
    EXPECT_GE(c, 12) << "veth " << counts[0] << " ticks " << counts[1] << " tasks " << counts[2];
  }
}

TEST_F(LoopTest, PluggedRpcQueuesServeEachClientItsOwnReply) {
  Chan<std::string> requests(0), replies(0);
  ctx.PlugRpcQueues(requests, replies, [](std::string&& body) { return "re:" + body; });
  start();
  std::vector<std::jthread> clients;
  std::atomic<int> ok{0};
  // Like the RPC handler: hand the body over, then wait for the reply.
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 100; ++i) {
        std::string body = std::to_string(c) + "/" + std::to_string(i);
        ASSERT_TRUE(requests.send(std::string(body)));
        auto reply = replies.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, "re:" + body);
        ++ok;
      }
    });
  }
  clients.clear();
  EXPECT_EQ(ok.load(), 400);
  ASSERT_TRUE(run([&] { ctx.Shutdown(0ns); }));
  ASSERT_TRUE(waitEnded());  // before the plugged queues go away
}

TEST_F(LoopTest, PluggedAsyncQueueIsHandledAndDrainedOnExit) {
  Chan<int> async(100);
  int handled = 0;  // main thread
  ctx.PlugAsyncHandlerQueue<int>(async, [&](int&&) { ++handled; });
  int deletes = 0;
  ctx.AddDeleteHook([&] { EXPECT_EQ(deletes++, 0); });
  ctx.AddDeleteHook([&] { EXPECT_EQ(deletes++, 1); });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(async.send(int{i}));
  start();
  ASSERT_TRUE(eventually([&] { return *run([&] { return handled; }) == 10; }));
  // Queue more while the loop is told to end: whatever is not handled is dropped.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(async.send(int{i}));
  ASSERT_TRUE(run([&] { ctx.Shutdown(0ns); }));
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(async.size(), 0u);
  EXPECT_LE(handled, 60);
  ctx.Delete();
  EXPECT_EQ(deletes, 2);
}

struct RecordingLimiter : CpuLimiterIF {
  void Wait(std::string_view label) override {
    std::lock_guard lk(mu);
    labels.emplace_back(label);
  }
  std::mutex mu;
  std::vector<std::string> labels;
};

TEST_F(LoopTest, PublishesTheLimiterAndWaitsOnItEachRound) {
  // Outlives the test: a side-job worker may have loaded the published pointer just
  // before it is withdrawn.
  static RecordingLimiter lim;
  start(&lim);
  ASSERT_TRUE(run([] {}));
  ASSERT_TRUE(run([&] { ctx.Shutdown(0ns); }));
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(g_publishedCpuLimiter.load(), &lim);
  publishCpuLimiter(nullptr);
  std::lock_guard lk(lim.mu);
  // The side-job workers throttle through the same limiter when they run.
  size_t mainLoop = 0;
  for (const auto& l : lim.labels) {
    if (l == "Main loop") {
      ++mainLoop;
    } else {
      EXPECT_EQ(l, "Side Job Manager");
    }
  }
  EXPECT_GE(mainLoop, 2u);
}

TEST(CThreadCtx, SimulationAndEnvironment) {
  {
    CThreadCtx ctx(CThreadCtx::Options{.startTickThread = false});
    ctx.MainLoopSim(1s);
    EXPECT_EQ(ctx.GetTickSim(), 101u);
    EXPECT_DOUBLE_EQ(ctx.GetTickSimInSec(), 1.01);
    EXPECT_EQ(ctx.GetPluginCtx().Tctx, &ctx);
    EXPECT_EQ(ctx.GetPluginCtx().T, PluginLevelType::Thread);
    EXPECT_EQ(ctx.GetVethChan().capacity(), 32u);
  }
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 5}, {"", 5}, {"7", 7}, {" 7", 5}, {"7x", 5}, {"0", 0}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("SIDE_JOB_NUM_WORKERS", c.value, 1);
    } else {
      unsetenv("SIDE_JOB_NUM_WORKERS");
    }
    CThreadCtx ctx(CThreadCtx::Options{.startTickThread = false});
    EXPECT_EQ(ctx.SideJobNumWorkers(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("SIDE_JOB_NUM_WORKERS");
}

// With the real tick thread the loop advances on its own; a short delayed shutdown ends it.
TEST(CThreadCtx, RealTicksDriveADelayedShutdown) {
  auto ctx = CThreadCtx::NewThreadCtx(0);
  ctx->Shutdown(50ms);
  ctx->MainLoop(nullptr, nullptr);
  EXPECT_GE(ctx->GetTickSim(), 5u);
  ctx->Delete();
}

}  // namespace
}  // namespace zel
