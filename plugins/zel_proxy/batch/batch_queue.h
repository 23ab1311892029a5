// BatchQueue: one transmitter worker's bounded queue of packet batches.
//
// The main thread puts batches in without ever waiting (a full or closed queue refuses
// the batch and leaves it with the caller); the worker takes them out one by one,
// waiting while the queue is empty until a batch comes or its run is stopped. Storage is
// a ring allocated once, so queueing allocates nothing.
//
// Thread-safe: any thread may call any operation; in the program the main thread calls
// trySend()/size() and the worker thread pop()/closeAndDrain().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "plugins/zel_proxy/batch/batch.h"

namespace zel::proxy {

class BatchQueue {
 public:
  // Room for `capacity` batches; at least one.
  explicit BatchQueue(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues the batch when there is room and the queue is open: the queue owns it and
  // `batch` is null. Otherwise returns false and leaves `batch` alone.
  bool trySend(PktsBatchPtr& batch) {
    if (!batch) return false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || count_ == ring_.size()) return false;
      ring_[(head_ + count_) % ring_.size()] = std::move(batch);
      ++count_;
    }
    cv_.notify_one();
    return true;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::size_t capacity() const noexcept { return ring_.size(); }

  // The next batch, waiting while the queue is empty; null once `stop` is raised (it is
  // checked first, so a stopped worker takes nothing more) or the queue is closed.
  PktsBatchPtr pop(const std::atomic<bool>& stop) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stop.load(std::memory_order_acquire) || closed_ || count_ != 0; });
    if (stop.load(std::memory_order_acquire) || count_ == 0) return nullptr;
    PktsBatchPtr b = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return b;
  }

  // Wakes a waiting pop() so it sees a stop signal raised outside the queue. Taking the
  // lock orders the wake-up after the waiter's check of the signal.
  void wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  // Refuses every later batch but keeps the queued ones: pop() hands them out and then,
  // once the queue is empty, answers null instead of waiting (a worker's drain at stop).
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Refuses every later batch and hands each queued one to `f`, oldest first.
  template <typename F>
  void closeAndDrain(F&& f) {
    std::vector<PktsBatchPtr> left;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      left.reserve(count_);
      for (; count_ != 0; --count_) {
        left.push_back(std::move(ring_[head_]));
        head_ = (head_ + 1) % ring_.size();
      }
    }
    cv_.notify_all();
    for (auto& b : left) f(std::move(b));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PktsBatchPtr> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace zel::proxy
