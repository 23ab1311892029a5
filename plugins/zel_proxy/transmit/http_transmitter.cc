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

Result<void> HttpTransmitter::Start() {
  if (started_) return {};
  auto stop = std::make_unique<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<HttpTransmitterWorker>> workers;
  workers.reserve(numWorkers_);
  for (std::size_t i = 0; i < numWorkers_; ++i) {
    auto w = HttpTransmitterWorker::Create(i, settings_, deps_, *stop, sequences_);
    if (!w) {
      return std::unexpected(
          Error(fmt::format("could not init worker {}, err: {}", i, w.error().text())));
    }
    workers.push_back(std::move(*w));
  }
  // The previous run's workers have ended (Stop joined them): their final per-tenant
  // counts are kept, so that the tenants' totals never go back after a restart.
  for (const auto& w : workers_) w->AddTenantsStats(retired_);
  workers_ = std::move(workers);
  stop_ = std::move(stop);
  started_ = true;
  {
    std::lock_guard lk(endedMu_);
    ended_ = 0;
  }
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
  for (auto& w : workers_) w->wake();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  started_ = false;
  return {};
}

bool HttpTransmitter::Drain(std::chrono::steady_clock::time_point deadline) {
  if (!started_) return true;
  for (auto& w : workers_) w->queue().close();
  bool drained = false;
  {
    std::unique_lock lk(endedMu_);
    drained = endedCv_.wait_until(lk, deadline, [&] { return ended_ == threads_.size(); });
  }
  (void)Stop();
  return drained;
}

std::size_t HttpTransmitter::queueLength(std::size_t workerIndex) const {
  if (workerIndex >= workers_.size()) return 0;
  return workers_[workerIndex]->queue().size();
}

bool HttpTransmitter::trySend(std::size_t workerIndex, PktsBatchPtr& batch) {
  if (!started_ || workerIndex >= workers_.size()) return false;
  return workers_[workerIndex]->queue().trySend(batch);
}

void HttpTransmitter::AddTenantsStats(TenantTxCountersMap& tenants) const {
  for (const auto& [name, c] : retired_) {
    auto it = tenants.find(name);
    if (it == tenants.end()) it = tenants.emplace(name, HttpTenantTransmitterCountersNonAtomic{}).first;
    it->second.Add(c);
  }
  for (const auto& w : workers_) w->AddTenantsStats(tenants);
}

std::optional<HttpTenantTransmitterCountersNonAtomic> HttpTransmitter::GetTenantCounters(
    std::string_view tenant) const {
  std::optional<HttpTenantTransmitterCountersNonAtomic> sum;
  if (auto it = retired_.find(tenant); it != retired_.end()) sum = it->second;
  for (const auto& w : workers_) {
    if (auto c = w->GetTenantCounters(tenant)) {
      if (!sum) sum.emplace();
      sum->Add(*c);
    }
  }
  return sum;
}

}  // namespace zel::proxy
