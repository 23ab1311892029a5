/*
 * Prepares what a worker needs to post a tenant's batches: a checked destination URL and the names
 * the batches go out under. Init asks the directory for the URL, passes it through checkDstUrl and
 * only then builds the transmitter, so one that exists holds a URL that parsed as http or https.
 * File names join the sequence number to two UTC times.
 */
#include "plugins/zel_proxy/transmit/tenant_transmitter.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <ctime>

namespace zel::proxy {

Result<void> checkDstUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::unexpected(Error("could not allocate a URL parser"));
  // Flags of 0 let libcurl neither assume nor guess a scheme, so a bare host name is refused here.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc))));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected(Error(fmt::format("parse \"{}\": missing scheme", url)));
  }
  // Copied first, because libcurl allocated the string and curl_free must run before the early
  // return below.
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return std::unexpected(Error(fmt::format("parse \"{}\": unsupported scheme \"{}\"", url, s)));
  }
  return {};
}

Result<std::unique_ptr<HttpTenantTransmitter>> HttpTenantTransmitter::Init(
    std::string tenant, const TenantDirectory& directory, std::atomic<uint16_t>& seq,
    const Logger& logger) {
  auto url = directory.dstUrl(tenant);
  // Folds a directory error and a rejected URL into one result, so both are logged and returned
  // the same way.
  Result<void> ok = url ? checkDstUrl(*url) : Result<void>(std::unexpected(url.error()));
  if (!ok) {
    logger.info(fmt::format("Failed initializing tenant HTTP transmitter {}", ok.error().text()));
    return std::unexpected(ok.error());
  }
  // The constructor is private, so make_unique cannot call it. The URL is moved from here on; the
  // logging below reads the transmitter's copy.
  std::unique_ptr<HttpTenantTransmitter> t(new HttpTenantTransmitter(tenant, std::move(*url), seq));
  if (logger.enabled(LogLevel::Debug)) {
    logger.debug(
        fmt::format("Tenant HTTP transmitter initialized, with tenant: {}, and DST URL: {}",
                    t->tenant_, t->dstUrl_));
    // Whether the tenants map knows the tenant; its token stays out of the log.
    logger.debug("Tenant info",
                 {F("tenant", t->tenant_), F("exists", directory.tenantAuth(t->tenant_).known)});
  }
  return t;
}

std::string fileNameTime(std::chrono::system_clock::time_point t) {
  // Flooring drops the fraction, so 14:07:09.999 stays 09 and does not depend on how to_time_t
  // rounds.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string getPostFileName(uint16_t postSeqNum, std::chrono::system_clock::time_point created,
                            std::chrono::system_clock::time_point now, bool compressed) {
  return fmt::format("fnf_agg_{}.{}-{}.ipfix{}", postSeqNum, fileNameTime(created),
                     fileNameTime(now), compressed ? ".gz" : "");
}

}  // namespace zel::proxy
