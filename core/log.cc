// Minimal logger: lines to standard output. Replaced by the full registry and sinks.
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zel {
namespace internal {
struct LoggerCore {
  std::string service;
  std::shared_ptr<std::atomic<int8_t>> level;
};
}  // namespace internal

namespace {
std::mutex g_mu;
std::map<std::string, Logger, std::less<>> g_registry;
}  // namespace

std::string_view levelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::DPanic: return "dpanic";
    case LogLevel::Panic: return "panic";
    case LogLevel::Fatal: return "fatal";
  }
  return "unknown";
}

Result<LogLevel> parseLevel(std::string_view) { return LogLevel::Info; }

LogField F(std::string_view k, std::string_view v) { return {std::string(k), nlohmann::json(v).dump()}; }
LogField F(std::string_view k, const char* v) { return F(k, std::string_view(v)); }
LogField F(std::string_view k, const std::string& v) { return F(k, std::string_view(v)); }
LogField F(std::string_view k, int64_t v) { return {std::string(k), std::to_string(v)}; }
LogField F(std::string_view k, uint64_t v) { return {std::string(k), std::to_string(v)}; }
LogField F(std::string_view k, int v) { return {std::string(k), std::to_string(v)}; }
LogField F(std::string_view k, unsigned v) { return {std::string(k), std::to_string(v)}; }
LogField F(std::string_view k, double v) { return {std::string(k), nlohmann::json(v).dump()}; }
LogField F(std::string_view k, bool v) { return {std::string(k), v ? "true" : "false"}; }
LogField F(std::string_view k, std::chrono::nanoseconds v) {
  return F(k, std::chrono::duration<double>(v).count());
}
LogField F(std::string_view k, const Error& v) { return F(k, v.text()); }
LogField FJson(std::string_view k, std::string json) { return {std::string(k), std::move(json)}; }

bool Logger::enabled(LogLevel l) const noexcept {
  return core_ && static_cast<int8_t>(l) >= core_->level->load(std::memory_order_relaxed);
}
LogLevel Logger::level() const noexcept {
  return core_ ? static_cast<LogLevel>(core_->level->load()) : LogLevel::Fatal;
}
void Logger::setLevel(LogLevel l) noexcept {
  if (core_) core_->level->store(static_cast<int8_t>(l));
}
const std::string& Logger::serviceName() const noexcept {
  static const std::string empty;
  return core_ ? core_->service : empty;
}
void Logger::log(LogLevel l, std::string_view msg, LogFields fields, std::source_location) const {
  if (!enabled(l)) return;
  std::string line = fmt::format(R"({{"level":"{}","logger":{},"msg":{})", levelName(l),
                                 nlohmann::json(core_->service).dump(), nlohmann::json(msg).dump());
  for (const auto& f : fields) line += fmt::format(",{}:{}", nlohmann::json(f.key).dump(), f.json);
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}
void Logger::fatal(std::string_view msg, LogFields fields, std::source_location loc) const {
  log(LogLevel::Fatal, msg, fields, loc);
  std::fflush(stdout);
  std::_Exit(1);
}
Logger Logger::withCaller() const { return *this; }
Logger Logger::sampled() const { return *this; }
Logger Logger::with(LogFields) const { return *this; }
void Logger::sync() const { std::fflush(stdout); }

void SetLoggerOutput(const std::string&, int, int) {}
Logger GetOrCreateLogger(std::string_view service, LogLevel level) {
  std::lock_guard lk(g_mu);
  auto it = g_registry.find(service);
  if (it != g_registry.end()) return it->second;
  auto core = std::make_shared<internal::LoggerCore>();
  core->service = std::string(service);
  core->level = std::make_shared<std::atomic<int8_t>>(static_cast<int8_t>(level));
  Logger lg(core);
  g_registry.emplace(std::string(service), lg);
  return lg;
}
std::optional<Logger> GetLogger(std::string_view service) {
  std::lock_guard lk(g_mu);
  auto it = g_registry.find(service);
  if (it == g_registry.end()) return std::nullopt;
  return it->second;
}
std::vector<ServiceLoggerInfo> GetLoggersInfo() { return {}; }
void SyncLoggers() { std::fflush(stdout); }

struct EventLogger::Impl {
  std::mutex mu;
  std::vector<std::string> messages;
};
EventLogger::EventLogger(LogLevel) : impl_(std::make_unique<Impl>()) {}
EventLogger::~EventLogger() = default;
void EventLogger::log(LogLevel, std::string_view, LogFields) {}
std::vector<std::string> EventLogger::GetAndClearLogs() {
  std::lock_guard lk(impl_->mu);
  return std::exchange(impl_->messages, {});
}
void EventLogger::ClearLogs() {
  std::lock_guard lk(impl_->mu);
  impl_->messages.clear();
}

}  // namespace zel
