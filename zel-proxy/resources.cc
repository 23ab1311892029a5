#include "zel-proxy/resources.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_SANITIZER_BUILD 1
#else
#define ZEL_SANITIZER_BUILD 0
#endif

namespace zel::app {

uint64_t getTotalSystemMemory() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) ZEL_PANIC("sysinfo failed: cannot read the total physical memory");
  return static_cast<uint64_t>(si.totalram) * static_cast<uint64_t>(si.mem_unit);
}

uint64_t memoryLimitBytes(uint64_t percent, uint64_t total) {
  const double bytes = static_cast<double>(percent) / 100.0 * static_cast<double>(total);
  if (!(bytes < static_cast<double>(std::numeric_limits<uint64_t>::max())))
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

std::optional<uint64_t> setResourcesConstraints(const ConfigParams& cfg) {
  // gc_rate_percent steers a garbage collector; there is none here.
  const uint64_t percent = cfg.resources_limits.mem_limit_percent;
  const uint64_t limit = memoryLimitBytes(percent, getTotalSystemMemory());
  // 0 would forbid every allocation: treated as "no limit", as a soft limit of 0 would
  // be in a collected runtime (it collects harder; it does not fail).
  if (percent == 0 || ZEL_SANITIZER_BUILD) return std::nullopt;
  struct rlimit rl {};
  if (getrlimit(RLIMIT_DATA, &rl) != 0) return std::nullopt;
  rlim_t soft = static_cast<rlim_t>(limit);
  if (rl.rlim_cur != RLIM_INFINITY) soft = std::min(soft, rl.rlim_cur);
  if (rl.rlim_max != RLIM_INFINITY) soft = std::min(soft, rl.rlim_max);
  rl.rlim_cur = soft;
  if (setrlimit(RLIMIT_DATA, &rl) != 0) return std::nullopt;
  return static_cast<uint64_t>(soft);
}

}  // namespace zel::app
