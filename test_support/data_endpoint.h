// DataEndpoint: a loopback stand-in for the tenants' data endpoint in integration tests.
// It answers every POST 200 and keeps what it received, for bounded waits on it.
//
//   DataEndpoint ep;                                  // 127.0.0.1, port from the kernel
//   cfg["udp_proxy"]["netflow"]["target_url"]["port"] = ep.port();
//   auto posts = ep.waitFor([](const auto& p) { return p.size() >= 2; }, 10s);
//
// Thread-safe: the server's threads record; the test thread waits and reads copies.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zel_proxy/http_client/http_server_testing.h"

namespace zel::test {

class DataEndpoint {
 public:
  // One POST as the endpoint saw it.
  struct Post {
    std::string path;
    std::optional<std::string> authorization;
    std::optional<std::string> contentEncoding;
    std::string fileName;  // X-Exporter-Filename
    std::string body;
  };

  DataEndpoint() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Post p;
      p.path = req.path;
      if (req.has_header("Authorization")) p.authorization = req.get_header_value("Authorization");
      if (req.has_header("Content-Encoding"))
        p.contentEncoding = req.get_header_value("Content-Encoding");
      p.fileName = req.get_header_value("X-Exporter-Filename");
      p.body = req.body;
      {
        std::lock_guard lk(mu_);
        posts_.push_back(std::move(p));
      }
      cv_.notify_all();
      res.status = 200;
    });
    running_.emplace(server_);
  }
  DataEndpoint(const DataEndpoint&) = delete;
  DataEndpoint& operator=(const DataEndpoint&) = delete;

  int port() const { return running_->port(); }

  // Waits until `done(posts)` holds or `timeout` passes; returns a copy of the posts.
  template <typename Pred>
  std::vector<Post> waitFor(Pred done, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return done(posts_); });
    return posts_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
  std::optional<RunningServer> running_;  // last: stops serving before the rest goes
};

}  // namespace zel::test
