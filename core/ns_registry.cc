#include "core/ns_registry.h"

#include <fmt/format.h>

#include "core/client.h"
#include "core/ns_ctx.h"
#include "core/plugin_ctx.h"

namespace zel {

namespace {

CTunnelKey keyOf(const CTunnelDataJson& j) {
  CTunnelKey k;
  k.SetJson(j);
  return k;
}

}  // namespace

Result<void> addPluginsFromMap(PluginCtx& ctx, const PluginInitMap& plugs) {
  for (const auto& [name, init] : plugs) {
    if (auto r = ctx.CreatePlugins({name}, {init.text}); !r) return r;
  }
  return {};
}

CNsRegistry::CNsRegistry(CThreadCtx* tctx) : tctx_(tctx) {
  nsHead_.SetSelf();
}

CNsRegistry::~CNsRegistry() {
  while (!nsHead_.IsEmpty()) nsHead_.RemoveFirst();
  mapNs_.clear();
}

const CThreadCtxStats& CNsRegistry::Stats() {
  stats_.activeNs = stats_.removeNs < stats_.addNs ? stats_.addNs - stats_.removeNs : 0;
  return stats_;
}

Result<CNSCtx*> CNsRegistry::AddNs(const CTunnelKey& key, std::unique_ptr<CNSCtx> ns) {
  if (mapNs_.contains(key)) {
    return unexpected(fmt::format("ns with tunnel {} already exists", key.StringRpc()));
  }
  ++stats_.addNs;
  CNSCtx* p = ns.get();
  mapNs_.emplace(key, std::move(ns));
  nsHead_.AddLast(p);
  iter_.Bump();
  return p;
}

Result<void> CNsRegistry::RemoveNs(const CTunnelKey& key) {
  auto it = mapNs_.find(key);
  if (it == mapNs_.end()) {
    return unexpected(
        fmt::format("ns with tunnel {} does not exist, could not remove", key.StringRpc()));
  }
  CNSCtx* ns = it->second.get();
  if (ns->ActiveClients() != 0) {
    return unexpected(
        fmt::format("ns with tunnel {} still has active clients, remove them", key.StringRpc()));
  }
  ns->OnRemove();
  ++stats_.removeNs;
  iter_.Bump();
  nsHead_.RemoveNode(ns);
  mapNs_.erase(it);
  return {};
}

CNSCtx* CNsRegistry::GetNs(const CTunnelKey& key) const {
  auto it = mapNs_.find(key);
  return it != mapNs_.end() ? it->second.get() : nullptr;
}

Result<std::vector<CTunnelKey>> CNsRegistry::GetNext(uint32_t count) {
  std::vector<CTunnelKey> out;
  auto r = iter_.Next(count, kIterNotReady,
                      [&](ds::DList* n) { out.push_back(ds::DListEntry<CNSCtx>(n)->Key); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<CNSCtx*> CNsRegistry::AddNsRpc(std::string_view params) {
  auto key = UnmarshalTunnel(params);
  if (!key) return std::unexpected(std::move(key.error()));
  if (HasNs(*key)) {
    return unexpected(" error there is valid namespace for this tunnel, can't add it ");
  }
  return AddNs(*key, std::make_unique<CNSCtx>(tctx_, *key));
}

Result<void> CNsRegistry::AddNsRpcSlice(std::string_view params) {
  RpcCmdTunnels p;
  if (auto r = UnmarshalValidate(params, p); !r) return r;
  for (const CTunnelDataJson& t : p.Tunnels) {
    const CTunnelKey key = keyOf(t);
    if (HasNs(key)) {
      return unexpected(fmt::format(
          " error there is a valid namespace for this tunnel: {}, can't add it ", key.StringRpc()));
    }
    auto ns = AddNs(key, std::make_unique<CNSCtx>(tctx_, key));
    if (!ns) return std::unexpected(std::move(ns.error()));
    const std::optional<PluginInitMap>& plugs = t.Plugins ? t.Plugins : DefNsPlugs;
    if (plugs) {
      if (auto r = addPluginsFromMap((*ns)->PlugCtx, *plugs); !r) return r;
    }
  }
  return {};
}

Result<void> CNsRegistry::RemoveNsRpc(std::string_view params) {
  auto key = UnmarshalTunnel(params);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!HasNs(*key)) return unexpected(" error can't find a  valid namespace for this tunnel");
  return RemoveNs(*key);
}

Result<void> CNsRegistry::RemoveNsRpcSlice(std::string_view params) {
  auto keys = UnmarshalTunnels(params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const CTunnelKey& key : *keys) {
    if (!HasNs(key)) return unexpected(" error can't find a valid namespace for this tunnel");
    if (auto r = RemoveNs(key); !r) return r;
  }
  return {};
}

Result<CNSCtx*> CNsRegistry::GetNsRpc(std::string_view params) {
  auto key = UnmarshalTunnel(params);
  if (!key) return std::unexpected(std::move(key.error()));
  CNSCtx* ns = GetNs(*key);
  if (ns == nullptr) return unexpected(" error there is no valid namespace for this tunnel ");
  return ns;
}

Result<PluginBase*> CNsRegistry::GetNsPlugin(std::string_view params, std::string_view plugin) {
  auto ns = GetNsRpc(params);
  if (!ns) return std::unexpected(std::move(ns.error()));
  PluginBase* p = (*ns)->PlugCtx.Get(plugin);
  if (p == nullptr) {
    return unexpected(fmt::format(" error there is no valid plugin {} for this tunnel ", plugin));
  }
  return p;
}

Result<PluginBase*> CNsRegistry::GetClientPlugin(const CTunnelKey& key, const MACKey& mac,
                                                 std::string_view plugin) {
  CNSCtx* ns = GetNs(key);
  if (ns == nullptr) return unexpected("error there is no valid namespace for this tunnel ");
  CClient* c = ns->CLookupByMac(mac);
  if (c == nullptr) {
    return unexpected(fmt::format("error there is no valid client {} for this MAC ", mac.String()));
  }
  PluginBase* p = c->PlugCtx.Get(plugin);
  if (p == nullptr) {
    return unexpected(fmt::format("error there is no valid plugin {} for this client ", plugin));
  }
  return p;
}

Result<PluginBase*> CNsRegistry::GetClientPluginJson(std::string_view params,
                                                     std::string_view plugin) {
  auto mk = UnmarshalClient(params);
  if (!mk) return std::unexpected(std::move(mk.error()));
  return GetClientPlugin(mk->second, mk->first, plugin);
}

Result<std::vector<PluginBase*>> CNsRegistry::GetClientsPlugin(const CTunnelKey& key,
                                                               const std::vector<MACKey>& macs,
                                                               std::string_view plugin) {
  std::vector<PluginBase*> out;
  out.reserve(macs.size());
  for (const MACKey& m : macs) {
    auto p = GetClientPlugin(key, m, plugin);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(*p);
  }
  return out;
}

Result<std::vector<PluginBase*>> CNsRegistry::GetClientsPluginJson(std::string_view params,
                                                                   std::string_view plugin) {
  auto key = UnmarshalTunnel(params);
  if (!key) return std::unexpected(std::move(key.error()));
  auto macs = UnmarshalMacKeys(params);
  if (!macs) return std::unexpected(std::move(macs.error()));
  return GetClientsPlugin(*key, *macs, plugin);
}

Result<MACKey> CNsRegistry::UnmarshalMacKey(std::string_view params) {
  RpcCmdMac p;
  if (auto r = UnmarshalValidate(params, p); !r) return std::unexpected(std::move(r.error()));
  return p.Mac;
}

Result<std::vector<MACKey>> CNsRegistry::UnmarshalMacKeys(std::string_view params) {
  RpcCmdMacs p;
  if (auto r = UnmarshalValidate(params, p); !r) return std::unexpected(std::move(r.error()));
  return std::move(p.Macs);
}

Result<CTunnelKey> CNsRegistry::UnmarshalTunnel(std::string_view params) {
  RpcCmdTunnel p;
  if (auto r = UnmarshalValidate(params, p); !r) return std::unexpected(std::move(r.error()));
  return keyOf(p.Tun);
}

Result<std::vector<CTunnelKey>> CNsRegistry::UnmarshalTunnels(std::string_view params) {
  RpcCmdTunnels p;
  if (auto r = UnmarshalValidate(params, p); !r) return std::unexpected(std::move(r.error()));
  std::vector<CTunnelKey> keys;
  keys.reserve(p.Tunnels.size());
  for (const CTunnelDataJson& t : p.Tunnels) keys.push_back(keyOf(t));
  return keys;
}

Result<std::vector<std::optional<PluginInitMap>>> CNsRegistry::UnmarshalTunnelsPlugins(
    std::string_view params) {
  RpcCmdTunnels p;
  if (auto r = UnmarshalValidate(params, p); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::optional<PluginInitMap>> out;
  out.reserve(p.Tunnels.size());
  for (CTunnelDataJson& t : p.Tunnels) out.push_back(std::move(t.Plugins));
  return out;
}

Result<std::pair<MACKey, CTunnelKey>> CNsRegistry::UnmarshalClient(std::string_view params) {
  auto mac = UnmarshalMacKey(params);
  if (!mac) return std::unexpected(std::move(mac.error()));
  auto key = UnmarshalTunnel(params);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::pair{*mac, *key};
}

void CNsRegistry::Dump(std::FILE* out) {
  IterReset();
  std::fprintf(out, " namespace  \n");
  while (!IterIsStopped()) {
    auto r = GetNext(1);
    if (!r) {
      std::fprintf(out, " %s \n", r.error().text().c_str());
      return;
    }
    for (const CTunnelKey& k : *r) std::fprintf(out, " KEY : %s \n", k.String().c_str());
  }
}

}  // namespace zel
