// HttpTransmitter: delivers packet batches to the data endpoint with `httpTxParallel`
// worker threads drawing on one queue with a FIFO per tenant (see TenantQueues and
// HttpTransmitterWorker), optionally backed by a spool on disk (see Spool).
//
// It is the accumulators' BatchSink: trySend() queues a batch without waiting and
// refuses it when the tenant's part of the queue (or the whole queue) is full or the
// transmitter is stopped; the accumulator then counts the drop and keeps the batch. The
// index passed is the batch's lane, which the batch already carries.
//
// Lifecycle: stopped (created) -> Start() opens the spool (first start only), makes the
// queue, new workers and threads -> Stop() raises the run's stop signal, interrupts
// requests in flight, joins every thread and sets aside every batch still queued
// (spooled, or dropped at stop and counted) -> Start() again makes new workers; the
// stopped workers' per-tenant counts are folded into the transmitter's then, so the
// tenants' totals only grow. The stopped workers are kept until then, so statistics read
// after a stop still see their counters. Drain() is the orderly stop: the workers post
// what is queued until a deadline, then Stop() sets aside the rest.
//
// Main thread only: Start, Stop, trySend, queueLength, workerIndex and the statistics
// calls. The workers run on their own threads (see HttpTransmitterWorker).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "plugins/zel_proxy/batch/batch_sink.h"
#include "plugins/zel_proxy/batch/tenant_share.h"
#include "plugins/zel_proxy/transmit/http_tx_settings.h"
#include "plugins/zel_proxy/transmit/http_tx_worker.h"

namespace zel::proxy {

class HttpTransmitter final : public BatchSink {
 public:
  HttpTransmitter(HttpTransmitterSettings settings, HttpTransmitterDeps deps);
  // Stops the workers first.
  ~HttpTransmitter() override;
  HttpTransmitter(const HttpTransmitter&) = delete;
  HttpTransmitter& operator=(const HttpTransmitter&) = delete;

  // Does nothing when started. A worker that cannot be built fails the start with
  // "could not init worker <i>, err: ..." and the transmitter stays stopped.
  Result<void> Start();
  // Does nothing when stopped. Returns once every worker thread has ended; a request in
  // flight is abandoned, and its batch and every batch still queued cannot be delivered
  // now (see cannotDeliverNow: spooled, or counted as dropped at stop).
  Result<void> Stop();
  // Stops after letting the workers post what is queued: the queue refuses new batches
  // and each worker ends once no batch is left in it. When `deadline` passes first,
  // Stop() cuts the rest off (posts in flight are interrupted; their batches and those
  // still queued are spooled when there is a spool, else counted in the datagrams dropped
  // at stop). Returns whether everything was handled in time. Does nothing (true) when
  // stopped.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  Result<void> OnRemove() { return Stop(); }
  bool isStarted() const noexcept { return started_; }

  // BatchSink.
  std::size_t queueLength(std::size_t workerIndex) const override;
  bool trySend(std::size_t workerIndex, PktsBatchPtr& batch) override;

  std::size_t numWorkers() const noexcept { return numWorkers_; }
  // The rotating counter the receiver factory uses to spread a tenant's exporters over
  // the workers; starts at 0 and survives restarts.
  std::size_t& workerIndex() noexcept { return workerIndex_; }
  const HttpTransmitterSettings& settings() const noexcept { return settings_; }

  // A batch that cannot be delivered now, on the main thread while stopped (the stop path
  // past its deadline): spooled when there is a spool, else dropped and counted as
  // dropped at stop.
  void cannotDeliverNow(PktsBatchPtr batch);
  // The tenants' shares of the batch pool; accumulators count against them.
  TenantShares& shares() noexcept { return shares_; }
  const Spool* spool() const noexcept { return spool_.get(); }
  // Updates the spool gauges in the transmit counters.
  void refreshGauges() const;

  // Adds every worker's per-tenant counters into `tenants`, with what the workers of
  // earlier runs (before a Stop and Start) counted, and the tenant-wide ones (refusals,
  // circuit).
  void AddTenantsStats(TenantTxCountersMap& tenants) const;
  // The tenant's counters summed over the workers of every run; none when nothing has
  // been counted for it.
  std::optional<HttpTenantTransmitterCountersNonAtomic> GetTenantCounters(
      std::string_view tenant) const;

 private:
  const HttpTransmitterSettings settings_;
  HttpTransmitterDeps deps_;
  const std::size_t numWorkers_;
  // The tenants' file-name sequence numbers, shared by all workers of every run.
  TenantSequences sequences_;
  // The current run's stop signal; a new one for every run, shared by its workers.
  std::unique_ptr<std::atomic<bool>> stop_;
  TenantShares shares_;
  std::unique_ptr<Spool> spool_;
  // The current run's queue; kept after a stop for the circuit state in statistics.
  std::unique_ptr<TenantQueues> queues_;
  std::vector<std::unique_ptr<HttpTransmitterWorker>> workers_;
  // The per-tenant counts of earlier runs' workers, folded in when they are replaced.
  TenantTxCountersMap retired_;
  std::vector<std::thread> threads_;
  // Worker threads of the current run that have returned, for Drain's bounded wait.
  std::mutex endedMu_;
  std::condition_variable endedCv_;
  std::size_t ended_ = 0;
  bool started_ = false;
  std::size_t workerIndex_ = 0;
};

}  // namespace zel::proxy
