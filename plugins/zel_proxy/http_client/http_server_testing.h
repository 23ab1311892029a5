// Test helper for loopback HTTP doubles built on cpp-httplib.
#pragma once

#include <httplib.h>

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
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zel::test
