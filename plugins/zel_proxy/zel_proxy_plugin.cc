#include "plugins/zel_proxy/zel_proxy_plugin.h"

#include <fmt/format.h>

#include <mutex>

#include "core/json_codec.h"
#include "core/plugin_ctx.h"

namespace zel::proxy {

ZelProxyS::ZelProxyS() = default;
ZelProxyS::~ZelProxyS() {
  // The per-exporter receivers of the UDP proxy point at the factory's accumulators, and
  // the factory goes first (its accumulators give batches back to the proxy's pool): the
  // proxy must let go of its receivers before either is destroyed.
  Shutdown();
}

void ZelProxyS::setupLoggers(bool verbose) {
  const LogLevel level = verbose ? LogLevel::Debug : LogLevel::Info;
  Logger proxy = GetOrCreateLogger("Proxy", level);
  proxy.setLevel(level);  // it may exist already (created before the plugin)
  logger_ = proxy.withCaller();
  Logger sampled = GetOrCreateLogger("ProxySampled", level);
  sampled.setLevel(level);
  sampledLogger_ = sampled.withCaller().sampled();
  eventLogger_ = std::make_unique<EventLogger>(LogLevel::Error);
}

Result<void> ZelProxyS::OnCreate(const ZelProxyConfigParams& configuration) {
  setupLoggers(configuration.verbose);

  json::Value printed = json::toJson(configuration);
  RedactTokens(printed);
  logger_.info("OnCreate event - initializing zel-proxy plugin, with the following parameters:\n" +
               json::dump(printed));

  Config = configuration;

  TrafficFilter = std::make_unique<TrafficFilterManagerS>(logger_);
  TrafficFilter->Init(Config.traffic_filter);
  TrafficFilter->SetLimits(Config.source_limits);

  UdpProxyParams params;
  params.Config = Config.udp_proxy.netflow;  // the UdpProxyConfig part
  params.DeviceId = Config.device_id;
  params.Delivery = Config.udp_proxy.delivery;
  params.TrafficFilter = TrafficFilter.get();
  params.TenantsInfo = &Config.tenants;
  params.MaxDatagramSize = Config.udp_proxy.netflow.rx_max_datagram_size;
  params.Limits = Config.source_limits;
  params.StopDrainTimeout = Config.udp_proxy.netflow.stop_drain_timeout;

  ReceiverFactory = std::make_unique<NetflowExporterUdpReceiverFactory>(Config.udp_proxy.netflow);
  NetflowUdpProxy =
      std::make_unique<UdpProxy>(*Tctx, "netflow", logger_, sampledLogger_, eventLogger_.get());
  if (auto r = NetflowUdpProxy->OnCreate(params, *ReceiverFactory); !r) {
    return std::unexpected(
        Error(fmt::format("error creating netflow udp proxy: {}", r.error().text())));
  }

  HttpProxy = std::make_unique<HttpProxyS>(*Tctx, Config.device_id, TrafficFilter.get(),
                                           &Config.tenants, logger_, eventLogger_.get());
  if (auto r = HttpProxy->Init(Config.http_proxy); !r) {
    return std::unexpected(
        Error(fmt::format("error initializing http proxy: {}", r.error().text())));
  }
  if (Config.http_proxy.enabled) HttpProxy->Start();

  // Control-plane client: created with the thread context, the UDP proxy, the HTTP proxy
  // and the filter manager; the agent identifier is the device id.
  ZelProxyControl =
      std::make_unique<ProxyControl>(*Tctx, NetflowUdpProxy.get(), HttpProxy.get(),
                                     TrafficFilter.get(), logger_, eventLogger_.get());
  Config.control_cfg.agent_id = Config.device_id;
  TenantsConfig = std::make_unique<SharedTenantsConfig>(Config.tenants);
  if (auto r = ZelProxyControl->Init(Config.control_cfg, TenantsConfig.get()); !r) {
    return std::unexpected(
        Error(fmt::format("error initializing control plane thread: {}", r.error().text())));
  }
  if (Config.control_cfg.enabled) {
    ZelProxyControl->Start();
  } else {
    // Without the control-plane loop nothing else keeps the last-seen clock running.
    ClockTicker = std::make_unique<CachedTimeTicker>(Tctx->GetTimerCtx());
  }

  return {};
}

void ZelProxyS::OnRemove(PluginCtx&) {
  logger_.info("Handling zel-proxy OnRemove event - de-initializing zel-proxy plugin");
  if (NetflowUdpProxy) NetflowUdpProxy->OnRemove();
  if (HttpProxy) HttpProxy->Shutdown();
}

void ZelProxyS::Shutdown() {
  // Its thread may be waiting for a main-thread task, which fails at once now.
  ZelProxyControl.reset();
  if (NetflowUdpProxy) NetflowUdpProxy->OnRemove();
  if (HttpProxy) HttpProxy->Shutdown();
}

ZelProxyConfigParams ZelProxyS::GetConfig() const {
  ZelProxyConfigParams c = Config;
  if (NetflowUdpProxy) {
    static_cast<zel::UdpProxyConfig&>(c.udp_proxy.netflow) = NetflowUdpProxy->GetConfig();
    static_cast<zel::NetfolwUdpReceiverConfig&>(c.udp_proxy.netflow) =
        NetflowUdpProxy->GetReceiverConfig();
  }
  if (HttpProxy) c.http_proxy = HttpProxy->GetConfig();
  if (ZelProxyControl) c.control_cfg = ZelProxyControl->GetConfig();
  if (TrafficFilter) c.traffic_filter = TrafficFilter->IpFilterList();
  return c;
}

void registerBuiltinPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // ZelProxyThread: the thread-level factory; the init data is ignored.
    auto thread = makePluginFactory(
        [](PluginCtx& ctx, std::string_view) -> Result<std::unique_ptr<PluginBase>> {
          auto p = std::make_unique<ZelProxyS>();
          p->InitPluginBase(ctx, p.get());
          return std::unique_ptr<PluginBase>(std::move(p));
        });
    PluginRegister(kProxyPluginName, nullptr, nullptr, std::move(thread));
  });
}

}  // namespace zel::proxy
