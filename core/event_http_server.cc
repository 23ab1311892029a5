#include "core/event_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/ip_family.h"

namespace zel {

namespace {

constexpr const char* kTooLargeText = "Request Entity Too Large";

// The peer's address as a map key (IPv4-mapped IPv6 as plain IPv4) and as text.
bool peerOf(const sockaddr* sa, std::string* key, std::string* text, int* port) {
  if (sa == nullptr) return false;
  const SockaddrParts parts = sockaddrParts(
      sa, sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  if (!parts.ip.empty()) {
    const std::span<const uint8_t> ip = unmappedIp(parts.ip);
    if (key) key->assign(reinterpret_cast<const char*>(ip.data()), ip.size());
    if (text) *text = ipText(ip);
    if (port) *port = ntohs(parts.portNet);
    return true;
  }
  return false;
}

}  // namespace

// One request on its way through the server; owned by the event thread (MHD's request
// context) except while a worker runs its handler.
struct Exchange {
  std::string target;  // as sent
  bool started = false;
  bool dispatched = false;
  bool refused = false;
  httplib::Request req;
  MHD_Response* response = nullptr;  // set by the worker before it resumes the connection
  unsigned status = 200;
};

struct EventHttpServer::Impl {
  Options opts;
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;
  std::atomic<bool> stopping{false};

  // Open connections, in all and per address (event thread only).
  uint64_t open = 0;
  std::unordered_map<std::string, uint64_t> perAddr;

  // Requests handed to the workers and not yet answered.
  std::mutex flightMu;
  std::condition_variable flightCv;
  uint64_t inFlight = 0;

  // The worker pool.
  std::mutex qMu;
  std::condition_variable qCv;
  std::deque<std::pair<MHD_Connection*, Exchange*>> queue;
  bool qClosed = false;
  std::vector<std::thread> workers;

  // ---- MHD callbacks (event thread) ----

  // The callbacks below are called from C: nothing may be thrown through them. An
  // allocation that fails in one refuses or closes that connection and is counted.
  void countOutOfMemory() { opts.counters->OutOfMemory.fetch_add(1, std::memory_order_relaxed); }

  static MHD_Result acceptPolicy(void* cls, const sockaddr* addr, socklen_t len) {
    auto* self = static_cast<Impl*>(cls);
    try {
      return self->admit(addr, len);
    } catch (const std::bad_alloc&) {
      self->countOutOfMemory();
      return MHD_NO;
    }
  }

  MHD_Result admit(const sockaddr* addr, socklen_t) {
    std::string key;
    peerOf(addr, &key, nullptr, nullptr);
    const HttpServerLimits& l = opts.limits;
    const bool overAll = l.max_conns != 0 && open >= l.max_conns;
    bool overAddr = false;
    if (l.max_conns_per_addr != 0) {
      auto it = perAddr.find(key);
      overAddr = it != perAddr.end() && it->second >= l.max_conns_per_addr;
    }
    if (overAll || overAddr || stopping.load()) {
      opts.counters->ConnsRefused.fetch_add(1, std::memory_order_relaxed);
      return MHD_NO;
    }
    return MHD_YES;
  }

  static void notifyConnection(void* cls, MHD_Connection* c, void** socketCtx,
                               MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      // Everything that allocates first: a connection is counted open only once it has its
      // key, so the close below finds exactly what was counted.
      std::string* key = nullptr;
      try {
        auto k = std::make_unique<std::string>();
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        peerOf(info ? info->client_addr : nullptr, k.get(), nullptr, nullptr);
        ++self->perAddr[*k];
        key = k.release();
      } catch (const std::bad_alloc&) {
        self->countOutOfMemory();  // not counted per address; the cap on all still holds
        return;
      }
      ++self->open;
      *socketCtx = key;
      return;
    }
    auto* key = static_cast<std::string*>(*socketCtx);
    if (key == nullptr) return;
    --self->open;
    if (auto it = self->perAddr.find(*key); it != self->perAddr.end() && --it->second == 0) {
      self->perAddr.erase(it);
    }
    delete key;
    *socketCtx = nullptr;
  }

  static void* uriLog(void*, const char* uri, MHD_Connection*) {
    // On failure access() makes the exchange, or closes the connection if it cannot.
    auto* ex = new (std::nothrow) Exchange();
    if (ex == nullptr) return nullptr;
    try {
      ex->target = uri != nullptr ? uri : "";
    } catch (const std::bad_alloc&) {
      delete ex;
      return nullptr;
    }
    return ex;
  }

  static void completed(void* cls, MHD_Connection*, void** reqCtx, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*reqCtx);
    *reqCtx = nullptr;
    if (ex == nullptr) return;
    if (ex->response != nullptr) MHD_destroy_response(ex->response);
    const bool dispatched = ex->dispatched;
    delete ex;
    if (dispatched) {
      std::lock_guard lk(self->flightMu);
      --self->inFlight;
      self->flightCv.notify_all();
    }
  }

  static MHD_Result headerIter(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* req = static_cast<httplib::Request*>(cls);
    req->headers.emplace(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
  }

  MHD_Result refuseTooLarge(MHD_Connection* c, Exchange* ex) {
    opts.counters->BodiesTooLarge.fetch_add(1, std::memory_order_relaxed);
    ex->refused = true;
    ex->req.body.clear();
    ex->req.body.shrink_to_fit();
    MHD_Response* r = MHD_create_response_from_buffer(std::strlen(kTooLargeText),
                                                      const_cast<char*>(kTooLargeText),
                                                      MHD_RESPMEM_PERSISTENT);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
    MHD_add_response_header(r, "Connection", "close");
    const MHD_Result q = MHD_queue_response(c, MHD_HTTP_CONTENT_TOO_LARGE, r);
    MHD_destroy_response(r);
    return q;  // MHD_NO closes the connection: the rest of the body is not read either way
  }

  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* uploadSize,
                           void** reqCtx) {
    auto* self = static_cast<Impl*>(cls);
    try {
      return self->take(c, url, method, version, upload, uploadSize, reqCtx);
    } catch (const std::bad_alloc&) {
      // The exchange, if made, is freed by completed() when the connection closes.
      self->countOutOfMemory();
      return MHD_NO;
    }
  }

  // Takes a request in piece by piece; may throw std::bad_alloc up to the point where the
  // request is handed to a worker, never after.
  MHD_Result take(MHD_Connection* c, const char* url, const char* method, const char* version,
                  const char* upload, size_t* uploadSize, void** reqCtx) {
    auto* ex = static_cast<Exchange*>(*reqCtx);
    if (ex == nullptr) {
      auto made = std::make_unique<Exchange>();
      made->target = url != nullptr ? url : "";
      ex = made.release();
      *reqCtx = ex;
    }
    if (ex->response != nullptr) {  // back from the worker
      MHD_Response* r = ex->response;
      ex->response = nullptr;
      const MHD_Result q = MHD_queue_response(c, ex->status, r);
      MHD_destroy_response(r);
      return q;
    }
    if (ex->refused) {
      *uploadSize = 0;
      return MHD_YES;
    }
    // Back from a worker without an answer (it could not build one): close.
    if (ex->dispatched) return MHD_NO;
    const uint64_t maxBody = opts.limits.max_body_size;
    if (!ex->started) {
      ex->started = true;
      if (stopping.load()) return MHD_NO;
      ex->req.method = method != nullptr ? method : "";
      ex->req.version = version != nullptr ? version : "";
      ex->req.target = ex->target;
      MHD_get_connection_values(c, MHD_HEADER_KIND, &Impl::headerIter, &ex->req);
      if (maxBody != 0) {
        const char* cl = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
        uint64_t len = 0;
        if (cl != nullptr) {
          const char* end = cl + std::strlen(cl);
          auto [p, ec] = std::from_chars(cl, end, len);
          if (ec == std::errc::result_out_of_range || (ec == std::errc() && len > maxBody)) {
            return refuseTooLarge(c, ex);
          }
        }
      }
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (maxBody != 0 && ex->req.body.size() + *uploadSize > maxBody) {
        *uploadSize = 0;
        return refuseTooLarge(c, ex);
      }
      std::string& body = ex->req.body;
      if (maxBody != 0 && body.size() + *uploadSize > body.capacity()) {
        // Grows by doubling, never past the cap.
        body.reserve(std::min<uint64_t>(maxBody, std::max<uint64_t>(2 * body.capacity(),
                                                                    body.size() + *uploadSize)));
      }
      body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    // The whole request is in: to a worker, the connection waits suspended. What
    // allocates comes first, so that a request is either refused whole or handed over.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    peerOf(info ? info->client_addr : nullptr, nullptr, &ex->req.remote_addr,
           &ex->req.remote_port);
    const std::string& t = ex->req.target;
    const size_t q = t.find('?');
    ex->req.path = httplib::detail::decode_url(t.substr(0, q), false);
    if (q != std::string::npos) httplib::detail::parse_query_text(t.substr(q + 1), ex->req.params);
    {
      std::lock_guard lk(qMu);
      // Under the lock that Stop sets `stopping` with: a request is either refused here or
      // counted before Stop looks at the count.
      std::lock_guard flk(flightMu);
      if (stopping.load()) return MHD_NO;
      queue.emplace_back(c, ex);  // may throw: nothing is counted yet
      ++inFlight;
      ex->dispatched = true;
      // Suspended before a worker can take it (the queue lock is still held), so the
      // worker's resume always finds it suspended.
      MHD_suspend_connection(c);
    }
    qCv.notify_one();
    return MHD_YES;
  }

  static void mhdLog(void*, const char*, va_list) {}  // refusals are counted, not printed

  // ---- workers ----

  void workerLoop() {
    for (;;) {
      std::pair<MHD_Connection*, Exchange*> job;
      {
        std::unique_lock lk(qMu);
        qCv.wait(lk, [&] { return qClosed || !queue.empty(); });
        if (queue.empty()) return;
        job = queue.front();
        queue.pop_front();
      }
      serve(job.first, job.second);
    }
  }

  void serve(MHD_Connection* c, Exchange* ex) {
    httplib::Response res;
    try {
      try {
        handler(ex->req, res);
      } catch (const std::exception&) {
        res = httplib::Response();
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain; charset=utf-8");
      }
    } catch (const std::bad_alloc&) {
      countOutOfMemory();  // not even the 500 could be built: the connection is closed
      ex->response = nullptr;
      MHD_resume_connection(c);
      return;
    }
    MHD_Response* r =
        MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    if (r != nullptr) {
      for (const auto& [name, value] : res.headers) {
        if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
        MHD_add_response_header(r, name.c_str(), value.c_str());
      }
    } else {
      countOutOfMemory();
    }
    ex->status = res.status < 0 ? 200u : static_cast<unsigned>(res.status);
    ex->response = r;  // null: the event thread closes the connection
    MHD_resume_connection(c);
  }
};

EventHttpServer::EventHttpServer(Options opts, Handler handler) : impl_(std::make_unique<Impl>()) {
  ZEL_CHECK(opts.counters != nullptr, "http server without counters");
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

EventHttpServer::~EventHttpServer() {
  Stop(std::chrono::milliseconds::max());
}

Result<void> EventHttpServer::Start(int listenFd) {
  Impl& m = *impl_;
  if (m.daemon != nullptr) {
    ::close(listenFd);
    return std::unexpected(Error("server already started"));
  }
  m.listenFd = listenFd;
  const HttpServerLimits& l = m.opts.limits;
  const auto idleSec = std::chrono::ceil<std::chrono::seconds>(l.idle_timeout).count();
  // MHD's own connection cap sits above ours, which is the one that counts refusals.
  const unsigned mhdLimit =
      l.max_conns == 0 || l.max_conns > 1000000 ? 1000000u : static_cast<unsigned>(l.max_conns + 16);
  m.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
      &Impl::acceptPolicy, &m, &Impl::access, &m, MHD_OPTION_LISTEN_SOCKET, listenFd,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(idleSec > 0 ? idleSec : 0),
      MHD_OPTION_CONNECTION_LIMIT, mhdLimit, MHD_OPTION_NOTIFY_CONNECTION, &Impl::notifyConnection,
      &m, MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, &m, MHD_OPTION_URI_LOG_CALLBACK,
      &Impl::uriLog, &m, MHD_OPTION_EXTERNAL_LOGGER, &Impl::mhdLog, &m, MHD_OPTION_END);
  if (m.daemon == nullptr) {
    ::close(listenFd);
    m.listenFd = -1;
    return std::unexpected(Error("could not start the http server"));
  }
  const size_t n = m.opts.workers == 0 ? 1 : m.opts.workers;
  for (size_t i = 0; i < n; ++i) {
    m.workers.emplace_back([&m] {
      if (!m.opts.name.empty()) pthread_setname_np(pthread_self(), m.opts.name.substr(0, 15).c_str());
      m.workerLoop();
    });
  }
  return {};
}

bool EventHttpServer::Stop(std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  if (m.daemon == nullptr) return true;
  bool first = false;
  {
    std::lock_guard lk(m.flightMu);
    first = !m.stopping.exchange(true);
  }
  if (first) {
    const MHD_socket fd = MHD_quiesce_daemon(m.daemon);
    if (fd != MHD_INVALID_SOCKET) ::close(fd);
    m.listenFd = -1;
  }
  {
    std::unique_lock lk(m.flightMu);
    auto done = [&] { return m.inFlight == 0; };
    if (limit == std::chrono::milliseconds::max()) {
      m.flightCv.wait(lk, done);
    } else if (!m.flightCv.wait_for(lk, limit, done)) {
      return false;
    }
  }
  MHD_stop_daemon(m.daemon);
  m.daemon = nullptr;
  {
    std::lock_guard lk(m.qMu);
    m.qClosed = true;
  }
  m.qCv.notify_all();
  for (std::thread& t : m.workers) t.join();
  m.workers.clear();
  return true;
}

int listenTcp(const std::string& host, int port, int& boundPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0 ||
      res == nullptr) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int e = errno;
    freeaddrinfo(res);
    errno = e;
    return -1;
  }
  int yes = 1;
  int no = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  const bool ok = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
  const int e = errno;
  freeaddrinfo(res);
  if (!ok) {
    ::close(fd);
    errno = e;
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int p = 0;
  peerOf(reinterpret_cast<sockaddr*>(&ss), nullptr, nullptr, &p);
  boundPort = p;
  return fd;
}

}  // namespace zel
