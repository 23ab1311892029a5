// ZelProxyS: the proxy plugin ("Proxy"), the assembly point of the proxy.
//
// Start-up creates it through the thread context's plugin container and calls OnCreate
// with the proxy section of the configuration. OnCreate sets up the proxy's loggers and
// builds, wires and (as configured) starts the components: the traffic filter manager,
// the NetFlow UDP proxy with its per-exporter receiver factory, the HTTP reverse proxy
// and the control-plane client. The plugin keeps the components and its own copy of the
// configuration, whose tenants holder is shared by reference with the components.
//
//   zel::proxy::registerBuiltinPlugins();                        // once, at the start of main
//   auto* base = tctx->GetPluginCtx().GetOrCreate("Proxy");
//   auto* proxy = base->ext<zel::proxy::ZelProxyS>();
//   if (auto r = proxy->OnCreate(cfg); !r) ...;
//
// Main thread only: OnCreate, GetConfig, OnRemove and every component reached through it.
#pragma once

#include <memory>
#include <string_view>

#include "core/config_params.h"
#include "core/error.h"
#include "core/log.h"
#include "core/plugin.h"
#include "plugins/zel_proxy/control/proxy_control.h"
#include "plugins/zel_proxy/filter/cached_time.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"
#include "plugins/zel_proxy/forwarding/exporter_receiver.h"
#include "plugins/zel_proxy/forwarding/udp_proxy.h"
#include "plugins/zel_proxy/http_proxy/http_proxy.h"
#include "plugins/zel_proxy/http_proxy/http_proxy_if.h"

namespace zel::proxy {

inline constexpr std::string_view kProxyPluginName = "Proxy";

class ZelProxyS final : public PluginBase, public IPluginIf {
 public:
  ZelProxyS();
  ~ZelProxyS() override;

  Result<void> OnCreate(const ZelProxyConfigParams& configuration);
  // The configuration in force now, taken from the components.
  ZelProxyConfigParams GetConfig() const;
  const Logger& GetLogger() const noexcept { return logger_; }
  const Logger& GetSampledLogger() const noexcept { return sampledLogger_; }
  EventLogger* GetEventLogger() const noexcept { return eventLogger_.get(); }

  // IPluginIf. The plugin subscribes to no events.
  void OnEvent(std::string_view, void*, void*) override {}
  void OnRemove(PluginCtx& ctx) override;
  // The end of the agent, after the main loop: the control-plane client goes (no answer
  // can be applied any more), then the UDP proxy stops with its drain and the HTTP proxy
  // closes. Main thread.
  void Shutdown();

  ZelProxyConfigParams Config;
  std::unique_ptr<TrafficFilterManagerS> TrafficFilter;
  std::unique_ptr<UdpProxy> NetflowUdpProxy;
  // Declared after the UDP proxy so that it goes first: its accumulators hand open
  // batches back to the proxy's pool when they are destroyed. The proxy's receivers refer
  // to those accumulators, so the proxy is removed (OnRemove) before either goes.
  std::unique_ptr<NetflowExporterUdpReceiverFactory> ReceiverFactory;
  // The HTTP reverse proxy (null until OnCreate builds it); the control-plane client sees
  // it as HttpProxyIF.
  std::unique_ptr<HttpProxyS> HttpProxy;
  // The control-plane client. Declared last so that it goes first: its thread reaches
  // the other components (and Config's tenants) until it is joined.
  std::unique_ptr<SharedTenantsConfig> TenantsConfig;
  std::unique_ptr<ProxyControl> ZelProxyControl;
  // Keeps cachedUnixTime current when the control-plane client does not run.
  std::unique_ptr<CachedTimeTicker> ClockTicker;

 private:
  void setupLoggers(bool verbose);

  Logger logger_;
  Logger sampledLogger_;
  std::unique_ptr<EventLogger> eventLogger_;
};

// Registers the plugin kinds built into the program (the proxy plugin at the thread
// level). Call once at the start of main, before any thread context exists; later calls
// do nothing.
void registerBuiltinPlugins();

}  // namespace zel::proxy
