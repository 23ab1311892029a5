// Channels: bounded queues between threads, and a select over several of them.
//
// `Chan<T>` is a bounded FIFO. Capacity 0 is a true rendezvous: a sender returns only once
// a receiver has taken its item. With capacity N, up to N items wait in a ring allocated
// once at construction; further senders wait in line and their items enter the ring, in
// order, as receivers make room. Sending never allocates.
//
//   send(v)        waits for room (or a receiver); false once the channel is closed.
//   trySend(v)     never waits: false when full or closed ("drop when full").
//   recv()         waits for an item; std::nullopt once the channel is closed and empty.
//   tryRecv(out)   never waits.
//   close()        idempotent. Waiting and later senders fail at once; items already in
//                  the ring can still be received, then receivers get "closed".
//
// A send that fails leaves its argument untouched (nothing is moved from it), so the
// caller still owns what it tried to send (for example a batch to give back to a pool).
//
// `Select` lets one thread (the main loop) wait on a small fixed set of channels: each
// `runOnce()` waits until at least one channel has an item or is closed, picks one of the
// ready channels uniformly at random, receives exactly one item from it and runs that
// case's handler. One busy channel therefore cannot starve the others.
//
// Thread safety: every Chan operation may be called from any thread. A Select is used by
// one thread at a time. Lifetime: a Chan must outlive every call on it, including calls
// that have already handed over their item but not yet returned; a channel used for one
// exchange between two threads is therefore shared (std::shared_ptr) rather than living
// on one side's stack. A Select must be destroyed before the channels it watches.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zel {

enum class ChanStatus : uint8_t {
  Ok,       // an item was sent or received
  Empty,    // try-receive: nothing to take right now
  Full,     // try-send: no room and no receiver waiting
  Closed,   // the channel is closed (and, for receives, drained)
  Timeout,  // a timed wait ran out
};

namespace internal {

// The wake-up point of one Select, shared by the channels it watches. A channel bumps
// `seq` when it turns ready; the Select sleeps only while `seq` has not moved since it
// last looked at the channels, so no wake-up is lost.
class ChanWaiter {
 public:
  void notify() {
    std::lock_guard lk(mu_);
    ++seq_;
    cv_.notify_one();
  }
  uint64_t seq() {
    std::lock_guard lk(mu_);
    return seq_;
  }
  // Waits until `seq` differs from `seen` or the deadline passes; true when it moved.
  bool waitChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lk, [&] { return seq_ != seen; });
      return true;
    }
    return cv_.wait_until(lk, deadline, [&] { return seq_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
};

// Doubly linked list of waiting operations; nodes live on the waiting threads' stacks.
template <typename Node>
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  size_t size() const noexcept { return size_; }
  void pushBack(Node* n) noexcept {
    ++size_;
    n->next = nullptr;
    n->prev = tail_;
    if (tail_) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
  }
  void remove(Node* n) noexcept {
    --size_;
    if (n->prev) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    n->next = n->prev = nullptr;
  }
  Node* popFront() noexcept {
    Node* n = head_;
    if (n) remove(n);
    return n;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  size_t size_ = 0;
};

enum class NodeState : uint8_t { Waiting, Done, Closed };

// The part of a channel a Select needs, independent of the item type.
class ChanBase {
 public:
  ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  // True when a receive would not wait: an item is buffered or offered, or the channel
  // is closed. Read without the lock; a stale answer only costs the Select another look.
  bool recvReady() const noexcept { return recvReady_.load(std::memory_order_acquire); }

  void attachWaiter(ChanWaiter* w) {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  void detachWaiter(ChanWaiter* w) {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }

 protected:
  ~ChanBase() = default;

  // Called with mu_ held after every change of state.
  void publishReady(bool ready) {
    bool was = recvReady_.load(std::memory_order_relaxed);
    if (was == ready) return;
    recvReady_.store(ready, std::memory_order_release);
    // Only the turn to ready wakes selects: while the channel stays ready a select
    // that looks will see it.
    if (ready) {
      for (ChanWaiter* w : waiters_) w->notify();
    }
  }

  mutable std::mutex mu_;
  std::atomic<bool> recvReady_{false};
  std::vector<ChanWaiter*> waiters_;  // guarded by mu_
};

}  // namespace internal

template <typename T>
class Chan : public internal::ChanBase {
  static_assert(std::is_move_constructible_v<T>, "channel items must be movable");

 public:
  using Clock = std::chrono::steady_clock;

  explicit Chan(size_t capacity) : cap_(capacity), ring_(capacity) {}
  ~Chan() {
    ZEL_CHECK(sendq_.empty() && recvq_.empty(), "channel destroyed while a thread waits on it");
    ZEL_CHECK(waiters_.empty(), "channel destroyed while a select watches it");
  }

  size_t capacity() const noexcept { return cap_; }
  // Items in the ring now (a hint when read by another thread than the receiver).
  size_t size() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Threads blocked in a send or a receive right now (for tests and diagnostics).
  size_t waitingSenders() const {
    std::lock_guard lk(mu_);
    return sendq_.size();
  }
  size_t waitingReceivers() const {
    std::lock_guard lk(mu_);
    return recvq_.size();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Blocking send. Returns false, leaving `v` untouched, when the channel is (or gets)
  // closed before a receiver or the ring took the item.
  bool send(T&& v) { return sendImpl(v, Clock::time_point::max(), true) == ChanStatus::Ok; }
  bool send(const T& v) {
    T copy(v);
    return send(std::move(copy));
  }
  // Send that gives up at the deadline (ChanStatus::Timeout, `v` untouched).
  ChanStatus sendUntil(T&& v, Clock::time_point deadline) { return sendImpl(v, deadline, true); }
  ChanStatus sendFor(T&& v, Clock::duration timeout) {
    return sendImpl(v, Clock::now() + timeout, true);
  }
  // Non-blocking send: Ok, Full (no room and no receiver blocked in recv) or Closed.
  ChanStatus trySend(T&& v) { return sendImpl(v, Clock::time_point::min(), false); }
  ChanStatus trySend(const T& v) {
    T copy(v);
    return trySend(std::move(copy));
  }

  // Blocking receive; std::nullopt when the channel is closed and drained.
  std::optional<T> recv() {
    std::optional<T> out;
    recvImpl([&](T&& x) { out.emplace(std::move(x)); }, Clock::time_point::max(), true);
    return out;
  }
  // Receive into `out`: Ok, Closed, or Timeout when the deadline passes first.
  ChanStatus recvUntil(T& out, Clock::time_point deadline) {
    return recvImpl([&](T&& x) { out = std::move(x); }, deadline, true);
  }
  ChanStatus recvFor(T& out, Clock::duration timeout) {
    return recvUntil(out, Clock::now() + timeout);
  }
  // Non-blocking receive: Ok, Empty or Closed.
  ChanStatus tryRecv(T& out) {
    return recvImpl([&](T&& x) { out = std::move(x); }, Clock::time_point::min(), false);
  }
  // Non-blocking receive handing the item to `sink(T&&)` (no default-constructed T).
  template <typename Sink>
  ChanStatus tryRecvWith(Sink&& sink) {
    return recvImpl(sink, Clock::time_point::min(), false);
  }

  // Closes the channel; waiting senders fail, waiting receivers get Closed once the ring
  // is empty (they only wait when it is). Closing twice does nothing.
  void close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Wake-ups are issued under the lock: a woken thread must retake mu_ before it can
    // return, so nothing it owns (the node) goes away while we still touch it.
    while (SendNode* n = sendq_.popFront()) {
      n->state = internal::NodeState::Closed;
      n->cv.notify_one();
    }
    while (RecvNode* n = recvq_.popFront()) {
      n->state = internal::NodeState::Closed;
      n->cv.notify_one();
    }
    publishReady(true);
  }

 private:
  struct SendNode {
    explicit SendNode(T* it) : item(it) {}
    T* item;
    SendNode* next = nullptr;
    SendNode* prev = nullptr;
    std::condition_variable cv;
    internal::NodeState state = internal::NodeState::Waiting;
  };
  struct RecvNode {
    std::optional<T> value;
    RecvNode* next = nullptr;
    RecvNode* prev = nullptr;
    std::condition_variable cv;
    internal::NodeState state = internal::NodeState::Waiting;
  };

  bool readyLocked() const noexcept { return count_ > 0 || !sendq_.empty() || closed_; }

  ChanStatus sendImpl(T& v, Clock::time_point deadline, bool blocking) {
    std::unique_lock lk(mu_);
    if (closed_) return ChanStatus::Closed;
    // A receiver blocked in recv() means the ring is empty: hand the item over directly.
    if (RecvNode* r = recvq_.popFront()) {
      r->value.emplace(std::move(v));
      r->state = internal::NodeState::Done;
      r->cv.notify_one();
      return ChanStatus::Ok;
    }
    if (count_ < cap_) {
      ring_[(head_ + count_) % cap_].emplace(std::move(v));
      ++count_;
      publishReady(true);
      return ChanStatus::Ok;
    }
    if (!blocking) return ChanStatus::Full;
    SendNode node(&v);
    sendq_.pushBack(&node);
    publishReady(true);
    if (!waitNode(lk, node, deadline)) {
      sendq_.remove(&node);
      publishReady(readyLocked());
      return ChanStatus::Timeout;
    }
    return node.state == internal::NodeState::Done ? ChanStatus::Ok : ChanStatus::Closed;
  }

  template <typename Sink>
  ChanStatus recvImpl(Sink&& sink, Clock::time_point deadline, bool blocking) {
    std::unique_lock lk(mu_);
    if (std::optional<T> item = takeLocked()) {
      lk.unlock();
      sink(std::move(*item));
      return ChanStatus::Ok;
    }
    if (closed_) return ChanStatus::Closed;
    if (!blocking) return ChanStatus::Empty;
    RecvNode node;
    recvq_.pushBack(&node);
    if (!waitNode(lk, node, deadline)) {
      recvq_.remove(&node);
      return ChanStatus::Timeout;
    }
    if (node.state == internal::NodeState::Closed) return ChanStatus::Closed;
    lk.unlock();
    sink(std::move(*node.value));
    return ChanStatus::Ok;
  }

  // Takes the next item with mu_ held: from the ring (refilling it from the first waiting
  // sender) or, with an empty ring, straight from the first waiting sender.
  std::optional<T> takeLocked() {
    std::optional<T> out;
    if (count_ > 0) {
      std::optional<T>& slot = ring_[head_];
      out.emplace(std::move(*slot));
      slot.reset();
      head_ = (head_ + 1) % cap_;
      --count_;
      if (SendNode* s = sendq_.popFront()) {
        ring_[(head_ + count_) % cap_].emplace(std::move(*s->item));
        ++count_;
        s->state = internal::NodeState::Done;
        s->cv.notify_one();
      }
    } else if (SendNode* s = sendq_.popFront()) {
      out.emplace(std::move(*s->item));
      s->state = internal::NodeState::Done;
      s->cv.notify_one();
    } else {
      return out;
    }
    publishReady(readyLocked());
    return out;
  }

  // Waits for the node to leave the Waiting state; false on timeout (still Waiting).
  template <typename Node>
  static bool waitNode(std::unique_lock<std::mutex>& lk, Node& node, Clock::time_point deadline) {
    auto settled = [&] { return node.state != internal::NodeState::Waiting; };
    if (deadline == Clock::time_point::max()) {
      node.cv.wait(lk, settled);
      return true;
    }
    return node.cv.wait_until(lk, deadline, settled);
  }

  const size_t cap_;
  std::vector<std::optional<T>> ring_;  // guarded by mu_ (as is everything below)
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  internal::WaitList<SendNode> sendq_;
  internal::WaitList<RecvNode> recvq_;
};

// Waits on several channels at once (see the top of this file). Handlers run on the
// calling thread, outside every channel lock, and may use the channels freely.
class Select {
 public:
  static constexpr size_t kMaxCases = 16;

  Select() : rng_(std::random_device{}() | 1) {}
  ~Select() {
    for (auto& c : cases_) c->chan->detachWaiter(&waiter_);
  }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Adds a receive case. `onItem(T&&)` runs for each item taken; `onClosed()` runs each
  // time the case is picked while its channel is closed and drained, unless it disables
  // the case. Without `onClosed`, a closed channel disables its case. Returns the index.
  template <typename T, typename OnItem, typename OnClosed>
  size_t addRecv(Chan<T>& ch, OnItem onItem, OnClosed onClosed) {
    ZEL_CHECK(cases_.size() < kMaxCases, "too many select cases");
    auto c =
        std::make_unique<RecvCase<T, OnItem, OnClosed>>(ch, std::move(onItem), std::move(onClosed));
    c->chan = &ch;
    size_t idx = cases_.size();
    c->index = idx;
    cases_.push_back(std::move(c));
    ch.attachWaiter(&waiter_);
    return idx;
  }
  template <typename T, typename OnItem>
  size_t addRecv(Chan<T>& ch, OnItem onItem) {
    return addRecv(ch, std::move(onItem), DisableOnClose{});
  }

  void disable(size_t idx) { cases_.at(idx)->enabled = false; }
  void enable(size_t idx) { cases_.at(idx)->enabled = true; }
  bool enabled(size_t idx) const { return cases_.at(idx)->enabled; }
  size_t size() const noexcept { return cases_.size(); }

  // Handles one item (or one close) from a ready case chosen at random and returns the
  // case index; -1 at once when no case is enabled.
  int runOnce() { return runImpl(std::chrono::steady_clock::time_point::max()); }
  // Same, giving up at the deadline (-1).
  int runOnceUntil(std::chrono::steady_clock::time_point deadline) { return runImpl(deadline); }
  int runOnceFor(std::chrono::steady_clock::duration timeout) {
    return runImpl(std::chrono::steady_clock::now() + timeout);
  }

 private:
  struct CaseBase {
    virtual ~CaseBase() = default;
    // Tries to take one item (or the close) and run the handler; false when another
    // receiver was quicker and nothing was there.
    virtual bool fire() = 0;
    internal::ChanBase* chan = nullptr;
    size_t index = 0;
    bool enabled = true;
  };

  struct DisableOnClose {};

  template <typename T, typename OnItem, typename OnClosed>
  struct RecvCase final : CaseBase {
    RecvCase(Chan<T>& c, OnItem i, OnClosed cl)
        : ch(c), onItem(std::move(i)), onClosed(std::move(cl)) {}
    bool fire() override {
      std::optional<T> item;
      ChanStatus st = ch.tryRecvWith([&](T&& x) { item.emplace(std::move(x)); });
      if (st == ChanStatus::Ok) {
        onItem(std::move(*item));
        return true;
      }
      if (st == ChanStatus::Closed) {
        if constexpr (std::is_same_v<OnClosed, DisableOnClose>) {
          enabled = false;
        } else {
          onClosed();
        }
        return true;
      }
      return false;
    }
    Chan<T>& ch;
    OnItem onItem;
    OnClosed onClosed;
  };

  int runImpl(std::chrono::steady_clock::time_point deadline) {
    std::array<CaseBase*, kMaxCases> ready;
    for (;;) {
      uint64_t seen = waiter_.seq();
      size_t n = 0;
      bool any = false;
      for (auto& c : cases_) {
        if (!c->enabled) continue;
        any = true;
        if (c->chan->recvReady()) ready[n++] = c.get();
      }
      if (!any) return -1;
      while (n > 0) {
        size_t pick = pickBelow(n);
        CaseBase* c = ready[pick];
        if (c->fire()) return static_cast<int>(c->index);
        ready[pick] = ready[--n];  // taken by someone else meanwhile: try the others
      }
      if (!waiter_.waitChange(seen, deadline)) return -1;
    }
  }

  // Uniform in [0, n) (xorshift64*, then a multiply-shift reduction).
  size_t pickBelow(size_t n) noexcept {
    if (n == 1) return 0;
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    uint32_t r = static_cast<uint32_t>((rng_ * 2685821657736338717ULL) >> 32);
    return static_cast<size_t>((static_cast<uint64_t>(r) * n) >> 32);
  }

  internal::ChanWaiter waiter_;
  std::vector<std::unique_ptr<CaseBase>> cases_;
  uint64_t rng_;
};

}  // namespace zel
