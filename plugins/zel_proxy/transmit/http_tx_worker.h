// HttpTransmitterWorker: one sender thread of the HTTP transmitter.
//
// It takes jobs from the transmitter's shared queue (TenantQueues) one by one. For a
// batch it finds or creates the tenant's transmitter, writes the request body's metadata
// block into its one reused request buffer, followed there by the batch content when it is
// Zstandard-compressed (uncompressed content is sent from the batch in place), POSTs it
// with the tenant's headers, repeats the request after transport errors and after 5xx
// answers within two separate budgets, spacing the attempts with jittered exponential
// back-off, counts the outcome, and returns the batch to the pool. A batch that cannot be
// delivered now (budgets spent, circuit open, too many batches of its tenant waiting
// behind the spool) goes through setAside(): into the spool when there
// is one, else dropped and counted in datagrams. A replay job posts a spooled record
// again, with its stored file name and compression. Every step that uses CPU or waits on
// the network passes the process CPU limiter.
//
// Thread rules: the worker thread (Run) alone uses the HTTP client, the request buffer,
// the compressor and the tenant map's writes (after Run has returned, the main thread may
// call setAsideBatch for what was left queued at stop). The main thread wakes the worker
// at stop (wake()), and walks the tenant map
// for statistics (AddTenantsStats, GetTenantCounters); the map's mutex is taken by the
// worker only when it inserts a tenant, and by the walk, so the two never overlap, and
// the worker's own lookups need no lock because it is the map's only writer.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <random>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "plugins/zel_proxy/batch/batch.h"
#include "plugins/zel_proxy/http_client/http_post_client.h"
#include "plugins/zel_proxy/transmit/http_tx_settings.h"
#include "plugins/zel_proxy/transmit/spool.h"
#include "plugins/zel_proxy/transmit/tenant_queues.h"
#include "plugins/zel_proxy/transmit/tenant_transmitter.h"

namespace zel::proxy {

class HttpTransmitterWorker {
 public:
  // Builds a worker: its compressor (when compressing) and HTTP client. `stop` is the
  // run's stop signal, `queues` the run's queue, `sequences` the transmitter's tenant
  // sequence numbers and `spool` the spool (or none); all must outlive the worker.
  // Errors: "could not create compressor, err: ..." or "could not create client, err: ...".
  static Result<std::unique_ptr<HttpTransmitterWorker>> Create(
      std::size_t index, const HttpTransmitterSettings& settings, const HttpTransmitterDeps& deps,
      const std::atomic<bool>& stop, TenantQueues& queues, TenantSequences& sequences,
      Spool* spool);
  ~HttpTransmitterWorker();
  HttpTransmitterWorker(const HttpTransmitterWorker&) = delete;
  HttpTransmitterWorker& operator=(const HttpTransmitterWorker&) = delete;

  // The worker loop; returns once the stop signal is raised.
  void Run();
  // Makes a waiting, backing-off or posting Run() notice the stop signal. Any thread.
  void wake() noexcept;
  // A batch that cannot be delivered now: spooled when there is a spool, else dropped and
  // counted; then back to the pool. The worker thread, or any one thread once Run ended.
  void setAsideBatch(PktsBatchPtr batch);

  std::size_t index() const noexcept { return index_; }

  // Adds every tenant transmitter's counters into `tenants` (new entries as needed).
  void AddTenantsStats(TenantTxCountersMap& tenants) const;
  // The tenant's counters now, or none when this worker has not seen the tenant.
  std::optional<HttpTenantTransmitterCountersNonAtomic> GetTenantCounters(
      std::string_view tenant) const;

 private:
  HttpTransmitterWorker(std::size_t index, const HttpTransmitterSettings& settings,
                        const HttpTransmitterDeps& deps, const std::atomic<bool>& stop,
                        TenantQueues& queues, TenantSequences& sequences, Spool* spool);

  TxOutcome sendBatch(const pktsBatch& batch, TxJob::Kind kind);
  TxOutcome replay(const TxJob& job);
  // What becomes of a job whose handling ran out of memory.
  TxOutcome outOfMemory(const TxJob& job) noexcept;
  Result<void> buildBody(const pktsBatch& batch, const std::string& fileName,
                         HttpTenantTransmitter& tt);
  // Posts the request buffer; Failed when the budgets ran out on transport errors or 5xx
  // answers (a probe gets one attempt), Answered for any final answer, None when the
  // request could not be made.
  TxOutcome postBody(const std::string& fileName, HttpTenantTransmitter& tt, bool compressed,
                     uint32_t numPackets, bool probe);
  // Why a batch is set aside; decides its drop counter when no spool takes it.
  enum class SetAsideCause { PostFailed, CircuitOpen, Stop };
  // Into the spool (counted as spooled), else one drop counter: at stop while stopping,
  // else post failed (PostFailed) or undelivered (the circuit was open).
  void setAside(HttpTenantTransmitter& tt, const pktsBatch& batch, const std::string& fileName,
                SetAsideCause cause);
  // The batch was not delivered: http_tx_posts_failed (tenant and proxy-wide) unless its
  // last answer was a 5xx, which the status counters hold.
  void countNotDelivered(HttpTenantTransmitter& tt);
  // The batch's datagrams are lost: its posts failed (tenant and proxy-wide counts).
  void dropPostFailed(HttpTenantTransmitter& tt, const pktsBatch& batch);
  // The batch's datagrams are lost to the stop; the stop path counts every batch it
  // discards through this.
  void dropAtStop(const pktsBatch& batch);
  bool stopping() const noexcept { return stop_.load(std::memory_order_acquire); }
  // Waits out one back-off step; false when the stop signal came first.
  bool backoff(int step);
  Result<void> compressContent(const pktsBatch& batch);
  Result<HttpHeaderList> createHttpPostRequest(HttpTenantTransmitter& tt,
                                               const std::string& fileName, bool compressed);
  HttpTenantTransmitter* findOrCreateTenant(const std::string& tenant, Error& err);
  void returnBatch(PktsBatchPtr batch) noexcept;
  bool requestBufferIntact() const noexcept;

  const std::size_t index_;
  const HttpTransmitterSettings settings_;
  HttpTransmitterDeps deps_;
  const std::atomic<bool>& stop_;
  TenantQueues& queues_;
  TenantSequences& sequences_;
  Spool* spool_;
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  std::minstd_rand rng_;
  // The last post ended on a 5xx answer (not a transport error).
  bool last5xx_ = false;
  // The last post ended on a 2xx answer.
  bool lastSuccess_ = false;
  std::unique_ptr<HttpPostClient> client_;
  struct ZstdCCtxDeleter {
    void operator()(void* cctx) const noexcept;
  };
  std::unique_ptr<void, ZstdCCtxDeleter> cctx_;
  // The request body: reqBuffer_, then bodyContent_ (the batch content sent in place, or
  // empty when reqBuffer_ holds the whole body).
  std::array<std::string_view, 2> bodyParts() const noexcept { return {reqBuffer_, bodyContent_}; }
  std::size_t bodySize() const noexcept { return reqBuffer_.size() + bodyContent_.size(); }
  std::string reqBuffer_;
  std::string_view bodyContent_;
  HttpPostResponse response_;
  mutable std::mutex tenantsMu_;
  std::map<std::string, std::unique_ptr<HttpTenantTransmitter>, std::less<>> tenantTransmitters_;
};

// The request headers as the debug log shows them, Go-map style
// ("map[Name:[v1 v2] ...]", names sorted), with every Authorization value replaced by
// "<redacted>".
std::string headersForLog(const HttpHeaderList& headers);

}  // namespace zel::proxy
