// The thread context's namespace registry: namespaces by tunnel key and in order of
// creation, a resumable walk over them ("ctx_iter"), the default plugins of new
// namespaces, and the request-level operations of the namespace and client management
// methods (decode the params, find the namespace, add or remove).
//
// Params decoding follows the JSON codec's rules (keys match exactly, else without regard
// to case; unknown keys are ignored, so one params object may carry the fields of several
// records) and then checks the record's rules ("required", bounds).
//
// Owned by the thread context; main thread only; no locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/addr_keys.h"
#include "core/ds/dlist.h"
#include "core/epoch_list_iter.h"
#include "core/error.h"
#include "core/json_codec.h"
#include "core/tunnel_key.h"

namespace zel {

class CThreadCtx;
class CNSCtx;
class CClient;
class PluginBase;
class PluginCtx;

struct CThreadCtxStats {
  uint64_t addNs = 0;
  uint64_t removeNs = 0;
  uint64_t activeNs = 0;  // addNs - removeNs, refreshed before each read
};

// {"tun": tunnel}
struct RpcCmdTunnel {
  CTunnelDataJson Tun;
  static constexpr auto jsonFields() {
    return json::fields(json::field("tun", &RpcCmdTunnel::Tun, json::required));
  }
};
// {"tunnels": [tunnel, ...]}
struct RpcCmdTunnels {
  std::vector<CTunnelDataJson> Tunnels;
  static constexpr auto jsonFields() {
    return json::fields(json::field("tunnels", &RpcCmdTunnels::Tunnels, json::required));
  }
};
// {"mac": mac}
struct RpcCmdMac {
  MACKey Mac;
  static constexpr auto jsonFields() {
    return json::fields(json::field("mac", &RpcCmdMac::Mac, json::required));
  }
};
// {"macs": [mac, ...]}
struct RpcCmdMacs {
  std::vector<MACKey> Macs;
  static constexpr auto jsonFields() {
    return json::fields(json::field("macs", &RpcCmdMacs::Macs, json::required));
  }
};

class CNsRegistry {
 public:
  static constexpr std::string_view kIterNotReady = " Iterator is not ready- reset the iterator";

  explicit CNsRegistry(CThreadCtx* tctx);
  ~CNsRegistry();
  CNsRegistry(const CNsRegistry&) = delete;
  CNsRegistry& operator=(const CNsRegistry&) = delete;

  // Enters the namespace under `key` and appends it to the list. Refused (and the
  // namespace dropped) when the key is taken.
  Result<CNSCtx*> AddNs(const CTunnelKey& key, std::unique_ptr<CNSCtx> ns);
  // Removes the namespace's plugins and drops it; refused while it has active clients.
  Result<void> RemoveNs(const CTunnelKey& key);
  CNSCtx* GetNs(const CTunnelKey& key) const;
  bool HasNs(const CTunnelKey& key) const { return GetNs(key) != nullptr; }
  size_t Size() const noexcept { return mapNs_.size(); }

  // Namespace iteration (same rules as the client iteration of a namespace).
  bool IterReset() { return iter_.Reset(&nsHead_); }
  bool IterIsStopped() const noexcept { return iter_.IsStopped(); }
  Result<std::vector<CTunnelKey>> GetNext(uint32_t count);

  // Request-level operations; `params` is the raw params JSON.
  Result<CNSCtx*> AddNsRpc(std::string_view params);
  // Adds each tunnel in order with its plugins ("plugs", else the defaults); stops at the
  // first failure, keeping what was added before it.
  Result<void> AddNsRpcSlice(std::string_view params);
  Result<void> RemoveNsRpc(std::string_view params);
  Result<void> RemoveNsRpcSlice(std::string_view params);
  Result<CNSCtx*> GetNsRpc(std::string_view params);
  Result<PluginBase*> GetNsPlugin(std::string_view params, std::string_view plugin);
  Result<PluginBase*> GetClientPlugin(const CTunnelKey& key, const MACKey& mac,
                                      std::string_view plugin);
  Result<PluginBase*> GetClientPluginJson(std::string_view params, std::string_view plugin);
  Result<std::vector<PluginBase*>> GetClientsPlugin(const CTunnelKey& key,
                                                    const std::vector<MACKey>& macs,
                                                    std::string_view plugin);
  Result<std::vector<PluginBase*>> GetClientsPluginJson(std::string_view params,
                                                        std::string_view plugin);

  // Decoders of the request records.
  static Result<MACKey> UnmarshalMacKey(std::string_view params);
  static Result<std::vector<MACKey>> UnmarshalMacKeys(std::string_view params);
  static Result<CTunnelKey> UnmarshalTunnel(std::string_view params);
  static Result<std::vector<CTunnelKey>> UnmarshalTunnels(std::string_view params);
  // Each tunnel's "plugs" (none when absent), in order.
  static Result<std::vector<std::optional<PluginInitMap>>> UnmarshalTunnelsPlugins(
      std::string_view params);
  // "mac", then "tun".
  static Result<std::pair<MACKey, CTunnelKey>> UnmarshalClient(std::string_view params);

  // " namespace  \n" then " KEY : <key>\n \n" per namespace.
  void Dump(std::FILE* out = stdout);

  const CThreadCtxStats& Stats();

  std::optional<PluginInitMap> DefNsPlugs;  // none until set

 private:
  CThreadCtx* tctx_;
  std::unordered_map<CTunnelKey, std::unique_ptr<CNSCtx>, CTunnelKeyHash> mapNs_;
  ds::DList nsHead_;
  CThreadCtxStats stats_;
  EpochListIter iter_;
};

// Decodes the params over `out`, then checks its rules.
template <json::Record T>
Result<void> UnmarshalValidate(std::string_view params, T& out) {
  return json::decodeValidate(params, out);
}
// Decodes a list, then checks the rules of every element.
template <json::Record T>
Result<void> UnmarshalValidateDive(std::string_view params, std::vector<T>& out) {
  if (auto r = json::decode(params, out); !r) return r;
  return json::validateEach(out);
}

// Adds plugins to a container one by one (name order), stopping at the first failure.
Result<void> addPluginsFromMap(PluginCtx& ctx, const PluginInitMap& plugs);

}  // namespace zel
