#include "plugins/zel_proxy/proxy_methods.h"

#include <string>

#include "core/config_params.h"
#include "core/plugin.h"
#include "core/thread_ctx.h"
#include "jsonrpc/method_registry.h"
#include "plugins/zel_proxy/filter/exporters_list.h"
#include "plugins/zel_proxy/zel_proxy_plugin.h"

namespace zel::proxy {

namespace {

using jsonrpc::HandlerResult;
using jsonrpc::Json;
using jsonrpc::Params;

// The clear baseline; main thread only.
ProxyStats& statsBaseline() {
  static ProxyStats baseline;
  return baseline;
}

std::unexpected<jsonrpc::Error> parseError(std::string_view cause) {
  return jsonrpc::rpcError(jsonrpc::kInvalidRequest,
                           std::string("Could not parse params: ").append(cause));
}

ZelProxyS* proxyPlugin(CThreadCtx* ctx) {
  if (ctx == nullptr) return nullptr;
  PluginBase* base = ctx->GetPluginCtx().Get(kProxyPluginName);
  return base != nullptr ? base->ext<ZelProxyS>() : nullptr;
}

constexpr std::string_view kNoPlugin = "udp proxy plugin doesn't exist";

// The control-plane client's live counters (zero when there is no client).
ControlCounters liveControlCounters(ZelProxyS& plugin) {
  return plugin.ZelProxyControl ? plugin.ZelProxyControl->GetCounters() : ControlCounters{};
}

ProxyStats assembleWithControl(ZelProxyS& plugin) {
  ProxyStats s = AssembleProxyStats(plugin.NetflowUdpProxy.get(), plugin.HttpProxy.get());
  s.Control = liveControlCounters(plugin);
  return s;
}

}  // namespace

ProxyStats CurrentProxyStats(ZelProxyS& plugin, bool ignoreClear) {
  ProxyStats s = assembleWithControl(plugin);
  if (plugin.NetflowUdpProxy) s.Usage = plugin.NetflowUdpProxy->GetUsageStats();
  if (!ignoreClear) s.Sub(statsBaseline());
  return s;
}

void ClearProxyStats(ZelProxyS& plugin) {
  statsBaseline() = assembleWithControl(plugin);
}

void ResetProxyStatsBaseline() {
  statsBaseline() = ProxyStats{};
}

HandlerResult ApiUdpProxyStartHandler(CThreadCtx* ctx, const Params&) {
  ZelProxyS* p = proxyPlugin(ctx);
  if (p == nullptr) return parseError(kNoPlugin);
  if (UdpProxy* u = p->NetflowUdpProxy.get()) {
    ++u->counters().RpcStart;
    // A failure to start is logged by the proxy; the caller is not told.
    (void)u->Start(true, true);
  }
  return std::nullopt;
}

HandlerResult ApiUdpProxyStopHandler(CThreadCtx* ctx, const Params&) {
  ZelProxyS* p = proxyPlugin(ctx);
  if (p == nullptr) return parseError(kNoPlugin);
  if (UdpProxy* u = p->NetflowUdpProxy.get()) {
    ++u->counters().RpcStop;
    (void)u->Stop();
  }
  return std::nullopt;
}

HandlerResult ApiZelProxyGetConfHandler(CThreadCtx* ctx, const Params&) {
  ZelProxyS* p = proxyPlugin(ctx);
  if (p == nullptr) return parseError(kNoPlugin);
  Json doc = json::toJson(p->GetConfig());
  // Tokens never leave the process in the clear.
  RedactTokens(doc);
  return doc;
}

HandlerResult ApiZelProxyGetExportersHandler(CThreadCtx* ctx, const Params& params) {
  ZelProxyS* p = proxyPlugin(ctx);
  if (p == nullptr) return parseError(kNoPlugin);
  GetExportersParams ep;
  if (auto r = json::decodeValidate(params.value_or("{}"), ep); !r) {
    return parseError(r.error().text());
  }
  SourcesSnapshot snap;
  if (p->TrafficFilter) snap = p->TrafficFilter->Snapshot();
  const bool paged = ep.limit != 0 || ep.offset != 0;
  const auto totals = paged ? CountSources(snap) : SourcesCount{};
  Json doc = json::toJson(ExportersListOf(std::move(snap), ep.offset, ep.limit));
  if (paged) {
    doc["total"] = totals.total;
    doc["total_blocked"] = totals.blocked;
  }
  return doc;
}

HandlerResult ApiZelProxyGetStatsHandler(CThreadCtx* ctx, const Params& params) {
  ZelProxyS* p = proxyPlugin(ctx);
  if (p == nullptr) return parseError(kNoPlugin);
  GetStatsParams sp;
  if (auto r = json::decodeValidate(params.value_or("{}"), sp); !r) {
    return parseError(r.error().text());
  }
  Json doc = CurrentProxyStats(*p, sp.ignore_clear);
  return doc;
}

HandlerResult ApiZelProxyClearStatsHandler(CThreadCtx* ctx, const Params&) {
  ZelProxyS* p = proxyPlugin(ctx);
  if (p == nullptr) return parseError(kNoPlugin);
  ClearProxyStats(*p);
  return std::nullopt;
}

HandlerResult ApiZelProxyGetInterfaceReaderCounters(CThreadCtx* ctx, const Params&) {
  ZelProxyS* p = proxyPlugin(ctx);
  if (p == nullptr) return parseError(kNoPlugin);
  packet_handling::ReaderCounters c;
  if (p->NetflowUdpProxy) c = p->NetflowUdpProxy->GetIfStats().ReaderStats;
  Json doc = Json::object();
  doc["netflow"] = c;
  return doc;
}

void registerProxyMethods() {
  using jsonrpc::RegisterCB;
  RegisterCB("zel_proxy_start", ApiUdpProxyStartHandler, false);
  RegisterCB("zel_proxy_stop", ApiUdpProxyStopHandler, false);
  RegisterCB("zel_proxy_get_conf", ApiZelProxyGetConfHandler, false);
  RegisterCB("zel_proxy_get_exporters", ApiZelProxyGetExportersHandler, false);
  RegisterCB("zel_proxy_get_stats", ApiZelProxyGetStatsHandler, false);
  RegisterCB("zel_proxy_clear_stats", ApiZelProxyClearStatsHandler, false);
  RegisterCB("zel_proxy_get_interface_reader_counters", ApiZelProxyGetInterfaceReaderCounters,
             false);
}

}  // namespace zel::proxy
