// The management methods of namespaces and clients: "ctx_add", "ctx_remove", "ctx_iter",
// "ctx_get_info", "ctx_set_def_plugins", "ctx_get_def_plugins" and their "ctx_client_*"
// counterparts. They run on the main-loop thread with the thread context as their context
// value and work on its namespace registry (core/ns_registry.h). Every failure is a
// JSON-RPC error (-32600, or -32603 for a client plugin that could not be added); nothing
// done before a failure is rolled back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/addr_keys.h"
#include "core/client.h"
#include "core/json_codec.h"
#include "core/tunnel_key.h"

namespace zel::rpcserver {

// "ctx_iter" and "ctx_client_iter": {"reset", "count" (1..255)}.
struct ApiNsIterParams {
  bool Reset = false;
  uint16_t Count = 0;
  static constexpr auto jsonFields() {
    using T = ApiNsIterParams;
    return json::fields(json::field("reset", &T::Reset),
                        json::field("count", &T::Count, json::required, json::atMost(255)));
  }
};
using ApiClientIterParams = ApiNsIterParams;

struct ApiNsIterResult {
  bool Empty = false;
  bool Stopped = false;
  std::optional<std::vector<CTunnelDataJson>> Data;  // null when nothing is handed out
  static constexpr auto jsonFields() {
    using T = ApiNsIterResult;
    return json::fields(json::field("empty", &T::Empty), json::field("stopped", &T::Stopped),
                        json::field("data", &T::Data));
  }
};

struct ApiClientIterResult {
  bool Empty = false;
  bool Stopped = false;
  std::optional<std::vector<MACKey>> Data;
  static constexpr auto jsonFields() {
    using T = ApiClientIterResult;
    return json::fields(json::field("empty", &T::Empty), json::field("stopped", &T::Stopped),
                        json::field("data", &T::Data));
  }
};

// {"clients": [client, ...]}; every client is checked ("mac" required).
struct CClientCmds {
  std::vector<CClientCmd> Clients;
  static constexpr auto jsonFields() {
    return json::fields(json::field("clients", &CClientCmds::Clients, json::required, json::dive));
  }
};

// The default plugins of new namespaces or of new clients: {"def_plugs": {name: init}}.
// Null when none were set.
struct ApiDefPlugs {
  std::optional<PluginInitMap> DefPlugs;
  static constexpr auto jsonFields() {
    return json::fields(json::field("def_plugs", &ApiDefPlugs::DefPlugs));
  }
};
using ApiNsSetDefPlugParams = ApiDefPlugs;
using ApiNsGetDefPlugResult = ApiDefPlugs;
using ApiClientSetDefPlugParams = ApiDefPlugs;
using ApiClientGetDefPlugResult = ApiDefPlugs;

// Registers the methods (all behind the API-handle gate). Called by registerCoreMethods.
void registerCtxMethods();

}  // namespace zel::rpcserver
