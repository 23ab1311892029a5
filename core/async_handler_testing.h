// Helpers for tests of the async handler and side-job managers. Not for production code.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async_handler.h"
#include "core/log.h"
#include "core/log_testing.h"
#include "core/thread_ctx.h"

namespace zel::testing_async {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The handler "test.call": runs the std::function<void()> that the message carries, on
// the main thread. Registered once per process in the global registry (no counters, so
// the "ctx" tree stays as in production).
inline constexpr const char* kCallHandler = "test.call";
using MainFn = std::function<void()>;

class CallHandler final : public IAsyncHandler {
 public:
  Result<void> Close() override { return {}; }
  CCounterDb* GetCountersDb() override { return nullptr; }
  Result<void> Handle(CThreadCtx&, AsyncHandlerDataType& msg) override {
    auto* f = std::any_cast<MainFn>(&msg.Data);
    if (f == nullptr) return std::unexpected(Error("test.call: no function"));
    (*f)();
    return {};
  }
};

inline void registerCallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterAsyncHandler(kCallHandler, []() -> Result<std::unique_ptr<IAsyncHandler>> {
      return std::make_unique<CallHandler>();
    });
  });
}

inline AsyncHandlerMsg callMsg(MainFn f) {
  return std::make_unique<AsyncHandlerDataType>(AsyncHandlerDataType{kCallHandler, std::move(f)});
}

struct CallHandlerRegistered {
  CallHandlerRegistered() { registerCallHandler(); }
};

// A thread context without a tick thread whose main loop runs on its own thread (the
// "main thread" of these tests). Ticks are fed by hand.
class MainLoopTest : public ::testing::Test, private CallHandlerRegistered {
 protected:
  void TearDown() override { stop(); }
  void start() {
    loop_ = std::jthread([this] {
      loopThread_ = std::this_thread::get_id();
      started_ = true;
      ctx.MainLoop(nullptr, nullptr);
    });
    ASSERT_TRUE(eventually([&] { return started_.load(); }));
  }
  void stop() {
    if (!loop_.joinable()) return;
    (void)runOnMainThread(ctx.GetTasksMgr(), [&] { ctx.Shutdown(0ns); });
    loop_.join();
  }
  template <typename F>
  auto run(F&& f) {
    return runOnMainThread(ctx.GetTasksMgr(), std::forward<F>(f));
  }
  std::thread::id loopThread() const { return loopThread_; }

  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};

 private:
  std::atomic<bool> started_{false};
  std::thread::id loopThread_;
  std::jthread loop_;
};

// Sends the log output of loggers created from now on to a fresh file.
class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zel-async-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + ".log");
    internal::resetLoggingForTest();
    SetLoggerOutput(path_.string(), 10, 1);
  }
  ~LogCapture() {
    internal::resetLoggingForTest();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // The first line with this "msg", parsed.
  std::optional<nlohmann::ordered_json> find(const std::string& msg) const {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) return j;
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zel::testing_async
