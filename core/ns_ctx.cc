#include "core/ns_ctx.h"

#include <fmt/format.h>

#include "core/client.h"

namespace zel {

CNSCtx::CNSCtx(CThreadCtx* tctx, const CTunnelKey& key)
    : ThreadCtx(tctx), Key(key), PlugCtx(tctx, this, nullptr, PluginLevelType::Ns) {
  clientHead_.SetSelf();
  cdb_.Add({
      {&stats_.addClient, "addClient", "add client", "ops"},
      {&stats_.removeClient, "removeClient", "remove client", "ops"},
      {&stats_.activeClient, "activeClient", "active client", "ops"},
      {&stats_.errRemoveIPv4tbl, "errRemoveIPv4tbl", "err remove ipv4", "ops"},
      {&stats_.errRemoveMactbl, "errRemoveMactbl", "err remove mac", "ops"},
      {&stats_.errRemoveIPv6tbl, "errRemoveIPv6tbl", "err remove ipv6", "ops"},
      {&stats_.errInvalidMac, "errInvalidMac", "err invalid mac", "ops"},
  });
  cdb_.SetIOpt([this] { refreshActive(); });
}

CNSCtx::~CNSCtx() {
  // Clients go first: they unlink from the list head that lives in this object.
  while (!clientHead_.IsEmpty()) clientHead_.RemoveFirst();
  mapIpv4_.clear();
  mapIpv6_.clear();
  mapMAC_.clear();
}

void CNSCtx::refreshActive() noexcept {
  stats_.activeClient =
      stats_.removeClient < stats_.addClient ? stats_.addClient - stats_.removeClient : 0;
}

uint64_t CNSCtx::ActiveClients() {
  refreshActive();
  return stats_.activeClient;
}

Result<CClient*> CNSCtx::AddClient(std::unique_ptr<CClient> client) {
  CClient* c = client.get();
  if (c->Mac.IsZero()) return unexpected(" Adding client with invalid zero MAC (zero)");
  if (mapMAC_.contains(c->Mac)) {
    return unexpected(fmt::format(" client with the same MAC {} already exist", c->Mac.String()));
  }
  if (!c->Ipv4.IsZero() && mapIpv4_.contains(c->Ipv4)) {
    return unexpected(fmt::format(" client with the same IPv4 {} already exist", c->Ipv4.String()));
  }
  for (const Ipv6Key* k : {&c->Ipv6, &c->Dhcpv6}) {
    if (!k->IsZero() && mapIpv6_.contains(*k)) {
      return unexpected(fmt::format(" client with the same IPv6 {} already exist", k->String()));
    }
  }
  mapMAC_.emplace(c->Mac, std::move(client));
  if (!c->Ipv4.IsZero()) mapIpv4_.emplace(c->Ipv4, c);
  if (!c->Ipv6.IsZero()) mapIpv6_.emplace(c->Ipv6, c);
  if (!c->Dhcpv6.IsZero()) mapIpv6_.emplace(c->Dhcpv6, c);
  clientHead_.AddLast(c);
  iter_.Bump();
  ++stats_.addClient;
  return c;
}

template <class M, class K>
bool CNSCtx::dropEntry(M& index, const K& key, const CClient* client) {
  auto it = index.find(key);
  // An entry that belongs to another client is not ours to drop.
  if (it == index.end() || it->second != client) return false;
  index.erase(it);
  return true;
}

Result<void> CNSCtx::RemoveClient(CClient* client) {
  if (client == nullptr || client->Mac.IsZero()) {
    ++stats_.errInvalidMac;
    return unexpected(" Removing client with invalid zero MAC (zero)");
  }
  auto it = mapMAC_.find(client->Mac);
  if (it == mapMAC_.end() || it->second.get() != client) {
    ++stats_.errRemoveMactbl;
    return unexpected(fmt::format(" client with the MAC {} does not exist", client->Mac.String()));
  }
  client->OnRemove();
  std::unique_ptr<CClient> owned = std::move(it->second);
  mapMAC_.erase(it);
  clientHead_.RemoveNode(client);
  if (!client->Ipv4.IsZero() && !dropEntry(mapIpv4_, client->Ipv4, client))
    ++stats_.errRemoveIPv4tbl;
  if (!client->Ipv6.IsZero() && !dropEntry(mapIpv6_, client->Ipv6, client))
    ++stats_.errRemoveIPv6tbl;
  if (!client->Dhcpv6.IsZero() && !dropEntry(mapIpv6_, client->Dhcpv6, client))
    ++stats_.errRemoveIPv6tbl;
  iter_.Bump();
  ++stats_.removeClient;
  return {};
}

Result<void> CNSCtx::UpdateClientIpv4(CClient* client, const Ipv4Key& v) {
  const Ipv4Key old = client->Ipv4;
  if (v == old) return {};
  if (!old.IsZero() && !dropEntry(mapIpv4_, old, client)) {
    client->Ipv4 = Ipv4Key{};
    return unexpected(
        fmt::format(" Something is wrong, couldn't find self ipv4 {} ", old.String()));
  }
  if (!v.IsZero()) {
    if (mapIpv4_.contains(v)) {
      client->Ipv4 = Ipv4Key{};
      return unexpected(
          fmt::format(" Something is wrong, couldn't update client with new ipv4 {} ", v.String()));
    }
    mapIpv4_.emplace(v, client);
  }
  client->Ipv4 = v;
  Ipv4Key o = old, n = v;
  client->PlugCtx.BroadcastMsg(nullptr, "update_ipv4", &o, &n);
  return {};
}

Result<void> CNSCtx::updateIpv6Field(CClient* client, Ipv6Key CClient::*field, const Ipv6Key& v,
                                     std::string_view event) {
  Ipv6Key& cur = client->*field;
  const Ipv6Key old = cur;
  if (v == old) return {};
  if (!old.IsZero() && !dropEntry(mapIpv6_, old, client)) {
    cur.Clear();
    return unexpected(
        fmt::format(" Something is wrong, couldn't find self ipv6 {} ", old.String()));
  }
  if (!v.IsZero()) {
    if (mapIpv6_.contains(v)) {
      cur.Clear();
      return unexpected(
          fmt::format(" Something is wrong, couldn't update client with new ipv6 {} ", v.String()));
    }
    mapIpv6_.emplace(v, client);
  }
  cur = v;
  Ipv6Key o = old, n = v;
  client->PlugCtx.BroadcastMsg(nullptr, event, &o, &n);
  return {};
}

Result<void> CNSCtx::UpdateClientIpv6(CClient* client, const Ipv6Key& v) {
  return updateIpv6Field(client, &CClient::Ipv6, v, "update_ipv6");
}

Result<void> CNSCtx::UpdateClientDIpv6(CClient* client, const Ipv6Key& v) {
  return updateIpv6Field(client, &CClient::Dhcpv6, v, "update_dipv6");
}

CClient* CNSCtx::CLookupByMac(const MACKey& mac) const {
  if (mac.IsZero()) return nullptr;
  auto it = mapMAC_.find(mac);
  return it != mapMAC_.end() ? it->second.get() : nullptr;
}

CClient* CNSCtx::CLookupByIPv4(const Ipv4Key& ip) const {
  if (ip.IsZero()) return nullptr;
  auto it = mapIpv4_.find(ip);
  return it != mapIpv4_.end() ? it->second : nullptr;
}

CClient* CNSCtx::CLookupByIPv6(const Ipv6Key& ip) const {
  if (ip.IsZero()) return nullptr;
  auto it = mapIpv6_.find(ip);
  return it != mapIpv6_.end() ? it->second : nullptr;
}

CClient* CNSCtx::CLookupByIPv6LocalGlobal(const Ipv6Key& ip) const {
  if (!ip.IsLinkLocalUnicast() && !ip.IsGlobalUnicast()) return nullptr;
  if (ip.b[11] == 0xFF && ip.b[12] == 0xFE) {
    MACKey mac;
    mac.b = {static_cast<uint8_t>(ip.b[8] ^ 0x02), ip.b[9], ip.b[10], ip.b[13], ip.b[14], ip.b[15]};
    CClient* c = CLookupByMac(mac);
    return c != nullptr && c->IsValidPrefix(ip) ? c : nullptr;
  }
  return CLookupByIPv6(ip);
}

CClient* CNSCtx::GetFirstClient() const {
  if (clientHead_.IsEmpty()) return nullptr;
  return ds::DListEntry<CClient>(clientHead_.Next());
}

Result<std::vector<MACKey>> CNSCtx::GetNext(uint32_t count) {
  std::vector<MACKey> out;
  auto r = iter_.Next(count, kIterNotReady,
                      [&](ds::DList* n) { out.push_back(ds::DListEntry<CClient>(n)->Mac); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

CNsInfo CNSCtx::GetInfo() {
  const CTunnelDataJson j = Key.GetJson();
  CNsInfo i;
  i.Vport = j.Vport;
  i.Tci = j.Tci;
  i.Tpid = j.Tpid;
  i.ActiveClients = ActiveClients();
  i.PlugNames = PlugCtx.GetAllPlugNames();
  return i;
}

L2Header CNSCtx::GetL2Header(bool broadcast, uint16_t ethertype) const noexcept {
  return makeL2Header(broadcast, MACKey{}, Key, ethertype);
}

void CNSCtx::OnRemove() {
  PlugCtx.OnRemove();
}

void CNSCtx::Dump(std::FILE* out) {
  IterReset();
  std::fprintf(out, " clients : %s\n", Key.StringRpc().c_str());
  while (!IterIsStopped()) {
    auto r = GetNext(1);
    if (!r) {
      std::fprintf(out, " %s \n", r.error().text().c_str());
      return;
    }
    for (const MACKey& m : *r) std::fprintf(out, " MAC : %s \n", m.String().c_str());
  }
}

}  // namespace zel
