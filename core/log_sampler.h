// LogSampler: decides which entries of a sampled logger are written. Entries are counted
// per level and message text in windows of one interval (a minute by default); in each
// window the first `first` entries of a kind pass and the rest are dropped. A kind's
// window starts with its first entry and ends `interval` later.
//
// The clock is injectable so tests can move time without sleeping. Thread-safe (one
// mutex); no allocation once a kind has been seen in the current window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zel {

enum class LogLevel : int8_t;

class LogSampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::nanoseconds kInterval = std::chrono::minutes(1);
  static constexpr uint64_t kFirst = 3;

  // `clock` defaults to std::chrono::steady_clock::now.
  explicit LogSampler(Clock clock = {}, std::chrono::nanoseconds interval = kInterval,
                      uint64_t first = kFirst);

  // True when this entry is to be written; counts it either way.
  bool allow(LogLevel level, std::string_view msg);

 private:
  struct Key {
    int8_t level;
    std::string msg;
  };
  struct KeyView {
    int8_t level;
    std::string_view msg;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const noexcept;
    size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.level, k.msg}); }
  };
  struct Eq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.level == b.level && std::string_view(a.msg) == std::string_view(b.msg);
    }
  };
  struct Window {
    std::chrono::steady_clock::time_point start;
    uint64_t count = 0;
  };
  // Kinds kept before expired windows are swept out.
  static constexpr size_t kSweepAt = 4096;

  Clock clock_;
  const std::chrono::nanoseconds interval_;
  const uint64_t first_;
  std::mutex mu_;
  std::unordered_map<Key, Window, Hash, Eq> windows_;  // guarded by mu_
  size_t sweep_at_ = kSweepAt;                         // guarded by mu_
};

}  // namespace zel
