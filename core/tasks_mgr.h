// Main-thread tasks: how other threads run code on the main loop.
//
// A sender hands a `Task` to the main loop over a rendezvous queue (capacity 0):
// `RunTask` returns once the main loop has taken the task; `RunTaskWithResult` also waits
// for the handler's result and returns exactly that value (an empty std::any included).
// Calling either from the main thread itself would wait forever.
//
// When the main loop ends, tasks on offer are taken and discarded and the queue is
// closed; from then on both calls are refused at once with an error, and a
// `RunTaskWithResult` whose task was discarded returns an error instead of waiting.
//
// A handler that runs out of memory (std::bad_alloc) fails its task, not the main loop:
// the sender gets an error whose sysErrno() is ENOMEM, and the count of such tasks
// (`TasksOutOfMemory`) goes up.
//
// Thread rules: RunTask / RunTaskWithResult from any thread but the main one;
// HandleTask and Close on the main thread.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/chan.h"
#include "core/error.h"

namespace zel {

class TaskHandler {
 public:
  virtual ~TaskHandler() = default;
  virtual std::any DoTask(std::any data) = 0;
};

// A handler made of one function.
class BasicTaskHandler : public TaskHandler {
 public:
  BasicTaskHandler() = default;
  explicit BasicTaskHandler(std::function<std::any(std::any)> f) : Func(std::move(f)) {}
  std::any DoTask(std::any data) override { return Func ? Func(std::move(data)) : std::any{}; }

  std::function<std::any(std::any)> Func;
};

struct Task {
  std::shared_ptr<TaskHandler> Handler;
  std::any Data;
  // Where the main loop puts the result (capacity 0), or null. Shared: the main loop may
  // still be inside the hand-over when the waiting sender returns.
  std::shared_ptr<Chan<std::any>> ResultChan;
};

class TasksMgr {
 public:
  TasksMgr() = default;
  TasksMgr(const TasksMgr&) = delete;
  TasksMgr& operator=(const TasksMgr&) = delete;

  // Hands the task to the main loop; returns once it was taken. Error when the task
  // queue is closed (the main loop has ended).
  Result<void> RunTask(std::shared_ptr<TaskHandler> handler, std::any data);
  // Hands the task over and waits for its result.
  Result<std::any> RunTaskWithResult(std::shared_ptr<TaskHandler> handler, std::any data);

  // Main thread: runs the task's handler (a task without one gives an empty result) and
  // hands the result to the waiting sender, if any.
  void HandleTask(Task&& task);

  // Tasks whose handler ran out of memory; any thread.
  uint64_t TasksOutOfMemory() const noexcept {
    return tasksOutOfMemory_.load(std::memory_order_relaxed);
  }

  // Main thread, on leaving the loop: takes and discards every task on offer, then
  // closes the queue. Idempotent.
  void Close();

  Chan<Task>& TasksChannel() noexcept { return tasksChannel_; }

 private:
  static void discard(Task&& task);

  Chan<Task> tasksChannel_{0};
  std::atomic<uint64_t> tasksOutOfMemory_{0};
};

// Runs `f()` on the main thread and returns its value (for void, nothing), or the
// refusal when the main loop has ended. Convenience over RunTaskWithResult.
template <typename F>
auto runOnMainThread(TasksMgr& mgr, F&& f) -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto h = std::make_shared<BasicTaskHandler>([&f](std::any) -> std::any {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return std::any(f());
    }
  });
  auto res = mgr.RunTaskWithResult(std::move(h), {});
  if (!res) return std::unexpected(res.error());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::any_cast<R>(std::move(*res));
  }
}

}  // namespace zel
