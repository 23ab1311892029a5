#include "core/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace zel {

IndexRotatingLogger::IndexRotatingLogger(std::string filename, int max_size_mb, int max_backups)
    : filename_(std::move(filename)), max_size_mb_(max_size_mb), max_backups_(max_backups) {}

IndexRotatingLogger::~IndexRotatingLogger() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t IndexRotatingLogger::currentSize() const {
  std::lock_guard lk(mu_);
  return current_size_;
}

std::string IndexRotatingLogger::backupName(int n) const {
  return fmt::format("{}.{}", filename_, n);
}

Result<void> IndexRotatingLogger::openOrCreate() {
  const std::filesystem::path path(filename_);
  if (path.has_parent_path()) {
    std::error_code ec;  // failures show up in the open below
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(Error::fromErrno("open " + filename_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(Error::fromErrno("stat " + filename_, err));
  }
  fd_ = fd;
  current_size_ = st.st_size;
  return {};
}

Result<void> IndexRotatingLogger::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // With no backups kept the live file still becomes backup 1, replacing the last one.
  if (max_backups_ > 0) {
    ::unlink(backupName(max_backups_).c_str());
    for (int n = max_backups_ - 1; n >= 1; --n) {
      ::rename(backupName(n).c_str(), backupName(n + 1).c_str());
    }
  }
  ::rename(filename_.c_str(), backupName(1).c_str());
  return openOrCreate();
}

Result<size_t> IndexRotatingLogger::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    if (auto r = openOrCreate(); !r) return unexpected(r.error());
  }
  const int64_t limit = static_cast<int64_t>(max_size_mb_) << 20;
  if (limit < current_size_ + static_cast<int64_t>(data.size())) {
    if (auto r = rotate(); !r) return unexpected(r.error());
  }
  // One write call per entry; the loop only continues after a signal or a short write.
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      current_size_ += static_cast<int64_t>(done);
      return unexpected(Error::fromErrno("write " + filename_, err));
    }
    done += static_cast<size_t>(n);
  }
  current_size_ += static_cast<int64_t>(done);
  return done;
}

Result<void> IndexRotatingLogger::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return unexpected(Error::fromErrno("close " + filename_, errno));
  return {};
}

Result<std::shared_ptr<IndexRotatingLogger>> NewIndexRotatingLogger(std::string filename,
                                                                    int max_size_mb,
                                                                    int max_backups) {
  std::shared_ptr<IndexRotatingLogger> w(
      new IndexRotatingLogger(std::move(filename), max_size_mb, max_backups));
  {
    std::lock_guard lk(w->mu_);
    if (auto r = w->openOrCreate(); !r) return unexpected(r.error());
  }
  return w;
}

std::string defaultLogFileName(timefmt::SysTime t) {
  return fmt::format("{}/{}.log", kDefaultLogDir, timefmt::logFileStamp(t));
}

}  // namespace zel
