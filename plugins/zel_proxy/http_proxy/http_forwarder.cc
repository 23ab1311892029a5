/*
 * Sends one HTTP request upstream through libcurl, keeps the whole answer in memory, and edits
 * header lists the way a reverse proxy must. Forward checks the headers, turns them into a libcurl
 * list, borrows a handle from the idle pool and lets the Transfer callbacks fill the response on
 * the calling thread. Threads share the pool under a mutex and the exchange limit as an atomic.
 * The header functions work on plain lists; callers apply them around Forward, which strips
 * nothing itself.
 */
#include "plugins/zel_proxy/http_proxy/http_forwarder.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <functional>
#include <memory>

#include "plugins/zel_proxy/http_client/curl_setup.h"

namespace zel::proxy {

namespace {

// Idle handles kept for reuse; more are closed when they come back.
constexpr size_t kMaxIdleHandles = 64;
constexpr std::chrono::seconds kConnectTimeout{30};
// Per-connection headers besides those Connection names and Proxy-*.
constexpr std::array<std::string_view, 6> kHopByHop = {
    "Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};

// Spaces, colons, control characters and bytes above 127 all end in the default branch, so none of
// them can be part of a header name.
bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// ASCII only and independent of the locale, which is what header names need.
char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The callbacks are static because libcurl takes plain C function pointers; the Transfer comes
// back to them as the user pointer. Both return the full length they were given, since libcurl
// treats any other count as a failure and aborts the transfer.
struct Transfer {
  ForwardResponse* out = nullptr;

  // libcurl passes one complete header line per call, without a terminating NUL, hence the
  // explicit length. "Content-Type:  text/plain " followed by CR LF is stored as "Content-Type"
  // and "text/plain".
  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 1xx answer) starts the headers afresh.
      t->out->headers.clear();
      return len;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;  // blank line, junk
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
  }

  // Called once for each piece of the body as it arrives, so it must append, not assign.
  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    t->out->body.append(data, size * n);
    return size * n;
  }
};

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isValidHeaderName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenChar(c)) return false;
  return true;
}

// `name` must not view a string inside `headers`: erase_if moves the entries while it is still
// comparing.
size_t removeHeader(HttpHeaderList& headers, std::string_view name) {
  return std::erase_if(headers, [&](const auto& h) { return headerNameEquals(h.first, name); });
}

// The new header goes to the end with the spelling given here. Setting X-A to 9 in "x-a: 1, B: 2,
// X-A: 3" leaves "B: 2, X-A: 9".
void setHeader(HttpHeaderList& headers, std::string_view name, std::string_view value) {
  removeHeader(headers, name);
  headers.emplace_back(std::string(name), std::string(value));
}

// Works in two passes, because a Connection header may come after the headers it names. The names
// are copied, since erasing moves the strings they came from.
void removeHopByHopHeaders(HttpHeaderList& headers) {
  // Connection names further per-connection headers: comma-separated tokens.
  std::vector<std::string> named;
  for (const auto& [name, value] : headers) {
    if (!headerNameEquals(name, "Connection")) continue;
    std::string_view v = value;
    while (!v.empty()) {
      const size_t comma = v.find(',');
      // Without a comma, substr takes the rest of the value. "close, X-Trace" yields "close", then
      // "X-Trace", so X-Trace is removed as well.
      std::string_view tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) named.emplace_back(tok);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  std::erase_if(headers, [&](const auto& h) {
    const std::string_view n = h.first;
    // A prefix match: Proxy-Authorization goes, while a header named just "Proxy" stays.
    if (n.size() >= 6 && headerNameEquals(n.substr(0, 6), "Proxy-")) return true;
    for (std::string_view f : kHopByHop)
      if (headerNameEquals(n, f)) return true;
    for (const std::string& f : named)
      if (headerNameEquals(n, f)) return true;
    return false;
  });
}

// The joined value is complete before setHeader removes the headers it was read from. Headers "a"
// and "b, c" with client d become the single value "a, b, c, d".
void appendForwardedFor(HttpHeaderList& headers, std::string_view clientIp) {
  std::string value;
  for (const auto& [name, v] : headers) {
    if (!headerNameEquals(name, "X-Forwarded-For")) continue;
    value += v;
    value += ", ";
  }
  value += clientIp;
  setHeader(headers, "X-Forwarded-For", value);
}

// libcurl must be initialised before the first handle is made. The no-proxy list is built once
// here and not changed afterwards, so Forward reads it without the lock.
HttpForwarder::HttpForwarder() {
  curlGlobalInitOnce();
  noProxy_ = curlNoProxyList();
}

// Closes idle handles only. A handle in use would come back to a destroyed pool, so no Forward may
// still be running.
HttpForwarder::~HttpForwarder() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last, or makes a new one outside the lock when none is idle. The pool
// therefore does not limit parallel requests. The result can be null.
void* HttpForwarder::acquire() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

// The reset comes before the handle is shared again: its options still point at the finished
// request's buffers and header list. With 64 handles idle, the next one is closed, outside the
// lock so that other threads need not wait.
void HttpForwarder::release(void* handle) {
  auto* e = static_cast<CURL*>(handle);
  // Options are cleared; the handle's connections and DNS cache stay for the next user.
  curl_easy_reset(e);
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(e);
      return;
    }
  }
  curl_easy_cleanup(e);
}

// After an error `out` may hold part of an answer, but its status is still 0, because the status
// is read only after a successful transfer.
Result<void> HttpForwarder::Forward(const ForwardRequest& req, ForwardResponse& out) {
  out = ForwardResponse{};
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("{} \"{}\": {}", req.method, req.url, why)));
  };
  // Nothing that could end a header line early reaches the wire.
  for (const auto& [name, value] : req.headers) {
    if (!isValidHeaderName(name))
      return fail(fmt::format("invalid header field name \"{}\"", name));
    if (!isValidHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  if (!isValidHeaderValue(req.host)) return fail("invalid Host header");

  struct curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (auto* l = curl_slist_append(list, line.c_str())) list = l;
  };
  bool hasAccept = false;
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    hasAccept = hasAccept || headerNameEquals(name, "Accept");
    hasContentType = hasContentType || headerNameEquals(name, "Content-Type");
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    add(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  if (!req.host.empty()) add(fmt::format("Host: {}", req.host));
  // Headers libcurl would add on its own; an empty value keeps them out.
  if (!hasAccept) add("Accept:");
  // With a body set, libcurl would otherwise label it as form data, which the sender never said.
  if (!hasContentType) add("Content-Type:");
  // Otherwise libcurl may announce a larger body with 100-continue and hold it back while it waits
  // for the go-ahead.
  add("Expect:");
  // libcurl does not copy the list, so it must outlive the transfer. Declared before the handle,
  // it is freed only after release() has reset that handle.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, curl_slist_free_all);

  auto* e = static_cast<CURL*>(acquire());
  if (e == nullptr) return fail("could not create a libcurl handle");
  std::unique_ptr<CURL, std::function<void(CURL*)>> handle(e, [this](CURL* h) { release(h); });

  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t{&out};
  // Read once, so a new limit affects later requests and not this one.
  const int64_t limitMs = exchangeLimitMs_.load(std::memory_order_relaxed);
  bool ok = setCommonCurlOptions(e, {.timeout = std::chrono::milliseconds(limitMs),
                                     .connectTimeout = kConnectTimeout,
                                     .noProxy = &noProxy_,
                                     .errorBuffer = errbuf});
  // One failed option keeps `ok` false, so a single check below covers them all. Content decoding
  // is off so that the body still matches the Content-Encoding header passed back with it; a
  // proxy's CONNECT answer stays out of the collected headers.
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, list));

  const std::string method(req.method);
  // POST, PUT and PATCH take the body path even when empty, so that a length of 0 is sent. A
  // DELETE takes it only when it has a body.
  const bool withBody =
      !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // NOBODY tells libcurl not to wait for the body that a HEAD answer's Content-Length may
  // announce.
  if (method == "HEAD" && req.body.empty()) {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (withBody) {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data()));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())));
    // POSTFIELDS turns the request into a POST; the custom request changes only the method word.
    if (method != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()));
  } else {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    if (method != "GET") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  if (!ok) return fail("could not set up the libcurl handle");

  const CURLcode rc = curl_easy_perform(e);
  // The error buffer has the more specific text but can be empty; the generic text for the code
  // then stands in.
  if (rc != CURLE_OK)
    return fail(errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  return {};
}

}  // namespace zel::proxy
