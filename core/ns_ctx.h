// A namespace: a group of emulated clients behind one tunnel key (virtual port and VLAN
// tags), with indexes by MAC, IPv4 and IPv6 address, a client list in order of addition
// (walked in pieces by "ctx_client_iter"), a namespace-level plugin container, the
// default plugins of new clients and the counter database "ns".
//
// Ownership: the thread context's namespace registry owns its namespaces; a namespace
// owns its clients (AddClient takes them, RemoveClient destroys them). Client pointers
// handed out stay valid until that client is removed or its namespace goes away.
// Main thread only; no locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/addr_keys.h"
#include "core/counters.h"
#include "core/ds/dlist.h"
#include "core/epoch_list_iter.h"
#include "core/error.h"
#include "core/json_codec.h"
#include "core/l2_header.h"
#include "core/plugin_ctx.h"
#include "core/tunnel_key.h"

namespace zel {

class CClient;
class CThreadCtx;

struct CNSCtxStats {
  uint64_t addClient = 0;
  uint64_t removeClient = 0;
  uint64_t activeClient = 0;  // addClient - removeClient, refreshed before each read
  uint64_t errRemoveIPv4tbl = 0;
  uint64_t errRemoveMactbl = 0;
  uint64_t errRemoveIPv6tbl = 0;
  uint64_t errInvalidMac = 0;
};

// What "ctx_get_info" answers for one namespace.
struct CNsInfo {
  uint16_t Vport = 0;
  std::array<uint16_t, 2> Tci{};
  std::array<uint16_t, 2> Tpid{};
  uint64_t ActiveClients = 0;
  std::vector<std::string> PlugNames;
  static constexpr auto jsonFields() {
    using T = CNsInfo;
    return json::fields(
        json::field("vport", &T::Vport), json::field("tci", &T::Tci), json::field("tpid", &T::Tpid),
        json::field("active_clients", &T::ActiveClients), json::field("plug_names", &T::PlugNames));
  }
};

class CNSCtx : public ds::DList {
 public:
  static constexpr std::string_view kIterNotReady = " Iterator is not ready- reset the iterator  ";

  CNSCtx(CThreadCtx* tctx, const CTunnelKey& key);
  ~CNSCtx();
  CNSCtx(const CNSCtx&) = delete;
  CNSCtx& operator=(const CNSCtx&) = delete;

  // Indexes the client by MAC and by each address it has set and appends it to the list.
  // Refused (and the client dropped) for a zero MAC or a MAC or address already present.
  Result<CClient*> AddClient(std::unique_ptr<CClient> client);
  // Removes the client's plugins, drops it from the list and the indexes and destroys it.
  // Index entries found missing are counted, not fatal.
  Result<void> RemoveClient(CClient* client);
  // Changes an address of a client and its index entry (zero clears it).
  Result<void> UpdateClientIpv4(CClient* client, const Ipv4Key& v);
  Result<void> UpdateClientIpv6(CClient* client, const Ipv6Key& v);
  Result<void> UpdateClientDIpv6(CClient* client, const Ipv6Key& v);

  CClient* CLookupByMac(const MACKey& mac) const;
  CClient* CLookupByIPv4(const Ipv4Key& ip) const;
  CClient* CLookupByIPv6(const Ipv6Key& ip) const;
  // Link-local or global unicast only: an EUI-64 interface id leads to the client of that
  // MAC (when the prefix is one of its own), any other address goes through the index.
  CClient* CLookupByIPv6LocalGlobal(const Ipv6Key& ip) const;
  CClient* GetClient(const MACKey& mac) const { return CLookupByMac(mac); }
  bool HasClient(const MACKey& mac) const { return CLookupByMac(mac) != nullptr; }
  CClient* GetFirstClient() const;
  uint16_t GetVport() const noexcept { return Key.vport; }

  // Client iteration: Reset puts the cursor on the first client (true when there is
  // one); GetNext hands out the MACs of up to `count` clients. Any add or remove since
  // the reset makes GetNext fail.
  bool IterReset() { return iter_.Reset(&clientHead_); }
  bool IterIsStopped() const noexcept { return iter_.IsStopped(); }
  Result<std::vector<MACKey>> GetNext(uint32_t count);

  // addClient - removeClient (0 when more were removed), refreshed now.
  uint64_t ActiveClients();
  CNsInfo GetInfo();
  // The namespace form: zero source MAC.
  L2Header GetL2Header(bool broadcast, uint16_t ethertype) const noexcept;
  // Removes every plugin of the namespace and clears its event subscriptions.
  void OnRemove();
  // " clients : <key>\n" then " MAC : <mac> \n" per client.
  void Dump(std::FILE* out = stdout);

  const CNSCtxStats& Stats() const noexcept { return stats_; }
  CCounterDb& CounterDb() noexcept { return cdb_; }
  size_t ClientCount() const noexcept { return mapMAC_.size(); }

  // Index entries, for consistency checks.
  size_t Ipv4IndexSize() const noexcept { return mapIpv4_.size(); }
  size_t Ipv6IndexSize() const noexcept { return mapIpv6_.size(); }

  CThreadCtx* ThreadCtx;
  CTunnelKey Key;
  PluginCtx PlugCtx;
  std::optional<PluginInitMap> DefClientPlugs;  // none until set

 protected:
  // The IPv4 index; a derived view may put it out of step with the clients to exercise
  // the removal path's own consistency checks.
  std::unordered_map<Ipv4Key, CClient*, Ipv4KeyHash> mapIpv4_;

 private:
  // Drops `key` from `index` if it points at `client`; false when it did not.
  template <class M, class K>
  static bool dropEntry(M& index, const K& key, const CClient* client);
  Result<void> updateIpv6Field(CClient* client, Ipv6Key CClient::*field, const Ipv6Key& v,
                               std::string_view event);
  void refreshActive() noexcept;

  std::unordered_map<Ipv6Key, CClient*, Ipv6KeyHash> mapIpv6_;
  std::unordered_map<MACKey, std::unique_ptr<CClient>, MACKeyHash> mapMAC_;
  ds::DList clientHead_;
  CNSCtxStats stats_;
  EpochListIter iter_;
  CCounterDb cdb_{"ns"};
};

}  // namespace zel
