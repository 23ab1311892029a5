// ProxyControl: the agent's link to the cloud control plane.
//
// On its own thread it polls the control plane for configuration (traffic filter, UDP and
// HTTP proxy settings, tenant tokens, its own poll period and token), applies each accepted
// answer to the running components in one main-thread task, and after every accepted poll
// posts the statistics difference since the last accepted post, the exporters list and the
// collected error events.
//
//   ProxyControl ctl(tctx, udpProxy, httpProxy /* may be null */, filter, logger, events);
//   if (auto r = ctl.Init(cfg.control_cfg, tenantsIf); !r) ...;  // bad network or template
//   if (cfg.control_cfg.enabled) ctl.Start();
//   ProxyControlConfig now = ctl.GetConfig();  // any thread
//   ControlCounters c = ctl.GetCounters();     // any thread (relaxed loads)
//
// Threads: the client thread owns the configuration's poll period and JWT (read by
// GetConfig under a lock), the validity flag and LastStatsSent; it writes the counters
// (relaxed atomics, readable from any thread). Everything that touches main-thread state
// (exporters list, statistics document, applying an answer) runs as a main-thread task
// while the client thread waits, so a poll cycle never overlaps itself. The components
// given to the constructor and the tenants interface must outlive the client.
//
// Life: the thread polls until the client is destroyed. The one-second pause between
// passes waits on a condition variable and requests in flight watch a stop flag, so the
// destructor ends the thread within a moment and joins it; main-thread tasks fail at once
// after the main loop has ended, so a pass never hangs at exit. Destroy the client after
// the main loop has ended or from another thread than the main one: a pass may be waiting
// for the main loop to run its task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/config_params.h"
#include "core/error.h"
#include "core/log.h"
#include "plugins/zel_proxy/control/control_http_client.h"
#include "plugins/zel_proxy/control/control_response.h"
#include "plugins/zel_proxy/filter/exporters_list.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_if.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_if.h"
#include "plugins/zel_proxy/stats/proxy_stats.h"

namespace zel {
class CThreadCtx;
}

namespace zel::proxy {

// The global configuration's tenant table as the control plane sees it.
// GetTenantsInfo may be called from any thread; UpdateTenantsInfo on the main thread.
class GlobalConfigIF {
 public:
  virtual ~GlobalConfigIF() = default;
  virtual std::shared_ptr<const TenantsMap> GetTenantsInfo() const = 0;
  virtual void UpdateTenantsInfo(TenantsMap tenants) = 0;
};

// GlobalConfigIF over a shared tenants holder (the plugin's Config.tenants).
class SharedTenantsConfig final : public GlobalConfigIF {
 public:
  explicit SharedTenantsConfig(SharedTenants& tenants) : tenants_(tenants) {}
  std::shared_ptr<const TenantsMap> GetTenantsInfo() const override { return tenants_.get(); }
  void UpdateTenantsInfo(TenantsMap tenants) override { tenants_.replace(std::move(tenants)); }

 private:
  SharedTenants& tenants_;
};

// The client's counters: raised by the client thread only, read from any thread.
using ControlCountersAtomic = LiveCounters<ControlCounters>;

class ProxyControl {
 public:
  // The poll period while the control plane reports this agent disabled.
  static constexpr uint64_t kDisabledPollPeriodSec = 300;
  // The poll period used when the configuration file gives 0.
  static constexpr uint64_t kDefaultPollPeriodSec = 300;

  ProxyControl(CThreadCtx& tctx, UdpProxyIF* netflowUdpProxy, HttpProxyIF* httpProxy,
               TrafficFilterManagerS* filterManager, Logger logger, EventLogger* eventLogger);
  ~ProxyControl();
  ProxyControl(const ProxyControl&) = delete;
  ProxyControl& operator=(const ProxyControl&) = delete;

  // Copies the configuration and keeps the tenants source; sets up the HTTP client (both
  // URLs) when the client is enabled. Errors: a bad network or URL template.
  Result<void> Init(const ProxyControlConfig& config, GlobalConfigIF* globalConfig);
  // Starts the client thread (once).
  void Start();

  // The configuration in force (current poll period and JWT). Any thread.
  ProxyControlConfig GetConfig() const;
  ControlCounters GetCounters() const noexcept { return counters_.NonAtomic(); }
  bool ConfigValid() const noexcept { return configValid_.load(std::memory_order_relaxed); }
  bool AgentDisabledByControlPlane() const noexcept {
    return agentDisabledByControlPlane_.load(std::memory_order_relaxed);
  }

  // Main thread: a fresh statistics document (control section zero) and exporters list.
  ProxyStats GetProxyStatsHandler();
  ExportersList GetExportersListHandler();
  // Client thread: the same through main-thread tasks; the document gets the counters.
  Result<ProxyStats> GetProxyStats();
  Result<ExportersList> GetExportersList();

  // Any thread but the main one: builds the answer's filter here and installs the answer
  // in one main-thread task (UpdateConfigFromControlPlane), waiting for it. The answers of
  // the control plane and a reloaded configuration file both come this way. Fails only
  // when the main loop has ended.
  Result<void> ApplyResponse(const ControlPlaneResponseJSON& response);
  // Main thread: installs an accepted answer (filter, tenants, UDP proxy, HTTP proxy).
  void UpdateConfigFromControlPlane(std::shared_ptr<TrafficFilter> filter, IpsFilterList list,
                                    const ControlPlaneResponseJSON& response);

  // One polling pass as the loop runs it when the period is due: exporters list,
  // configuration fetch, statistics post. Client thread (tests call it directly instead
  // of Start). Returns whether the configuration was accepted.
  bool PollOnce();
  // The period the loop uses now (300 s while disabled).
  uint64_t CurrentPeriod() const;

 private:
  void run();
  // Interruptible pause; false when the client is stopping.
  bool sleepFor(std::chrono::milliseconds d);
  bool getConfigFromControlPlaneService();
  int tryGetConfigFromControlPlaneService();
  void handleControlPlaneResponseJSON(const ControlPlaneResponseJSON& response);
  void sendStatsUpdate(const ExportersList& exporters);
  // A poll period of 0 keeps the previous one, with a warning.
  void setPollPeriod(uint64_t period, std::string_view from);
  void setJwt(std::string jwt);

  CThreadCtx& tctx_;
  UdpProxyIF* netflowUdpProxy_;
  HttpProxyIF* httpProxy_;
  TrafficFilterManagerS* filterManager_;
  GlobalConfigIF* globalConfig_ = nullptr;
  Logger logger_;
  EventLogger* eventLogger_;

  ControlHttpClient httpClient_;
  // Poll period and JWT change on the client thread; GetConfig reads them from others.
  mutable std::mutex configMu_;
  ProxyControlConfig config_;

  std::atomic<bool> configValid_{false};
  std::atomic<bool> agentDisabledByControlPlane_{false};
  std::once_flag disabledLogOnce_;
  ControlCountersAtomic counters_;
  ProxyStats lastStatsSent_;  // client thread

  std::atomic<bool> stop_{false};
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  std::thread thread_;
};

}  // namespace zel::proxy
