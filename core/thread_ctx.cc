#include "core/thread_ctx.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "core/env.h"
#include "core/metrics.h"

namespace zel {

std::unique_ptr<CThreadCtx> CThreadCtx::NewThreadCtx(uint16_t rpcPort) {
  return std::make_unique<CThreadCtx>(Options{.rpcPort = rpcPort});
}

CThreadCtx::CThreadCtx(Options opts)
    : timerctx_(opts.startTickThread),
      rpcPort_(opts.rpcPort),
      pluginCtx_(this, nullptr, nullptr, PluginLevelType::Thread),
      sideJobNumWorkers_(readSideJobNumWorkers()) {
  // Still to be attached when their components exist: the RPC server object, the
  // namespace registry and the JSON validator.

  auto asyncMgr = AsyncHandlerMgr::NewAsyncHandlerMgr();
  if (!asyncMgr) ZEL_PANIC("Could not create async handler manager");
  asyncHandlerMgr_ = std::move(*asyncMgr);
  PlugAsyncHandlerQueue<AsyncHandlerMsg>(asyncHandlerMgr_->GetC(), [this](AsyncHandlerMsg&& m) {
    // Failures are counted and logged by the manager; the loop goes on.
    if (m != nullptr) (void)asyncHandlerMgr_->Handle(*this, *m);
  });

  sideJobMgr_ = SideJobMgr::NewSideJobMgr(*this, SideJobMgrConf{.NumWorkers = sideJobNumWorkers_});

  // Delete() closes the side-job manager first: its workers post to the async queue.
  AddDeleteHook([this] { sideJobMgr_->Close(); });
  AddDeleteHook([this] { asyncHandlerMgr_->Close(); });

  shutdownTimer_.SetCB(this, this, nullptr);

  const TimerwCounterFields tw = timerctx_.timerwCounters();
  // The active-timer gauge and the tick count are protected from clearing: zeroing the
  // gauge would make it wrap below zero at the next stop, and the tick count is the clock
  // of the policer and of everything else that measures time in ticks. Nothing else
  // writes through these pointers.
  timerwDb_.Add({
      CCounterRec(const_cast<uint64_t*>(tw.activeTimer), "activeTimer", "active timers", "timers")
          .withNoClear(),
      {const_cast<uint64_t*>(tw.processedEvents), "processedEvents", "processed events"},
      CCounterRec(const_cast<uint64_t*>(tw.ticks), "ticks", "ticks", "ops").withNoClear(),
  });
  cdbv_.Add(&timerwDb_);
  cdbv_.AddVec(&asyncHandlerMgr_->GetCountersDbVec());
  if (auto r = registerObserversCounters(cdbv_); !r) ZEL_PANIC(r.error().text());
}

Result<void> CThreadCtx::registerObserversCounters(CCounterDbVec& vec) {
  return metrics::RegisterObserversCounters(vec);
}

CThreadCtx::~CThreadCtx() {
  timerctx_.StopTicker();
  // Plugins (destroyed before the timer context) may still have timers armed.
  timerctx_.wheel().ReleaseAll();
}

int CThreadCtx::readSideJobNumWorkers() {
  return static_cast<int>(GetEnvInt("SIDE_JOB_NUM_WORKERS", kDefaultSideJobWorkers));
}

void CThreadCtx::PlugRpcQueues(Chan<std::string>& requests, Chan<std::string>& replies,
                               std::function<std::string(std::string&&)> serve) {
  rpcSource_ = Source{[&requests, &replies, serve = std::move(serve)](Select& sel) {
                        sel.addRecv(requests, [&replies, &serve](std::string&& body) {
                          replies.send(serve(std::move(body)));
                        });
                      },
                      nullptr};
}

void CThreadCtx::StartRpcThread() {
  if (!rpc_) return;
  RpcServerIF* rpc = rpc_.get();
  rpcThread_ = std::thread([rpc] {
    pthread_setname_np(pthread_self(), "rpc-server");
    rpc->StartRxThread();
  });
  rpcThread_.detach();
}

void CThreadCtx::Shutdown(std::chrono::nanoseconds delay) {
  if (markForShutdown_) return;
  // A negative delay (outside input through the management API) means now rather than a
  // broken timer start.
  if (delay.count() > 0) {
    timerctx_.Stop(&shutdownTimer_);
    timerctx_.Start(&shutdownTimer_, delay);
    return;
  }
  done_.close();
  markForShutdown_ = true;
}

void CThreadCtx::OnEvent(void* a, void*) {
  static_cast<CThreadCtx*>(a)->Shutdown({});
}

void CThreadCtx::Delete() {
  timerctx_.Stop(&shutdownTimer_);
  for (auto& hook : deleteHooks_) hook();
  deleteHooks_.clear();
}

void CThreadCtx::MainLoopSim(std::chrono::nanoseconds duration) {
  int64_t n = duration / TimerCtx::kTick + 1;
  for (int64_t i = 0; i < n; ++i) HandleMainTimerTicks();
}

}  // namespace zel
