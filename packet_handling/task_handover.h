// TaskHandover: runs control tasks on a polling worker thread (the reader's receive
// thread, the mirror's sending thread) and waits for each.
//
// A caller posts one task at a time; the worker picks it up at its next control point
// (`RunPending`), runs it and wakes the caller, which then runs the task's `PostRun` on
// its own thread. The owner's mutex orders posting against the worker's start and exit:
// the worker sets its running flag under that mutex and, on its way out, runs a pending
// task before clearing the flag under the same mutex, so a posted task is always run.
// While the worker does not run, the caller runs the task itself and keeps the mutex
// until it is done, so the worker cannot start meanwhile.
//
// `Task` offers `Run(Owner&)` and `PostRun()`. Thread-safe as described: `Post` from
// control threads, `RunPending` from the worker only.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "packet_handling/futex.h"

namespace zel::native {

template <typename Task, typename Owner>
class TaskHandover {
 public:
  // `lock` holds the owner's mutex and `running` is the worker's running flag read under
  // it. Returns 0 once the task and its PostRun ran, or -1 with errno EINVAL (no task) or
  // EBUSY (another caller's task is still pending).
  int Post(Task* task, Owner& owner, std::unique_lock<std::mutex> lock, bool running) {
    if (task == nullptr) {
      errno = EINVAL;
      return -1;
    }
    if (!running) {
      task->Run(owner);
      lock.unlock();
      task->PostRun();
      return 0;
    }
    if (posted_.load(std::memory_order_acquire) - done_.load(std::memory_order_acquire) == 1) {
      errno = EBUSY;
      return -1;
    }
    const uint64_t done = done_.load(std::memory_order_acquire);
    pending_.store(task, std::memory_order_release);
    posted_.fetch_add(1, std::memory_order_acq_rel);
    lock.unlock();
    while (done_.load(std::memory_order_acquire) == done) futexWaitLow(done_, done, nullptr);
    errno = 0;  // finding the task already done is no error
    task->PostRun();
    return 0;
  }

  // Worker side: runs the pending task, if any. True when one ran.
  bool RunPending(Owner& owner) {
    if (posted_.load(std::memory_order_acquire) == done_.load(std::memory_order_relaxed)) {
      return false;
    }
    Task* task = pending_.load(std::memory_order_acquire);
    if (task == nullptr) return false;
    task->Run(owner);
    // The task lives on the caller's stack: it must not be touched after this increment.
    done_.fetch_add(1, std::memory_order_release);
    futexWakeLow(done_, 1);
    return true;
  }

 private:
  std::atomic<Task*> pending_{nullptr};
  alignas(64) std::atomic<uint64_t> posted_{0};
  alignas(64) std::atomic<uint64_t> done_{0};
};

}  // namespace zel::native
