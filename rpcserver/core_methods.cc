#include "rpcserver/core_methods.h"

#include <fmt/format.h>

#include <chrono>

#include "core/build_info.h"
#include "core/log.h"
#include "core/plugin.h"
#include "core/rand_seq.h"
#include "core/thread_ctx.h"
#include "jsonrpc/method_registry.h"
#include "rpcserver/ctx_methods.h"
#include "rpcserver/http_rpc_server.h"

namespace zel::rpcserver {

namespace {

using jsonrpc::HandlerResult;
using jsonrpc::Json;
using jsonrpc::Params;
using jsonrpc::rpcError;

// The repository serving this context (the handlers run inside it).
jsonrpc::MethodRepository* repositoryOf(CThreadCtx* ctx) {
  if (ctx == nullptr) return nullptr;
  auto* rpc = dynamic_cast<CHttpJsonRPC2*>(ctx->GetRpc());
  return rpc != nullptr ? &rpc->Mr() : nullptr;
}

// Decodes params over `out` and checks the record's rules; failures are -32600 with the
// failure's text.
template <class T>
std::optional<jsonrpc::Error> unmarshalValidate(const Params& params, T& out) {
  auto r = json::decodeValidate(params.value_or(""), out);
  if (!r) return jsonrpc::Error{jsonrpc::kInvalidRequest, r.error().text(), std::nullopt};
  return std::nullopt;
}

HandlerResult apiSyncHandler(CThreadCtx* ctx, const Params& params) {
  jsonrpc::MethodRepository* mr = repositoryOf(ctx);
  if (mr == nullptr) return rpcError(jsonrpc::kInternalError, "no method repository");
  // The handle exists from the first call on, whatever its params.
  std::string handle = mr->GetAPI();
  if (handle.empty()) {
    handle = RandSeq(kApiHandleLength);
    mr->SetAPI(handle);
  }
  ApiSyncParams p;
  if (auto e = jsonrpc::Unmarshal(params, [&](std::string_view t) { return json::decode(t, p); }))
    return std::unexpected(*e);
  if (p.Name == kApiName && p.Major == kApiMajor && (p.Minor == 0 || p.Minor == 1)) {
    Json res = Json::object();
    res["api_h"] = handle;
    return res;
  }
  return rpcError(jsonrpc::kInvalidRequest,
                  fmt::format("Server API {}:({}:{}) does not match the client API {}:({}:{}) ",
                              kApiName, kApiMajor, kApiMinor, p.Name, p.Major, p.Minor));
}

HandlerResult apiGetVersionHandler(CThreadCtx*, const Params&) {
  const BuildInfo& b = GetBuildInfo();
  Json res = Json::object();
  res["built_by"] = b.VerBuildUser;
  res["build_date"] = b.VerBuildDate;
  res["build_time"] = b.VerBuildTime;
  res["commit"] = b.VerBuildCommit;
  res["mode"] = "emulation";
  res["version"] = b.VerBuild;
  return res;
}

HandlerResult apiGetPluginNamesHandler(CThreadCtx*, const Params&) {
  Json res = Json::array();
  for (auto& n : registeredPluginNames()) res.push_back(n);
  return res;
}

HandlerResult apiPingHandler(CThreadCtx*, const Params&) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  Json res = Json::object();
  res["ts"] = static_cast<double>(secs % 60);
  return res;
}

HandlerResult apiShutdownHandler(CThreadCtx* ctx, const Params& params) {
  ApiShutdownParams p;
  if (auto e = unmarshalValidate(params, p)) return std::unexpected(*e);
  ctx->Shutdown(std::chrono::seconds(p.Time));
  return std::nullopt;
}

HandlerResult apiLoggerSetLevelHandler(CThreadCtx*, const Params& params) {
  ApiLoggerSetLevelParams p;
  if (auto e = jsonrpc::Unmarshal(params, [&](std::string_view t) { return json::decode(t, p); }))
    return rpcError(jsonrpc::kInvalidRequest, e->text());
  auto level = parseLevel(p.Level);
  if (!level) return rpcError(jsonrpc::kInvalidParams, level.error().text());
  std::optional<Logger> lg = GetLogger(p.Service);
  if (!lg) {
    return rpcError(jsonrpc::kInvalidRequest,
                    fmt::format("can't find logger for service {}", p.Service));
  }
  lg->setLevel(*level);
  return std::nullopt;
}

HandlerResult apiLoggerGetInfoHandler(CThreadCtx*, const Params&) {
  Json res = Json::array();
  for (const ServiceLoggerInfo& i : GetLoggersInfo()) {
    Json e = Json::object();
    e["service"] = i.service;
    e["level"] = i.level;
    res.push_back(std::move(e));
  }
  return res;
}

HandlerResult apiCntHandler(CThreadCtx* ctx, const Params& params) {
  auto r = ctx->GetCounterDbVec().GeneralCounters(nullptr, params.value_or(""));
  if (!r) return rpcError(jsonrpc::kInvalidRequest, r.error().text());
  if (r->is_null()) return std::nullopt;  // after a clear
  return std::move(*r);
}

}  // namespace

void registerCoreMethods() {
  using jsonrpc::RegisterCB;
  RegisterCB("api_sync_v2", apiSyncHandler, true);
  RegisterCB("get_version", apiGetVersionHandler, true);
  RegisterCB("get_plugin_names", apiGetPluginNamesHandler, false);
  RegisterCB("ping", apiPingHandler, false);
  RegisterCB("shutdown", apiShutdownHandler, false);
  RegisterCB("logger_set_level", apiLoggerSetLevelHandler, false);
  RegisterCB("logger_get_info", apiLoggerGetInfoHandler, false);
  RegisterCB("ctx_cnt", apiCntHandler, false);
  registerCtxMethods();
  registerBuiltinPaths();
}

}  // namespace zel::rpcserver
