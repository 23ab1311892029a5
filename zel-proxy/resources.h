// Process resource limits taken from `resources_limits`.
//
// Memory: the limit (mem_limit_percent of physical memory) becomes the soft RLIMIT_DATA of
// the process. RLIMIT_DATA bounds the memory the process can obtain for its own data
// (heap through brk and private writable mappings: malloc arenas, pooled batches, thread
// stacks), not its code, shared libraries or mapped files; an allocation beyond it fails
// instead of the machine running out of memory. The hard limit is left as it is and a
// lower existing soft limit is kept. gc_rate_percent has no effect in this program.
// CPU: the process CPU limiter is created by the runtime with cpu_limit_percent_cpus_avg.
//
// Start-up only, main thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/config_params.h"

namespace zel::app {

// Total physical memory in bytes; aborts when the system cannot tell.
uint64_t getTotalSystemMemory();

// The byte limit for `percent` of `total` (double precision, truncated).
uint64_t memoryLimitBytes(uint64_t percent, uint64_t total);

// Applies the memory limit. Returns the soft limit set, or nothing when none was set:
// mem_limit_percent 0 (no limit), a sanitizer build (its shadow memory counts as data),
// or a refusal by the system.
std::optional<uint64_t> setResourcesConstraints(const ConfigParams& cfg);

}  // namespace zel::app
