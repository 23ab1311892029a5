// HttpForwarder: the HTTP reverse proxy's upstream client, and the standard rewrites a
// reverse proxy applies to what passes through it.
//
//   HttpForwarder fwd;
//   ForwardRequest rq{"POST", "https://cloud/api/x?y=1", headers, "device.example", body};
//   removeHopByHopHeaders(rq.headers);
//   appendForwardedFor(rq.headers, "10.1.2.3");
//   ForwardResponse rs;
//   if (auto r = fwd.Forward(rq, rs); !r) { /* transport failure: r.error().text() */ }
//   removeHopByHopHeaders(rs.headers);
//
// Forwarding uses libcurl easy handles taken from a pool, so connections to an upstream
// are kept alive and reused across requests and threads. The handles get the plugin's
// shared set-up (http_client/curl_setup.h): HTTPS verifies the upstream's chain against
// the system's roots and its host name; proxies come from the environment (http_proxy,
// https_proxy, no_proxy; never for loopback destinations); redirects are passed back,
// never followed; a connection attempt is limited to 30 s and the whole exchange
// (connect, send, the complete answer) to the forwarder's exchange limit, so an upstream
// that accepts and never answers fails the request instead of holding it. The request
// carries exactly the given headers (libcurl adds none of its
// own except Content-Length, and Host when none is given); a header name that is not a
// token or a value with CR, LF or NUL fails the request before anything is sent.
//
// Thread-safe: any number of threads may call Forward at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "plugins/zel_proxy/http_client/http_post_client.h"

namespace zel::proxy {

struct ForwardRequest {
  std::string_view method;
  std::string url;         // absolute http or https URL
  HttpHeaderList headers;  // sent in this order, names as given
  std::string host;        // the Host header to send; empty: the URL's host
  std::string_view body;   // sent as is (not copied); must outlive the call
};

struct ForwardResponse {
  long status = 0;
  HttpHeaderList headers;  // as received, in order
  std::string body;        // whole, as received (no content decoding)
};

class HttpForwarder {
 public:
  HttpForwarder();
  ~HttpForwarder();

  // The whole-exchange limit of later requests; zero or negative: none. Any thread.
  void SetExchangeLimit(std::chrono::milliseconds limit) noexcept {
    exchangeLimitMs_.store(limit.count(), std::memory_order_relaxed);
  }
  HttpForwarder(const HttpForwarder&) = delete;
  HttpForwarder& operator=(const HttpForwarder&) = delete;

  // Sends the request and reads the whole answer into `out`. An answer of any status is
  // success; a refused or failed connection, a TLS failure, an unusable URL or header is
  // an error.
  Result<void> Forward(const ForwardRequest& req, ForwardResponse& out);

 private:
  void* acquire();
  void release(void* handle);

  std::mutex mu_;
  std::vector<void*> idle_;  // CURL* handles with their open connections
  std::string noProxy_;
  std::atomic<int64_t> exchangeLimitMs_{0};
};

// Removes the headers that belong to one connection, not to the message: Connection and
// every header it names, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade.
void removeHopByHopHeaders(HttpHeaderList& headers);
// Appends `clientIp` to X-Forwarded-For (earlier values joined with ", "), as one header.
void appendForwardedFor(HttpHeaderList& headers, std::string_view clientIp);

// Case-insensitive header name comparison.
bool headerNameEquals(std::string_view a, std::string_view b) noexcept;
// Removes every header named `name`; returns how many were removed.
size_t removeHeader(HttpHeaderList& headers, std::string_view name);
// Replaces every header named `name` with one header `name: value`.
void setHeader(HttpHeaderList& headers, std::string_view name, std::string_view value);
// A valid header name: one or more token characters.
bool isValidHeaderName(std::string_view name) noexcept;

}  // namespace zel::proxy
