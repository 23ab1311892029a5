// TenantQueues: the transmitter's queue, one FIFO per tenant, drawn from by every worker.
//
// Isolation: a tenant holds at most `tenantCapacity` queued batches and has at most
// `tenantInflight` batches with the workers at once, so a tenant whose endpoint is slow
// or failing fills its own part of the queue and occupies only its share of the workers;
// the other tenants keep theirs. The queue as a whole holds at most `capacity` batches.
//
// Order: a tenant's batches carry their lane (the accumulator that filled them, so one
// lane per exporter); a lane has at most one batch with the workers, and the next batch
// of a lane is the oldest queued one, so each exporter's batches leave in order while the
// lanes of a tenant are posted in parallel.
//
// Fair turns: workers take tenants round-robin. Each tenant's circuit (TenantCircuit)
// decides whether its batches are posted, set aside (circuit open), or posted as a probe.
// With a spool, a tenant whose circuit is closed and whose spool holds batches gets its
// spooled batches replayed, oldest first and one per lane at a time (Spool::take), within
// its share of the workers and interleaved with the other tenants' turns; its new batches
// wait in the queue behind them, and only those beyond half its part of the queue are set
// aside into the spool (fewer when its part of the batch pool is smaller: held batches
// must leave room for the ones being filled).
//
// Thread-safe. The main thread pushes; workers take jobs and report their outcome.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/zel_proxy/batch/batch.h"
#include "plugins/zel_proxy/transmit/tenant_circuit.h"

namespace zel::proxy {

class Spool;

struct TxJob {
  enum class Kind { Post, Probe, SetAside, Replay, ReplayProbe };
  Kind kind = Kind::Post;
  std::string tenant;
  PktsBatchPtr batch;          // Post, Probe, SetAside
  uint64_t spoolId = 0;        // Replay, ReplayProbe
  uint32_t lane = 0;
};

enum class TxOutcome {
  Answered,  // the endpoint answered (2xx, or a final 3xx/4xx)
  Failed,    // transport errors or 5xx answers after the retry budgets
  None,      // nothing learnt about the endpoint (set aside, dropped before posting)
};

struct TenantQueueState {
  std::size_t queued = 0;
  std::size_t inflight = 0;
  bool circuitOpen = false;
  uint64_t circuitOpens = 0;
};

class TenantQueues {
 public:
  TenantQueues(std::size_t capacity, std::size_t tenantCapacity, std::size_t tenantInflight,
               BackoffSettings backoff);

  // Attaches the spool (or none); call before any worker runs. Tenants that have spooled
  // batches get turns from now on.
  void setSpool(Spool* spool);
  // The most batches a tenant with spooled ones keeps queued in memory behind them (its
  // part of the batch pool allows); call before any worker runs.
  void setHoldLimit(std::size_t batches) { holdLimit_ = std::max<std::size_t>(batches, 1); }

  // Queues the batch unless the queue is closed, the tenant's part is full or the whole
  // queue is. True: the queue owns it and `batch` is null.
  bool push(PktsBatchPtr& batch);
  std::size_t size() const;

  // The next job, waiting while there is none; none once `stop` is raised, or once the
  // queue is closed (close()) and holds no batch (spooled ones stay in the spool). Out of
  // memory it throws std::bad_alloc with nothing taken.
  std::optional<TxJob> pop(const std::atomic<bool>& stop);
  // The job's outcome; frees its lane and its tenant's turn and feeds the circuit.
  void done(const TxJob& job, TxOutcome outcome);

  // Wakes waiting workers (a stop signal, or new spooled batches).
  void wake();
  // Refuses every later batch but keeps the queued ones for the workers, who end once
  // none is left (the drain at stop).
  void close();
  // Refuses every later batch and hands every queued one to `f`, oldest first per tenant.
  template <typename F>
  void closeAndDrain(F&& f) {
    std::vector<PktsBatchPtr> left;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& [name, t] : tenants_) {
        for (auto& b : t.queue) left.push_back(std::move(b));
        t.queue.clear();
      }
      total_ = 0;
    }
    cv_.notify_all();
    for (auto& b : left) f(std::move(b));
  }

  std::optional<TenantQueueState> tenantState(std::string_view tenant) const;
  std::vector<std::string> tenantNames() const;

 private:
  struct Tenant {
    std::deque<PktsBatchPtr> queue;
    std::set<uint32_t> busyLanes;
    std::size_t inflight = 0;
    TenantCircuit circuit;
  };

  std::optional<TxJob> takeLocked(std::chrono::steady_clock::time_point now);
  std::optional<TxJob> takeFrom(const std::string& name, Tenant& t,
                                std::chrono::steady_clock::time_point now);
  PktsBatchPtr takeLiveLocked(Tenant& t, uint32_t& lane);
  // Queued batches of a tenant with spooled ones from which the oldest are spooled.
  std::size_t spillMark() const noexcept {
    return std::min(std::max<std::size_t>(tenantCapacity_ / 2, 1), holdLimit_);
  }

  const std::size_t capacity_;
  const std::size_t tenantCapacity_;
  const std::size_t tenantInflight_;
  const BackoffSettings backoff_;
  std::size_t holdLimit_ = SIZE_MAX;
  Spool* spool_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Tenant, std::less<>> tenants_;
  std::string lastServed_;
  std::size_t total_ = 0;
  bool closed_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace zel::proxy
