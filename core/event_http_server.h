// EventHttpServer: an HTTP/1.1 server whose connections hold no thread while they are idle
// or still sending their request, so connections held open by one peer cannot take the
// server from the others. Used by the management server and the device reverse proxy.
//
//   EventHttpServer srv({.limits = cfg.rpc_limits, .workers = 8, .name = "zel-rpc",
//                        .counters = &counters},
//                       [](const httplib::Request& req, httplib::Response& res) { ... });
//   int port = 0;
//   Result<int> fd = listenTcp("::", 8080, port);     // or any bound, listening socket
//   if (auto r = srv.Start(*fd); !r) ...;
//   ...
//   srv.Stop(std::chrono::seconds(5));                 // false: requests still running
//
// One event thread (epoll) reads requests and writes answers for every connection. A
// complete request (headers and body) goes to a pool of `workers` threads, which run the
// handler; the connection waits suspended meanwhile, holding no thread either. So a slow
// handler holds a worker, never the event thread, and a peer holds at most the
// connections the limits let it open:
// - `max_conns` open connections in all and `max_conns_per_addr` from one address: a
//   connection beyond either is closed at accept and counted in ConnsRefused;
// - `idle_timeout`: a connection that sends nothing for that long is closed;
// - `max_body_size`: a request whose body would exceed it (a Content-Length above it, or a
//   chunked body growing past it) is answered 413 at once, without reading the rest, and
//   the connection is closed; counted in BodiesTooLarge. Request headers are bounded by
//   the connection's fixed buffer (an oversized header block is refused by the server).
// - memory: an allocation that fails while a connection or request is taken in closes that
//   connection (counted in OutOfMemory); a handler that throws is answered 500. Neither
//   ends the server.
//
// The handler sees an httplib::Request (method, target, decoded path, query parameters,
// headers as sent, body, the peer's address: IPv4 also when it came IPv4-mapped) and
// fills an httplib::Response (status; -1 means 200; headers; body). Content-Length is
// written by the server.
//
// Threads: Start, Stop and the destructor on one owning thread; the counters anywhere.
// The handler runs on the worker threads, any number at once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/config_params.h"
#include "core/error.h"

namespace zel {

// What the limits refused; owned by the server's user so that the counts outlive a
// server (a restarted listener keeps counting). Written on the server's event thread.
struct HttpServerCounters {
  std::atomic<uint64_t> ConnsRefused{0};    // connections closed at accept by a cap
  std::atomic<uint64_t> BodiesTooLarge{0};  // requests answered 413
  // Connections refused or closed, and requests answered 500, because memory ran out
  // while the server took them in (the handler's own failures are the handler's to count).
  std::atomic<uint64_t> OutOfMemory{0};
};

class EventHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Options {
    HttpServerLimits limits;
    size_t workers = 8;
    std::string name;                         // thread names (at most 15 characters)
    HttpServerCounters* counters = nullptr;  // required; must outlive the server
  };

  EventHttpServer(Options opts, Handler handler);
  // Stops without a limit: waits for requests in progress.
  ~EventHttpServer();
  EventHttpServer(const EventHttpServer&) = delete;
  EventHttpServer& operator=(const EventHttpServer&) = delete;

  // Serves connections of the listening socket `listenFd` (the server owns it from here,
  // also on failure).
  Result<void> Start(int listenFd);
  // Closes the listening socket, answers requests in progress (new requests on open
  // connections are refused by closing them) and closes every connection. Returns false
  // when requests were still running at `limit`: the server then finishes in the
  // destructor, which waits for them.
  bool Stop(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP socket bound to host:port and listening (SOMAXCONN), SO_REUSEADDR, close-on-exec;
// "::" accepts IPv4 too. Port 0 takes one from the kernel. On success returns the socket
// and sets `boundPort`; on failure returns -1 with errno set.
int listenTcp(const std::string& host, int port, int& boundPort);

}  // namespace zel
