// Service loggers, their registry and sinks, and the event logger.
//
// A line is encoded by hand (no JSON library on this path): the parts that never change
// for a logger ("logger", "service" and with() fields) are encoded once when the logger
// is made, and each entry is built in a per-thread buffer and handed to the sink whole.
#include "core/log.h"

#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/log_json.h"
#include "core/log_sampler.h"
#include "core/log_testing.h"
#include "core/rotating_file.h"
#include "core/timefmt.h"

namespace zel {

namespace internal {

// Where finished lines go. Implementations are thread-safe and write each line whole.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
  virtual void sync() = 0;
};

struct LoggerCore {
  std::string service;
  std::shared_ptr<std::atomic<int8_t>> level;  // shared by every derived logger
  std::shared_ptr<LogSink> sink;
  std::shared_ptr<LogSampler> sampler;  // null when not sampled
  std::string logger_part;              // `,"logger":"<service>"`, empty for no name
  std::string fixed_fields;             // `,"service":"<service>"` and with() fields
  bool caller = false;
};

}  // namespace internal

namespace {

using internal::LoggerCore;
using internal::LogSink;

timefmt::SysTime nowTime() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// write(2) of the whole buffer, retrying after signals and short writes.
ssize_t writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Reports a failure of the logging machinery itself on standard error.
void reportLogError(std::string_view what) {
  std::string line;
  timefmt::appendUtcTimestamp(line, nowTime());
  line += ' ';
  line += what;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

// Failures to write log lines to one sink. The first failure is reported at once; while
// writing keeps failing, a report follows at most every kLogErrorReportEvery with the
// number of lines lost since the last one, and the first line written again says so with
// the lines lost since the last report. So a full disk costs a few lines, not one per
// lost line. Thread-safe.
class WriteErrorReporter {
 public:
  static constexpr std::chrono::seconds kLogErrorReportEvery{10};

  void failed(std::string_view error) {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!failing_.load(std::memory_order_relaxed)) {
      failing_.store(true, std::memory_order_relaxed);
      lost_ = 0;
      last_ = now;
      reportLogError(fmt::format("write error: {}", error));
      return;
    }
    ++lost_;
    if (now - last_ >= kLogErrorReportEvery) {
      reportLogError(fmt::format("write error: {} ({} more log lines lost)", error, lost_));
      lost_ = 0;
      last_ = now;
    }
  }
  void succeeded() {
    if (!failing_.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(mu_);
    if (!failing_.load(std::memory_order_relaxed)) return;
    failing_.store(false, std::memory_order_relaxed);
    reportLogError(fmt::format("log writing works again ({} more log lines lost)", lost_));
  }

 private:
  std::mutex mu_;
  std::atomic<bool> failing_{false};
  uint64_t lost_ = 0;  // lines lost since the last report
  std::chrono::steady_clock::time_point last_;
};

// Ends the process with status 1 after printing `text` on standard error.
[[noreturn]] void fatalExit(std::string_view text) {
  std::fflush(nullptr);
  std::string line(text);
  line += '\n';
  writeAll(STDERR_FILENO, line);
  std::_Exit(1);
}

// What a panic or fatal entry does once it has been written.
[[noreturn]] void terminateAfter(LogLevel level, std::string_view msg) {
  std::fflush(nullptr);
  if (level == LogLevel::Panic) panic(msg);
  std::_Exit(1);
}

class StdoutSink final : public LogSink {
 public:
  void write(std::string_view line) override {
    // Whatever others have buffered on stdout goes out first, so lines keep their order
    // with printed output; the entry itself is one write call.
    flockfile(stdout);
    std::fflush(stdout);
    const bool ok = writeAll(STDOUT_FILENO, line) >= 0;
    const int err = errno;
    funlockfile(stdout);
    if (ok) {
      errors_.succeeded();
    } else {
      errors_.failed(Error::fromErrno("write stdout", err).text());
    }
  }
  void sync() override { std::fflush(stdout); }

 private:
  WriteErrorReporter errors_;
};

class FileSink final : public LogSink {
 public:
  explicit FileSink(std::shared_ptr<IndexRotatingLogger> file) : file_(std::move(file)) {}
  void write(std::string_view line) override {
    if (auto r = file_->Write(line); !r) {
      errors_.failed(r.error().text());
    } else {
      errors_.succeeded();
    }
  }
  // Nothing is buffered in the process.
  void sync() override {}

 private:
  WriteErrorReporter errors_;
  std::shared_ptr<IndexRotatingLogger> file_;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Logger, std::less<>> loggers;
  bool to_stdout = false;
  std::shared_ptr<IndexRotatingLogger> file;  // the shared writer once it exists
  std::shared_ptr<LogSink> file_sink;         // wraps `file`
};

// Never destroyed: threads may log while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<LogSink> stdoutSink() {
  static auto* sink = new std::shared_ptr<LogSink>(std::make_shared<StdoutSink>());
  return *sink;
}

// The shared sink for a new logger (registry mutex held).
std::shared_ptr<LogSink> createWriter(Registry& reg) {
  if (reg.to_stdout) return stdoutSink();
  if (!reg.file) {
    auto w = NewIndexRotatingLogger(defaultLogFileName(nowTime()), kDefaultLogMaxSizeMB,
                                    kDefaultLogMaxBackups);
    if (!w) fatalExit(w.error().text());
    reg.file = *w;
    reg.file_sink.reset();
  }
  if (!reg.file_sink) reg.file_sink = std::make_shared<FileSink>(reg.file);
  return reg.file_sink;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    return lower(x) == lower(y);
  });
}

// "dir/file.cc" of a source path: its last two components.
std::string_view trimmedPath(std::string_view path) {
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  const size_t prev = path.rfind('/', last - 1);
  if (prev == std::string_view::npos) return path;
  return path.substr(prev + 1);
}

void appendField(std::string& out, const LogField& f) {
  out += ',';
  appendJsonString(out, f.key);
  out += ':';
  out += f.json.empty() ? std::string_view("null") : std::string_view(f.json);
}

std::shared_ptr<LoggerCore> copyCore(const std::shared_ptr<LoggerCore>& core) {
  return std::make_shared<LoggerCore>(*core);
}

// The per-thread line buffer; trimmed back after an unusually long line.
class LineBuffer {
 public:
  std::string& get() {
    buf_.clear();
    return buf_;
  }
  void release() {
    if (buf_.capacity() > kKeep) std::string().swap(buf_);
  }

 private:
  static constexpr size_t kKeep = 64 * 1024;
  std::string buf_;
};

thread_local LineBuffer t_line;

}  // namespace

std::string_view levelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
    case LogLevel::DPanic:
      return "dpanic";
    case LogLevel::Panic:
      return "panic";
    case LogLevel::Fatal:
      return "fatal";
  }
  // Values outside the table (only reachable through a cast) print as "Level(n)".
  static const auto* names = [] {
    auto* a = new std::array<std::string, 256>;
    for (int v = -128; v < 128; ++v)
      (*a)[static_cast<size_t>(v + 128)] = fmt::format("Level({})", v);
    return a;
  }();
  return (*names)[static_cast<size_t>(static_cast<int>(level) + 128)];
}

Result<LogLevel> parseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"debug", LogLevel::Debug},   {"info", LogLevel::Info},    {"", LogLevel::Info},
      {"warn", LogLevel::Warn},     {"warning", LogLevel::Warn}, {"error", LogLevel::Error},
      {"dpanic", LogLevel::DPanic}, {"panic", LogLevel::Panic},  {"fatal", LogLevel::Fatal},
  };
  for (const auto& [name, level] : kNames) {
    if (equalsIgnoreCase(text, name)) return level;
  }
  return unexpected(fmt::format("unrecognized level: {}", quoteText(text)));
}

LogField F(std::string_view k, std::string_view v) {
  return {std::string(k), jsonString(v)};
}
LogField F(std::string_view k, const char* v) {
  return F(k, v ? std::string_view(v) : std::string_view());
}
LogField F(std::string_view k, const std::string& v) {
  return F(k, std::string_view(v));
}
LogField F(std::string_view k, int64_t v) {
  return {std::string(k), std::to_string(v)};
}
LogField F(std::string_view k, uint64_t v) {
  return {std::string(k), std::to_string(v)};
}
LogField F(std::string_view k, int v) {
  return {std::string(k), std::to_string(v)};
}
LogField F(std::string_view k, unsigned v) {
  return {std::string(k), std::to_string(v)};
}
LogField F(std::string_view k, double v) {
  LogField f{std::string(k), {}};
  appendJsonFloat(f.json, v);
  return f;
}
LogField F(std::string_view k, bool v) {
  return {std::string(k), v ? "true" : "false"};
}
LogField F(std::string_view k, std::chrono::nanoseconds v) {
  return F(k, std::chrono::duration<double>(v).count());
}
LogField F(std::string_view k, const Error& v) {
  return F(k, v.text());
}
LogField FJson(std::string_view k, std::string json) {
  return {std::string(k), std::move(json)};
}
LogField FError(const Error& v) {
  return F("error", v);
}
std::string_view redacted(std::string_view secret) noexcept {
  return secret.empty() ? std::string_view() : std::string_view("<redacted>");
}
LogField FRedacted(std::string_view k, std::string_view secret) {
  return F(k, redacted(secret));
}

bool Logger::enabled(LogLevel l) const noexcept {
  return core_ && static_cast<int8_t>(l) >= core_->level->load(std::memory_order_relaxed);
}
LogLevel Logger::level() const noexcept {
  return core_ ? static_cast<LogLevel>(core_->level->load(std::memory_order_relaxed))
               : LogLevel::Fatal;
}
void Logger::setLevel(LogLevel l) noexcept {
  if (core_) core_->level->store(static_cast<int8_t>(l), std::memory_order_relaxed);
}
const std::string& Logger::serviceName() const noexcept {
  static const std::string empty;
  return core_ ? core_->service : empty;
}

void Logger::log(LogLevel l, std::string_view msg, LogFields fields,
                 std::source_location loc) const {
  if (enabled(l) && (!core_->sampler || core_->sampler->allow(l, msg))) {
    std::string& line = t_line.get();
    line += R"({"level":")";
    line += levelName(l);
    line += R"(","ts":")";
    timefmt::appendLogTimestamp(line, nowTime());
    line += '"';
    line += core_->logger_part;
    if (core_->caller) {
      line += R"(,"caller":)";
      appendJsonString(line, trimmedPath(loc.file_name()));
      line.pop_back();  // the closing quote: the line number goes inside the string
      line += ':';
      line += std::to_string(loc.line());
      line += '"';
    }
    line += R"(,"msg":)";
    appendJsonString(line, msg);
    line += core_->fixed_fields;
    for (const auto& f : fields) appendField(line, f);
    line += "}\n";
    core_->sink->write(line);
    if (l >= LogLevel::Panic) core_->sink->sync();
    t_line.release();
  }
  if (l >= LogLevel::Panic) terminateAfter(l, msg);
}

void Logger::panic(std::string_view msg, LogFields fields, std::source_location loc) const {
  log(LogLevel::Panic, msg, fields, loc);
  terminateAfter(LogLevel::Panic, msg);  // not reached
}

void Logger::fatal(std::string_view msg, LogFields fields, std::source_location loc) const {
  log(LogLevel::Fatal, msg, fields, loc);
  terminateAfter(LogLevel::Fatal, msg);  // not reached
}

Logger Logger::withCaller() const {
  if (!core_) return *this;
  auto core = copyCore(core_);
  core->caller = true;
  return Logger(std::move(core));
}

Logger Logger::sampled() const {
  return sampled(std::make_shared<LogSampler>());
}

Logger Logger::sampled(std::shared_ptr<LogSampler> sampler) const {
  if (!core_) return *this;
  auto core = copyCore(core_);
  core->sampler = std::move(sampler);
  return Logger(std::move(core));
}

Logger Logger::with(LogFields fields) const {
  if (!core_ || fields.size() == 0) return *this;
  auto core = copyCore(core_);
  for (const auto& f : fields) appendField(core->fixed_fields, f);
  return Logger(std::move(core));
}

void Logger::sync() const {
  if (core_) core_->sink->sync();
}

void SetLoggerOutput(const std::string& file_name, int max_size_mb, int max_backups) {
  if (file_name.empty()) return;
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  if (!reg.loggers.empty()) fatalExit("Logger created before setting output");
  if (equalsIgnoreCase(file_name, "stdout")) {
    reg.to_stdout = true;
    return;
  }
  auto w = NewIndexRotatingLogger(file_name, max_size_mb, max_backups);
  if (!w) fatalExit(w.error().text());
  reg.file = *w;
  reg.file_sink = std::make_shared<FileSink>(reg.file);
}

Logger GetOrCreateLogger(std::string_view service, LogLevel level) {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  if (auto it = reg.loggers.find(service); it != reg.loggers.end()) return it->second;
  auto core = std::make_shared<LoggerCore>();
  core->service = std::string(service);
  core->level = std::make_shared<std::atomic<int8_t>>(static_cast<int8_t>(level));
  core->sink = createWriter(reg);
  if (!service.empty()) {
    core->logger_part = R"(,"logger":)";
    appendJsonString(core->logger_part, service);
  }
  core->fixed_fields = R"(,"service":)";
  appendJsonString(core->fixed_fields, service);
  Logger lg(std::move(core));
  reg.loggers.emplace(std::string(service), lg);
  return lg;
}

std::optional<Logger> GetLogger(std::string_view service) {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  auto it = reg.loggers.find(service);
  if (it == reg.loggers.end()) return std::nullopt;
  return it->second;
}

std::vector<ServiceLoggerInfo> GetLoggersInfo() {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  std::vector<ServiceLoggerInfo> out;
  out.reserve(reg.loggers.size());
  for (const auto& [name, lg] : reg.loggers) {
    out.push_back({name, std::string(levelName(lg.level()))});
  }
  return out;
}

void SyncLoggers() {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  for (const auto& [name, lg] : reg.loggers) lg.sync();
}

namespace internal {

void resetLoggingForTest() {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  reg.loggers.clear();
  reg.to_stdout = false;
  reg.file.reset();
  reg.file_sink.reset();
}

std::shared_ptr<IndexRotatingLogger> sharedLogFileForTest() {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  return reg.file;
}

}  // namespace internal

struct EventLogger::Impl {
  int8_t level;
  std::mutex mu;
  std::vector<std::string> messages;  // guarded by mu
};

EventLogger::EventLogger(LogLevel level) : impl_(std::make_unique<Impl>()) {
  impl_->level = static_cast<int8_t>(level);
}
EventLogger::~EventLogger() = default;

LogLevel EventLogger::level() const noexcept {
  return static_cast<LogLevel>(impl_->level);
}

void EventLogger::log(LogLevel l, std::string_view msg, LogFields fields) {
  if (static_cast<int8_t>(l) >= impl_->level) {
    std::string entry;
    entry += R"({"level":")";
    entry += levelName(l);
    entry += R"(","ts":")";
    timefmt::appendUtcTimestamp(entry, nowTime());
    entry += R"(","msg":)";
    appendJsonString(entry, msg);
    for (const auto& f : fields) appendField(entry, f);
    entry += '}';
    // These entries leave the process inside another JSON document: one that is not
    // valid JSON (a bad FJson value) is reported and not stored.
    if (nlohmann::json::accept(entry)) {
      std::lock_guard lk(impl_->mu);
      impl_->messages.push_back(std::move(entry));
    } else {
      reportLogError(
          fmt::format("event logger: entry {} is not valid JSON, dropped", jsonString(msg)));
    }
  }
  if (l >= LogLevel::Panic) terminateAfter(l, msg);
}

std::vector<std::string> EventLogger::GetAndClearLogs() {
  std::lock_guard lk(impl_->mu);
  return std::exchange(impl_->messages, {});
}

void EventLogger::ClearLogs() {
  std::lock_guard lk(impl_->mu);
  impl_->messages.clear();
}

}  // namespace zel
