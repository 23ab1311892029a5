// TenantShare: one tenant's part of the resources all tenants draw on (the batch pool and
// the transmitter's queue), so that a tenant whose endpoint is slow or failing fills its
// own part and no more, and the other tenants keep theirs.
//
// `held` counts the tenant's batches that are out of the pool (open in an accumulator,
// queued, or being posted); an accumulator takes no new batch for the tenant while it is
// at `maxHeld`. The refusal counters are in datagrams, the unit the tenant loses.
//
// Thread-safe: the main thread takes batches and counts refusals, the transmitter workers
// give batches back; every field is atomic (relaxed: independent counts). A share handed
// out by TenantShares lives as long as the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zel::proxy {

struct TenantShare {
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> maxHeld{std::numeric_limits<int64_t>::max()};
  // Datagrams dropped because the tenant's part of the pool was in use.
  std::atomic<uint64_t> refusedPoolPkts{0};
  // Datagrams of batches refused because the tenant's part of the queue was full.
  std::atomic<uint64_t> refusedQueuePkts{0};

  bool full() const noexcept {
    return held.load(std::memory_order_relaxed) >= maxHeld.load(std::memory_order_relaxed);
  }
};

// The shares of all tenants seen, each with the same limit.
class TenantShares {
 public:
  explicit TenantShares(int64_t maxHeld = std::numeric_limits<int64_t>::max())
      : maxHeld_(maxHeld) {}

  void setMaxHeld(int64_t maxHeld) {
    std::lock_guard lk(mu_);
    maxHeld_ = maxHeld;
    for (auto& [name, s] : shares_) s->maxHeld.store(maxHeld, std::memory_order_relaxed);
  }

  int64_t maxHeld() const {
    std::lock_guard lk(mu_);
    return maxHeld_;
  }

  TenantShare& of(std::string_view tenant) {
    std::lock_guard lk(mu_);
    auto it = shares_.find(tenant);
    if (it == shares_.end()) {
      it = shares_.emplace(std::string(tenant), std::make_unique<TenantShare>()).first;
      it->second->maxHeld.store(maxHeld_, std::memory_order_relaxed);
    }
    return *it->second;
  }

  // Calls f(name, share) for every tenant seen.
  template <typename F>
  void forEach(F&& f) const {
    std::lock_guard lk(mu_);
    for (const auto& [name, s] : shares_) f(name, *s);
  }

 private:
  mutable std::mutex mu_;
  int64_t maxHeld_;
  std::map<std::string, std::unique_ptr<TenantShare>, std::less<>> shares_;
};

}  // namespace zel::proxy
