#include "rpcserver/ctx_methods.h"

#include <fmt/format.h>

#include "core/ns_ctx.h"
#include "core/ns_registry.h"
#include "core/thread_ctx.h"
#include "jsonrpc/method_registry.h"

namespace zel::rpcserver {

namespace {

using jsonrpc::HandlerResult;
using jsonrpc::Json;
using jsonrpc::Params;
using jsonrpc::rpcError;

std::unexpected<jsonrpc::Error> invalid(const Error& e) {
  return rpcError(jsonrpc::kInvalidRequest, e.text());
}

// The namespace named by "tun".
Result<CNSCtx*> nsOf(CThreadCtx* ctx, const Params& params) {
  return ctx->GetNsRegistry().GetNsRpc(params.value_or(""));
}

HandlerResult apiCtxAddHandler(CThreadCtx* ctx, const Params& params) {
  if (auto r = ctx->GetNsRegistry().AddNsRpcSlice(params.value_or("")); !r)
    return invalid(r.error());
  return std::nullopt;
}

HandlerResult apiCtxRemoveHandler(CThreadCtx* ctx, const Params& params) {
  if (auto r = ctx->GetNsRegistry().RemoveNsRpcSlice(params.value_or("")); !r)
    return invalid(r.error());
  return std::nullopt;
}

HandlerResult apiCtxIterHandler(CThreadCtx* ctx, const Params& params) {
  ApiNsIterParams p;
  if (auto r = UnmarshalValidate(params.value_or(""), p); !r) return invalid(r.error());
  CNsRegistry& reg = ctx->GetNsRegistry();
  ApiNsIterResult res;
  if (p.Reset && !reg.IterReset()) {
    res.Empty = true;
    return json::toJson(res);
  }
  if (reg.IterIsStopped()) {
    res.Stopped = true;
    return json::toJson(res);
  }
  auto keys = reg.GetNext(p.Count);
  if (!keys) return invalid(keys.error());
  res.Data.emplace();
  for (const CTunnelKey& k : *keys) res.Data->push_back(k.GetJson());
  return json::toJson(res);
}

HandlerResult apiCtxGetInfoHandler(CThreadCtx* ctx, const Params& params) {
  CNsRegistry& reg = ctx->GetNsRegistry();
  auto keys = CNsRegistry::UnmarshalTunnels(params.value_or(""));
  if (!keys) return invalid(keys.error());
  Json res = Json::array();
  for (const CTunnelKey& k : *keys) {
    CNSCtx* ns = reg.GetNs(k);
    if (ns == nullptr)
      return rpcError(jsonrpc::kInvalidRequest,
                      "error can't find a valid namespace for this tunnel");
    res.push_back(json::toJson(ns->GetInfo()));
  }
  return res;
}

HandlerResult apiCtxSetDefPluginsHandler(CThreadCtx* ctx, const Params& params) {
  ApiNsSetDefPlugParams p;
  if (auto r = UnmarshalValidate(params.value_or(""), p); !r) return invalid(r.error());
  ctx->GetNsRegistry().DefNsPlugs = std::move(p.DefPlugs);
  return std::nullopt;
}

HandlerResult apiCtxGetDefPluginsHandler(CThreadCtx* ctx, const Params&) {
  ApiNsGetDefPlugResult res{ctx->GetNsRegistry().DefNsPlugs};
  return json::toJson(res);
}

HandlerResult apiCtxClientAddHandler(CThreadCtx* ctx, const Params& params) {
  auto ns = nsOf(ctx, params);
  if (!ns) return invalid(ns.error());
  CClientCmds p;
  if (auto r = UnmarshalValidate(params.value_or(""), p); !r) return invalid(r.error());
  for (const CClientCmd& cmd : p.Clients) {
    auto c = (*ns)->AddClient(CClient::NewClientCmd(*ns, cmd));
    if (!c) return invalid(c.error());
    const std::optional<PluginInitMap>& plugs = cmd.Plugins ? cmd.Plugins : (*ns)->DefClientPlugs;
    if (plugs) {
      if (auto r = addPluginsFromMap((*c)->PlugCtx, *plugs); !r)
        return rpcError(jsonrpc::kInternalError, r.error().text());
    }
    (*c)->AttemptResolve();
  }
  return std::nullopt;
}

HandlerResult apiCtxClientRemoveHandler(CThreadCtx* ctx, const Params& params) {
  auto ns = nsOf(ctx, params);
  if (!ns) return invalid(ns.error());
  auto macs = CNsRegistry::UnmarshalMacKeys(params.value_or(""));
  if (!macs) return invalid(macs.error());
  for (const MACKey& m : *macs) {
    CClient* c = (*ns)->CLookupByMac(m);
    if (c == nullptr) return rpcError(jsonrpc::kInvalidRequest, "client does exits ");
    if (auto r = (*ns)->RemoveClient(c); !r) return invalid(r.error());
  }
  return std::nullopt;
}

HandlerResult apiCtxClientGetInfoHandler(CThreadCtx* ctx, const Params& params) {
  auto ns = nsOf(ctx, params);
  if (!ns) return invalid(ns.error());
  auto macs = CNsRegistry::UnmarshalMacKeys(params.value_or(""));
  if (!macs) return invalid(macs.error());
  Json res = Json::array();
  for (const MACKey& m : *macs) {
    CClient* c = (*ns)->CLookupByMac(m);
    if (c == nullptr) {
      return rpcError(jsonrpc::kInvalidRequest,
                      fmt::format("client with mac: {} doesn't exists", m.String()));
    }
    res.push_back(json::toJson(c->GetInfo()));
  }
  return res;
}

HandlerResult apiCtxClientSetDefPluginsHandler(CThreadCtx* ctx, const Params& params) {
  auto ns = nsOf(ctx, params);
  if (!ns) return invalid(ns.error());
  ApiClientSetDefPlugParams p;
  if (auto r = UnmarshalValidate(params.value_or(""), p); !r) return invalid(r.error());
  (*ns)->DefClientPlugs = std::move(p.DefPlugs);
  return std::nullopt;
}

HandlerResult apiCtxClientGetDefPluginsHandler(CThreadCtx* ctx, const Params& params) {
  auto ns = nsOf(ctx, params);
  if (!ns) return invalid(ns.error());
  ApiClientGetDefPlugResult res{(*ns)->DefClientPlugs};
  return json::toJson(res);
}

HandlerResult apiCtxClientIterHandler(CThreadCtx* ctx, const Params& params) {
  auto ns = nsOf(ctx, params);
  if (!ns) return invalid(ns.error());
  ApiClientIterParams p;
  if (auto r = UnmarshalValidate(params.value_or(""), p); !r) return invalid(r.error());
  ApiClientIterResult res;
  if (p.Reset && !(*ns)->IterReset()) {
    res.Empty = true;
    return json::toJson(res);
  }
  if ((*ns)->IterIsStopped()) {
    res.Stopped = true;
    return json::toJson(res);
  }
  auto macs = (*ns)->GetNext(p.Count);
  if (!macs) return invalid(macs.error());
  res.Data = std::move(*macs);
  return json::toJson(res);
}

}  // namespace

void registerCtxMethods() {
  using jsonrpc::RegisterCB;
  RegisterCB("ctx_add", apiCtxAddHandler, false);
  RegisterCB("ctx_remove", apiCtxRemoveHandler, false);
  RegisterCB("ctx_iter", apiCtxIterHandler, false);
  RegisterCB("ctx_get_info", apiCtxGetInfoHandler, false);
  RegisterCB("ctx_set_def_plugins", apiCtxSetDefPluginsHandler, false);
  RegisterCB("ctx_get_def_plugins", apiCtxGetDefPluginsHandler, false);
  RegisterCB("ctx_client_add", apiCtxClientAddHandler, false);
  RegisterCB("ctx_client_remove", apiCtxClientRemoveHandler, false);
  RegisterCB("ctx_client_get_info", apiCtxClientGetInfoHandler, false);
  RegisterCB("ctx_client_set_def_plugins", apiCtxClientSetDefPluginsHandler, false);
  RegisterCB("ctx_client_get_def_plugins", apiCtxClientGetDefPluginsHandler, false);
  RegisterCB("ctx_client_iter", apiCtxClientIterHandler, false);
}

}  // namespace zel::rpcserver
