// HttpTenantTransmitter: what one transmitter worker keeps per tenant: the destination
// URL (computed once, when the worker first sees the tenant), the tenant's request
// sequence number used in file names, and the tenant's transmit counters.
//
// Created and used by its worker's thread; the counters are atomic because the main
// thread's statistics walk reads them (see HttpTransmitterWorker for the map's guard).
//
// The sequence number is one per tenant for the whole transmitter (TenantSequences),
// shared by all workers: with a number per worker, two workers would name two batches of
// the same tenant alike within a second, and an endpoint that stores batches by name
// would keep only one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "plugins/zel_proxy/transmit/http_tx_counters.h"
#include "plugins/zel_proxy/transmit/tenant_directory.h"

namespace zel::proxy {

// The tenants' request sequence numbers of one transmitter. Thread-safe; a returned
// counter lives as long as the table.
class TenantSequences {
 public:
  std::atomic<uint16_t>& of(const std::string& tenant) {
    std::lock_guard lk(mu_);
    auto& seq = seqs_[tenant];
    if (!seq) seq = std::make_unique<std::atomic<uint16_t>>(0);
    return *seq;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::atomic<uint16_t>>, std::less<>> seqs_;
};

class HttpTenantTransmitter {
 public:
  // Builds the tenant's transmitter: asks the directory for the URL and checks that it
  // parses as an absolute http or https URL. Failures are logged at info level and
  // returned.
  // `seq` is the tenant's sequence number (from the transmitter's TenantSequences).
  static Result<std::unique_ptr<HttpTenantTransmitter>> Init(std::string tenant,
                                                             const TenantDirectory& directory,
                                                             std::atomic<uint16_t>& seq,
                                                             const Logger& logger);

  const std::string& Tenant() const noexcept { return tenant_; }
  const std::string& dstUrl() const noexcept { return dstUrl_; }
  uint16_t postSeqNum() const noexcept { return seq_.load(std::memory_order_relaxed); }
  // The number for a new batch's first request, reserved so that no other worker names a
  // batch with it; the count moves on by one. Wraps at 65,536.
  uint16_t takeSeqNum() noexcept { return seq_.fetch_add(1, std::memory_order_relaxed); }
  // One more request of this tenant (a repeated attempt); wraps at 65,536.
  void nextSeqNum() noexcept { seq_.fetch_add(1, std::memory_order_relaxed); }
  HttpTenantTransmitterCounters& counters() noexcept { return counters_; }
  const HttpTenantTransmitterCounters& counters() const noexcept { return counters_; }

 private:
  HttpTenantTransmitter(std::string tenant, std::string url, std::atomic<uint16_t>& seq)
      : tenant_(std::move(tenant)), dstUrl_(std::move(url)), seq_(seq) {}

  const std::string tenant_;
  const std::string dstUrl_;
  std::atomic<uint16_t>& seq_;
  HttpTenantTransmitterCounters counters_;
};

// Checks that `url` is an absolute http or https URL with a host; the error says why not.
Result<void> checkDstUrl(const std::string& url);

// The file name of a batch: "fnf_agg_<seq>.<created>-<now>.ipfix" plus ".gz" when the
// body is compressed (the suffix is ".gz" although the compression is Zstandard: the
// endpoint keys on it). Times are UTC, 14 digits (YYYYMMDDhhmmss).
std::string getPostFileName(uint16_t postSeqNum, std::chrono::system_clock::time_point created,
                            std::chrono::system_clock::time_point now, bool compressed);

// The 14-digit UTC form used in file names.
std::string fileNameTime(std::chrono::system_clock::time_point t);

}  // namespace zel::proxy
