// SyncPool<T>: a thread-safe pool of reusable objects.
//
// Get() hands out an idle object when there is one, otherwise asks the factory set
// with SetNew(); the factory may refuse (return null), for example when a memory
// budget is spent, and then Get() returns null too. Put() takes an object back (null
// is ignored). Clear() frees every idle object. Objects move in and out by
// std::unique_ptr, so ownership is always plain: whoever holds the pointer owns it.
//
// Thread-safe: any thread may call any operation. The factory runs on the thread that
// called Get(), outside the pool's lock, so it may be slow or use the caller's state.
// Idle objects are kept in a vector that only grows to the largest number ever idle
// at once, so steady-state Get/Put do not allocate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace zel::ds {

template <typename T>
class SyncPool {
 public:
  using Ptr = std::unique_ptr<T>;
  using Factory = std::function<Ptr()>;

  SyncPool() = default;
  explicit SyncPool(Factory factory) { SetNew(std::move(factory)); }
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;

  // Installs the factory used when no idle object exists.
  void SetNew(Factory factory) {
    std::lock_guard lk(mu_);
    factory_ = std::make_shared<const Factory>(std::move(factory));
  }

  // An idle object, else a new one from the factory; null when there is no factory or
  // the factory returns none.
  Ptr Get() {
    std::shared_ptr<const Factory> factory;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        Ptr p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
      factory = factory_;
    }
    if (!factory || !*factory) return nullptr;
    return (*factory)();
  }

  // Takes an object back for reuse; null is ignored. Never throws: when the idle list
  // cannot grow (out of memory), the object is freed instead of kept.
  void Put(Ptr p) noexcept {
    if (!p) return;
    std::lock_guard lk(mu_);
    try {
      idle_.push_back(std::move(p));
    } catch (const std::bad_alloc&) {  // `p` is still ours and goes with this scope
    }
  }

  // Frees every idle object. Objects handed out are not affected.
  void Clear() {
    std::vector<Ptr> drop;
    {
      std::lock_guard lk(mu_);
      drop.swap(idle_);
    }
    // `drop` frees the objects here, outside the lock.
  }

  // Number of idle objects (a snapshot).
  std::size_t IdleCount() const {
    std::lock_guard lk(mu_);
    return idle_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Ptr> idle_;
  // Shared so Get() can call it outside the lock while SetNew() replaces it.
  std::shared_ptr<const Factory> factory_;
};

}  // namespace zel::ds
