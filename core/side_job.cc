#include "core/side_job.h"

#include <fmt/format.h>
#include <pthread.h>

#include <string>
#include <utility>

#include "core/cpu_limiter_if.h"
#include "core/thread_ctx.h"
#include "core/timer_ctx.h"

namespace zel {

Result<void> SideJobAsyncHandler::Handle(CThreadCtx&, AsyncHandlerDataType& msg) {
  auto* job = std::any_cast<std::shared_ptr<SideJob>>(&msg.Data);
  if (job == nullptr || *job == nullptr || (*job)->Handler == nullptr) {
    return std::unexpected(Error("type assertion failed for side job"));
  }
  return (*job)->Handler->OnJobDone((*job)->Data);
}

Result<std::unique_ptr<IAsyncHandler>> CreateSideJobAsyncHandlerCb() {
  return std::make_unique<SideJobAsyncHandler>();
}

std::unique_ptr<SideJobMgr> SideJobMgr::NewSideJobMgr(CThreadCtx& tctx,
                                                      const SideJobMgrConf& conf) {
  return std::make_unique<SideJobMgr>(tctx.GetTimerCtx(), tctx.GetAsyncHandlerMgr(), conf);
}

SideJobMgr::SideJobMgr(const TimerCtx& clock, AsyncHandlerMgr& toMain, const SideJobMgrConf& conf)
    : conf_(conf),
      toMain_(toMain),
      logger_(GetOrCreateLogger("SideJobMgr", LogLevel::Info).withCaller()),
      jobsChannel_(conf.ChannelSize),
      policer_(conf.PolicerCidr, conf.PolicerMaxBucket, clock) {
  for (int i = 0; i < conf_.NumWorkers; ++i) {
    running_.fetch_add(1, std::memory_order_acq_rel);
    workers_.emplace_back([this, i] { workerLoop(i); });
  }
}

SideJobMgr::~SideJobMgr() {
  Close();
}

void SideJobMgr::workerLoop(int index) {
  const std::string name = fmt::format("zel-sidejob-{}", index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());

  JobRef job;
  bool stop = false;
  {
    Select sel;
    sel.addRecv(jobsChannel_, [&job](JobRef&& j) { job = std::move(j); });
    sel.addRecv(
        cancel_, [](bool) {}, [&stop] { stop = true; });
    for (;;) {
      cpuLimiterWait(kWorkerLabel);
      if (sel.runOnce() < 0 || stop) break;
      // Picked a job while the manager was closing: it is dropped like the queued ones.
      if (cancelled_.load(std::memory_order_acquire)) break;
      if (job == nullptr) continue;
      job->Handler->DoJob(job->Data);
      auto msg = std::make_unique<AsyncHandlerDataType>(
          AsyncHandlerDataType{std::string(kSideJobAsyncHandlerName), std::any(std::move(job))});
      job.reset();
      // Waits while the async queue is full, but not past Close: the main loop may have
      // ended already, and nobody would make room.
      if (!toMain_.SendToMainUnless(std::move(msg), cancelled_) &&
          cancelled_.load(std::memory_order_acquire)) {
        break;
      }
    }
  }
  running_.fetch_sub(1, std::memory_order_acq_rel);
}

bool SideJobMgr::AddRemoteJob(SideJob job) {
  if (conf_.NumWorkers <= 0) {
    logger_.error("adding remote job when no workers");
    return false;
  }
  if (job.Handler == nullptr) {
    logger_.error("adding remote job without a handler");
    return false;
  }
  if (!policer_.getTokens(1)) {
    job.Handler->OnError(job.Data, Error("no side job tokens available"));
    logger_.error("out of tokens");
    return false;
  }
  auto ref = std::make_shared<SideJob>(std::move(job));
  if (jobsChannel_.trySend(std::move(ref)) == ChanStatus::Ok) return true;
  // Full (or closed): `ref` still holds the job.
  ref->Handler->OnError(ref->Data, Error("channel from main to side job is full"));
  logger_.error("side job channel full");
  return false;
}

void SideJobMgr::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.debug("closing side job manager");
  cancelled_.store(true, std::memory_order_release);
  cancel_.close();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
  jobsChannel_.close();
  while (jobsChannel_.tryRecvWith([](JobRef&&) {}) == ChanStatus::Ok) {
  }
}

}  // namespace zel
