// The thread context: owner of the main thread's state and of its main loop.
//
// `CThreadCtx` owns the timer context (its tick thread starts with it), the thread-level
// plugin container, the async handler manager, the side-job manager, the main-thread task
// manager, the namespace registry (emulated namespaces and their clients), the veth queue
// (receive notifications of virtual interfaces, capacity 32), the
// counter vector "ctx" (the timer database "timerw", then the sub-vector "Async Handler")
// and the shutdown machinery. `MainLoop` waits on its
// sources (the `done` queue, tasks, async handler messages, veth notifications, ticks and
// RPC request bodies) and handles exactly one item per iteration, choosing uniformly at
// random among the ready sources so that no busy source starves the others.
//
// Components built elsewhere plug their queues in before the loop starts:
//   PlugAsyncHandlerQueue  a message queue and its dispatcher (the thread context plugs
//                          its async handler manager in itself)
//   PlugRpcQueues          the RPC server's request/reply queues and the serving function
//   AddDeleteHook          further steps of Delete(), after the side-job manager and the
//                          async handler manager are closed
//
// Thread rules: MainLoop, Shutdown, Delete, the timer context, the plugin container and
// every handler run on the main thread. Other threads reach it only through the queues:
// GetTasksMgr().RunTask*, GetVethChan().send, and the plugged queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async_handler.h"
#include "core/chan.h"
#include "core/counters.h"
#include "core/cpu_limiter_if.h"
#include "core/ns_registry.h"
#include "core/plugin_ctx.h"
#include "core/side_job.h"
#include "core/tasks_mgr.h"
#include "core/thread_ctx_veth.h"
#include "core/timer_ctx.h"

namespace zel {

// The management server as the thread context sees it. It is built outside core (it
// stands on the JSON-RPC layer) and handed over with SetRpcServer; the thread context
// owns it from then on.
class RpcServerIF {
 public:
  virtual ~RpcServerIF() = default;
  // Serves HTTP; does not return while the server runs. Listening failures end the
  // process.
  virtual void StartRxThread() = 0;
  // The repository's "[verbose]" printing and traffic capture.
  virtual void SetRpcParams(bool verbose, bool capture) = 0;
  // The address actually listened on ("" until listening).
  virtual std::string GetListenAddr() const = 0;
  // After the main loop: turns waiting and later requests away and stops serving, so
  // that replies already handed over reach their clients before the process ends.
  virtual void Stop() = 0;
};

class CThreadCtx : private CHTimerOnEvent {
 public:
  static constexpr size_t kVethQueueCapacity = 32;
  static constexpr int kDefaultSideJobWorkers = 5;

  struct Options {
    uint16_t rpcPort = 0;
    // False: no tick thread; ticks are fed by hand into GetTimerCtx().GetC() (tests,
    // simulation).
    bool startTickThread = true;
  };

  // Creates the thread context; its tick thread starts now. Aborts with "Could not create
  // async handler manager" when an async handler cannot be created.
  static std::unique_ptr<CThreadCtx> NewThreadCtx(uint16_t rpcPort);
  explicit CThreadCtx(Options opts);
  ~CThreadCtx();
  CThreadCtx(const CThreadCtx&) = delete;
  CThreadCtx& operator=(const CThreadCtx&) = delete;

  // Runs until a shutdown takes effect. `lock`, when given, is held during each
  // iteration; `limiter`, when given, is published as the process CPU limiter. On the
  // way out: queued async messages and offered tasks are discarded, the task queue and
  // the veth queue are closed (their senders fail at once from then on) and the loggers
  // are flushed.
  void MainLoop(std::mutex* lock, CpuLimiterIF* limiter);

  // Ends the main loop now (delay <= 0) or after `delay` (rounded down to 10 ms ticks).
  // A new delayed request replaces a pending one; an immediate one overrides it; any
  // request after a shutdown took effect is ignored.
  void Shutdown(std::chrono::nanoseconds delay);
  bool ShutdownRequested() const noexcept { return markForShutdown_; }

  // After the loop: stops the shutdown timer and runs the delete hooks in order.
  void Delete();

  // Processes one tick as the loop does.
  void HandleMainTimerTicks() { timerctx_.HandleTicks(); }
  // Processes duration / 10 ms + 1 ticks back to back, without real time.
  void MainLoopSim(std::chrono::nanoseconds duration);

  TimerCtx& GetTimerCtx() noexcept { return timerctx_; }
  uint16_t GetRpcPort() const noexcept { return rpcPort_; }
  Chan<VethChanItem>& GetVethChan() noexcept { return vethChan_; }
  TasksMgr& GetTasksMgr() noexcept { return tasksMgr_; }
  AsyncHandlerMgr& GetAsyncHandlerMgr() noexcept { return *asyncHandlerMgr_; }
  SideJobMgr& GetSideJobMgr() noexcept { return *sideJobMgr_; }
  // The root counter vector "ctx" (main thread).
  CCounterDbVec& GetCounterDbVec() noexcept { return cdbv_; }
  PluginCtx& GetPluginCtx() noexcept { return pluginCtx_; }
  // The namespaces of this context (main thread).
  CNsRegistry& GetNsRegistry() noexcept { return nsReg_; }
  // Ticks processed; any thread may ask.
  uint64_t GetTickSim() const noexcept { return timerctx_.TicksAnyThread(); }
  double GetTickSimInSec() const noexcept { return timerctx_.TicksInSec(); }
  // Worker count for the side-job manager (SIDE_JOB_NUM_WORKERS, default 5).
  int SideJobNumWorkers() const noexcept { return sideJobNumWorkers_; }

  // Plugs the async handler manager in: `handle` runs on the main thread for every
  // message taken from `queue`; messages still queued when the loop ends are dropped.
  // Call before MainLoop; `queue` must outlive the loop.
  template <typename T>
  void PlugAsyncHandlerQueue(Chan<T>& queue, std::function<void(T&&)> handle) {
    asyncSource_ =
        Source{[&queue, handle = std::move(handle)](Select& sel) { sel.addRecv(queue, handle); },
               [&queue] {
                 while (queue.tryRecvWith([](T&&) {}) == ChanStatus::Ok) {
                 }
               }};
  }
  // Plugs the RPC server in: each request body taken from `requests` is passed to
  // `serve` and the reply is handed to `replies`, waiting until the RPC thread takes it.
  void PlugRpcQueues(Chan<std::string>& requests, Chan<std::string>& replies,
                     std::function<std::string(std::string&&)> serve);
  // Takes ownership of the management server (its queues are plugged in by the server).
  void SetRpcServer(std::unique_ptr<RpcServerIF> rpc) { rpc_ = std::move(rpc); }
  RpcServerIF* GetRpc() noexcept { return rpc_.get(); }
  // Runs the server's receive loop on a thread of its own (no-op without a server).
  void StartRpcThread();
  void SetRpcParams(bool verbose, bool capture) {
    if (rpc_) rpc_->SetRpcParams(verbose, capture);
  }
  std::string GetRpcListenAddr() const { return rpc_ ? rpc_->GetListenAddr() : std::string(); }

  // Adds a step to Delete() (run in the order added).
  void AddDeleteHook(std::function<void()> hook) { deleteHooks_.push_back(std::move(hook)); }

  uint32_t Id = 0;

 private:
  struct Source {
    std::function<void(Select&)> attach;
    std::function<void()> drain;  // on leaving the loop; may be empty
  };

  // The shutdown timer fired: shut down now.
  void OnEvent(void* a, void* b) override;
  static int readSideJobNumWorkers();
  // Hands the "ctx" vector to the metric exporters.
  static Result<void> registerObserversCounters(CCounterDbVec& vec);

  TimerCtx timerctx_;
  uint16_t rpcPort_;
  PluginCtx pluginCtx_;
  // Namespaces and their clients; goes before the timer context (client timers).
  CNsRegistry nsReg_{this};
  CHTimerObj shutdownTimer_;
  bool markForShutdown_ = false;
  Chan<VethChanItem> vethChan_{kVethQueueCapacity};
  Chan<bool> done_{0};  // closed to end the main loop
  TasksMgr tasksMgr_;
  int sideJobNumWorkers_;
  std::optional<Source> asyncSource_;
  std::optional<Source> rpcSource_;
  std::vector<std::function<void()>> deleteHooks_;
  CCounterDb timerwDb_{"timerw"};
  CCounterDbVec cdbv_{"ctx"};
  std::unique_ptr<RpcServerIF> rpc_;
  std::thread rpcThread_;  // detached: serves until the process ends
  // Declared last so that they go first: the side-job workers post to the async queue.
  std::unique_ptr<AsyncHandlerMgr> asyncHandlerMgr_;
  std::unique_ptr<SideJobMgr> sideJobMgr_;
};

}  // namespace zel
