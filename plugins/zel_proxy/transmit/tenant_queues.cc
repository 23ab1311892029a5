#include "plugins/zel_proxy/transmit/tenant_queues.h"

#include <algorithm>
#include <new>

#include "plugins/zel_proxy/transmit/spool.h"

namespace zel::proxy {
namespace {

// Workers look again this often for turns that come with time (a probe falling due).
constexpr std::chrono::milliseconds kRecheck{50};

}  // namespace

TenantQueues::TenantQueues(std::size_t capacity, std::size_t tenantCapacity,
                           std::size_t tenantInflight, BackoffSettings backoff)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      tenantCapacity_(std::max<std::size_t>(tenantCapacity, 1)),
      tenantInflight_(std::max<std::size_t>(tenantInflight, 1)),
      backoff_(backoff) {}

void TenantQueues::setSpool(Spool* spool) {
  std::lock_guard lk(mu_);
  spool_ = spool;
  if (spool_ == nullptr) return;
  for (const auto& name : spool_->tenants()) tenants_.try_emplace(name);
}

bool TenantQueues::push(PktsBatchPtr& batch) {
  if (!batch) return false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || total_ >= capacity_) return false;
    auto it = tenants_.find(batch->tenant);
    if (it == tenants_.end()) it = tenants_.try_emplace(batch->tenant).first;
    Tenant& t = it->second;
    if (t.queue.size() >= tenantCapacity_) return false;
    t.queue.push_back(std::move(batch));
    ++total_;
  }
  cv_.notify_one();
  return true;
}

std::size_t TenantQueues::size() const {
  std::lock_guard lk(mu_);
  return total_;
}

PktsBatchPtr TenantQueues::takeLiveLocked(Tenant& t, uint32_t& lane) {
  for (auto it = t.queue.begin(); it != t.queue.end(); ++it) {
    if (t.busyLanes.contains((*it)->lane)) continue;
    // The one step that allocates comes first: should it fail, nothing was taken.
    lane = (*it)->lane;
    t.busyLanes.insert(lane);
    PktsBatchPtr b = std::move(*it);
    t.queue.erase(it);
    --total_;
    return b;
  }
  return nullptr;
}

std::optional<TxJob> TenantQueues::takeFrom(const std::string& name, Tenant& t,
                                            std::chrono::steady_clock::time_point now) {
  if (t.inflight >= tenantInflight_) return std::nullopt;
  const bool spooled = spool_ != nullptr && spool_->has(name);
  TxJob job;
  job.tenant = name;
  auto live = [&](TxJob::Kind kind) -> std::optional<TxJob> {
    job.batch = takeLiveLocked(t, job.lane);
    if (!job.batch) return std::nullopt;
    job.kind = kind;
    ++t.inflight;
    return std::move(job);
  };
  auto replay = [&](TxJob::Kind kind) -> std::optional<TxJob> {
    // One record per lane at a time: the spool hands out only a lane's oldest.
    auto id = spool_->take(name);
    if (!id) return std::nullopt;
    job.kind = kind;
    job.spoolId = *id;
    ++t.inflight;
    return std::move(job);
  };

  if (t.circuit.open()) {
    if (t.circuit.probeDue(now)) {
      auto j = spooled ? replay(TxJob::Kind::ReplayProbe) : live(TxJob::Kind::Probe);
      if (j) {
        t.circuit.probeTaken();
        return j;
      }
    }
    return live(TxJob::Kind::SetAside);
  }
  if (spooled) {
    // New batches wait in memory behind the spooled ones, which leave first; only past the
    // spill mark are the oldest written to the spool to make room (writing every one
    // would bind the drain to the disk's sync rate).
    if (auto j = replay(TxJob::Kind::Replay)) return j;
    if (t.queue.size() >= spillMark()) return live(TxJob::Kind::SetAside);
    return std::nullopt;
  }
  return live(TxJob::Kind::Post);
}

std::optional<TxJob> TenantQueues::takeLocked(std::chrono::steady_clock::time_point now) {
  if (tenants_.empty()) return std::nullopt;
  // Round-robin: start with the tenant after the one served last.
  auto start = tenants_.upper_bound(lastServed_);
  auto it = start;
  for (std::size_t n = 0; n < tenants_.size(); ++n, ++it) {
    if (it == tenants_.end()) it = tenants_.begin();
    if (auto j = takeFrom(it->first, it->second, now)) {
      try {
        lastServed_ = it->first;
      } catch (const std::bad_alloc&) {  // the turn order slips once; the job is kept
      }
      return j;
    }
  }
  return std::nullopt;
}

std::optional<TxJob> TenantQueues::pop(const std::atomic<bool>& stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return std::nullopt;
    if (closed_ && total_ == 0) return std::nullopt;
    if (auto j = takeLocked(std::chrono::steady_clock::now())) return j;
    cv_.wait_for(lk, kRecheck);
  }
}

void TenantQueues::done(const TxJob& job, TxOutcome outcome) {
  bool wakeAll = false;
  {
    std::lock_guard lk(mu_);
    auto it = tenants_.find(job.tenant);
    if (it == tenants_.end()) return;
    Tenant& t = it->second;
    const bool wasOpen = t.circuit.open();
    if (t.inflight > 0) --t.inflight;
    const bool replay = job.kind == TxJob::Kind::Replay || job.kind == TxJob::Kind::ReplayProbe;
    if (!replay) t.busyLanes.erase(job.lane);
    const bool probe = job.kind == TxJob::Kind::Probe || job.kind == TxJob::Kind::ReplayProbe;
    switch (outcome) {
      case TxOutcome::Answered:
        t.circuit.answered();
        break;
      case TxOutcome::Failed:
        t.circuit.failed(std::chrono::steady_clock::now(), backoff_, rng_);
        break;
      case TxOutcome::None:
        if (probe) t.circuit.probeAbandoned();
        break;
    }
    // A circuit that turned changes what all of the tenant's batches may do, and so does
    // the end of its spool (the batches held behind it may go); a drained queue ends every
    // worker.
    wakeAll = t.circuit.open() != wasOpen || (closed_ && total_ == 0) ||
              (replay && spool_ != nullptr && !spool_->has(job.tenant));
  }
  // Otherwise the job freed one lane and one of its tenant's turns: one more job at most,
  // so one worker is woken (waking all of them costs every idle worker a wake-up per
  // batch).
  if (wakeAll) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void TenantQueues::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void TenantQueues::wake() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

std::optional<TenantQueueState> TenantQueues::tenantState(std::string_view tenant) const {
  std::lock_guard lk(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return std::nullopt;
  const Tenant& t = it->second;
  return TenantQueueState{t.queue.size(), t.inflight, t.circuit.open(), t.circuit.opens()};
}

std::vector<std::string> TenantQueues::tenantNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, t] : tenants_) out.push_back(name);
  return out;
}

}  // namespace zel::proxy
