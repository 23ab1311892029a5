/*
 * Runs one HTTP exchange at a time on a reused libcurl easy handle and turns the outcome into a
 * response or an error text. Create() checks the certificate pair and sets the options that last
 * for the client's life; perform() sets those of one request, attaches the easy handle to the
 * multi handle and loops until a result, a stop or a failure. Meanwhile libcurl calls back into
 * Impl, which supplies the body, collects the answer and waits on the CPU limiter. The callbacks
 * run inside perform(), on its thread, so Impl needs no lock.
 */
#include "plugins/zel_proxy/http_client/http_post_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/cpu_limiter_if.h"
#include "plugins/zel_proxy/http_client/curl_setup.h"

namespace zel::proxy {
namespace {

constexpr long kUploadBufferBytes = 512 * 1024;

// Reports the oldest entry of this thread's OpenSSL error queue and then empties the queue, so
// that a later failure is not described by a leftover entry.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Loads the pair once so that a missing or mismatched certificate fails the worker's
// creation instead of every later handshake.
Result<void> checkClientCertificate(const std::string& certFile, const std::string& keyFile) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_file(certFile.c_str(), "r"), BIO_free);
  if (!cb) return std::unexpected(Error(fmt::format("open {}: {}", certFile, opensslError())));
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    return std::unexpected(
        Error(fmt::format("tls: failed to find certificate in {}: {}", certFile, opensslError())));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_file(keyFile.c_str(), "r"), BIO_free);
  if (!kb) return std::unexpected(Error(fmt::format("open {}: {}", keyFile, opensslError())));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    return std::unexpected(
        Error(fmt::format("tls: failed to find private key in {}: {}", keyFile, opensslError())));
  }
  // Compares the key's public half with the one in the certificate. The message is fixed, so the
  // queued OpenSSL errors are only cleared.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error("tls: private key does not match public key"));
  }
  return {};
}

}  // namespace

bool isValidHeaderValue(std::string_view v) noexcept {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  // True at the start and after each '-': "x-API-key" becomes "X-Api-Key". Only ASCII letters
  // change, whatever the locale.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

// State shared by perform() and the libcurl callbacks. The callbacks get a raw pointer to it, so
// it must keep its address while the handles live; moving the owning unique_ptr does not change
// that address.
struct HttpPostClient::Impl {
  const std::atomic<bool>& stop;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string noProxy;
  // libcurl writes its detailed error text here. perform() empties it before each request so that
  // an old text is not reported again.
  char errbuf[CURL_ERROR_SIZE] = {};
  // The caller's response, set only for the duration of perform(); the callbacks skip storing when
  // it is null.
  HttpPostResponse* out = nullptr;
  std::size_t maxKeptBody = HttpPostResponse::kMaxKeptBody;
  std::string progressLabel;
  std::string dialLabel;

  // An empty label means no wait.
  static void limiterWait(const std::string& label) {
    if (!label.empty()) zel::cpuLimiterWait(label);
  }
  // A connection was dialled for the current request: the "after dial" wait is due.
  bool dialled = false;

  explicit Impl(const std::atomic<bool>& s) : stop(s) {}
  // perform() detaches the easy handle before it returns from a transfer, so the two can be
  // cleaned up separately. Cleaning up the multi handle closes the connections it kept.
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // perform() reports as "context canceled".
  static int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(p);
    self->limiterWait(self->progressLabel);
    return self->stop.load(std::memory_order_acquire) ? 1 : 0;
  }

  // Runs before each socket libcurl opens, so a host with several addresses may pass here more
  // than once in one request. It replaces the callback set by setCommonCurlOptions() and must
  // therefore open the socket through openCurlSocket() itself.
  static curl_socket_t onOpenSocket(void* p, curlsocktype, struct curl_sockaddr* a) {
    auto* self = static_cast<Impl*>(p);
    self->limiterWait(self->dialLabel);
    self->dialled = true;
    return openCurlSocket(*a);
  }

  // Called once the connection is ready and before the request goes out.
  static int onPrereq(void* p, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(p);
    // A reused connection does not pass through onOpenSocket, so the flag is false and only the
    // progress wait applies. Clearing the flag makes the wait after a dial happen once.
    if (self->dialled) {
      self->dialled = false;
      self->limiterWait(self->dialLabel);
    }
    self->limiterWait(self->progressLabel);
    return CURL_PREREQFUNC_OK;
  }

  // libcurl hands over one complete header line per call, not null-terminated. Returning anything
  // but the full length would fail the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    const size_t len = size * n;
    self->limiterWait(self->progressLabel);
    std::string_view line(data, len);
    if (self->out != nullptr && line.starts_with("HTTP/")) {
      // A new status line (after a 1xx answer, for example) replaces the previous one.
      auto sp = line.find(' ');
      // "HTTP/1.1 503 Service Unavailable" gives "503 Service Unavailable". A line without a space
      // gives an empty text, which perform() later replaces with the numeric status.
      std::string_view rest =
          sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      self->out->statusText.assign(rest);
      self->out->body.clear();
      self->out->truncated = false;
    }
    return len;
  }

  // The body of a request in parts, read in place by onRead from `offset` on (libcurl
  // rewinds through onSeek when it sends the request again on a fresh connection).
  std::span<const std::string_view> parts;
  // Bytes already handed to libcurl, counted across all parts as if they were joined.
  std::size_t offset = 0;

  static size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    const size_t room = size * n;
    size_t done = 0;
    // Finds the position again from the first part on each call. With parts "a", "bc", "", "def"
    // and offset 2, "a" is passed over and leaves skip at 1, so copying starts at "c" and goes on
    // with "def"; given enough room, 4 bytes are copied and the offset becomes 6.
    std::size_t skip = self->offset;
    for (std::string_view part : self->parts) {
      if (done == room) break;
      // Also true for an empty part when skip is 0, so empty parts are stepped over without a
      // copy.
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      const size_t take = std::min(part.size() - skip, room - done);
      std::memcpy(buf + done, part.data() + skip, take);
      done += take;
      skip = 0;
    }
    // Past the last byte nothing is copied, and the returned 0 tells libcurl that the body has
    // ended.
    self->offset += done;
    return done;
  }

  // Accepts absolute positions only. The parts still lie in the caller's memory, so setting the
  // offset is all a rewind takes.
  static int onSeek(void* p, curl_off_t offset, int origin) {
    auto* self = static_cast<Impl*>(p);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    self->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    const size_t len = size * n;
    if (self->out != nullptr) {
      std::string& b = self->out->body;
      // With a limit of 65536 and 60000 bytes kept, a piece of 16384 adds 5536 and sets
      // `truncated`; a body of exactly the limit is not marked. The full length is returned even
      // for dropped bytes, because a smaller count would make libcurl fail the transfer.
      const std::size_t room = b.size() < self->maxKeptBody ? self->maxKeptBody - b.size() : 0;
      b.append(data, std::min(len, room));
      if (len > room) self->out->truncated = true;
    }
    return len;
  }
};

HttpPostClient::HttpPostClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
HttpPostClient::~HttpPostClient() = default;

Result<std::unique_ptr<HttpPostClient>> HttpPostClient::Create(const HttpClientSettings& s,
                                                               const std::atomic<bool>& stop) {
  curlGlobalInitOnce();
  const bool withCert = !s.tlsCertFile.empty() && !s.tlsKeyFile.empty();
  if (withCert) {
    if (auto r = checkClientCertificate(s.tlsCertFile, s.tlsKeyFile); !r) {
      return std::unexpected(r.error());
    }
  }
  auto impl = std::make_unique<Impl>(stop);
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  // On this and the later error return, Impl's destructor frees whichever handles were created.
  if (impl->easy == nullptr || impl->multi == nullptr) {
    return std::unexpected(Error("could not create a libcurl handle"));
  }
  // Filled before its address goes into the common options; as a member it lives as long as the
  // handle.
  impl->noProxy = curlNoProxyList();
  impl->maxKeptBody = s.maxKeptBody;
  impl->progressLabel = s.progressLabel;
  impl->dialLabel = s.dialLabel;
  CURL* e = impl->easy;
  Impl* p = impl.get();
  bool ok = setCommonCurlOptions(e, {.timeout = s.timeout,
                                     .connectTimeout = s.connectTimeout,
                                     .noProxy = &p->noProxy,
                                     .errorBuffer = p->errbuf});
  // Continues with the `ok` of the common set-up, so one refused option in either group fails the
  // creation.
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  // One setting serves both as the idle time before the first probe and as the gap between probes:
  // 30 means a probe after 30 idle seconds and then every 30.
  if (s.keepAliveIdle.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepAliveIdle.count())));
    set(curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepAliveIdle.count())));
  }
  switch (s.ipFamily) {
    case HttpClientSettings::IpFamily::V4:
      set(curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4));
      break;
    case HttpClientSettings::IpFamily::V6:
      set(curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6));
      break;
    case HttpClientSettings::IpFamily::Any:
      break;
  }
  if (s.http2) set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS));
  if (s.idleConnMaxAge.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idleConnMaxAge.count())));
  }
  if (!s.caInfoFile.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, s.caInfoFile.c_str()));
  if (withCert) {
    set(curl_easy_setopt(e, CURLOPT_SSLCERT, s.tlsCertFile.c_str()));
    set(curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM"));
    set(curl_easy_setopt(e, CURLOPT_SSLKEY, s.tlsKeyFile.c_str()));
    set(curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM"));
  }
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, p));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, p));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::onPrereq));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, p));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, p));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, p));
  // Bodies of up to megabytes go out in pieces this large: fewer rounds of polling,
  // progress callbacks and send calls per request than libcurl's 64 KiB.
  set(curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes));
  set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::onRead));
  set(curl_easy_setopt(e, CURLOPT_READDATA, p));
  set(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::onSeek));
  set(curl_easy_setopt(e, CURLOPT_SEEKDATA, p));
  if (!ok) return std::unexpected(Error("could not set up the libcurl handle"));
  // The constructor is private, which make_unique could not reach.
  return std::unique_ptr<HttpPostClient>(new HttpPostClient(std::move(impl)));
}

// curl_multi_wakeup() may be called from another thread. If no wait is in progress, the next
// curl_multi_poll() returns at once, so a call that falls between the stop check and the wait is
// not lost. Raise the stop flag first: otherwise the loop may find it still unset and go back to
// waiting.
void HttpPostClient::wake() noexcept {
  if (impl_ && impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}

Result<void> HttpPostClient::Post(const std::string& url, const HttpHeaderList& headers,
                                  std::string_view body, HttpPostResponse& out) {
  // Passes the body as a span of one element; it points at the parameter, which lives until
  // perform() returns.
  return perform(true, url, headers, {&body, 1}, out);
}

Result<void> HttpPostClient::Post(const std::string& url, const HttpHeaderList& headers,
                                  std::span<const std::string_view> parts, HttpPostResponse& out) {
  return perform(true, url, headers, parts, out);
}

Result<void> HttpPostClient::Get(const std::string& url, const HttpHeaderList& headers,
                                 HttpResponse& out) {
  return perform(false, url, headers, {}, out);
}

Result<void> HttpPostClient::perform(bool post, const std::string& url,
                                     const HttpHeaderList& headers,
                                     std::span<const std::string_view> parts, HttpResponse& out) {
  Impl& m = *impl_;
  out = HttpPostResponse{};
  m.out = &out;
  m.errbuf[0] = '\0';
  m.dialled = false;

  // libcurl would add its own Content-Type and Expect headers to a POST; an empty value
  // removes them so the request carries exactly the headers given.
  struct curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    // curl_slist_append() returns null on failure and leaves the old list intact, so the head is
    // replaced only on success and can still be freed.
    if (auto* l = curl_slist_append(list, line.c_str())) list = l;
  };
  auto given = [&](std::string_view name) {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  };
  if (!given("Content-Type")) add("Content-Type:");
  add("Expect:");
  for (const auto& [name, value] : headers) add(fmt::format("{}: {}", name, value));
  // libcurl keeps the pointer and does not copy the list, so the list has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, curl_slist_free_all);

  CURL* e = m.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // The handle and Impl carry over from request to request, so the body state is reset before the
  // new body is chosen.
  m.parts = {};
  m.offset = 0;
  if (post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    std::size_t size = 0;
    std::size_t pieces = 0;
    std::string_view piece;
    for (std::string_view part : parts) {
      size += part.size();
      // Only non-empty parts count: "", "x" is one piece and is sent in place, while "a", "bc",
      // "", "def" is three pieces with a size of 6 and goes through onRead.
      if (!part.empty()) {
        ++pieces;
        piece = part;
      }
    }
    // If every part is empty, `piece` stays null and "" is passed instead, because a null
    // POSTFIELDS would make libcurl ask onRead for the body.
    if (pieces <= 1) {
      // One piece: libcurl takes it in place (small ones go out with the headers).
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, piece.data() != nullptr ? piece.data() : "");
    } else {
      // Several: read in place, in order, by onRead.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      m.parts = parts;
    }
    // Needed in both cases: a string_view has no terminating null for libcurl to find, and a known
    // total is sent as Content-Length instead of chunked encoding.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("{} \"{}\": {}", post ? "Post" : "Get", url, why)));
  };
  // A stop raised before the call ends the request here, before any connection is tried.
  if (m.stop.load(std::memory_order_acquire)) {
    m.out = nullptr;
    return fail("context canceled");
  }
  if (CURLMcode mc = curl_multi_add_handle(m.multi, e); mc != CURLM_OK) {
    m.out = nullptr;
    return fail(curl_multi_strerror(mc));
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  bool stopped = false;
  std::string multiErr;
  // Each round lets libcurl do the work that is ready, collects a result, looks at the stop flag
  // and then waits. The result comes before the flag, so a transfer that has already finished
  // keeps its outcome even if a stop arrives at the same moment.
  while (!done) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m.multi, &running); mc != CURLM_OK) {
      multiErr = curl_multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (m.stop.load(std::memory_order_acquire)) {
      stopped = true;
      break;
    }
    // With nothing running and no result read, no further event would end the loop.
    if (running == 0) {
      multiErr = "transfer ended without a result";
      break;
    }
    // Returns on socket activity, when a libcurl timer is due, on wake(), or after 1000 ms. A stop
    // raised without wake() is therefore still noticed within about a second.
    if (CURLMcode mc = curl_multi_poll(m.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      multiErr = curl_multi_strerror(mc);
      break;
    }
  }
  // Done on each way out of the loop: it drops an unfinished transfer and lets the next request
  // add the handle again. Reusable connections stay with the multi handle.
  curl_multi_remove_handle(m.multi, e);
  // The list, the response and the parts belong to this call, so no pointer to them may remain on
  // the handle or in Impl.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  m.out = nullptr;
  m.parts = {};

  // Either the loop or onProgress may see the stop first; both lead to the same error text.
  if (stopped || (done && result == CURLE_ABORTED_BY_CALLBACK)) return fail("context canceled");
  if (!multiErr.empty()) return fail(multiErr);
  if (result != CURLE_OK) {
    // The error buffer has details such as the host concerned; when libcurl left it empty, the
    // general text for the code is used.
    return fail(m.errbuf[0] != '\0' ? std::string_view(m.errbuf) : curl_easy_strerror(result));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  if (out.statusText.empty()) out.statusText = std::to_string(out.status);
  return {};
}

}  // namespace zel::proxy
