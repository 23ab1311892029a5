#include "core/tasks_mgr.h"

namespace zel {

namespace {
constexpr const char* kQueueClosed = "task queue is closed: the main loop has ended";
constexpr const char* kDiscarded = "task discarded: the main loop has ended";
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
  return std::move(*v);
}

void TasksMgr::HandleTask(Task&& task) {
  std::any result;
  if (task.Handler) result = task.Handler->DoTask(std::move(task.Data));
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
