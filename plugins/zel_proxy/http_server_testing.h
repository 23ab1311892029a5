// Test helper for loopback HTTP doubles built on cpp-httplib.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace zel::test {

// Waits (bounded) until a server's accept loop runs: stop() before that point does not
// reach the loop, which would then never end. Call it after starting the serving thread.
inline void waitRunning(const httplib::Server& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace zel::test
