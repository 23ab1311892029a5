#include "plugins/zel_proxy/transmit/http_transmitter.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>

namespace zel::proxy {

HttpTransmitter::HttpTransmitter(HttpTransmitterSettings settings, HttpTransmitterDeps deps)
    : settings_(std::move(settings)),
      deps_(std::move(deps)),
      numWorkers_(static_cast<std::size_t>(std::max(settings_.httpTxParallel, 1))) {}

HttpTransmitter::~HttpTransmitter() {
  (void)Stop();
}

namespace {

std::size_t percentOf(std::size_t n, int percent) {
  const auto p = static_cast<std::size_t>(std::clamp(percent, 1, 100));
  return std::max<std::size_t>(1, n * p / 100);
}

}  // namespace

Result<void> HttpTransmitter::Start() {
  if (started_) return {};
  if (!spool_ && !settings_.spool.dir.empty()) {
    auto sp = Spool::Open(settings_.spool, deps_.counters, deps_.logger);
    if (!sp) return std::unexpected(sp.error());
    spool_ = std::move(*sp);
  }
  auto stop = std::make_unique<std::atomic<bool>>(false);
  const std::size_t capacity =
      numWorkers_ * static_cast<std::size_t>(std::max(settings_.httpTxChanSize, 1));
  auto queues = std::make_unique<TenantQueues>(
      capacity, percentOf(capacity, settings_.tenantSharePercent),
      percentOf(numWorkers_, settings_.tenantSharePercent), settings_.backoff);
  queues->setSpool(spool_.get());
  // Batches held behind spooled ones stay out of the pool: at most half the tenant's part.
  queues->setHoldLimit(static_cast<std::size_t>(std::max<int64_t>(shares_.maxHeld() / 2, 1)));
  std::vector<std::unique_ptr<HttpTransmitterWorker>> workers;
  workers.reserve(numWorkers_);
  for (std::size_t i = 0; i < numWorkers_; ++i) {
    auto w = HttpTransmitterWorker::Create(i, settings_, deps_, *stop, *queues, sequences_,
                                           spool_.get());
    if (!w) {
      return std::unexpected(
          Error(fmt::format("could not init worker {}, err: {}", i, w.error().text())));
    }
    workers.push_back(std::move(*w));
  }
  // The previous run's workers have ended (Stop joined them): their final per-tenant
  // counts are kept, so that the tenants' totals never go back after a restart.
  for (const auto& w : workers_) w->AddTenantsStats(retired_);
  if (queues_) {
    for (const auto& name : queues_->tenantNames()) {
      if (auto st = queues_->tenantState(name); st && st->circuitOpens != 0)
        retired_[name].CircuitOpens += st->circuitOpens;
    }
  }
  workers_ = std::move(workers);
  stop_ = std::move(stop);
  queues_ = std::move(queues);
  {
    std::lock_guard lk(endedMu_);
    ended_ = 0;
  }
  if (spool_) {
    TenantQueues* q = queues_.get();
    spool_->setOnStored([q] { q->wake(); });
  }
  started_ = true;
  threads_.reserve(numWorkers_);
  for (auto& w : workers_) {
    HttpTransmitterWorker* p = w.get();
    threads_.emplace_back([this, p] {
      p->Run();
      {
        std::lock_guard lk(endedMu_);
        ++ended_;
      }
      endedCv_.notify_all();
    });
    const std::string name = fmt::format("http-tx-{}", p->index());
    pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
  }
  return {};
}

Result<void> HttpTransmitter::Stop() {
  if (!started_) return {};
  stop_->store(true, std::memory_order_release);
  queues_->wake();
  for (auto& w : workers_) w->wake();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  if (spool_) spool_->setOnStored({});
  started_ = false;
  // What is still queued cannot be delivered now: spooled, or dropped at stop.
  queues_->closeAndDrain([this](PktsBatchPtr b) { cannotDeliverNow(std::move(b)); });
  return {};
}

bool HttpTransmitter::Drain(std::chrono::steady_clock::time_point deadline) {
  if (!started_) return true;
  queues_->close();
  bool drained = false;
  {
    std::unique_lock lk(endedMu_);
    drained = endedCv_.wait_until(lk, deadline, [&] { return ended_ == threads_.size(); });
  }
  (void)Stop();
  return drained;
}

void HttpTransmitter::cannotDeliverNow(PktsBatchPtr batch) {
  if (!batch) return;
  if (started_ || workers_.empty()) {
    // Workers busy or none built: no compressor to borrow; lost to the stop, counted
    // proxy-wide.
    bump(deps_.batchCounters.Datagrams.DroppedStop, batch->numPackets);
    putPktsBatch(deps_.pool, deps_.batchCounters, std::move(batch));
    return;
  }
  workers_.front()->setAsideBatch(std::move(batch));
}

void HttpTransmitter::refreshGauges() const {
  if (spool_) spool_->refreshGauges();
}

std::size_t HttpTransmitter::queueLength(std::size_t lane) const {
  if (lane >= numWorkers_ || !queues_) return 0;
  return queues_->size();
}

bool HttpTransmitter::trySend(std::size_t lane, PktsBatchPtr& batch) {
  if (!started_ || lane >= numWorkers_) return false;
  return queues_->push(batch);
}

void HttpTransmitter::AddTenantsStats(TenantTxCountersMap& tenants) const {
  for (const auto& [name, c] : retired_) {
    auto it = tenants.find(name);
    if (it == tenants.end()) it = tenants.emplace(name, HttpTenantTransmitterCountersNonAtomic{}).first;
    it->second.Add(c);
  }
  for (const auto& w : workers_) w->AddTenantsStats(tenants);
  auto entry = [&](const std::string& name) -> HttpTenantTransmitterCountersNonAtomic& {
    auto it = tenants.find(name);
    if (it == tenants.end()) it = tenants.emplace(name, HttpTenantTransmitterCountersNonAtomic{}).first;
    return it->second;
  };
  // Only tenants with something to report get an entry from here.
  shares_.forEach([&](const std::string& name, const TenantShare& s) {
    const uint64_t q = s.refusedQueuePkts.load(std::memory_order_relaxed);
    const uint64_t p = s.refusedPoolPkts.load(std::memory_order_relaxed);
    if (q == 0 && p == 0 && !tenants.contains(name)) return;
    auto& c = entry(name);
    c.PktsRefusedQueue += q;
    c.PktsRefusedPool += p;
  });
  if (queues_) {
    for (const auto& name : queues_->tenantNames()) {
      if (auto st = queues_->tenantState(name); st && (st->circuitOpens != 0 || tenants.contains(name))) {
        auto& c = entry(name);
        c.CircuitOpens += st->circuitOpens;
        c.CircuitOpen += st->circuitOpen ? 1 : 0;
      }
    }
  }
}

std::optional<HttpTenantTransmitterCountersNonAtomic> HttpTransmitter::GetTenantCounters(
    std::string_view tenant) const {
  TenantTxCountersMap all;
  AddTenantsStats(all);
  auto it = all.find(tenant);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

}  // namespace zel::proxy
