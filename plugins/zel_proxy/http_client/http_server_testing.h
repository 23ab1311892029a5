// Test helper for loopback HTTP doubles built on cpp-httplib.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "core/test_util.h"

namespace zel::test {

// Serves `server` on 127.0.0.1 at a port the kernel picks, on its own thread, until
// destroyed. Register the routes first; keep the server alive longer than this object
// (declare it after the server). Construction returns once the accept loop runs (bounded
// wait): a stop() before that point would not reach the loop, which would then never end.
class RunningServer {
 public:
  explicit RunningServer(httplib::Server& server) : server_(server) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    widenBacklog(port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    (void)eventually([this] { return server_.is_running(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return port_; }

 private:
  // The library listens with a backlog of 5. A double that many connections reach at once
  // (the agent's reverse proxy forwards up to 64 requests together) then overflows its
  // accept queue when its accept thread is slow to run, and the kernel answers some of
  // them with a reset. Listen again on the bound socket with the system's maximum.
  static void widenBacklog(int port) {
    if (port <= 0) return;
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_in a{};
      socklen_t len = sizeof(a);
      int listening = 0;
      socklen_t llen = sizeof(listening);
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
          ntohs(a.sin_port) != port ||
          getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) != 0 || listening == 0) {
        continue;
      }
      ::listen(fd, SOMAXCONN);
      return;
    }
  }

  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zel::test
