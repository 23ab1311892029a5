// The proxy's management methods: start and stop the UDP proxy, read the configuration in
// force (tokens redacted), read the exporters list, read and clear the statistics, and read
// the native reader's counters.
//
//   zel::proxy::registerProxyMethods();  // once, at the start of main, before the RPC server
//
// Every method is gated (params must be an object, and carry "api_h" once a handle is set).
// Each handler looks up the "Proxy" plugin of the calling thread context; without it the
// answer is -32600 "Could not parse params: udp proxy plugin doesn't exist".
//
// Threads: the handlers run on the main thread; the statistics baseline is read and
// written only there.
#pragma once

#include <optional>

#include "core/json_codec.h"
#include "jsonrpc/method_repository.h"
#include "plugins/zel_proxy/stats/proxy_stats.h"

namespace zel {
class CThreadCtx;
}

namespace zel::proxy {

class ZelProxyS;

// Params of zel_proxy_get_stats.
struct GetStatsParams {
  bool ignore_clear = false;

  static constexpr auto jsonFields() {
    using T = GetStatsParams;
    return json::fields(json::field("ignore_clear", &T::ignore_clear));
  }
};

// Params of zel_proxy_get_exporters: a page of the list in address-text order, `offset`
// sources skipped and at most `limit` shown (0: all). A paged answer (either given) ends
// with "total" and "total_blocked", the counts of the whole list.
struct GetExportersParams {
  uint64_t limit = 0;
  uint64_t offset = 0;

  static constexpr auto jsonFields() {
    using T = GetExportersParams;
    return json::fields(json::field("limit", &T::limit), json::field("offset", &T::offset));
  }
};

// Registers the seven methods in the process-wide method table. Registering twice aborts.
void registerProxyMethods();

// The handlers, for tests that call them without the HTTP server.
jsonrpc::HandlerResult ApiUdpProxyStartHandler(CThreadCtx* ctx, const jsonrpc::Params& params);
jsonrpc::HandlerResult ApiUdpProxyStopHandler(CThreadCtx* ctx, const jsonrpc::Params& params);
jsonrpc::HandlerResult ApiZelProxyGetConfHandler(CThreadCtx* ctx, const jsonrpc::Params& params);
jsonrpc::HandlerResult ApiZelProxyGetExportersHandler(CThreadCtx* ctx,
                                                      const jsonrpc::Params& params);
jsonrpc::HandlerResult ApiZelProxyGetStatsHandler(CThreadCtx* ctx, const jsonrpc::Params& params);
jsonrpc::HandlerResult ApiZelProxyClearStatsHandler(CThreadCtx* ctx, const jsonrpc::Params& params);
jsonrpc::HandlerResult ApiZelProxyGetInterfaceReaderCounters(CThreadCtx* ctx,
                                                             const jsonrpc::Params& params);

// The statistics as zel_proxy_get_stats computes them: the current document with the
// control-plane counters overlaid, minus the baseline unless `ignoreClear`.
ProxyStats CurrentProxyStats(ZelProxyS& plugin, bool ignoreClear);
// Stores the current document as the baseline (zel_proxy_clear_stats).
void ClearProxyStats(ZelProxyS& plugin);
// Resets the baseline to all zero (tests).
void ResetProxyStatsBaseline();

}  // namespace zel::proxy
