// The HTTP transmitter's settings and the shared objects its workers use.
//
// The UDP proxy fills HttpTransmitterSettings from its application configuration
// (is_compress, http_tx_parallel, http_tx_chan_size, http_client_timeout, the two retry
// budgets, the target's http_headers) and the receiver factory's limits (maximum batch
// age and size). Plain values, copied into every worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "plugins/zel_proxy/batch/batch_pool.h"
#include "plugins/zel_proxy/http_client/http_post_client.h"
#include "plugins/zel_proxy/transmit/http_tx_counters.h"
#include "plugins/zel_proxy/transmit/spool.h"
#include "plugins/zel_proxy/transmit/tenant_circuit.h"
#include "plugins/zel_proxy/transmit/tenant_directory.h"

namespace zel::proxy {

struct HttpTransmitterSettings {
  int httpTxParallel = 15;           // workers (threads), at least one
  int httpTxChanSize = 150;          // batches each worker's queue holds
  bool isCompress = false;           // Zstandard-compress the batch content
  int httpTxMaxPostFailRetries = 2;  // repeats after a transport error
  int httpTxMaxPost5xxRetries = 2;   // repeats after a 5xx answer
  // Batches older than this (from their creation) when a worker reaches them are
  // dropped: the batch interval plus 600 s in the program.
  std::chrono::nanoseconds maxBatchAge = std::chrono::seconds(120 + 600);
  // The largest batch content; request buffers are sized for it up front.
  std::size_t maxMsgSize = std::size_t{32768} * 256;
  // The target's http_headers, added to every request (names put in the usual
  // capitalisation).
  std::vector<std::pair<std::string, std::string>> httpHeaders;
  // Timeout, client certificate, trust anchors.
  HttpClientSettings client;
  // The part of the queue (httpTxParallel x httpTxChanSize batches), of the workers and
  // of the batch pool one tenant may hold, in percent (1..100); the program sets it from
  // udp_proxy.delivery.tenant_share_percent.
  int tenantSharePercent = 100;
  // Spacing of repeated attempts and the circuit breaker.
  BackoffSettings backoff;
  // The spool; off while its directory is empty.
  SpoolSettings spool;
};

// Per-tenant counters as the statistics walk collects them.
using TenantTxCountersMap =
    std::map<std::string, HttpTenantTransmitterCountersNonAtomic, std::less<>>;

// The objects every worker shares; each must outlive the transmitter.
struct HttpTransmitterDeps {
  HttpTxCounters& counters;          // proxy-wide transmit counters
  PktsBatchCounters& batchCounters;  // PktsBatchPuts is raised when a batch goes back
  PktsBatchPool& pool;               // where posted and dropped batches go back
  const TenantDirectory& tenants;    // URLs and tokens
  Logger logger;                     // the proxy's logger
};

}  // namespace zel::proxy
