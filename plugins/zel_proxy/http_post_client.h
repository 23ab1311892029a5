// HttpPostClient: one transmitter worker's HTTP client, a libcurl easy handle driven
// through its own multi handle.
//
// Connections are kept alive and reused between requests; a whole request (connect,
// send, answer) is limited by one timeout; HTTPS verifies the server's chain against the
// system's roots and the URL's host name; a client certificate and key are presented
// when both are configured (they are loaded once at creation, so a bad pair fails the
// worker early); proxies come from the environment (http_proxy, https_proxy, no_proxy),
// never for loopback destinations. Every progress point that libcurl reports passes the
// process CPU limiter ("HTTP Client Post"; "HTTP Client Dial" before and after a dial).
//
// A request in flight ends promptly when the run's stop signal is raised and wake() is
// called: the multi handle's wait is interrupted and the request fails.
//
// Owned by one worker and used only on its thread, except wake(), which any thread may
// call while the client lives.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zel::proxy {

struct HttpClientSettings {
  // Whole-request limit; zero means none.
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // A client certificate and its key (PEM); used only when both are set.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Trust anchors instead of the system's roots (PEM bundle); empty keeps the system's.
  std::string caInfoFile;
};

// A request header; names are sent as given.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpPostResponse {
  long status = 0;
  // The status line after the protocol, for example "503 Service Unavailable".
  std::string statusText;
  // The answer's body, kept up to kMaxKeptBody bytes (the rest is read and dropped).
  std::string body;
  static constexpr std::size_t kMaxKeptBody = 64 * 1024;
};

class HttpPostClient {
 public:
  // `stop` is the run's stop signal; it must outlive the client.
  static Result<std::unique_ptr<HttpPostClient>> Create(const HttpClientSettings& settings,
                                                        const std::atomic<bool>& stop);
  ~HttpPostClient();
  HttpPostClient(const HttpPostClient&) = delete;
  HttpPostClient& operator=(const HttpPostClient&) = delete;

  // POSTs `body` (not copied; it must stay unchanged until the call returns) to `url`.
  // An answer of any status fills `out`; a transport failure, a timeout or a stop is an
  // error.
  Result<void> Post(const std::string& url, const HttpHeaderList& headers, std::string_view body,
                    HttpPostResponse& out);

  // Interrupts a Post() waiting on the network so it notices the stop signal.
  void wake() noexcept;

 private:
  struct Impl;
  explicit HttpPostClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks that a header value can be sent as is: no CR, LF or NUL, which would end the
// header early and let the rest be read as another header.
bool isValidHeaderValue(std::string_view v) noexcept;
// Initialises libcurl once per process (any thread).
void curlGlobalInitOnce();
// The environment's no_proxy list with the loopback destinations added, for
// CURLOPT_NOPROXY: requests to this host itself never go through a proxy.
std::string curlNoProxyList();
// "x-exporter-type" -> "X-Exporter-Type": the usual capitalisation of header names.
std::string canonicalHeaderName(std::string_view name);

}  // namespace zel::proxy
