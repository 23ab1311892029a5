// Counters of the HTTP transmitter: the proxy-wide transmit counters and the per-tenant
// counters of each tenant transmitter.
//
// Each set is a counter record (core/counter_fields.h): the plain reported copy, whose
// field table gives the JSON keys in order and drives Add and Sub, and its live twin
// (LiveCounters), raised with bump() by the transmitter worker threads and copied out by
// the main thread's statistics walk.
#pragma once

#include <cstdint>

#include "core/counter_fields.h"
#include "core/json_codec.h"

namespace zel::proxy {

// The proxy-wide transmit counters (raised by every worker): a batch taken up for
// sending; body bytes and datagrams of answered attempts; a batch not delivered; a final
// answer that was no 2xx; final answers by class (5xx: after the retries ran out); a
// repeat after a transport error or after a 5xx answer; an answer after transport errors;
// a non-5xx answer after 5xx ones. Then the spool: batches (and their datagrams) written
// to it, replayed from it, evicted from it (size cap or age limit), files set aside as
// corrupt, records that could not be written; and three gauges (set with setGauge, current
// values rather than counts): bytes and batches held, age of the oldest held batch in
// seconds.
struct HttpTxCountersNonAtomic {
  uint64_t HttpTxPosts = 0;
  uint64_t HttpTxBytes = 0;
  uint64_t HttpTxPackets = 0;
  uint64_t HttpTxPostsFailed = 0;
  uint64_t HttpStatusFailed = 0;
  uint64_t HttpTxStatus2xx = 0;
  uint64_t HttpTxStatus3xx = 0;
  uint64_t HttpTxStatus4xx = 0;
  uint64_t HttpTxStatus5xx = 0;
  uint64_t HttpTxPostsFailedRetries = 0;
  uint64_t HttpTxStatus5xxRetries = 0;
  uint64_t HttpTxPostsFailedRetrySuccess = 0;
  uint64_t HttpTxStatus5xxRetrySuccess = 0;
  uint64_t SpoolBatchesSpooled = 0;
  uint64_t SpoolPktsSpooled = 0;
  uint64_t SpoolBatchesReplayed = 0;
  uint64_t SpoolBatchesEvicted = 0;
  uint64_t SpoolPktsEvicted = 0;
  uint64_t SpoolFilesCorrupt = 0;
  uint64_t SpoolWriteErrors = 0;
  uint64_t SpoolBytesHeld = 0;
  uint64_t SpoolBatchesHeld = 0;
  uint64_t SpoolOldestAgeSec = 0;

  static constexpr auto jsonFields() {
    using T = HttpTxCountersNonAtomic;
    namespace j = zel::json;
    return j::fields(j::field("http_tx_posts", &T::HttpTxPosts),
                     j::field("http_tx_bytes", &T::HttpTxBytes),
                     j::field("http_tx_packets", &T::HttpTxPackets),
                     j::field("http_tx_posts_failed", &T::HttpTxPostsFailed),
                     j::field("http_status_failed", &T::HttpStatusFailed),
                     j::field("http_tx_status_2xx", &T::HttpTxStatus2xx),
                     j::field("http_tx_status_3xx", &T::HttpTxStatus3xx),
                     j::field("http_tx_status_4xx", &T::HttpTxStatus4xx),
                     j::field("http_tx_status_5xx", &T::HttpTxStatus5xx),
                     j::field("http_tx_posts_failed_retries", &T::HttpTxPostsFailedRetries),
                     j::field("http_tx_status_5xx_retries", &T::HttpTxStatus5xxRetries),
                     j::field("http_tx_posts_failed_retry_success",
                              &T::HttpTxPostsFailedRetrySuccess),
                     j::field("http_tx_status_5xx_retry_success", &T::HttpTxStatus5xxRetrySuccess),
                     j::field("spool_batches_spooled", &T::SpoolBatchesSpooled),
                     j::field("spool_pkts_spooled", &T::SpoolPktsSpooled),
                     j::field("spool_batches_replayed", &T::SpoolBatchesReplayed),
                     j::field("spool_batches_evicted", &T::SpoolBatchesEvicted),
                     j::field("spool_pkts_evicted", &T::SpoolPktsEvicted),
                     j::field("spool_files_corrupt", &T::SpoolFilesCorrupt),
                     j::field("spool_write_errors", &T::SpoolWriteErrors),
                     j::field("spool_bytes_held", &T::SpoolBytesHeld),
                     j::field("spool_batches_held", &T::SpoolBatchesHeld),
                     j::field("spool_oldest_age_sec", &T::SpoolOldestAgeSec));
  }
  void Add(const HttpTxCountersNonAtomic& o) { AddCounters(*this, o); }
  void Sub(const HttpTxCountersNonAtomic& o) { SubCounters(*this, o); }
  bool operator==(const HttpTxCountersNonAtomic&) const = default;
};
using HttpTxCounters = LiveCounters<HttpTxCountersNonAtomic>;

// One tenant transmitter's counters (the same events, counted per tenant), then the
// tenant's batched datagrams by fate: delivered (their post was answered 2xx), dropped
// after posts that failed (transport errors past the retries, or a final answer that was
// no 2xx), dropped for being too old when a worker reached them, dropped at a stop.
// Attempts are not deliveries: tx_packets counts every answered attempt. Then the
// tenant's datagrams refused for its full part of the queue or of the batch pool (the
// former is also in the proxy's pkts_dropped_queue_full, the latter in
// pkts_dropped_no_batch), dropped undelivered (its circuit was open and there is no spool,
// or the spool could not take them: no post was tried), written to the spool (a fate of
// their own; their later replay does not count as a delivery here), the times its
// circuit opened, and whether it is open now (0/1).
struct HttpTenantTransmitterCountersNonAtomic {
  uint64_t HttpTxPosts = 0;
  uint64_t HttpTxBytes = 0;
  uint64_t HttpTxPackets = 0;
  uint64_t HttpTxPostsFailed = 0;
  uint64_t HttpStatusFailed = 0;
  uint64_t HttpTxStatus2xx = 0;
  uint64_t HttpTxStatus3xx = 0;
  uint64_t HttpTxStatus4xx = 0;
  uint64_t HttpTxStatus5xx = 0;
  uint64_t PktsDelivered = 0;
  uint64_t PktsDroppedPostFailed = 0;
  uint64_t PktsDroppedTooOld = 0;
  uint64_t PktsDroppedStop = 0;
  uint64_t PktsRefusedQueue = 0;
  uint64_t PktsRefusedPool = 0;
  uint64_t PktsDropped = 0;
  uint64_t PktsSpooled = 0;
  uint64_t CircuitOpens = 0;
  uint64_t CircuitOpen = 0;

  static constexpr auto jsonFields() {
    using T = HttpTenantTransmitterCountersNonAtomic;
    namespace j = zel::json;
    return j::fields(j::field("tx_posts", &T::HttpTxPosts), j::field("tx_bytes", &T::HttpTxBytes),
                     j::field("tx_packets", &T::HttpTxPackets),
                     j::field("tx_posts_failed", &T::HttpTxPostsFailed),
                     j::field("status_failed", &T::HttpStatusFailed),
                     j::field("status_2xx", &T::HttpTxStatus2xx),
                     j::field("status_3xx", &T::HttpTxStatus3xx),
                     j::field("status_4xx", &T::HttpTxStatus4xx),
                     j::field("status_5xx", &T::HttpTxStatus5xx),
                     j::field("tx_pkts_delivered", &T::PktsDelivered),
                     j::field("tx_pkts_dropped_post_failed", &T::PktsDroppedPostFailed),
                     j::field("tx_pkts_dropped_too_old", &T::PktsDroppedTooOld),
                     j::field("tx_pkts_dropped_stop", &T::PktsDroppedStop),
                     j::field("tx_pkts_refused_queue_full", &T::PktsRefusedQueue),
                     j::field("tx_pkts_refused_pool_share", &T::PktsRefusedPool),
                     j::field("tx_pkts_dropped_undelivered", &T::PktsDropped),
                     j::field("tx_pkts_spooled", &T::PktsSpooled),
                     j::field("circuit_opens", &T::CircuitOpens),
                     j::field("circuit_open", &T::CircuitOpen));
  }
  void Add(const HttpTenantTransmitterCountersNonAtomic& o) { AddCounters(*this, o); }
  void Sub(const HttpTenantTransmitterCountersNonAtomic& o) { SubCounters(*this, o); }
  bool operator==(const HttpTenantTransmitterCountersNonAtomic&) const = default;
};
using HttpTenantTransmitterCounters = LiveCounters<HttpTenantTransmitterCountersNonAtomic>;

}  // namespace zel::proxy
