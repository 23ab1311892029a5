// Helpers for tests.
#pragma once

#include <chrono>
#include <thread>

namespace zel {

// Bounded wait for a condition another thread (or process) brings about: true once `pred`
// holds, false when `limit` passes first. Looks again every `every` (a millisecond unless
// given: a longer pause where asking is costly, e.g. a whole statistics document).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace zel
