#include "core/side_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/async_handler_testing.h"
#include "core/timer_ctx.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using testing_async::eventually;
using testing_async::LogCapture;
using testing_async::MainLoopTest;

// What one job carries: filled by DoJob on a worker, checked by OnJobDone.
struct JobState {
  std::thread::id worker;
  bool done = false;  // written by DoJob, read by OnJobDone (handed over through queues)
  bool fail = false;  // OnJobDone answers with an error
};
using JobRef = std::shared_ptr<JobState>;

// Records where each step of its jobs runs. DoJob waits while `gate` is closed.
class RecordingJobs final : public ISideJobHandler {
 public:
  void DoJob(std::any& data) override {
    auto st = std::any_cast<JobRef>(data);
    started.fetch_add(1);
    while (!gateOpen.load()) std::this_thread::yield();
    st->worker = std::this_thread::get_id();
    st->done = true;
    doJobs.fetch_add(1);
  }
  void OnError(std::any& data, const Error& err) override {
    ASSERT_TRUE(std::any_cast<JobRef>(&data) != nullptr);
    std::lock_guard lk(mu);
    errors.push_back(err.text());
  }
  Result<void> OnJobDone(std::any& data) override {
    auto st = std::any_cast<JobRef>(data);
    if (std::this_thread::get_id() != mainThread || !st->done) badCompletion.fetch_add(1);
    {
      std::lock_guard lk(mu);
      workers.insert(st->worker);
    }
    jobsDone.fetch_add(1);
    if (st->fail) return std::unexpected(Error("job failed"));
    return {};
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu);
    return errors;
  }

  std::thread::id mainThread;
  std::atomic<bool> gateOpen{true};
  std::atomic<int> started{0}, doJobs{0}, jobsDone{0}, badCompletion{0};
  std::mutex mu;
  std::vector<std::string> errors;
  std::set<std::thread::id> workers;
};

SideJob job(const std::shared_ptr<RecordingJobs>& h, JobRef st = std::make_shared<JobState>()) {
  return SideJob{h, std::any(std::move(st))};
}

// The thread context's own manager: jobs run on its workers and complete on the main
// loop, a failing completion is counted like any failing async message.
TEST_F(MainLoopTest, SideJobsRunOnWorkersAndCompleteOnTheMainThread) {
  if (ctx.SideJobNumWorkers() <= 0) GTEST_SKIP() << "SIDE_JOB_NUM_WORKERS is 0";
  start();
  auto h = std::make_shared<RecordingJobs>();
  h->mainThread = loopThread();
  constexpr int kJobs = 300;
  auto queued = run([&] {
    int n = 0;
    for (int i = 0; i < kJobs; ++i) {
      auto st = std::make_shared<JobState>();
      st->fail = (i == 7);
      n += ctx.GetSideJobMgr().AddRemoteJob(job(h, st)) ? 1 : 0;
    }
    return n;
  });
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, kJobs);
  ASSERT_TRUE(eventually([&] { return h->jobsDone.load() == kJobs; }));
  EXPECT_EQ(h->doJobs.load(), kJobs);
  EXPECT_EQ(h->badCompletion.load(), 0);
  EXPECT_TRUE(h->Errors().empty());
  {
    std::lock_guard lk(h->mu);
    EXPECT_FALSE(h->workers.contains(loopThread()));
    EXPECT_FALSE(h->workers.contains(std::thread::id{}));
  }
  auto counters = run([&] {
    const auto& c = ctx.GetAsyncHandlerMgr().Counters();
    return std::pair(c.sentToMain.load(), c.errHandling);
  });
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->first, uint64_t{kJobs});
  EXPECT_EQ(counters->second, 1u);
}

// A manager of its own, with the test thread as its main thread and a clock set by hand.
class SideJobMgrTest : public ::testing::Test {
 protected:
  SideJobMgrTest() {
    clock.Ticks = 1;
    AsyncHandlerRegistry r;
    r.Register("SideJobMgr", CreateSideJobAsyncHandlerCb);
    toMain = std::move(AsyncHandlerMgr::NewAsyncHandlerMgr(r).value());
    h->mainThread = std::this_thread::get_id();
  }
  std::unique_ptr<SideJobMgr> make(SideJobMgrConf conf) {
    return std::make_unique<SideJobMgr>(clock, *toMain, conf);
  }

  LogCapture logs;  // before the managers: they take their loggers when created
  TimerCtx clock{false};
  std::unique_ptr<AsyncHandlerMgr> toMain;
  std::shared_ptr<RecordingJobs> h = std::make_shared<RecordingJobs>();
};

TEST_F(SideJobMgrTest, WithoutWorkersEveryJobIsRefusedWithoutOnError) {
  for (int workers : {0, -3}) {
    auto mgr = make({.NumWorkers = workers});
    EXPECT_EQ(mgr->RunningWorkers(), 0);
    EXPECT_FALSE(mgr->AddRemoteJob(job(h)));
  }
  EXPECT_TRUE(h->Errors().empty());
  auto line = logs.find("adding remote job when no workers");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "error");
  EXPECT_EQ((*line)["logger"], "SideJobMgr");
  EXPECT_TRUE(line->contains("caller"));

  auto mgr = make({.NumWorkers = 1});
  EXPECT_FALSE(mgr->AddRemoteJob(SideJob{nullptr, 1}));
}

TEST_F(SideJobMgrTest, OutOfTokensCallsOnErrorUntilTheClockMovesOn) {
  auto mgr = make({.NumWorkers = 1, .PolicerCidr = 10000, .PolicerMaxBucket = 2});
  EXPECT_TRUE(mgr->AddRemoteJob(job(h)));
  EXPECT_TRUE(mgr->AddRemoteJob(job(h)));
  EXPECT_FALSE(mgr->AddRemoteJob(job(h)));
  EXPECT_EQ(h->Errors(), std::vector<std::string>{"no side job tokens available"});
  EXPECT_TRUE(logs.find("out of tokens"));
  clock.Ticks = 2;  // 10 ms: 100 tokens, capped at 2
  EXPECT_TRUE(mgr->AddRemoteJob(job(h)));
  EXPECT_TRUE(mgr->AddRemoteJob(job(h)));
  EXPECT_FALSE(mgr->AddRemoteJob(job(h)));
  ASSERT_TRUE(eventually([&] { return h->doJobs.load() == 4; }));
  ASSERT_TRUE(eventually([&] { return toMain->GetC().size() == 4; }));
}

// A full jobs queue refuses the job; Close lets the running job finish, stops the worker
// and drops the queued jobs without OnError.
TEST_F(SideJobMgrTest, FullQueueThenCloseWithJobsInFlight) {
  auto mgr = make({.ChannelSize = 2, .NumWorkers = 1});
  h->gateOpen = false;
  ASSERT_TRUE(mgr->AddRemoteJob(job(h)));
  ASSERT_TRUE(eventually([&] { return h->started.load() == 1; }));  // the worker holds it
  std::vector<std::weak_ptr<JobState>> queued;
  for (int i = 0; i < 2; ++i) {
    auto st = std::make_shared<JobState>();
    queued.push_back(st);
    ASSERT_TRUE(mgr->AddRemoteJob(job(h, st)));
  }
  EXPECT_FALSE(mgr->AddRemoteJob(job(h)));
  EXPECT_EQ(h->Errors(), std::vector<std::string>{"channel from main to side job is full"});
  EXPECT_TRUE(logs.find("side job channel full"));

  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    mgr->Close();
    closed = true;
  });
  // Open the gate only once Close has begun, so that the worker finds it closing.
  ASSERT_TRUE(eventually([&] { return mgr->Closing(); }));
  h->gateOpen = true;
  ASSERT_TRUE(eventually([&] { return closed.load(); }));
  closer.join();
  EXPECT_EQ(mgr->RunningWorkers(), 0);
  EXPECT_EQ(h->doJobs.load(), 1);
  EXPECT_EQ(h->Errors().size(), 1u);
  for (auto& w : queued) EXPECT_TRUE(w.expired());
  // The job that ran was posted for completion.
  EXPECT_EQ(toMain->GetC().size(), 1u);
  EXPECT_EQ(toMain->Counters().sentToMain.load(), 1u);
  mgr->Close();  // again: nothing happens
}

// A worker waiting to post a completion into a full async queue (the main loop is gone)
// does not hold Close up; the completion is dropped.
TEST_F(SideJobMgrTest, CloseDoesNotWaitBehindAFullAsyncQueue) {
  for (size_t i = 0; i < AsyncHandlerMgr::kChannelCapacity; ++i) {
    ASSERT_TRUE(toMain->SendToMain(testing_async::callMsg([] {})));
  }
  auto mgr = make({.NumWorkers = 2});
  auto st = std::make_shared<JobState>();
  std::weak_ptr<JobState> weak = st;
  ASSERT_TRUE(mgr->AddRemoteJob(job(h, std::move(st))));
  ASSERT_TRUE(eventually([&] { return h->doJobs.load() == 1; }));

  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    mgr->Close();
    closed = true;
  });
  ASSERT_TRUE(eventually([&] { return closed.load(); }));
  closer.join();
  EXPECT_EQ(mgr->RunningWorkers(), 0);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(toMain->Counters().sentToMain.load(), AsyncHandlerMgr::kChannelCapacity);
}

}  // namespace
}  // namespace zel
