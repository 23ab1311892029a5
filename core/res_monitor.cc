#include "core/res_monitor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace zel {

namespace internal {

namespace {

constexpr size_t kStatParts = 25;

// A signed decimal 64-bit number with an optional sign, nothing else around it.
Result<int64_t> parseInt64(std::string_view s) {
  bool plus = s.starts_with('+');
  std::string_view d = plus ? s.substr(1) : s;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (d.empty() || (plus && d.front() == '-') || ec == std::errc::invalid_argument ||
      p != d.data() + d.size())
    return unexpected(Error(fmt::format("parsing \"{}\": invalid syntax", s)));
  if (ec == std::errc::result_out_of_range)
    return unexpected(Error(fmt::format("parsing \"{}\": value out of range", s)));
  return v;
}

}  // namespace

Result<ProcStat> parseProcStat(std::string_view content) {
  // Split at single blanks into at most 25 parts, the last one holding the rest. The process
  // name (the second part, in parentheses) may itself hold blanks: it runs to the last ")".
  std::array<std::string_view, kStatParts> parts;
  size_t n = 0;
  std::string_view rest = content;
  while (true) {
    if (n == kStatParts - 1) {
      parts[n++] = rest;
      break;
    }
    size_t pos;
    if (n == 1 && rest.starts_with('(')) {
      size_t close = rest.rfind(')');
      pos = close == std::string_view::npos ? rest.find(' ') : rest.find(' ', close);
    } else {
      pos = rest.find(' ');
    }
    if (pos == std::string_view::npos) {
      parts[n++] = rest;
      break;
    }
    parts[n++] = rest.substr(0, pos);
    rest.remove_prefix(pos + 1);
  }
  if (n < kStatParts)
    return unexpected(Error(fmt::format("expected at least 25 parts in stat file, got: {}", n)));

  struct Field {
    size_t part;  // counted from 1
    const char* name;
  };
  static constexpr Field kFields[] = {
      {14, "utime"}, {15, "ktime"}, {16, "cutime"}, {17, "cktime"}, {24, "rssPages"}};
  int64_t values[std::size(kFields)];
  for (size_t i = 0; i < std::size(kFields); ++i) {
    auto v = parseInt64(parts[kFields[i].part - 1]);
    if (!v)
      return unexpected(
          Error(fmt::format("could not parse {}, error: {}", kFields[i].name, v.error().text())));
    values[i] = *v;
  }
  return ProcStat{values[0] + values[1] + values[2] + values[3], values[4]};
}

}  // namespace internal

namespace {

// Process CPU times in the stat file are counted at 100 ticks a second.
constexpr double kTicksPerSecond = 100;

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(Error::fromErrno("open " + path, errno));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(Error::fromErrno("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

ResMonitor::ResMonitor(std::string statFilename, SteadyNow now)
    : statFilename_(std::move(statFilename)), now_(std::move(now)) {
  if (statFilename_.empty()) statFilename_ = fmt::format("/proc/{}/stat", ::getpid());
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  long ps = ::sysconf(_SC_PAGESIZE);
  pageSize_ = ps > 0 ? ps : 4096;
}

Result<ResMonitor::Stat> ResMonitor::readStat() const {
  auto content = readWholeFile(statFilename_);
  if (!content)
    return unexpected(Error(fmt::format("could not read stats file {}, errort: {}", statFilename_,
                                        content.error().text()),
                            content.error().sysErrno()));
  auto st = internal::parseProcStat(*content);
  if (!st) return unexpected(st.error());
  return Stat{st->cpuTicks, st->rssPages * pageSize_};
}

Result<void> ResMonitor::Init() {
  auto st = readStat();
  if (!st) return unexpected(st.error());
  startTime_ = prevTime_ = now_();
  startCpuTicks_ = prevCpuTicks_ = st->cpuTicks;
  return {};
}

Result<ResUsageTotal> ResMonitor::GetUsageTotal() {
  auto st = readStat();
  if (!st) return unexpected(st.error());
  ResUsageTotal u;
  u.cpuSec = static_cast<double>(st->cpuTicks - startCpuTicks_) / kTicksPerSecond;
  u.uptimeSec = seconds(now_() - startTime_);
  u.memRss = st->rssBytes;
  return u;
}

Result<ResUsageRelative> ResMonitor::GetUsageRelative() {
  auto st = readStat();
  if (!st) return unexpected(st.error());
  auto now = now_();
  double elapsed = seconds(now - prevTime_);
  if (elapsed <= 0) return ResUsageRelative{};
  ResUsageRelative u;
  u.cpuPercent =
      static_cast<double>(st->cpuTicks - prevCpuTicks_) / kTicksPerSecond * 100 / elapsed;
  u.memRss = st->rssBytes;
  prevCpuTicks_ = st->cpuTicks;
  prevTime_ = now;
  return u;
}

}  // namespace zel
