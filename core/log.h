// Service loggers: named, levelled loggers writing JSON lines to one shared sink.
//
// Every component logs through a logger from the process-wide registry:
//   static auto lg = zel::GetOrCreateLogger("udp_veth", zel::LogLevel::Warn);
//   lg.warn("socket buffer smaller than asked", {zel::F("granted", n)});
// A `Logger` is a cheap handle (copyable); loggers derived from one (withCaller(),
// sampled(), with()) share its atomic level, so a level change reaches all of them.
// Thread-safe: any thread may log; each entry lands in the sink as one whole line.
//
// A line is one JSON object and a line feed, keys in this order:
//   {"level":"warn","ts":"Mar  7 14:05:09.123456","logger":"udp_veth",
//    "caller":"dir/file.cc:42","msg":"...","service":"udp_veth",<with() fields>,<fields>}
// "ts" is local time; "caller" only on withCaller() loggers. Entries below the level are
// dropped before any formatting; each written entry costs one write system call.
// Secrets never go into a field as they are: use FRedacted / redacted().
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zel {

enum class LogLevel : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,  // the entry is written, then the process aborts
  Fatal = 5,  // the entry is written, then the process exits with status 1
};

// "debug", "info", ... ("Level(9)" for a value outside the table).
std::string_view levelName(LogLevel level) noexcept;
// Case-insensitive; "warning" is warn, "" is info; else "unrecognized level: \"x\"".
Result<LogLevel> parseLevel(std::string_view text);

// One field of an entry: its key and its value already encoded as JSON text.
struct LogField {
  std::string key;
  std::string json;
};
LogField F(std::string_view key, std::string_view value);
LogField F(std::string_view key, const char* value);
LogField F(std::string_view key, const std::string& value);
LogField F(std::string_view key, int64_t value);
LogField F(std::string_view key, uint64_t value);
LogField F(std::string_view key, int value);
LogField F(std::string_view key, unsigned value);
LogField F(std::string_view key, double value);
LogField F(std::string_view key, bool value);
LogField F(std::string_view key, std::chrono::nanoseconds value);  // seconds, floating point
LogField F(std::string_view key, const Error& value);              // the error's text
// A value that is already JSON text (an object, a list, a number); it must be valid JSON.
LogField FJson(std::string_view key, std::string json);
// The error's text under the key "error".
LogField FError(const Error& value);
// "<redacted>" for a non-empty secret, "" for an empty one: tokens never reach a log line.
std::string_view redacted(std::string_view secret) noexcept;
LogField FRedacted(std::string_view key, std::string_view secret);

using LogFields = std::initializer_list<LogField>;

namespace internal {
struct LoggerCore;
}
class LogSampler;

class Logger {
 public:
  Logger() = default;  // a logger that drops everything
  explicit Logger(std::shared_ptr<internal::LoggerCore> core) : core_(std::move(core)) {}

  bool enabled(LogLevel level) const noexcept;
  LogLevel level() const noexcept;
  void setLevel(LogLevel level) noexcept;
  const std::string& serviceName() const noexcept;

  void log(LogLevel level, std::string_view msg, LogFields fields = {},
           std::source_location loc = std::source_location::current()) const;
  void debug(std::string_view msg, LogFields fields = {},
             std::source_location loc = std::source_location::current()) const {
    log(LogLevel::Debug, msg, fields, loc);
  }
  void info(std::string_view msg, LogFields fields = {},
            std::source_location loc = std::source_location::current()) const {
    log(LogLevel::Info, msg, fields, loc);
  }
  void warn(std::string_view msg, LogFields fields = {},
            std::source_location loc = std::source_location::current()) const {
    log(LogLevel::Warn, msg, fields, loc);
  }
  void error(std::string_view msg, LogFields fields = {},
             std::source_location loc = std::source_location::current()) const {
    log(LogLevel::Error, msg, fields, loc);
  }
  // Written like an error entry; no further effect.
  void dpanic(std::string_view msg, LogFields fields = {},
              std::source_location loc = std::source_location::current()) const {
    log(LogLevel::DPanic, msg, fields, loc);
  }
  // Writes the entry (when the level lets it through), then aborts the process.
  [[noreturn]] void panic(std::string_view msg, LogFields fields = {},
                          std::source_location loc = std::source_location::current()) const;
  // Writes the entry (when the level lets it through), then exits with status 1.
  // log() at Panic or Fatal ends the process the same way.
  [[noreturn]] void fatal(std::string_view msg, LogFields fields = {},
                          std::source_location loc = std::source_location::current()) const;

  // A logger that adds "caller" (dir/file.cc:line) to its lines; shares the level.
  Logger withCaller() const;
  // A logger whose entries are sampled: per level and message, the first 3 in each
  // minute are written, the rest dropped. Shares the level.
  Logger sampled() const;
  // The same with a given sampler (tests pass one with their own clock).
  Logger sampled(std::shared_ptr<LogSampler> sampler) const;
  // A logger that adds these fields to every entry; shares the level.
  Logger with(LogFields fields) const;

  // Flushes the sink (standard output); the log file needs none, nothing is buffered.
  void sync() const;

 private:
  std::shared_ptr<internal::LoggerCore> core_;
};

struct ServiceLoggerInfo {
  std::string service;
  std::string level;
};

// Chooses the shared sink; call once at start-up before any logger exists.
// "" keeps the default (a time-named file in /tmp/vantrel, 10 MiB, 5 backups, created with
// the first logger); "stdout" (any case) writes to standard output; otherwise a
// size-rotated file (core/rotating_file.h). Ends the process (status 1, text on standard
// error) when a logger already exists ("Logger created before setting output") or the
// file cannot be opened.
void SetLoggerOutput(const std::string& file_name, int max_size_mb, int max_backups);
// The registry's logger for this service, created at `level` when absent.
Logger GetOrCreateLogger(std::string_view service, LogLevel level);
std::optional<Logger> GetLogger(std::string_view service);
std::vector<ServiceLoggerInfo> GetLoggersInfo();
void SyncLoggers();

// Keeps error entries in memory as JSON objects until the statistics sender takes them:
//   {"level":"error","ts":"2025-03-07 14:05:09.1234 +0000 UTC","msg":"...",<fields>}
// ("ts" in UTC, no "logger", "caller" or "service"). Only entries at or above the level
// given at construction are stored. Thread-safe.
class EventLogger {
 public:
  explicit EventLogger(LogLevel level);
  ~EventLogger();
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  void log(LogLevel level, std::string_view msg, LogFields fields = {});
  void error(std::string_view msg, LogFields fields = {}) { log(LogLevel::Error, msg, fields); }
  LogLevel level() const noexcept;
  // Every stored entry (compact JSON objects, oldest first); the store is left empty.
  std::vector<std::string> GetAndClearLogs();
  void ClearLogs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel
