// IndexRotatingLogger: the shared log file writer. It appends each entry to the live
// file with one write system call (nothing is buffered in the process) and, before a
// write that would take the file over its size limit, renames the live file into
// numbered backups: "<name>.1" is the newest, "<name>.<MaxBackups>" the oldest.
//
// A file may reach the limit exactly; a single write larger than the limit goes whole
// into a fresh file. Rename and delete failures during rotation are ignored (the fresh
// live file is opened all the same); a failed open or rotation loses that one write and
// the next write tries again.
//
// Thread-safe: one mutex serialises Write, rotation and Close, so concurrent entries land
// as whole lines and rotation happens between entries.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"

namespace zel {

class IndexRotatingLogger {
 public:
  // Use NewIndexRotatingLogger, which also opens the file.
  IndexRotatingLogger(std::string filename, int max_size_mb, int max_backups);
  ~IndexRotatingLogger();
  IndexRotatingLogger(const IndexRotatingLogger&) = delete;
  IndexRotatingLogger& operator=(const IndexRotatingLogger&) = delete;

  // Appends `data` (opening or rotating first as needed); returns the count written.
  Result<size_t> Write(std::string_view data);
  // Closes the live file; a later Write opens it again.
  Result<void> Close();

  const std::string& fileName() const noexcept { return filename_; }
  int maxSizeMB() const noexcept { return max_size_mb_; }
  int maxBackups() const noexcept { return max_backups_; }
  // Bytes in the live file as counted by this writer.
  int64_t currentSize() const;
  // Path of backup `n` ("<name>.<n>").
  std::string backupName(int n) const;

 private:
  friend Result<std::shared_ptr<IndexRotatingLogger>> NewIndexRotatingLogger(std::string, int, int);
  Result<void> openOrCreate();  // needs mu_
  Result<void> rotate();        // needs mu_

  mutable std::mutex mu_;
  const std::string filename_;
  const int max_size_mb_;
  const int max_backups_;
  int fd_ = -1;               // guarded by mu_
  int64_t current_size_ = 0;  // guarded by mu_
};

// A writer for `filename` with a size limit of `max_size_mb` × 2^20 bytes and
// `max_backups` numbered backups, its file opened (directories created) at once.
Result<std::shared_ptr<IndexRotatingLogger>> NewIndexRotatingLogger(std::string filename,
                                                                    int max_size_mb,
                                                                    int max_backups);

// The file used when no log file is configured, and its limits.
inline constexpr std::string_view kDefaultLogDir = "/tmp/vantrel";
inline constexpr int kDefaultLogMaxSizeMB = 10;
inline constexpr int kDefaultLogMaxBackups = 5;
// "/tmp/vantrel/2025-03-07T14-05-09.123.log", named from the local time `t`.
std::string defaultLogFileName(timefmt::SysTime t);

}  // namespace zel
