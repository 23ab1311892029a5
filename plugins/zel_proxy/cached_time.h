// cachedUnixTime: the process-wide clock of whole seconds since the Unix epoch that stamps
// last-seen times (traffic filter, per-exporter receivers, HTTP reverse proxy).
//
// Reading the system clock per datagram is needlessly costly for a value shown with
// one-second resolution, so one writer (the control-plane loop, once per pass) refreshes
// it and every reader takes a plain relaxed load. It is 0 until the first refresh and
// stays 0 when nothing refreshes it (control-plane client disabled).
//
// Thread-safe: any thread may read; one thread refreshes.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel::proxy {

extern std::atomic<int64_t> cachedUnixTime;

// The cached second (relaxed load).
inline int64_t loadCachedUnixTime() noexcept {
  return cachedUnixTime.load(std::memory_order_relaxed);
}

// Stores the current system time, in whole seconds, with an atomic exchange; returns it.
int64_t refreshCachedUnixTime() noexcept;

}  // namespace zel::proxy
