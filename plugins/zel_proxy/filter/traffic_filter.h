// The traffic filter: judges every flow-export datagram and every proxied device request by
// its source address against the allow/block list, names the allowed ones, and records
// every source it has seen (the exporters list).
//
//   TrafficFilterManagerS mgr;
//   mgr.Init(config.traffic_filter);
//   ProcessIpResult r = mgr.ProcessIp(srcAddr, srcPort, "netflow", TrafficType::UDP);
//   if (!r.allowed) { /* count and drop */ }
//
// A `TrafficFilter` is built from one `IpsFilterList` (ToTrafficFilter, any thread) and
// never changes afterwards except for its seen map. The manager owns the current filter
// and the list it came from; a new filter is installed whole by SetTrafficFilter, which
// keeps the current one when the list is unchanged (same MD5 of its JSON encoding).
//
// Sources are keyed by the 16-byte form of their address: IPv6 as is, IPv4 in the
// IPv4-mapped form whether it came as 4 or 16 bytes; any other length gives the all-zero
// key.
//
// Decisions:
// - a source in the list: blocked when its entry has is_blocklist, otherwise allowed under
//   the entry's tenant, named by the entry (name, else ip; uuid, else that name) or, with
//   use_ip_port_name, by "<ip>:<port>" for both name and uuid;
// - a source in no list: blocked in allowlist mode; in blocklist mode allowed, every time,
//   under tenant "None", named by its address text (or "<address>:<port>" with
//   use_ip_port_name). Its record still carries IsBlockList, so the exporters list shows
//   it as blocked.
//
// Remembered sources: every listed source once seen; unlisted ones up to max_sources
// (the one idle longest is forgotten to make room) and until idle for idle_timeout. A
// forgotten source is judged exactly as before when it comes back, with a fresh record;
// only its sighting times start again. Both are counted (sourceCounters).
//
// Thread rules: the manager and an installed filter are main-thread only (no locks).
// ToTrafficFilter and CalcualteMD5 may run on any thread; the filter they build is not
// shared until it is handed to SetTrafficFilter on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config_params.h"
#include "core/ip_family.h"
#include "core/json_codec.h"
#include "core/log.h"
#include "plugins/zel_proxy/filter/exporters_list.h"
#include "plugins/zel_proxy/filter/recency_list.h"

namespace zel::proxy {

// The kind of traffic a judgement is for. Other values record no sighting.
enum class TrafficType : int {
  UDP = 3,
  HTTP = 4,
};

// The tenant of allowed sources that are in no list (blocklist mode).
inline constexpr std::string_view kNoListTenant = "None";

// A filter decision. The views point into the manager's filter and a scratch buffer of the
// manager: they stay valid until the next ProcessIp, SetTrafficFilter or Init call on it.
// A caller that keeps them longer, or crosses threads, copies them (toOwned).
struct ProcessIpResult {
  bool allowed = false;
  std::string_view uuid;
  std::string_view name;
  std::string_view tenant;
  std::string_view opaqueInfo;  // raw JSON text of the exporter information; empty: none
  // The source is in no list (allowed only in blocklist mode, under kNoListTenant).
  bool unlisted = false;
  // Names the record the decision came from when uuid, name, tenant and opaqueInfo are
  // that record's own texts (0 otherwise, e.g. for "<ip>:<port>" names). No two records
  // of the process share a number and a record's texts never change, so two allowed
  // results with the same non-zero source carry the same texts for the same address:
  // a caller may key what it derived from them by the number alone.
  uint64_t source = 0;

  struct Owned {
    bool allowed = false;
    std::string uuid;
    std::string name;
    std::string tenant;
    json::RawJson opaqueInfo;
  };
  Owned toOwned() const {
    return Owned{allowed, std::string(uuid), std::string(name), std::string(tenant),
                 json::RawJson{std::string(opaqueInfo)}};
  }
};

// What the source table's bounds refused: unlisted sources forgotten to make room
// (max_sources) and for idleness (idle_timeout).
struct SourceTableCounters {
  uint64_t SourcesForgotten = 0;
  uint64_t SourcesExpired = 0;
};

// What the UDP proxy sees of the filter.
class UdpProxyTrafficFilter {
 public:
  virtual ~UdpProxyTrafficFilter() = default;
  // Judges a source: address (4 or 16 bytes), source port, application name, traffic type.
  virtual ProcessIpResult ProcessIp(std::span<const uint8_t> ip, uint16_t port,
                                    std::string_view app, TrafficType type) = 0;
  // Counts a datagram of a source just judged by ProcessIp that was dropped for its length
  // (shown in the exporters list).
  virtual void CountOversize(std::span<const uint8_t> ip, std::string_view app) {
    (void)ip;
    (void)app;
  }
  virtual SourceTableCounters sourceCounters() const { return {}; }
};

// What the HTTP reverse proxy sees of the filter (called through a main-thread task).
class HttpProxyTrafficFilter {
 public:
  virtual ~HttpProxyTrafficFilter() = default;
  virtual ProcessIpResult ProcessIp(std::span<const uint8_t> ip, uint16_t port,
                                    std::string_view app, TrafficType type) = 0;
};

// The 16-byte address key.
struct Ipv6Key {
  std::array<uint8_t, 16> bytes{};

  // IPv4 (4 bytes) in IPv4-mapped form, 16 bytes as they are, anything else all zero.
  // Runs for every datagram: defined here, inline.
  static Ipv6Key fromBytes(std::span<const uint8_t> ip) noexcept {
    Ipv6Key k;
    if (ip.size() == 4) {
      std::memcpy(k.bytes.data(), kV4MappedPrefix, sizeof kV4MappedPrefix);
      std::memcpy(k.bytes.data() + 12, ip.data(), 4);
    } else if (ip.size() == 16) {
      std::memcpy(k.bytes.data(), ip.data(), 16);
    }
    return k;
  }
  bool isV4Mapped() const noexcept;
  // Dotted decimal for an IPv4-mapped key, the canonical IPv6 text otherwise.
  std::string toString() const;

  // Two word compares: a key is compared on every datagram (the seen map, the exporter's
  // recorded address).
  bool operator==(const Ipv6Key& o) const noexcept {
    uint64_t a[2], b[2];
    std::memcpy(a, bytes.data(), sizeof a);
    std::memcpy(b, o.bytes.data(), sizeof b);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
};

struct Ipv6KeyHash {
  size_t operator()(const Ipv6Key& k) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    // The low half carries the IPv4 address of mapped keys: mix it fully.
    uint64_t h = (b ^ (a * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// When a source was last seen over one traffic type.
struct RecordsTypeInfo {
  bool Seen = false;
  int64_t LastReceived = 0;  // whole Unix seconds; 0 while never seen
  uint64_t Oversize = 0;     // datagrams dropped for being longer than the intake takes
};

struct AppInfo {
  RecordsTypeInfo Udp;
  RecordsTypeInfo Http;
};

// One source: from a list entry, or made for a source in no list. Records of unlisted
// sources are linked in their filter's recency list (the base), by which they are forgotten.
struct ClientFilterInfo : RecencyLink {
  bool IsAllowList = false;
  bool IsBlockList = false;
  // The record came from the list (false: made for a source in no list).
  bool InConfig = false;
  std::string Ip;            // the entry's ip text, or the source's canonical address text
  std::string IpPortPrefix;  // Ip + ":", set when the record enters the seen map
  std::string Name;
  std::string Uuid;
  std::string Tenant;
  json::RawJson OpaqueInfoStr;
  std::map<std::string, AppInfo, std::less<>> Apps;  // by application name
  Ipv6Key Key;  // the seen map's key, set when the record enters it

  // The record's number for ProcessIpResult::source, given when it enters the seen map
  // (0 before). A copied record starts without one.
  struct SerialNo {
    uint64_t value = 0;
    SerialNo() = default;
    SerialNo(const SerialNo&) noexcept {}
    SerialNo& operator=(const SerialNo&) noexcept {
      value = 0;
      return *this;
    }
  };
  SerialNo Serial;

  // The entry of Apps the last sighting went to (a source is nearly always seen by one
  // application), so that a sighting compares one name instead of walking the map.
  // Entries of Apps never move or go; a copied record starts without one.
  struct LastApp {
    const std::string* name = nullptr;
    AppInfo* info = nullptr;
    LastApp() = default;
    LastApp(const LastApp&) noexcept {}
    LastApp& operator=(const LastApp&) noexcept {
      name = nullptr;
      info = nullptr;
      return *this;
    }
  };
  LastApp lastApp;

  // The decision for this record, prepared when it enters the seen map: its texts and its
  // filter's modes never change afterwards. Not prepared under use_ip_port_name (the names
  // carry the datagram's port). The views point into this record; a copied record starts
  // without one.
  struct Prepared {
    bool ready = false;
    ProcessIpResult result;
    Prepared() = default;
    Prepared(const Prepared&) noexcept {}
    Prepared& operator=(const Prepared&) noexcept {
      ready = false;
      result = {};
      return *this;
    }
  };
  Prepared prepared;
};

using ClientsMap = std::unordered_map<Ipv6Key, std::shared_ptr<ClientFilterInfo>, Ipv6KeyHash>;

// The lookup structure built from one list. A configured source's record is the same
// object in both maps.
struct TrafficFilter {
  std::string MD5Hash;  // of the list's JSON encoding; only recognises an unchanged list
  bool EnableAllowlist = false;
  bool UseIpPortName = false;
  ClientsMap ClientsConfigMap;
  ClientsMap ClientsSeenMap;
  // The unlisted records of the seen map, oldest sighting first.
  RecencyList<ClientFilterInfo> Unlisted;
};

// One source as the exporters list shows it, copied cheaply on the main thread so the list
// can be formatted and encoded elsewhere.
struct SourceSnapshot {
  struct App {
    std::string Name;
    AppInfo Info;
  };
  std::string Ip;
  bool Blocked = false;
  std::vector<App> Apps;
};
using SourcesSnapshot = std::vector<SourceSnapshot>;

// The exporters list of a snapshot (any thread): sorted by address text, `offset` entries
// skipped and at most `limit` kept (0: all).
ExportersList ExportersListOf(SourcesSnapshot snapshot, std::size_t offset = 0,
                              std::size_t limit = 0);

// How many distinct address texts a snapshot holds, and how many of them are blocked.
struct SourcesCount {
  uint64_t total = 0;
  uint64_t blocked = 0;
};
SourcesCount CountSources(const SourcesSnapshot& snapshot);

// MD5 of the list's JSON encoding as 32 lower-case hexadecimal digits; empty when the list
// cannot be encoded.
std::string CalcualteMD5(const IpsFilterList& list);

// Builds a filter from a list. Entries whose ip does not parse are skipped with the
// warning "Error parsing ip in allow list: <ip>" on `logger`; a later entry with the same
// address replaces an earlier one.
std::shared_ptr<TrafficFilter> ToTrafficFilter(const IpsFilterList& list, const Logger& logger);
// The same, warning through the "Proxy" service logger.
std::shared_ptr<TrafficFilter> ToTrafficFilter(const IpsFilterList& list);

// Owns the current filter and the list it was built from. One per proxy plugin.
// Main thread only.
class TrafficFilterManagerS final : public UdpProxyTrafficFilter, public HttpProxyTrafficFilter {
 public:
  // Starts with the empty allowlist (every source blocked) until Init. Logs through
  // `logger`, by default the "Proxy" service logger.
  TrafficFilterManagerS();
  explicit TrafficFilterManagerS(Logger logger);

  // Builds the first filter from `list` and keeps the list.
  void Init(const IpsFilterList& list);
  // The bounds of the unlisted sources (by default none). Applies from the next sighting.
  void SetLimits(const SourceLimits& limits);
  // Installs a filter and its list unless the filter's hash equals the current one (then
  // the current filter and its seen map stay). A null filter is ignored.
  void SetTrafficFilter(std::shared_ptr<TrafficFilter> filter, IpsFilterList list);

  ProcessIpResult ProcessIp(std::span<const uint8_t> ip, uint16_t port, std::string_view app,
                            TrafficType type) override;
  void CountOversize(std::span<const uint8_t> ip, std::string_view app) override;
  SourceTableCounters sourceCounters() const override { return counters_; }
  // Forgets the unlisted sources idle for idle_timeout (also done on every sighting).
  void ExpireIdle() {
    if (idleSec_ > 0 && filter_->Unlisted.oldest() != nullptr) expireOldest();
  }

  // Fills `out.exporters` from the seen map (only blocked sources when `onlyBlocked`),
  // replacing entries under the same address text. Yields to the CPU limiter between
  // records ("Get Exporters List").
  void GetExportersList(ExportersList& out, bool onlyBlocked) const;
  void GetBlockedExportersList(ExportersList& out) const { GetExportersList(out, true); }
  // A copy of every remembered source, cheap enough for the main thread (plain values, no
  // formatting); ExportersListOf makes the list of it.
  SourcesSnapshot Snapshot();

  const IpsFilterList& IpFilterList() const noexcept { return ipFilterList_; }
  const TrafficFilter& Filter() const noexcept { return *filter_; }

 private:
  // The seen map's records as last found, by their key: a source seen lately is judged
  // without the map's lookup. A slot is emptied before its record leaves the seen map and
  // all of them when the filter is replaced.
  struct RecentSource {
    Ipv6Key key;
    ClientFilterInfo* rec = nullptr;  // null: empty
  };
  static constexpr std::size_t kRecentSources = 64;
  // Keys that differ in their last byte only (neighbouring addresses) take distinct slots.
  static std::size_t recentSlot(const Ipv6Key& k) noexcept {
    uint64_t a, b;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    const uint64_t rest = (b << 8) ^ (a * 0x9E3779B97F4A7C15ull);
    return static_cast<std::size_t>(k.bytes[15] + ((rest * 0xBF58476D1CE4E5B9ull) >> 58)) &
           (kRecentSources - 1);
  }
  ClientFilterInfo* findSeen(const Ipv6Key& key) {
    RecentSource& slot = recent_[recentSlot(key)];
    if (slot.rec != nullptr && slot.key == key) return slot.rec;
    return findSeenInMap(key, slot);
  }
  // findSeen past its slot: the seen map's lookup, remembered in `slot` when found.
  ClientFilterInfo* findSeenInMap(const Ipv6Key& key, RecentSource& slot);
  // ProcessIp past its fast path: the whole judgement.
  [[gnu::noinline]] ProcessIpResult judge(std::span<const uint8_t> ip, uint16_t port,
                                          std::string_view app, TrafficType type);
  // judge() past findSeen: puts the source's record (its list entry's, or a fresh one)
  // into the seen map and prepares its decision.
  [[gnu::noinline]] ClientFilterInfo* enterSeen(const Ipv6Key& key, int64_t now);
  // The decision for a record of the current filter, worked out from its texts.
  [[gnu::noinline]] ProcessIpResult decide(ClientFilterInfo& rec, uint16_t port);
  // Whether the oldest unlisted source is due to be forgotten at `now`.
  bool expiryDue(int64_t now) const noexcept {
    const ClientFilterInfo* old = filter_->Unlisted.oldest();
    return old != nullptr && idleExpired(old->lastSeen, idleSec_, now);
  }
  // ExpireIdle's walk from the oldest unlisted source.
  void expireOldest();
  // Takes an unlisted record out of the recency list and the seen map (destroying it).
  void eraseSeen(ClientFilterInfo& rec);
  void installed() noexcept { recent_.fill(RecentSource{}); }

  Logger logger_;
  std::shared_ptr<TrafficFilter> filter_;
  std::array<RecentSource, kRecentSources> recent_{};
  IpsFilterList ipFilterList_;
  // "<ip>:<port>" names are formed here; the buffer keeps its capacity between calls.
  std::string nameScratch_;
  uint64_t maxSources_ = 0;
  int64_t idleSec_ = 0;
  SourceTableCounters counters_;
};

}  // namespace zel::proxy
