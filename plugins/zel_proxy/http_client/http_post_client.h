// HttpPostClient: one thread's HTTP client (a transmitter worker's, the control-plane
// client's), a libcurl easy handle driven through its own multi handle.
//
// Connections are kept alive and reused between requests; a whole request (connect,
// send, answer) is limited by one timeout; HTTPS verifies the server's chain against the
// system's roots and the URL's host name; a client certificate and key are presented
// when both are configured (they are loaded once at creation, so a bad pair fails the
// worker early); proxies come from the environment (http_proxy, https_proxy, no_proxy),
// never for loopback destinations. Every progress point that libcurl reports passes the
// process CPU limiter ("HTTP Client Post"; "HTTP Client Dial" before and after a dial;
// both labels can be changed or turned off). Connect limit, IP family, keep-alive probes,
// idle connection age and HTTP/2 are settings too.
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
#include <span>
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
  // Limit for setting up a connection; zero keeps libcurl's default.
  std::chrono::nanoseconds connectTimeout{0};
  // The IP family of connections, whatever the host name resolves to.
  enum class IpFamily { Any, V4, V6 };
  IpFamily ipFamily = IpFamily::Any;
  // Idle time before TCP keep-alive probes and between them; zero keeps the system's.
  std::chrono::seconds keepAliveIdle{0};
  // Offer HTTP/2 (over TLS, through ALPN); plain HTTP stays HTTP/1.1.
  bool http2 = false;
  // Answer bodies are kept up to this many bytes (the rest is read and dropped).
  std::size_t maxKeptBody = 64 * 1024;
  // A kept connection idle longer than this is closed instead of reused; zero keeps
  // libcurl's default.
  std::chrono::seconds idleConnMaxAge{0};
  // CPU limiter labels for progress points and dials; empty: no wait.
  std::string progressLabel = "HTTP Client Post";
  std::string dialLabel = "HTTP Client Dial";
};

// A request header; names are sent as given.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpPostResponse {
  long status = 0;
  // The status line after the protocol, for example "503 Service Unavailable".
  std::string statusText;
  // The answer's body, kept up to the client's maxKeptBody bytes (the rest is read and
  // dropped, and `truncated` is set).
  std::string body;
  bool truncated = false;
  static constexpr std::size_t kMaxKeptBody = 64 * 1024;  // the default limit
};
using HttpResponse = HttpPostResponse;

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
  // The same with a body made of `parts` sent one after the other, read in place (none is
  // copied into one buffer first; with one non-empty part it is sent as the body above);
  // the parts must stay unchanged until the call returns.
  Result<void> Post(const std::string& url, const HttpHeaderList& headers,
                    std::span<const std::string_view> parts, HttpPostResponse& out);
  // GETs `url`; answers and errors as for Post.
  Result<void> Get(const std::string& url, const HttpHeaderList& headers, HttpResponse& out);

  // Interrupts a Post() waiting on the network so it notices the stop signal.
  void wake() noexcept;

 private:
  struct Impl;
  explicit HttpPostClient(std::unique_ptr<Impl> impl);
  Result<void> perform(bool post, const std::string& url, const HttpHeaderList& headers,
                       std::span<const std::string_view> parts, HttpResponse& out);
  std::unique_ptr<Impl> impl_;
};

// Checks that a header value can be sent as is: no CR, LF or NUL, which would end the
// header early and let the rest be read as another header.
bool isValidHeaderValue(std::string_view v) noexcept;
// "x-exporter-type" -> "X-Exporter-Type": the usual capitalisation of header names.
std::string canonicalHeaderName(std::string_view name);

}  // namespace zel::proxy
