#include "core/log_sampler.h"

#include <algorithm>
#include <utility>

namespace zel {

LogSampler::LogSampler(Clock clock, std::chrono::nanoseconds interval, uint64_t first)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      interval_(interval),
      first_(first) {}

size_t LogSampler::Hash::operator()(const KeyView& k) const noexcept {
  return std::hash<std::string_view>{}(k.msg) * 31 + static_cast<size_t>(k.level + 128);
}

bool LogSampler::allow(LogLevel level, std::string_view msg) {
  const auto now = clock_();
  const KeyView key{static_cast<int8_t>(level), msg};
  std::lock_guard lk(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    // Many kinds: forget those whose window has passed before adding one more. The
    // threshold grows when most kinds are live, so sweeps stay rare.
    if (windows_.size() >= sweep_at_) {
      std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= interval_; });
      sweep_at_ = std::max(kSweepAt, windows_.size() * 2);
    }
    it = windows_.emplace(Key{key.level, std::string(msg)}, Window{now, 0}).first;
  } else if (now - it->second.start >= interval_) {
    it->second = Window{now, 0};
  }
  return ++it->second.count <= first_;
}

}  // namespace zel
