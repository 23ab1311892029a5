#include "core/async_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/async_handler_testing.h"
#include "core/side_job.h"
#include "core/thread_ctx.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using testing_async::eventually;
using testing_async::LogCapture;
using testing_async::MainLoopTest;

// A handler that records what reaches it and fails on request.
class RecordingHandler final : public IAsyncHandler {
 public:
  explicit RecordingHandler(std::string dbName, bool failClose = false, int* closes = nullptr)
      : db_(std::move(dbName)), failClose_(failClose), closes_(closes) {
    db_.Add({&handled, "handled", "messages handled", "num"});
  }
  Result<void> Close() override {
    ++closed;
    if (closes_ != nullptr) ++*closes_;
    if (failClose_) return std::unexpected(Error("close failed"));
    return {};
  }
  CCounterDb* GetCountersDb() override { return &db_; }
  Result<void> Handle(CThreadCtx&, AsyncHandlerDataType& msg) override {
    ++handled;
    if (auto* s = std::any_cast<std::string>(&msg.Data); s && *s == "fail") {
      return std::unexpected(Error("handler refused the message"));
    }
    return {};
  }

  uint64_t handled = 0;
  int closed = 0;

 private:
  CCounterDb db_;
  bool failClose_;
  int* closes_;
};

AsyncHandlerMsg msg(std::string name, std::any data = {}) {
  return std::make_unique<AsyncHandlerDataType>(
      AsyncHandlerDataType{std::move(name), std::move(data)});
}

TEST(AsyncHandlerRegistry, HoldsTheSideJobHandlerAndRefusesASecondRegistration) {
  auto entries = GlobalAsyncHandlerRegistry().Entries();
  EXPECT_TRUE(entries.contains("SideJobMgr"));

  AsyncHandlerRegistry r;
  r.Register("dup", CreateSideJobAsyncHandlerCb);
  EXPECT_DEATH(r.Register("dup", CreateSideJobAsyncHandlerCb),
               "RegisterAsyncHandler failed. Handler with the same name already registered: dup");
}

TEST(AsyncHandlerMgr, CreationFailsWithTheCreatorsErrorAndClosesWhatWasCreated) {
  int firstCloses = 0;
  AsyncHandlerRegistry r;
  // Entries are created in name order: "a" succeeds, "b" fails, "c" is never created.
  r.Register("a", [&]() -> Result<std::unique_ptr<IAsyncHandler>> {
    return std::make_unique<RecordingHandler>("a-db", false, &firstCloses);
  });
  r.Register("b", []() -> Result<std::unique_ptr<IAsyncHandler>> {
    return std::unexpected(Error("cannot create b"));
  });
  bool cCreated = false;
  r.Register("c", [&]() -> Result<std::unique_ptr<IAsyncHandler>> {
    cCreated = true;
    return std::make_unique<RecordingHandler>("c-db");
  });

  auto mgr = AsyncHandlerMgr::NewAsyncHandlerMgr(r);
  ASSERT_FALSE(mgr);
  EXPECT_EQ(mgr.error().text(), "cannot create b");
  EXPECT_FALSE(cCreated);
  EXPECT_EQ(firstCloses, 1);

  // A creator that gives nothing fails the same way instead of leaving a null handler.
  AsyncHandlerRegistry r2;
  r2.Register("null", []() -> Result<std::unique_ptr<IAsyncHandler>> { return nullptr; });
  auto mgr2 = AsyncHandlerMgr::NewAsyncHandlerMgr(r2);
  ASSERT_FALSE(mgr2);
  EXPECT_EQ(mgr2.error().text(), "no async handler created for null");
}

TEST(AsyncHandlerMgr, ThreadContextAbortsWhenAHandlerCannotBeCreated) {
  EXPECT_DEATH(
      {
        RegisterAsyncHandler("test.broken", []() -> Result<std::unique_ptr<IAsyncHandler>> {
          return std::unexpected(Error("broken"));
        });
        CThreadCtx ctx(CThreadCtx::Options{.startTickThread = false});
      },
      "Could not create async handler manager");
}

// Handle on the calling thread (it stands in for the main thread): dispatch by name,
// handler errors, unknown names, and the counters and log lines they leave.
TEST(AsyncHandlerMgr, DispatchesByNameAndCountsFailures) {
  LogCapture logs;
  RecordingHandler* rec = nullptr;
  AsyncHandlerRegistry r;
  r.Register("rec", [&]() -> Result<std::unique_ptr<IAsyncHandler>> {
    auto h = std::make_unique<RecordingHandler>("rec-db");
    rec = h.get();
    return h;
  });
  r.Register("SideJobMgr", CreateSideJobAsyncHandlerCb);
  auto created = AsyncHandlerMgr::NewAsyncHandlerMgr(r);
  ASSERT_TRUE(created);
  AsyncHandlerMgr& mgr = **created;
  CThreadCtx ctx(CThreadCtx::Options{.startTickThread = false});

  // Through the queue, as the main loop would take them.
  ASSERT_TRUE(mgr.SendToMain(msg("rec", std::string("ok"))));
  ASSERT_TRUE(mgr.SendToMain(msg("rec", std::string("fail"))));
  ASSERT_TRUE(mgr.SendToMain(msg("nobody")));
  ASSERT_TRUE(mgr.SendToMain(msg("SideJobMgr", 42)));
  EXPECT_FALSE(mgr.SendToMain(nullptr));
  EXPECT_EQ(mgr.GetC().size(), 4u);

  std::vector<std::string> errors;
  AsyncHandlerMsg m;
  while (mgr.GetC().tryRecv(m) == ChanStatus::Ok) {
    auto res = mgr.Handle(ctx, *m);
    errors.push_back(res ? "" : res.error().text());
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "",
                        "handler refused the message",
                        "AsyncHandler: Bad or missing handler, name=nobody handler=<nil>",
                        "type assertion failed for side job",
                    }));
  EXPECT_EQ(rec->handled, 2u);

  const auto& c = mgr.Counters();
  EXPECT_EQ(c.sentToMain.load(), 4u);
  EXPECT_EQ(c.errHandling, 2u);  // the refused message and the side-job message without a job
  EXPECT_EQ(c.errInvalidData, 1u);
  EXPECT_EQ(c.errCreatingHandler, 0u);

  auto bad = logs.find("bad or missing handler");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["level"], "error");
  EXPECT_EQ((*bad)["logger"], "AsyncHandlerMgr");
  EXPECT_TRUE(bad->contains("caller"));
  EXPECT_EQ((*bad)["name"], "nobody");
  EXPECT_TRUE((*bad)["handler"].is_null());
  EXPECT_TRUE(logs.find("handler refused the message"));

  // The vector "Async Handler": the manager's database first, then the handlers' (the
  // side-job handler has none).
  CCounterDbVec& v = mgr.GetCountersDbVec();
  EXPECT_EQ(v.Name(), "Async Handler");
  ASSERT_EQ(v.Dbs().size(), 2u);
  EXPECT_EQ(v.Dbs()[0]->Name, "Async Handler Mgr");
  EXPECT_EQ(v.Dbs()[1]->Name, "rec-db");
  EXPECT_EQ(v.MarshalValues(false).dump(),
            R"({"Async Handler Mgr":{"errHandling":2,"errInvalidData":1,"sentToMain":4},)"
            R"("rec-db":{"handled":2}})");
}

TEST(AsyncHandlerMgr, CloseClosesHandlersOnceAndRefusesLaterSenders) {
  std::vector<RecordingHandler*> hs;
  AsyncHandlerRegistry r;
  for (const char* name : {"good", "bad"}) {
    r.Register(name, [&hs, name]() -> Result<std::unique_ptr<IAsyncHandler>> {
      auto h =
          std::make_unique<RecordingHandler>(std::string(name) + "-db", std::string(name) == "bad");
      hs.push_back(h.get());
      return h;
    });
  }
  auto mgr = AsyncHandlerMgr::NewAsyncHandlerMgr(r);
  ASSERT_TRUE(mgr);
  ASSERT_TRUE((*mgr)->SendToMain(msg("good")));
  (*mgr)->Close();
  (*mgr)->Close();
  for (auto* h : hs) EXPECT_EQ(h->closed, 1);
  EXPECT_EQ((*mgr)->Counters().errClosing, 1u);
  EXPECT_FALSE((*mgr)->SendToMain(msg("good")));
  EXPECT_EQ((*mgr)->Counters().sentToMain.load(), 1u);
  // What was queued before the close can still be drained.
  (*mgr)->DrainChannel();
  EXPECT_EQ((*mgr)->GetC().size(), 0u);
}

// Messages posted from several threads reach their handler on the main loop, each
// sender's messages in the order sent.
TEST_F(MainLoopTest, MessagesFromSeveralThreadsRunOnTheMainLoopInOrder) {
  start();
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  std::vector<std::vector<int>> seen(kSenders);  // main thread only
  std::atomic<int> offThread{0};
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          ASSERT_TRUE(ctx.GetAsyncHandlerMgr().SendToMain(testing_async::callMsg([&, s, i] {
            if (std::this_thread::get_id() != loopThread()) ++offThread;
            seen[s].push_back(i);
          })));
        }
      });
    }
  }
  ASSERT_TRUE(eventually([&] {
    auto n = run([&] {
      size_t total = 0;
      for (auto& v : seen) total += v.size();
      return total;
    });
    return n && *n == size_t{kSenders} * kPerSender;
  }));
  auto check = run([&] {
    for (auto& v : seen) {
      for (int i = 0; i < kPerSender; ++i) {
        if (v[i] != i) return false;
      }
    }
    return true;
  });
  ASSERT_TRUE(check);
  EXPECT_TRUE(*check);
  EXPECT_EQ(offThread.load(), 0);
  EXPECT_EQ(ctx.GetAsyncHandlerMgr().Counters().sentToMain.load(), uint64_t{kSenders} * kPerSender);

  // An unknown name is counted on the main loop, which carries on.
  ASSERT_TRUE(ctx.GetAsyncHandlerMgr().SendToMain(msg("no.such.handler")));
  ASSERT_TRUE(eventually([&] {
    auto n = run([&] { return ctx.GetAsyncHandlerMgr().Counters().errInvalidData; });
    return n && *n == 1;
  }));
}

// Messages still queued when the loop ends are dropped, not handled.
TEST_F(MainLoopTest, QueuedMessagesAreDroppedWhenTheLoopEnds) {
  start();
  std::atomic<int> ran{0};
  // Hold the loop inside a task while messages pile up behind the shutdown.
  std::atomic<bool> release{false}, shutDown{false};
  std::jthread holder([&] {
    (void)run([&] {
      ctx.Shutdown(0ns);
      shutDown = true;
      while (!release.load()) std::this_thread::yield();
    });
  });
  ASSERT_TRUE(eventually([&] { return shutDown.load(); }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ctx.GetAsyncHandlerMgr().SendToMain(testing_async::callMsg([&] { ++ran; })));
  }
  release = true;
  holder.join();
  stop();
  // The loop may have handled some before it saw `done`; the rest were drained.
  EXPECT_EQ(ctx.GetAsyncHandlerMgr().GetC().size(), 0u);
  EXPECT_LE(ran.load(), 10);
}

// The thread context's counter vector "ctx": "timerw" first, then the async handler
// databases, in the JSON the management API returns.
TEST_F(MainLoopTest, CounterVectorHoldsTimerwThenTheAsyncDatabases) {
  CCounterDbVec& v = ctx.GetCounterDbVec();
  EXPECT_EQ(v.Name(), "ctx");
  ASSERT_EQ(v.Dbs().size(), 1u);
  EXPECT_EQ(v.Dbs()[0]->Name, "timerw");
  ASSERT_EQ(v.SubVecs().size(), 1u);
  EXPECT_EQ(v.SubVecs()[0], &ctx.GetAsyncHandlerMgr().GetCountersDbVec());

  EXPECT_EQ(v.MarshalValues(true).dump(),
            R"({"Async Handler":{"Async Handler Mgr":{"errClosing":0,"errCreatingHandler":0,)"
            R"("errHandling":0,"errInvalidData":0,"sentToMain":0}},)"
            R"("timerw":{"activeTimer":0,"processedEvents":0,"ticks":0}})");
  EXPECT_EQ(v.MarshalValues(false).dump(), "{}");

  const CCounterDb& mgrDb = *ctx.GetAsyncHandlerMgr().GetCountersDbVec().Dbs()[0];
  EXPECT_EQ(
      mgrDb.MarshalMeta().dump(),
      R"({"name":"Async Handler Mgr","meta":[)"
      R"({"name":"sentToMain","help":"Number of events sent to main","unit":"num",)"
      R"("no_clear":false,"zero":false,"info":18},)"
      R"({"name":"errHandling","help":"Error handling, in the main loop, a message sent from a )"
      R"(worker","unit":"num","no_clear":false,"zero":false,"info":20},)"
      R"({"name":"errInvalidData","help":"Invalid Data with no handler","unit":"num",)"
      R"("no_clear":false,"zero":false,"info":20},)"
      R"({"name":"errCreatingHandler","help":"Error creating AsyncHandler","unit":"num",)"
      R"("no_clear":false,"zero":false,"info":20},)"
      R"({"name":"errClosing","help":"Error closing handler","unit":"num",)"
      R"("no_clear":false,"zero":false,"info":20}]})");

  struct Fired : CHTimerOnEvent {
    void OnEvent(void*, void*) override {}
  } fired;
  CHTimerObj timer, pending;
  timer.SetCB(&fired, nullptr, nullptr);
  pending.SetCB(&fired, nullptr, nullptr);
  ctx.GetTimerCtx().Start(&timer, 0ms);  // fires at the first tick
  ctx.GetTimerCtx().Start(&pending, 1h);
  start();
  ASSERT_TRUE(ctx.GetAsyncHandlerMgr().SendToMain(msg("nobody")));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ctx.GetTimerCtx().GetC().send(std::chrono::steady_clock::now()));
  }
  ASSERT_TRUE(eventually([&] {
    auto r = run([&] {
      return ctx.GetTickSim() == 3 && ctx.GetAsyncHandlerMgr().Counters().errInvalidData == 1;
    });
    return r && *r;
  }));

  auto values = run([&] { return v.GeneralCounters(nullptr, "").value().dump(); });
  ASSERT_TRUE(values);
  EXPECT_EQ(*values,
            R"({"Async Handler":{"Async Handler Mgr":{"errInvalidData":1,"sentToMain":1}},)"
            R"("timerw":{"activeTimer":1,"processedEvents":1,"ticks":3}})");
  auto masked =
      run([&] { return v.GeneralCounters(nullptr, R"({"mask":["Async Handler Mgr"]})")->dump(); });
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked,
            R"({"Async Handler":{"Async Handler Mgr":{"errInvalidData":1,"sentToMain":1}}})");

  // Clearing "ctx" clears "timerw" (not the sub-vector) but leaves the tick clock and the
  // active-timer gauge: they are not totals but a clock and a level.
  auto afterClear = run([&] {
    EXPECT_TRUE(v.GeneralCounters(nullptr, R"({"clear":true})")->is_null());
    return v.MarshalValues(false).dump();
  });
  ASSERT_TRUE(afterClear);
  EXPECT_EQ(*afterClear,
            R"({"Async Handler":{"Async Handler Mgr":{"errInvalidData":1,"sentToMain":1}},)"
            R"("timerw":{"activeTimer":1,"ticks":3}})");
  stop();
  ctx.GetTimerCtx().Stop(&pending);  // the loop has ended: this thread may touch the wheel
}

// Delete closes the side-job manager (its workers end) and then the async handler manager
// (senders are refused).
TEST_F(MainLoopTest, DeleteClosesTheSideJobAndAsyncManagers) {
  start();
  stop();
  EXPECT_EQ(ctx.GetSideJobMgr().RunningWorkers(), ctx.SideJobNumWorkers());
  ctx.Delete();
  EXPECT_EQ(ctx.GetSideJobMgr().RunningWorkers(), 0);
  EXPECT_FALSE(ctx.GetAsyncHandlerMgr().SendToMain(msg("nobody")));
}

}  // namespace
}  // namespace zel
