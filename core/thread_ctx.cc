#include "core/thread_ctx.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

namespace zel {

std::unique_ptr<CThreadCtx> CThreadCtx::NewThreadCtx(uint16_t rpcPort) {
  return std::make_unique<CThreadCtx>(Options{.rpcPort = rpcPort});
}

CThreadCtx::CThreadCtx(Options opts)
    : timerctx_(opts.startTickThread),
      rpcPort_(opts.rpcPort),
      pluginCtx_(this, nullptr, nullptr, PluginLevelType::Thread),
      sideJobNumWorkers_(readSideJobNumWorkers()) {
  shutdownTimer_.SetCB(this, this, nullptr);
  // Still to be attached when their components exist: the RPC server object, the
  // namespace registry, the JSON validator, the async handler and side-job managers and
  // the counter vector "ctx" (holding the timer database "timerw", whose fields
  // GetTimerCtx().timerwCounters() gives).
}

CThreadCtx::~CThreadCtx() {
  timerctx_.StopTicker();
  // Plugins (destroyed before the timer context) may still have timers armed.
  timerctx_.wheel().ReleaseAll();
}

// Integer environment value as GetEnvInt reads it: set, not empty and a whole decimal
// number, else the default. (To be replaced by GetEnvInt from core/env.h.)
int CThreadCtx::readSideJobNumWorkers() {
  const char* v = std::getenv("SIDE_JOB_NUM_WORKERS");
  if (v == nullptr || *v == '\0') return kDefaultSideJobWorkers;
  int n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || p != end) return kDefaultSideJobWorkers;
  return n;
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
