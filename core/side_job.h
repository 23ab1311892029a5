// Side jobs: work that the main thread hands to a small pool of worker threads and whose
// completion step comes back to the main thread.
//
//   class Resolve : public ISideJobHandler {
//     void DoJob(std::any& d) override { ... }                    // on a worker
//     void OnError(std::any& d, const Error& e) override { ... }  // job refused
//     Result<void> OnJobDone(std::any& d) override { ... }        // main thread, afterwards
//   };
//   tctx.GetSideJobMgr().AddRemoteJob({handler, data});          // main thread
//
// `AddRemoteJob` asks the policer for a token (10000 a second, bursts up to 16000), then
// queues the job without waiting (20000 places). A worker runs `DoJob` and posts the job
// to the main thread as the async message "SideJobMgr"; the side-job async handler runs
// `OnJobDone` there. A job's `DoJob` and `OnJobDone` never run at the same time.
//
// Ownership and threads: the thread context owns the manager and closes it before the
// async handler manager. `AddRemoteJob`, the policer and `Close` belong to the main
// thread; the workers share only the jobs queue. The job (handler and data) is shared
// by the queue, the worker and the completion message, and is released after
// `OnJobDone` or when dropped.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async_handler.h"
#include "core/chan.h"
#include "core/error.h"
#include "core/log.h"
#include "core/policer.h"

namespace zel {

class CThreadCtx;
class TimerCtx;

// Name of the async handler that completes side jobs on the main thread.
inline constexpr std::string_view kSideJobAsyncHandlerName = "SideJobMgr";

class ISideJobHandler {
 public:
  virtual ~ISideJobHandler() = default;
  // On a worker thread.
  virtual void DoJob(std::any& data) = 0;
  // On the thread that tried to hand the job over, when it was refused.
  virtual void OnError(std::any& data, const Error& err) = 0;
  // On the main thread, after DoJob.
  virtual Result<void> OnJobDone(std::any& data) = 0;
};

struct SideJob {
  std::shared_ptr<ISideJobHandler> Handler;
  std::any Data;
};

struct SideJobMgrConf {
  size_t ChannelSize = 20000;  // places in the jobs queue
  int NumWorkers = 5;          // worker threads; 0 or less: no workers, every job refused
  uint64_t PolicerCidr = 10000;
  uint64_t PolicerMaxBucket = 16000;
};

// Completes side jobs on the main thread: the message's data is the job. No state, no
// counters.
class SideJobAsyncHandler final : public IAsyncHandler {
 public:
  Result<void> Close() override { return {}; }
  CCounterDb* GetCountersDb() override { return nullptr; }
  // The job's OnJobDone, or "type assertion failed for side job" when the message does
  // not carry a job.
  Result<void> Handle(CThreadCtx& tctx, AsyncHandlerDataType& msg) override;
};

Result<std::unique_ptr<IAsyncHandler>> CreateSideJobAsyncHandlerCb();

class SideJobMgr {
 public:
  static constexpr std::string_view kWorkerLabel = "Side Job Manager";

  // The manager of the thread context: clocked by its timer context, completing through
  // its async handler manager.
  static std::unique_ptr<SideJobMgr> NewSideJobMgr(CThreadCtx& tctx, const SideJobMgrConf& conf);

  // Starts conf.NumWorkers workers now. `clock` and `toMain` must outlive the manager.
  SideJobMgr(const TimerCtx& clock, AsyncHandlerMgr& toMain, const SideJobMgrConf& conf);
  ~SideJobMgr();
  SideJobMgr(const SideJobMgr&) = delete;
  SideJobMgr& operator=(const SideJobMgr&) = delete;

  // Main thread. True when the job was queued. Refused jobs get OnError with "no side job
  // tokens available" or "channel from main to side job is full"; without workers (or
  // without a handler) the job is refused with an error log only.
  bool AddRemoteJob(SideJob job);

  // Main thread: stops the workers (a job being run finishes first; its completion is
  // still posted unless the async queue stays full), then closes the jobs queue. Jobs
  // still queued are dropped without OnError. Idempotent.
  void Close();

  const SideJobMgrConf& Conf() const noexcept { return conf_; }
  // True once Close has begun (any thread).
  bool Closing() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Workers still running (any thread).
  int RunningWorkers() const noexcept { return running_.load(std::memory_order_acquire); }

 private:
  using JobRef = std::shared_ptr<SideJob>;

  void workerLoop(int index);

  SideJobMgrConf conf_;
  AsyncHandlerMgr& toMain_;
  Logger logger_;
  Chan<JobRef> jobsChannel_;
  Policer policer_;
  Chan<bool> cancel_{0};  // closed to stop the workers
  std::atomic<bool> cancelled_{false};
  std::atomic<int> running_{0};
  std::vector<std::jthread> workers_;
  bool closed_ = false;
};

}  // namespace zel
