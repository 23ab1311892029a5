// Counters of the HTTP transmitter: the proxy-wide transmit counters and the per-tenant
// counters of each tenant transmitter.
//
// The live forms are written by the transmitter worker threads and read by the main
// thread's statistics walk, so every field is atomic (relaxed: each is an independent
// count). The NonAtomic forms are plain reported copies with field-by-field Add and Sub.
// The proxy's full counter set embeds HttpTxCounters; JSON keys are in the comments.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel::proxy {

// The reported copy of HttpTxCounters.
struct HttpTxCountersNonAtomic {
  uint64_t HttpTxPosts = 0;                    // http_tx_posts
  uint64_t HttpTxBytes = 0;                    // http_tx_bytes
  uint64_t HttpTxPackets = 0;                  // http_tx_packets
  uint64_t HttpTxPostsFailed = 0;              // http_tx_posts_failed
  uint64_t HttpStatusFailed = 0;               // http_status_failed
  uint64_t HttpTxStatus2xx = 0;                // http_tx_status_2xx
  uint64_t HttpTxStatus3xx = 0;                // http_tx_status_3xx
  uint64_t HttpTxStatus4xx = 0;                // http_tx_status_4xx
  uint64_t HttpTxStatus5xx = 0;                // http_tx_status_5xx
  uint64_t HttpTxPostsFailedRetries = 0;       // http_tx_posts_failed_retries
  uint64_t HttpTxStatus5xxRetries = 0;         // http_tx_status_5xx_retries
  uint64_t HttpTxPostsFailedRetrySuccess = 0;  // http_tx_posts_failed_retry_success
  uint64_t HttpTxStatus5xxRetrySuccess = 0;    // http_tx_status_5xx_retry_success

  template <typename F>
  void forEach(const HttpTxCountersNonAtomic& o, F&& f) {
    f(HttpTxPosts, o.HttpTxPosts);
    f(HttpTxBytes, o.HttpTxBytes);
    f(HttpTxPackets, o.HttpTxPackets);
    f(HttpTxPostsFailed, o.HttpTxPostsFailed);
    f(HttpStatusFailed, o.HttpStatusFailed);
    f(HttpTxStatus2xx, o.HttpTxStatus2xx);
    f(HttpTxStatus3xx, o.HttpTxStatus3xx);
    f(HttpTxStatus4xx, o.HttpTxStatus4xx);
    f(HttpTxStatus5xx, o.HttpTxStatus5xx);
    f(HttpTxPostsFailedRetries, o.HttpTxPostsFailedRetries);
    f(HttpTxStatus5xxRetries, o.HttpTxStatus5xxRetries);
    f(HttpTxPostsFailedRetrySuccess, o.HttpTxPostsFailedRetrySuccess);
    f(HttpTxStatus5xxRetrySuccess, o.HttpTxStatus5xxRetrySuccess);
  }
  void Add(const HttpTxCountersNonAtomic& o) {
    forEach(o, [](uint64_t& a, uint64_t b) { a += b; });
  }
  // Wraps modulo 2^64, like every reported counter.
  void Sub(const HttpTxCountersNonAtomic& o) {
    forEach(o, [](uint64_t& a, uint64_t b) { a -= b; });
  }
  bool operator==(const HttpTxCountersNonAtomic&) const = default;
};

// The proxy-wide transmit counters (raised by every worker).
struct HttpTxCounters {
  std::atomic<uint64_t> HttpTxPosts{0};                    // a batch taken up for sending
  std::atomic<uint64_t> HttpTxBytes{0};                    // body bytes of answered attempts
  std::atomic<uint64_t> HttpTxPackets{0};                  // datagrams of answered attempts
  std::atomic<uint64_t> HttpTxPostsFailed{0};              // a batch not delivered
  std::atomic<uint64_t> HttpStatusFailed{0};               // a final answer that was no 2xx
  std::atomic<uint64_t> HttpTxStatus2xx{0};                // final answers by class
  std::atomic<uint64_t> HttpTxStatus3xx{0};                //
  std::atomic<uint64_t> HttpTxStatus4xx{0};                //
  std::atomic<uint64_t> HttpTxStatus5xx{0};                // 5xx after the retries ran out
  std::atomic<uint64_t> HttpTxPostsFailedRetries{0};       // a repeat after a transport error
  std::atomic<uint64_t> HttpTxStatus5xxRetries{0};         // a repeat after a 5xx answer
  std::atomic<uint64_t> HttpTxPostsFailedRetrySuccess{0};  // an answer after transport errors
  std::atomic<uint64_t> HttpTxStatus5xxRetrySuccess{0};    // a non-5xx answer after 5xx ones

  HttpTxCountersNonAtomic NonAtomic() const noexcept {
    constexpr auto r = std::memory_order_relaxed;
    HttpTxCountersNonAtomic c;
    c.HttpTxPosts = HttpTxPosts.load(r);
    c.HttpTxBytes = HttpTxBytes.load(r);
    c.HttpTxPackets = HttpTxPackets.load(r);
    c.HttpTxPostsFailed = HttpTxPostsFailed.load(r);
    c.HttpStatusFailed = HttpStatusFailed.load(r);
    c.HttpTxStatus2xx = HttpTxStatus2xx.load(r);
    c.HttpTxStatus3xx = HttpTxStatus3xx.load(r);
    c.HttpTxStatus4xx = HttpTxStatus4xx.load(r);
    c.HttpTxStatus5xx = HttpTxStatus5xx.load(r);
    c.HttpTxPostsFailedRetries = HttpTxPostsFailedRetries.load(r);
    c.HttpTxStatus5xxRetries = HttpTxStatus5xxRetries.load(r);
    c.HttpTxPostsFailedRetrySuccess = HttpTxPostsFailedRetrySuccess.load(r);
    c.HttpTxStatus5xxRetrySuccess = HttpTxStatus5xxRetrySuccess.load(r);
    return c;
  }
};

// The reported copy of one tenant's transmit counters (JSON keys in the comments).
struct HttpTenantTransmitterCountersNonAtomic {
  uint64_t HttpTxPosts = 0;        // tx_posts
  uint64_t HttpTxBytes = 0;        // tx_bytes
  uint64_t HttpTxPackets = 0;      // tx_packets
  uint64_t HttpTxPostsFailed = 0;  // tx_posts_failed
  uint64_t HttpStatusFailed = 0;   // status_failed
  uint64_t HttpTxStatus2xx = 0;    // status_2xx
  uint64_t HttpTxStatus3xx = 0;    // status_3xx
  uint64_t HttpTxStatus4xx = 0;    // status_4xx
  uint64_t HttpTxStatus5xx = 0;    // status_5xx

  template <typename F>
  void forEach(const HttpTenantTransmitterCountersNonAtomic& o, F&& f) {
    f(HttpTxPosts, o.HttpTxPosts);
    f(HttpTxBytes, o.HttpTxBytes);
    f(HttpTxPackets, o.HttpTxPackets);
    f(HttpTxPostsFailed, o.HttpTxPostsFailed);
    f(HttpStatusFailed, o.HttpStatusFailed);
    f(HttpTxStatus2xx, o.HttpTxStatus2xx);
    f(HttpTxStatus3xx, o.HttpTxStatus3xx);
    f(HttpTxStatus4xx, o.HttpTxStatus4xx);
    f(HttpTxStatus5xx, o.HttpTxStatus5xx);
  }
  void Add(const HttpTenantTransmitterCountersNonAtomic& o) {
    forEach(o, [](uint64_t& a, uint64_t b) { a += b; });
  }
  void Sub(const HttpTenantTransmitterCountersNonAtomic& o) {
    forEach(o, [](uint64_t& a, uint64_t b) { a -= b; });
  }
  bool operator==(const HttpTenantTransmitterCountersNonAtomic&) const = default;
};

// One tenant transmitter's live counters.
struct HttpTenantTransmitterCounters {
  std::atomic<uint64_t> HttpTxPosts{0};
  std::atomic<uint64_t> HttpTxBytes{0};
  std::atomic<uint64_t> HttpTxPackets{0};
  std::atomic<uint64_t> HttpTxPostsFailed{0};
  std::atomic<uint64_t> HttpStatusFailed{0};
  std::atomic<uint64_t> HttpTxStatus2xx{0};
  std::atomic<uint64_t> HttpTxStatus3xx{0};
  std::atomic<uint64_t> HttpTxStatus4xx{0};
  std::atomic<uint64_t> HttpTxStatus5xx{0};

  HttpTenantTransmitterCountersNonAtomic TenantNonAtomic() const noexcept {
    constexpr auto r = std::memory_order_relaxed;
    HttpTenantTransmitterCountersNonAtomic c;
    c.HttpTxPosts = HttpTxPosts.load(r);
    c.HttpTxBytes = HttpTxBytes.load(r);
    c.HttpTxPackets = HttpTxPackets.load(r);
    c.HttpTxPostsFailed = HttpTxPostsFailed.load(r);
    c.HttpStatusFailed = HttpStatusFailed.load(r);
    c.HttpTxStatus2xx = HttpTxStatus2xx.load(r);
    c.HttpTxStatus3xx = HttpTxStatus3xx.load(r);
    c.HttpTxStatus4xx = HttpTxStatus4xx.load(r);
    c.HttpTxStatus5xx = HttpTxStatus5xx.load(r);
    return c;
  }
};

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
