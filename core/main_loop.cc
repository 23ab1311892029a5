// CThreadCtx::MainLoop: the main thread's event loop.
#include "core/log.h"
#include "core/thread_ctx.h"

namespace zel {

void CThreadCtx::MainLoop(std::mutex* lock, CpuLimiterIF* limiter) {
  if (limiter != nullptr) publishCpuLimiter(limiter);

  bool leave = false;
  Select sel;
  sel.addRecv(
      done_, [](bool) {}, [&] { leave = true; });
  sel.addRecv(tasksMgr_.TasksChannel(), [this](Task&& t) { tasksMgr_.HandleTask(std::move(t)); });
  if (asyncSource_) asyncSource_->attach(sel);
  sel.addRecv(vethChan_, [](VethChanItem&& item) {
    if (item.Veth != nullptr) item.Veth->OnRxStream(item.Index);
  });
  sel.addRecv(timerctx_.GetC(), [this](BufferedTimer::TickTime) { HandleMainTimerTicks(); });
  if (rpcSource_) rpcSource_->attach(sel);

  for (;;) {
    if (lock != nullptr) lock->lock();
    cpuLimiterWait("Main loop");
    // Only `done` closing ends the loop; -1 (no source left) cannot happen while it is
    // open, but must not spin either.
    if (sel.runOnce() < 0 || leave) break;
    if (lock != nullptr) lock->unlock();
  }

  // Leaving: drop what is still queued and turn later senders away at once.
  if (asyncSource_ && asyncSource_->drain) asyncSource_->drain();
  tasksMgr_.Close();
  vethChan_.close();
  SyncLoggers();
  if (lock != nullptr) lock->unlock();
}

}  // namespace zel
