#include "core/tasks_mgr.h"

#include <cerrno>
#include <new>
#include <typeinfo>

namespace zel {

namespace {
constexpr const char* kQueueClosed = "task queue is closed: the main loop has ended";
constexpr const char* kDiscarded = "task discarded: the main loop has ended";
constexpr const char* kOutOfMemory = "task failed: out of memory";

// The result of a task whose handler ran out of memory. Small and trivial, so that
// handing it over needs no allocation.
struct OutOfMemoryResult {};
}  // namespace

Result<void> TasksMgr::RunTask(std::shared_ptr<TaskHandler> handler, std::any data) {
  Task t{std::move(handler), std::move(data), nullptr};
  if (!tasksChannel_.send(std::move(t))) return unexpected(kQueueClosed);
  return {};
}

Result<std::any> TasksMgr::RunTaskWithResult(std::shared_ptr<TaskHandler> handler, std::any data) {
  auto result = std::make_shared<Chan<std::any>>(0);
  Task t{std::move(handler), std::move(data), result};
  if (!tasksChannel_.send(std::move(t))) return unexpected(kQueueClosed);
  std::optional<std::any> v = result->recv();
  result->close();
  if (!v) return unexpected(kDiscarded);
  if (v->type() == typeid(OutOfMemoryResult)) return unexpected(Error(kOutOfMemory, ENOMEM));
  return std::move(*v);
}

void TasksMgr::HandleTask(Task&& task) {
  std::any result;
  try {
    if (task.Handler) result = task.Handler->DoTask(std::move(task.Data));
  } catch (const std::bad_alloc&) {
    tasksOutOfMemory_.fetch_add(1, std::memory_order_relaxed);
    result = OutOfMemoryResult{};
  }
  // The sender waits for this hand-over; it never closes the queue before taking it.
  if (task.ResultChan) task.ResultChan->send(std::move(result));
}

void TasksMgr::discard(Task&& task) {
  // A sender waiting for the result of a discarded task must not wait forever.
  if (task.ResultChan) task.ResultChan->close();
}

void TasksMgr::Close() {
  Task t;
  while (tasksChannel_.tryRecv(t) == ChanStatus::Ok) discard(std::move(t));
  tasksChannel_.close();
  // A sender that slipped in between the last take and the close failed at once.
}

}  // namespace zel
