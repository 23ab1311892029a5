// Helpers for the core tests.
#pragma once

#include <chrono>
#include <thread>

namespace zel {

// Bounded wait for a condition another thread brings about: true once `pred` holds,
// false when `limit` passes first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace zel
