// A loopback stand-in for the cloud control plane, for tests (unit and integration).
//
// It records every request (method, path, query, headers, body) and answers configuration
// GETs and statistics POSTs from scripts: queued answers first, in order, then the default
// answer of that kind.
//
//   ControlPlaneDouble cp;                                   // 127.0.0.1, port from the kernel
//   cp.pushConfig({200, R"({"control_cfg":{"jwt":"t1"}})"});
//   cp.setDefaultStats({500, ""});
//   auto reqs = cp.waitFor([](auto& r) { return r.size() >= 2; }, 5s);
//
// Thread-safe: the server's threads record and answer; the test thread reads and scripts.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/zel_proxy/http_client/http_server_testing.h"

namespace zel::test {

struct CpRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw query text after '?'
  std::multimap<std::string, std::string> params;
  httplib::Headers headers;  // names compare without regard to case
  std::string body;
  std::chrono::steady_clock::time_point at;

  bool isConfig() const { return method == "GET"; }
  bool isStats() const { return method == "POST"; }
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct CpAnswer {
  int status = 200;
  std::string body;
};

class ControlPlaneDouble {
 public:
  static constexpr const char* kConfigPath = "/zel/public/api/etc/configuration";
  static constexpr const char* kStatsPath = "/zel/public/api/etc/statistics";

  ControlPlaneDouble() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, configQueue_, defaultConfig_);
    });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, statsQueue_, defaultStats_);
    });
    running_.emplace(server_);
  }
  ControlPlaneDouble(const ControlPlaneDouble&) = delete;
  ControlPlaneDouble& operator=(const ControlPlaneDouble&) = delete;

  int port() const { return running_->port(); }

  void pushConfig(CpAnswer a) {
    std::lock_guard lk(mu_);
    configQueue_.push_back(std::move(a));
  }
  void setDefaultConfig(CpAnswer a) {
    std::lock_guard lk(mu_);
    defaultConfig_ = std::move(a);
  }
  void pushStats(CpAnswer a) {
    std::lock_guard lk(mu_);
    statsQueue_.push_back(std::move(a));
  }
  void setDefaultStats(CpAnswer a) {
    std::lock_guard lk(mu_);
    defaultStats_ = std::move(a);
  }

  std::vector<CpRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // Waits until `done(requests)` holds or `timeout` passes; returns the requests so far.
  template <typename Pred>
  std::vector<CpRequest> waitFor(Pred done, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return done(requests_); });
    return requests_;
  }
  // Waits for `n` requests in total.
  std::vector<CpRequest> waitForCount(size_t n, std::chrono::milliseconds timeout) {
    return waitFor([n](const std::vector<CpRequest>& r) { return r.size() >= n; }, timeout);
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res, std::deque<CpAnswer>& queue,
             const CpAnswer& fallback) {
    CpRequest r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.params = std::multimap<std::string, std::string>(req.params.begin(), req.params.end());
    r.headers = req.headers;
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    CpAnswer a;
    {
      std::lock_guard lk(mu_);
      if (!queue.empty()) {
        a = std::move(queue.front());
        queue.pop_front();
      } else {
        a = fallback;
      }
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, "application/json");
  }

  httplib::Server server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CpRequest> requests_;
  std::deque<CpAnswer> configQueue_;
  std::deque<CpAnswer> statsQueue_;
  CpAnswer defaultConfig_{200, "{}"};
  CpAnswer defaultStats_{200, ""};
  std::optional<RunningServer> running_;  // last: stops serving before the rest goes
};

}  // namespace zel::test
