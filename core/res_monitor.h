// Process resource figures from the operating system's statistics file /proc/<pid>/stat:
// CPU time (user, system and waited-for children, at 100 ticks a second) and resident memory.
//
// `ResMonitor` keeps a start point (set by Init) for the totals reported with the statistics,
// and a previous point for the CPU percentage since the last relative reading.
// Threads: one owner (the UDP proxy uses it on the main thread); not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zel {

struct ResUsageTotal {
  double cpuSec = 0;     // CPU seconds since Init
  double uptimeSec = 0;  // seconds since Init
  int64_t memRss = 0;    // resident memory, bytes
};

struct ResUsageRelative {
  double cpuPercent = 0;  // CPU percent (of one CPU) since the previous relative reading
  int64_t memRss = 0;     // resident memory, bytes
};

class ResMonitorIf {
 public:
  virtual ~ResMonitorIf() = default;
  virtual Result<ResUsageRelative> GetUsageRelative() = 0;
  virtual Result<ResUsageTotal> GetUsageTotal() = 0;
};

class ResMonitor : public ResMonitorIf {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `statFilename` empty: this process's /proc/<pid>/stat. `now` replaces the clock (tests).
  explicit ResMonitor(std::string statFilename = {}, SteadyNow now = nullptr);

  // Reads the file once and takes the start and previous points from it.
  Result<void> Init();
  Result<ResUsageTotal> GetUsageTotal() override;
  // Zeros, without moving the previous point, when no time has passed since it.
  Result<ResUsageRelative> GetUsageRelative() override;

  const std::string& statFilename() const noexcept { return statFilename_; }

 private:
  struct Stat {
    int64_t cpuTicks = 0;
    int64_t rssBytes = 0;
  };
  Result<Stat> readStat() const;

  int64_t prevCpuTicks_ = 0;
  std::chrono::steady_clock::time_point prevTime_{};
  int64_t startCpuTicks_ = 0;
  std::chrono::steady_clock::time_point startTime_{};
  std::string statFilename_;
  SteadyNow now_;
  int64_t pageSize_;
};

namespace internal {
struct ProcStat {
  int64_t cpuTicks = 0;  // utime + stime + cutime + cstime
  int64_t rssPages = 0;
};
// Parses the content of a /proc/<pid>/stat file.
Result<ProcStat> parseProcStat(std::string_view content);
}  // namespace internal

}  // namespace zel
