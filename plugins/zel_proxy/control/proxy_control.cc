/*
 * Runs the control-plane polling thread. It wakes about once a second and, when a poll is due,
 * copies the exporters list, fetches the configuration, applies it and posts statistics. State
 * owned by the main loop is read and changed through runOnMainThread, while HTTP, decoding and
 * formatting stay on the polling thread. configMu_ guards the settings, and atomics carry the
 * stop, valid and disabled flags. Init must come before Start; the destructor stops the thread and
 * joins it.
 */
#include "plugins/zel_proxy/control/proxy_control.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "core/cpu_limiter_if.h"
#include "core/tasks_mgr.h"
#include "core/thread_ctx.h"
#include "core/timefmt.h"
#include "plugins/zel_proxy/filter/cached_time.h"
#include "plugins/zel_proxy/transmit/http_tx_counters.h"

namespace zel::proxy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAgentIdHeader = "X_agent_id";

std::string joinTenantNames(const TenantsMap& tenants) {
  std::string out;
  // Names are joined bare, giving for example "acme,beta"; the comma is escaped later, when the
  // query is built.
  for (const auto& [name, info] : tenants) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// The first header whose value cannot be sent as is (CR, LF or NUL), or null.
const std::string* badHeader(const HttpHeaderList& headers) {
  for (const auto& h : headers)
    if (!isValidHeaderValue(h.second)) return &h.first;
  return nullptr;
}

}  // namespace

ProxyControl::ProxyControl(CThreadCtx& tctx, UdpProxyIF* netflowUdpProxy, HttpProxyIF* httpProxy,
                           TrafficFilterManagerS* filterManager, Logger logger,
                           EventLogger* eventLogger)
    : tctx_(tctx),
      netflowUdpProxy_(netflowUdpProxy),
      httpProxy_(httpProxy),
      filterManager_(filterManager),
      logger_(std::move(logger)),
      eventLogger_(eventLogger) {}

ProxyControl::~ProxyControl() {
  // The flag goes up before sleepMu_ is taken and released. A worker that has just seen it down
  // holds that mutex until it is really waiting, so the notify cannot fall in between and be lost.
  stop_.store(true, std::memory_order_release);
  { std::lock_guard lk(sleepMu_); }
  sleepCv_.notify_all();
  // Ends a request in flight, which the condition variable cannot reach; otherwise the join could
  // last until the request times out.
  httpClient_.wake();
  if (thread_.joinable()) thread_.join();
}

Result<void> ProxyControl::Init(const ProxyControlConfig& config, GlobalConfigIF* globalConfig) {
  {
    std::lock_guard lk(configMu_);
    config_ = config;
  }
  globalConfig_ = globalConfig;
  configValid_.store(false, std::memory_order_relaxed);
  // Replaced here because CurrentPeriod hands this value to run, where a period of 0 means no poll
  // at all.
  if (config.poll_period_sec == 0) {
    logger_.warn(fmt::format("control_cfg.poll_period_sec 0 is invalid; polling every {} seconds",
                             kDefaultPollPeriodSec));
    std::lock_guard lk(configMu_);
    config_.poll_period_sec = kDefaultPollPeriodSec;
  }
  // When disabled, Init succeeds without creating an HTTP client or rendering any URL.
  if (!config.enabled) return {};
  if (auto r = httpClient_.Init(config.target_url, stop_); !r) return r;
  std::lock_guard lk(configMu_);
  // The rendered URLs are copied back so that GetConfig shows the ones really in use.
  config_.config_url = httpClient_.GetConfigURL;
  config_.stats_url = httpClient_.PostStatsURL;
  return {};
}

void ProxyControl::Start() {
  // A second call does nothing while the first thread has not been joined.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "zel-control");
    run();
  });
}

// Returns a copy made under the lock, so a caller can use it during a long request without
// blocking updates.
ProxyControlConfig ProxyControl::GetConfig() const {
  std::lock_guard lk(configMu_);
  return config_;
}

uint64_t ProxyControl::CurrentPeriod() const {
  // The disabled period overrides the configured one without replacing it, so the old period is
  // back as soon as a valid answer clears the flag.
  if (agentDisabledByControlPlane_.load(std::memory_order_relaxed)) return kDisabledPollPeriodSec;
  std::lock_guard lk(configMu_);
  return config_.poll_period_sec;
}

void ProxyControl::setJwt(std::string jwt) {
  std::lock_guard lk(configMu_);
  config_.jwt = std::move(jwt);
}

void ProxyControl::setPollPeriod(uint64_t period, std::string_view from) {
  std::lock_guard lk(configMu_);
  // Zero is refused and the old period kept, since zero would end polling and with it the chance
  // to receive a better value.
  if (period == 0) {
    logger_.warn(fmt::format("poll_period_sec 0 from the {} is invalid; keeping {} seconds", from,
                             config_.poll_period_sec));
    return;
  }
  config_.poll_period_sec = period;
}

bool ProxyControl::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(sleepMu_);
  // wait_for gives the predicate's result, so this is true after a full sleep and false once stop
  // is raised, which ends run's loop. The predicate also absorbs spurious wakeups.
  return !sleepCv_.wait_for(lk, d, [this] { return stop_.load(std::memory_order_acquire); });
}

void ProxyControl::run() {
  uint64_t pass = 0;
  while (sleepFor(1s)) {
    cpuLimiterWait("Control Run");
    const uint64_t period = CurrentPeriod();
    // Passes are counted, not seconds: with period 5, polls fall on passes 0, 5 and 10, and the
    // time a poll takes comes on top. A new period applies to the same running count: changing
    // from 300 to 7 on pass 300 makes pass 301 due, as 301 is 7 times 43. The zero test must come
    // first to keep the modulo from dividing by zero.
    if (period != 0 && pass % period == 0) {
      // Under a memory limit an allocation can fail anywhere in a poll (the answer, the
      // statistics document): that poll is given up and counted, the next one runs.
      try {
        PollOnce();
      } catch (const std::bad_alloc&) {
        bump(counters_.OutOfMemory);
        logger_.error("control-plane poll given up: out of memory");
      }
    }
    // Done on every pass, whether or not a poll was due or was given up, so last-seen times keep
    // moving.
    refreshCachedUnixTime();
    ++pass;
  }
}

bool ProxyControl::PollOnce() {
  // Taken before the fetch, so the statistics list the exporters as they stood before a new filter
  // is installed.
  auto exporters = GetExportersList();
  if (!exporters) return false;  // the main loop has ended
  const bool valid = getConfigFromControlPlaneService();
  // Must be stored before sendStatsUpdate, which reads it and posts nothing when the configuration
  // is not valid.
  configValid_.store(valid, std::memory_order_relaxed);
  sendStatsUpdate(*exporters);
  return valid;
}

ExportersList ProxyControl::GetExportersListHandler() {
  ExportersList list;
  if (filterManager_ != nullptr) filterManager_->GetExportersList(list, false);
  return list;
}

Result<ExportersList> ProxyControl::GetExportersList() {
  // Only the copy runs on the main thread; the list is formatted here.
  auto snap = runOnMainThread(tctx_.GetTasksMgr(), [this] {
    return filterManager_ != nullptr ? filterManager_->Snapshot() : SourcesSnapshot{};
  });
  if (!snap) return std::unexpected(snap.error());
  return ExportersListOf(std::move(*snap));
}

// Works on the calling thread; GetProxyStats is the variant that moves this work to the main
// thread.
ProxyStats ProxyControl::GetProxyStatsHandler() {
  return AssembleProxyStats(netflowUdpProxy_, httpProxy_);
}

Result<ProxyStats> ProxyControl::GetProxyStats() {
  auto s = runOnMainThread(tctx_.GetTasksMgr(), [this] { return GetProxyStatsHandler(); });
  // The client's own counters are added here, after the main-thread task has returned.
  if (s) s->Control = GetCounters();
  return s;
}

bool ProxyControl::getConfigFromControlPlaneService() {
  // The second attempt follows at once. With an expired JWT the sequence is 401, JWT cleared,
  // retry with the agent token, 200. Answers 204 and 410 are final and are not retried; other
  // failures get the one retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (stop_.load(std::memory_order_acquire)) return false;
    const int rc = tryGetConfigFromControlPlaneService();
    if (rc == 200) return true;
    if (rc == 204 || rc == 410) return false;
    if (rc == 401) setJwt({});  // the next attempt authenticates with the agent token
  }
  return false;
}

// Returns the HTTP status, or -1 when no usable answer was obtained. Settings are read afresh on
// each call, which is how the retry sees a JWT cleared after a 401.
int ProxyControl::tryGetConfigFromControlPlaneService() {
  const ProxyControlConfig cfg = GetConfig();
  std::string tenants;
  if (globalConfig_ != nullptr) {
    if (auto m = globalConfig_->GetTenantsInfo()) tenants = joinTenantNames(*m);
  }
  const std::string url = httpClient_.GetConfigURL + "?" + BuildConfigQuery(cfg.agent_id, tenants);
  HttpHeaderList headers;
  headers.emplace_back(kAgentIdHeader, cfg.agent_id);
  // The JWT wins over the agent token; with neither, the request goes out without an Authorization
  // header.
  if (!cfg.jwt.empty()) {
    headers.emplace_back("Authorization", "Bearer " + cfg.jwt);
  } else if (!cfg.agent_token.empty()) {
    headers.emplace_back("Authorization", "Basic " + cfg.agent_token);
  }
  // Checked before the request is counted, so a header that cannot be sent does not raise
  // NumRequests.
  if (const std::string* bad = badHeader(headers)) {
    logger_.warn(
        fmt::format("Failed creating HTTP request: invalid header field value for \"{}\"", *bad));
    return -1;
  }
  if (logger_.enabled(LogLevel::Debug)) {
    logger_.debug(fmt::format("HTTP request: {}", DumpHttpRequest("GET", url, headers, {})));
  }

  bump(counters_.NumRequests);
  HttpResponse res;
  if (auto r = httpClient_.Get(url, headers, res); !r) {
    bump(counters_.RequestFailed);
    logger_.warn(fmt::format("Failed sending HTTP request: {}", r.error().text()));
    return -1;
  }

  switch (res.status) {
    case 200: {
      // A cut-off body is reported as too long here, rather than as a puzzling JSON error from the
      // decoder.
      if (res.truncated) {
        bump(counters_.ResponseParseFailed);
        logger_.error(
            fmt::format("Error reading configuration message: answer longer than {} bytes",
                        ControlHttpClient::kMaxAnswerBytes));
        return -1;
      }
      if (logger_.enabled(LogLevel::Debug)) {
        logger_.debug("Received configuration: " + RedactJwtsForLog(res.body));
      }
      auto decoded = DecodeControlPlaneResponse(res.body, cfg.poll_period_sec);
      if (!decoded) {
        bump(counters_.ResponseParseFailed);
        logger_.error(fmt::format("Error decoding JSON response: {}", decoded.error().text()));
        return -1;
      }
      // Applied before the JWT is moved out of the record, so the components see the answer whole.
      handleControlPlaneResponseJSON(*decoded);
      setPollPeriod(decoded->control_cfg.poll_period_sec, "control plane");
      // An answer without a JWT clears the stored one, and the next poll then uses the agent
      // token.
      setJwt(std::move(decoded->control_cfg.jwt));
      agentDisabledByControlPlane_.store(false, std::memory_order_relaxed);
      return 200;
    }
    case 204:
    case 410: {
      configValid_.store(false, std::memory_order_relaxed);
      setJwt({});
      // From here CurrentPeriod gives the disabled period until a 200 clears the flag.
      agentDisabledByControlPlane_.store(true, std::memory_order_relaxed);
      // Logged once in the object's lifetime, even if the agent is enabled and disabled again
      // later.
      std::call_once(disabledLogOnce_, [&] {
        logger_.info(fmt::format(
            "Control plane reported agent disabled for agent id {}; configuration will be polled "
            "every {} seconds until valid; statistics posts paused until configuration is valid",
            cfg.agent_id, kDisabledPollPeriodSec));
      });
      return static_cast<int>(res.status);
    }
    case 401:
      // Only a debug line, because an expired JWT is an ordinary event that the retry handles.
      bump(counters_.RequestUnauthorized);
      logger_.debug("HTTP request unauthorized");
      return 401;
    default:
      bump(counters_.RequestFailed);
      logger_.warn(fmt::format("HTTP request invalid status {}", res.statusText));
      return static_cast<int>(res.status);
  }
}

void ProxyControl::handleControlPlaneResponseJSON(const ControlPlaneResponseJSON& response) {
  (void)ApplyResponse(response);  // refused only when the main loop has ended
}

Result<void> ProxyControl::ApplyResponse(const ControlPlaneResponseJSON& response) {
  // The filter is built here, off the main thread; the task only installs it.
  std::shared_ptr<TrafficFilter> filter = ToTrafficFilter(response.traffic_filter, logger_);
  // The task captures locals and the response by reference, so it relies on runOnMainThread not
  // returning before the task has finished or been refused.
  return runOnMainThread(tctx_.GetTasksMgr(), [&] {
    UpdateConfigFromControlPlane(filter, response.traffic_filter, response);
  });
}

void ProxyControl::UpdateConfigFromControlPlane(std::shared_ptr<TrafficFilter> filter,
                                                IpsFilterList list,
                                                const ControlPlaneResponseJSON& response) {
  // The whole update runs as one main-thread task, so other main-loop work does not run between
  // these steps. Components that were not supplied are skipped.
  if (filterManager_ != nullptr)
    filterManager_->SetTrafficFilter(std::move(filter), std::move(list));
  if (globalConfig_ != nullptr) globalConfig_->UpdateTenantsInfo(response.tenants);
  if (netflowUdpProxy_ != nullptr)
    netflowUdpProxy_->UpdateControlPlaneConfig(response.udp_proxy.netflow);
  if (httpProxy_ != nullptr) httpProxy_->UpdateControlPlaneConfig(response.http_proxy, false);
}

void ProxyControl::sendStatsUpdate(const ExportersList& exporters) {
  if (!configValid_.load(std::memory_order_relaxed)) return;
  bump(counters_.StatsPosts);
  auto current = GetProxyStats();
  if (!current) {
    // The main loop has ended, or gathering the statistics ran out of memory there.
    if (current.error().sysErrno() == ENOMEM) {
      bump(counters_.StatsPostsFailed);
      bump(counters_.OutOfMemory);
      logger_.error(fmt::format("Error gathering statistics: {}", current.error().text()));
    }
    return;
  }

  std::string body;
  try {
    // Only the difference from the last accepted post is sent. The copy keeps the full totals in
    // current, which become the next baseline.
    ProxyStats delta = current->GetCopy();
    delta.Sub(lastStatsSent_);
    json::Value doc = json::Value::object();
    doc["timestamp"] = timefmt::utcTimestamp(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    doc["stats"] = delta;
    doc["exporters"] = json::toJson(exporters);
    // Taken before sending: the events of a post that fails are not sent again.
    std::vector<std::string> events;
    if (eventLogger_ != nullptr) events = eventLogger_->GetAndClearLogs();
    if (events.empty()) {
      // No events are sent as null, not as an empty array.
      doc["events"] = nullptr;
    } else {
      json::Value list = json::Value::array();
      for (const std::string& e : events) {
        auto v = json::parse(e);
        // An event that is itself JSON is embedded as a value; other text is sent as a JSON
        // string, so one odd event does not spoil the document.
        list.push_back(v ? std::move(*v) : json::Value(e));
      }
      doc["events"] = std::move(list);
    }
    body = json::dump(doc);
  } catch (const std::bad_alloc&) {
    // Handled ahead of std::exception, its base class, so that memory failures also reach the
    // OutOfMemory counter.
    bump(counters_.StatsPostsFailed);
    bump(counters_.OutOfMemory);
    logger_.error("Error encoding statistics: out of memory");
    return;
  } catch (const std::exception& e) {
    bump(counters_.StatsPostsFailed);
    logger_.error(fmt::format("Error encoding statistics: {}", e.what()));
    return;
  }

  // Read after the configuration was applied, so the post already carries a JWT that came with
  // this poll.
  const ProxyControlConfig cfg = GetConfig();
  HttpHeaderList headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back(kAgentIdHeader, cfg.agent_id);
  if (!cfg.jwt.empty()) headers.emplace_back("Authorization", "Bearer " + cfg.jwt);
  if (const std::string* bad = badHeader(headers)) {
    logger_.error(
        fmt::format("Failed creating HTTP request: invalid header field value for \"{}\"", *bad));
    return;
  }
  if (logger_.enabled(LogLevel::Debug)) {
    logger_.debug(fmt::format("HTTP request: {}",
                              DumpHttpRequest("POST", httpClient_.PostStatsURL, headers, body)));
  }
  HttpResponse res;
  if (auto r = httpClient_.Post(httpClient_.PostStatsURL, headers, body, res); !r) {
    bump(counters_.StatsPostsFailed);
    logger_.error(fmt::format("Failed sending HTTP request: {}", r.error().text()));
    return;
  }
  if (res.status == 200) {
    // The baseline moves only on a 200. If a counter stood at 100 in the last accepted post and a
    // post at 130 fails, the next one at 150 sends 50, so the 30 are not lost.
    lastStatsSent_ = std::move(*current);
    return;
  }
  bump(counters_.StatsPostsFailed);
  logger_.warn(fmt::format("HTTP stats POST failed with status {}", res.statusText));
}

}  // namespace zel::proxy
