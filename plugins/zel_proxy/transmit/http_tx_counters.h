// Counters of the HTTP transmitter: the proxy-wide transmit counters and the per-tenant
// counters of each tenant transmitter.
//
// Each set is listed once (name, JSON key, meaning) and expanded into two forms: the
// live form, written by the transmitter worker threads and read by the main thread's
// statistics walk, where every field is atomic (relaxed: each is an independent count);
// and the NonAtomic form, a plain reported copy with field-by-field Add and Sub (wrapping
// modulo 2^64, like every reported counter) and its JSON members in list order.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace zel::proxy {

// The proxy-wide transmit counters (raised by every worker): a batch taken up for
// sending; body bytes and datagrams of answered attempts; a batch not delivered; a final
// answer that was no 2xx; final answers by class (5xx: after the retries ran out); a
// repeat after a transport error or after a 5xx answer; an answer after transport errors;
// a non-5xx answer after 5xx ones. Then the spool: batches (and their datagrams) written
// to it, replayed from it, evicted from it (size cap or age limit), files set aside as
// corrupt, records that could not be written; and three gauges: bytes and batches held,
// age of the oldest held batch in seconds.
#define ZEL_HTTP_TX_COUNTERS(X)                                          \
  X(HttpTxPosts, "http_tx_posts")                                        \
  X(HttpTxBytes, "http_tx_bytes")                                        \
  X(HttpTxPackets, "http_tx_packets")                                    \
  X(HttpTxPostsFailed, "http_tx_posts_failed")                           \
  X(HttpStatusFailed, "http_status_failed")                              \
  X(HttpTxStatus2xx, "http_tx_status_2xx")                               \
  X(HttpTxStatus3xx, "http_tx_status_3xx")                               \
  X(HttpTxStatus4xx, "http_tx_status_4xx")                               \
  X(HttpTxStatus5xx, "http_tx_status_5xx")                               \
  X(HttpTxPostsFailedRetries, "http_tx_posts_failed_retries")            \
  X(HttpTxStatus5xxRetries, "http_tx_status_5xx_retries")                \
  X(HttpTxPostsFailedRetrySuccess, "http_tx_posts_failed_retry_success") \
  X(HttpTxStatus5xxRetrySuccess, "http_tx_status_5xx_retry_success") \
  X(SpoolBatchesSpooled, "spool_batches_spooled")                        \
  X(SpoolPktsSpooled, "spool_pkts_spooled")                              \
  X(SpoolBatchesReplayed, "spool_batches_replayed")                      \
  X(SpoolBatchesEvicted, "spool_batches_evicted")                        \
  X(SpoolPktsEvicted, "spool_pkts_evicted")                              \
  X(SpoolFilesCorrupt, "spool_files_corrupt")                            \
  X(SpoolWriteErrors, "spool_write_errors")                              \
  X(SpoolBytesHeld, "spool_bytes_held")                                  \
  X(SpoolBatchesHeld, "spool_batches_held")                              \
  X(SpoolOldestAgeSec, "spool_oldest_age_sec")

// One tenant transmitter's counters (the same events, counted per tenant), then the
// tenant's datagrams refused for its full part of the queue or of the batch pool, and
// dropped by the transmitter (not delivered and not spooled: retries spent or circuit
// open without a spool, too old, spool write failed, stopped), datagrams spooled, the
// times its circuit opened, and whether it is open now (0/1).
#define ZEL_HTTP_TENANT_TX_COUNTERS(X)    \
  X(HttpTxPosts, "tx_posts")              \
  X(HttpTxBytes, "tx_bytes")              \
  X(HttpTxPackets, "tx_packets")          \
  X(HttpTxPostsFailed, "tx_posts_failed") \
  X(HttpStatusFailed, "status_failed")    \
  X(HttpTxStatus2xx, "status_2xx")        \
  X(HttpTxStatus3xx, "status_3xx")        \
  X(HttpTxStatus4xx, "status_4xx")        \
  X(HttpTxStatus5xx, "status_5xx")                    \
  X(PktsRefusedQueue, "pkts_refused_queue_full")       \
  X(PktsRefusedPool, "pkts_refused_pool_share")        \
  X(PktsDropped, "pkts_dropped_undelivered")           \
  X(PktsSpooled, "pkts_spooled")                       \
  X(CircuitOpens, "circuit_opens")                     \
  X(CircuitOpen, "circuit_open")

#define ZEL_TX_PLAIN_FIELD(name, key) uint64_t name = 0;
#define ZEL_TX_ATOMIC_FIELD(name, key) std::atomic<uint64_t> name{0};
#define ZEL_TX_ADD(name, key) name += o.name;
#define ZEL_TX_SUB(name, key) name -= o.name;
#define ZEL_TX_LOAD(name, key) c.name = name.load(std::memory_order_relaxed);
#define ZEL_TX_JSON(name, key) j[key] = c.name;

// The reported copy of HttpTxCounters.
struct HttpTxCountersNonAtomic {
  ZEL_HTTP_TX_COUNTERS(ZEL_TX_PLAIN_FIELD)

  void Add(const HttpTxCountersNonAtomic& o) { ZEL_HTTP_TX_COUNTERS(ZEL_TX_ADD) }
  void Sub(const HttpTxCountersNonAtomic& o) { ZEL_HTTP_TX_COUNTERS(ZEL_TX_SUB) }
  bool operator==(const HttpTxCountersNonAtomic&) const = default;
};

struct HttpTxCounters {
  ZEL_HTTP_TX_COUNTERS(ZEL_TX_ATOMIC_FIELD)

  HttpTxCountersNonAtomic NonAtomic() const noexcept {
    HttpTxCountersNonAtomic c;
    ZEL_HTTP_TX_COUNTERS(ZEL_TX_LOAD)
    return c;
  }
};

// The reported copy of one tenant's transmit counters.
struct HttpTenantTransmitterCountersNonAtomic {
  ZEL_HTTP_TENANT_TX_COUNTERS(ZEL_TX_PLAIN_FIELD)

  void Add(const HttpTenantTransmitterCountersNonAtomic& o) {
    ZEL_HTTP_TENANT_TX_COUNTERS(ZEL_TX_ADD)
  }
  void Sub(const HttpTenantTransmitterCountersNonAtomic& o) {
    ZEL_HTTP_TENANT_TX_COUNTERS(ZEL_TX_SUB)
  }
  bool operator==(const HttpTenantTransmitterCountersNonAtomic&) const = default;
};

struct HttpTenantTransmitterCounters {
  ZEL_HTTP_TENANT_TX_COUNTERS(ZEL_TX_ATOMIC_FIELD)

  HttpTenantTransmitterCountersNonAtomic TenantNonAtomic() const noexcept {
    HttpTenantTransmitterCountersNonAtomic c;
    ZEL_HTTP_TENANT_TX_COUNTERS(ZEL_TX_LOAD)
    return c;
  }
};

// Appends the counters to a JSON object, keys in list order.
inline void appendJson(nlohmann::ordered_json& j, const HttpTxCountersNonAtomic& c) {
  ZEL_HTTP_TX_COUNTERS(ZEL_TX_JSON)
}
inline void appendJson(nlohmann::ordered_json& j, const HttpTenantTransmitterCountersNonAtomic& c) {
  ZEL_HTTP_TENANT_TX_COUNTERS(ZEL_TX_JSON)
}

#undef ZEL_TX_PLAIN_FIELD
#undef ZEL_TX_ATOMIC_FIELD
#undef ZEL_TX_ADD
#undef ZEL_TX_SUB
#undef ZEL_TX_LOAD
#undef ZEL_TX_JSON

// Adds live tenant counters into a reported copy.
inline void AddTenant(HttpTenantTransmitterCountersNonAtomic& into,
                      const HttpTenantTransmitterCounters& live) noexcept {
  into.Add(live.TenantNonAtomic());
}

// One relaxed increment, the way every transmit counter is raised.
inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) noexcept {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace zel::proxy
