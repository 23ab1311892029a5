// HttpTransmitterWorker: one sender thread of the HTTP transmitter.
//
// It takes batches from its own queue one by one, finds or creates the tenant's
// transmitter, writes the request body (metadata block, then the batch content,
// Zstandard-compressed when configured) into its one reused request buffer, POSTs it with
// the tenant's headers, repeats the request after transport errors and after 5xx answers
// within two separate budgets, counts the outcome, and returns the batch to the pool.
// Every step that uses CPU or waits on the network passes the process CPU limiter.
//
// Thread rules: the worker thread (Run) alone uses the queue's receiving end, the HTTP
// client, the request buffer, the compressor and the tenant map's writes. The main thread
// queues batches (queue()), wakes the worker at stop (wake()), and walks the tenant map
// for statistics (AddTenantsStats, GetTenantCounters); the map's mutex is taken by the
// worker only when it inserts a tenant, and by the walk, so the two never overlap, and
// the worker's own lookups need no lock because it is the map's only writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "plugins/zel_proxy/batch/batch.h"
#include "plugins/zel_proxy/batch/batch_queue.h"
#include "plugins/zel_proxy/http_client/http_post_client.h"
#include "plugins/zel_proxy/transmit/http_tx_settings.h"
#include "plugins/zel_proxy/transmit/tenant_transmitter.h"

namespace zel::proxy {

class HttpTransmitterWorker {
 public:
  // Builds a worker: its compressor (when compressing), HTTP client and queue. `stop` is
  // the run's stop signal and `sequences` the transmitter's tenant sequence numbers; both
  // must outlive the worker. Errors: "could not create
  // compressor, err: ..." or "could not create client, err: ...".
  static Result<std::unique_ptr<HttpTransmitterWorker>> Create(
      std::size_t index, const HttpTransmitterSettings& settings, const HttpTransmitterDeps& deps,
      const std::atomic<bool>& stop, TenantSequences& sequences);
  ~HttpTransmitterWorker();
  HttpTransmitterWorker(const HttpTransmitterWorker&) = delete;
  HttpTransmitterWorker& operator=(const HttpTransmitterWorker&) = delete;

  // The worker loop; returns once the stop signal is raised or its closed queue is empty,
  // after handing every batch still queued back to the pool (counted as dropped at stop).
  void Run();
  // Makes a waiting or posting Run() notice the stop signal. Any thread.
  void wake() noexcept;

  BatchQueue& queue() noexcept { return queue_; }
  const BatchQueue& queue() const noexcept { return queue_; }
  std::size_t index() const noexcept { return index_; }

  // Adds every tenant transmitter's counters into `tenants` (new entries as needed).
  void AddTenantsStats(TenantTxCountersMap& tenants) const;
  // The tenant's counters now, or none when this worker has not seen the tenant.
  std::optional<HttpTenantTransmitterCountersNonAtomic> GetTenantCounters(
      std::string_view tenant) const;

 private:
  HttpTransmitterWorker(std::size_t index, const HttpTransmitterSettings& settings,
                        const HttpTransmitterDeps& deps, const std::atomic<bool>& stop,
                        TenantSequences& sequences);

  void sendBatch(const pktsBatch& batch);
  // The batch's datagrams are lost: its posts failed (tenant and proxy-wide counts).
  void dropPostFailed(HttpTenantTransmitter& tt, const pktsBatch& batch);
  // The batch's datagrams are lost to the stop; the stop path calls this for every batch
  // it discards.
  void dropAtStop(const pktsBatch& batch);
  Result<void> sendPktsBuff(const std::string& fileName, HttpTenantTransmitter& tt,
                            const pktsBatch& batch);
  Result<void> compressContent(const pktsBatch& batch);
  Result<HttpHeaderList> createHttpPostRequest(HttpTenantTransmitter& tt,
                                               const std::string& fileName);
  HttpTenantTransmitter* findOrCreateTenant(const std::string& tenant, Error& err);
  void returnBatch(PktsBatchPtr batch) noexcept;
  bool stopping() const noexcept { return stop_.load(std::memory_order_acquire); }
  bool requestBufferIntact() const noexcept;

  const std::size_t index_;
  const HttpTransmitterSettings settings_;
  HttpTransmitterDeps deps_;
  const std::atomic<bool>& stop_;
  TenantSequences& sequences_;
  BatchQueue queue_;
  std::unique_ptr<HttpPostClient> client_;
  struct ZstdCCtxDeleter {
    void operator()(void* cctx) const noexcept;
  };
  std::unique_ptr<void, ZstdCCtxDeleter> cctx_;
  std::string reqBuffer_;
  HttpPostResponse response_;
  mutable std::mutex tenantsMu_;
  std::map<std::string, std::unique_ptr<HttpTenantTransmitter>, std::less<>> tenantTransmitters_;
};

// The request headers as the debug log shows them, Go-map style
// ("map[Name:[v1 v2] ...]", names sorted), with every Authorization value replaced by
// "<redacted>".
std::string headersForLog(const HttpHeaderList& headers);

}  // namespace zel::proxy
