// HttpTenantTransmitter: what one transmitter worker keeps per tenant: the destination
// URL (computed once, when the worker first sees the tenant), the request sequence
// number used in file names, and the tenant's transmit counters.
//
// Created and used by its worker's thread; the counters are atomic because the main
// thread's statistics walk reads them (see HttpTransmitterWorker for the map's guard).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "plugins/zel_proxy/http_tx_counters.h"
#include "plugins/zel_proxy/tenant_directory.h"

namespace zel::proxy {

class HttpTenantTransmitter {
 public:
  // Builds the tenant's transmitter: asks the directory for the URL and checks that it
  // parses as an absolute http or https URL. Failures are logged at info level and
  // returned.
  static Result<std::unique_ptr<HttpTenantTransmitter>> Init(std::string tenant,
                                                             const TenantDirectory& directory,
                                                             const Logger& logger);

  const std::string& Tenant() const noexcept { return tenant_; }
  const std::string& dstUrl() const noexcept { return dstUrl_; }
  uint16_t postSeqNum() const noexcept { return postSeqNum_; }
  // One more request of this tenant; wraps at 65,536.
  void nextSeqNum() noexcept { ++postSeqNum_; }
  HttpTenantTransmitterCounters& counters() noexcept { return counters_; }
  const HttpTenantTransmitterCounters& counters() const noexcept { return counters_; }

 private:
  HttpTenantTransmitter(std::string tenant, std::string url)
      : tenant_(std::move(tenant)), dstUrl_(std::move(url)) {}

  const std::string tenant_;
  const std::string dstUrl_;
  uint16_t postSeqNum_ = 0;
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
