#include "plugins/zel_proxy/filter/traffic_filter.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>

#include "core/cpu_limiter_if.h"
#include "core/ip_family.h"
#include "plugins/zel_proxy/filter/cached_time.h"

namespace zel::proxy {

namespace {

// Parses IPv4 dotted or IPv6 text into the 16-byte key.
bool parseIpText(const std::string& text, Ipv6Key& key) {
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    key = Ipv6Key::fromBytes(v4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), key.bytes.data()) == 1;
}

std::shared_ptr<ClientFilterInfo> recordFromEntry(const IpsFilterData& e) {
  auto rec = std::make_shared<ClientFilterInfo>();
  rec->IsAllowList = e.is_allowlist;
  rec->IsBlockList = e.is_blocklist;
  rec->InConfig = true;
  rec->Ip = e.ip;
  rec->Name = e.name;
  rec->Uuid = e.uuid;
  rec->Tenant = e.tenant;
  rec->OpaqueInfoStr = e.exporter_info;
  return rec;
}

// The numbers of records entering a seen map (ProcessIpResult::source); never 0, never
// given twice in the life of the process.
std::atomic<uint64_t> nextSerial{1};

// Puts a record into the seen map; its "<ip>:" prefix and its number are set on the way in.
ClientFilterInfo& enterSeenMap(ClientsMap& seen, const Ipv6Key& key,
                               std::shared_ptr<ClientFilterInfo> rec) {
  rec->IpPortPrefix = rec->Ip;
  rec->IpPortPrefix.push_back(':');
  rec->Key = key;
  rec->Serial.value = nextSerial.fetch_add(1, std::memory_order_relaxed);
  ClientFilterInfo& ref = *rec;
  seen.emplace(key, std::move(rec));
  return ref;
}

// Whether the first and the last sizeof(Word) bytes of two texts of `n` bytes agree.
template <typename Word>
inline bool sameEnds(const char* p, const char* q, std::size_t n) noexcept {
  Word p0, p1, q0, q1;
  std::memcpy(&p0, p, sizeof(Word));
  std::memcpy(&p1, p + n - sizeof(Word), sizeof(Word));
  std::memcpy(&q0, q, sizeof(Word));
  std::memcpy(&q1, q + n - sizeof(Word), sizeof(Word));
  return ((p0 ^ q0) | (p1 ^ q1)) == 0;
}

// Whether an application name of 1 to 16 bytes equals the one a source was last seen by,
// without a library call (false for other lengths: the caller compares those itself).
// Runs for every sighting: bytes at both ends of each, overlapping, as words.
inline bool sameShortName(const std::string& a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size() || n - 1 >= 16) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) return sameEnds<uint64_t>(p, q, n);
  if (n >= 4) return sameEnds<uint32_t>(p, q, n);
  // 1 to 3 bytes: the first, the middle and the last are all of them.
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

inline void recordSighting(AppInfo& appInfo, TrafficType type, int64_t now) noexcept {
  if (type == TrafficType::UDP) {
    appInfo.Udp.Seen = true;
    appInfo.Udp.LastReceived = now;
  } else if (type == TrafficType::HTTP) {
    appInfo.Http.Seen = true;
    appInfo.Http.LastReceived = now;
  }
}

ExporterAppInfo exporterAppInfoOf(const AppInfo& a) {
  return ExporterAppInfo{
      makeExporterRecordsTypeInfo(a.Udp.Seen, a.Udp.LastReceived, a.Udp.Oversize),
      makeExporterRecordsTypeInfo(a.Http.Seen, a.Http.LastReceived)};
}

ExporterInfo exporterInfoOf(const ClientFilterInfo& rec) {
  ExporterInfo info;
  info.blocked = rec.IsBlockList;
  for (const auto& [app, a] : rec.Apps) info.apps.emplace(app, exporterAppInfoOf(a));
  return info;
}

}  // namespace

// ---- Ipv6Key -------------------------------------------------------------------------

bool Ipv6Key::isV4Mapped() const noexcept {
  return zel::isV4Mapped(bytes);
}

std::string Ipv6Key::toString() const {
  return ipText(bytes);
}

// ---- building ------------------------------------------------------------------------

std::string CalcualteMD5(const IpsFilterList& list) {
  std::string text;
  try {
    text = json::encode(list);
  } catch (const std::exception&) {
    return {};
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(text.data(), text.size(), md, &mdLen, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * mdLen);
  for (unsigned int i = 0; i < mdLen; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

std::shared_ptr<TrafficFilter> ToTrafficFilter(const IpsFilterList& list, const Logger& logger) {
  auto f = std::make_shared<TrafficFilter>();
  f->MD5Hash = CalcualteMD5(list);
  f->EnableAllowlist = list.enable_allowlist;
  f->UseIpPortName = list.use_ip_port_name;
  for (const IpsFilterData& e : list.ip_list) {
    Ipv6Key key;
    if (!parseIpText(e.ip, key)) {
      logger.warn("Error parsing ip in allow list: " + e.ip);
      continue;
    }
    f->ClientsConfigMap.insert_or_assign(key, recordFromEntry(e));
  }
  return f;
}

std::shared_ptr<TrafficFilter> ToTrafficFilter(const IpsFilterList& list) {
  return ToTrafficFilter(list, GetOrCreateLogger("Proxy", LogLevel::Info));
}

// ---- manager -------------------------------------------------------------------------

TrafficFilterManagerS::TrafficFilterManagerS()
    : TrafficFilterManagerS(GetOrCreateLogger("Proxy", LogLevel::Info)) {}

TrafficFilterManagerS::TrafficFilterManagerS(Logger logger) : logger_(std::move(logger)) {
  ipFilterList_.Clear();
  filter_ = ToTrafficFilter(ipFilterList_, logger_);
}

void TrafficFilterManagerS::Init(const IpsFilterList& list) {
  filter_ = ToTrafficFilter(list, logger_);
  installed();
  ipFilterList_ = list;
}

void TrafficFilterManagerS::SetLimits(const SourceLimits& limits) {
  maxSources_ = limits.max_sources;
  idleSec_ = std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count();
  if (idleSec_ == 0 && limits.idle_timeout.count() > 0) idleSec_ = 1;
}

void TrafficFilterManagerS::expireOldest() {
  TrafficFilter& f = *filter_;
  const int64_t now = loadCachedUnixTime();
  while (ClientFilterInfo* old = f.Unlisted.oldest()) {
    if (!idleExpired(old->lastSeen, idleSec_, now)) break;
    ++counters_.SourcesExpired;
    eraseSeen(*old);
  }
}

void TrafficFilterManagerS::eraseSeen(ClientFilterInfo& rec) {
  RecentSource& slot = recent_[recentSlot(rec.Key)];
  if (slot.rec == &rec) slot = RecentSource{};
  filter_->Unlisted.unlink(rec);
  filter_->ClientsSeenMap.erase(rec.Key);  // destroys the record
}

ClientFilterInfo* TrafficFilterManagerS::findSeenInMap(const Ipv6Key& key, RecentSource& slot) {
  auto it = filter_->ClientsSeenMap.find(key);
  if (it == filter_->ClientsSeenMap.end()) return nullptr;
  slot = {key, it->second.get()};
  return slot.rec;
}

void TrafficFilterManagerS::SetTrafficFilter(std::shared_ptr<TrafficFilter> filter,
                                             IpsFilterList list) {
  if (!filter) return;
  // An empty hash (a list that could not be encoded) never counts as unchanged.
  if (!filter->MD5Hash.empty() && filter->MD5Hash == filter_->MD5Hash) return;
  filter_ = std::move(filter);
  installed();
  ipFilterList_ = std::move(list);
  logger_.info("Traffic filter updated");
}

ProcessIpResult TrafficFilterManagerS::ProcessIp(std::span<const uint8_t> ip, uint16_t port,
                                                 std::string_view app, TrafficType type) {
  // Nearly every datagram comes from a listed source judged lately, seen by the application
  // that saw it last, while no source is due to be forgotten: that one is judged here
  // without a call. Anything else takes judge()'s way from the start (nothing has changed).
  const Ipv6Key key = Ipv6Key::fromBytes(ip);
  const int64_t now = loadCachedUnixTime();
  const RecentSource& slot = recent_[recentSlot(key)];
  ClientFilterInfo* rec = slot.rec;
  if (rec != nullptr && slot.key == key && rec->InConfig && rec->prepared.ready &&
      !expiryDue(now) && rec->lastApp.info != nullptr && sameShortName(*rec->lastApp.name, app))
      [[likely]] {
    recordSighting(*rec->lastApp.info, type, now);
    return rec->prepared.result;
  }
  return judge(ip, port, app, type);
}

ProcessIpResult TrafficFilterManagerS::judge(std::span<const uint8_t> ip, uint16_t port,
                                             std::string_view app, TrafficType type) {
  TrafficFilter& f = *filter_;
  const Ipv6Key key = Ipv6Key::fromBytes(ip);
  const int64_t now = loadCachedUnixTime();
  // Forgetting happens before the lookup: the record this call returns views into stays.
  ExpireIdle();

  ClientFilterInfo* rec = findSeen(key);
  if (rec != nullptr) {
    if (!rec->InConfig) f.Unlisted.touch(*rec, now);
  } else {
    rec = enterSeen(key, now);
  }

  // The sighting is recorded whatever the decision.
  ClientFilterInfo::LastApp& last = rec->lastApp;
  if (last.info == nullptr || *last.name != app) {
    auto appIt = rec->Apps.find(app);
    if (appIt == rec->Apps.end()) appIt = rec->Apps.emplace(std::string(app), AppInfo{}).first;
    last.name = &appIt->first;
    last.info = &appIt->second;
  }
  recordSighting(*last.info, type, now);

  if (rec->prepared.ready) return rec->prepared.result;
  return decide(*rec, port);
}

ClientFilterInfo* TrafficFilterManagerS::enterSeen(const Ipv6Key& key, int64_t now) {
  TrafficFilter& f = *filter_;
  ClientFilterInfo* rec = nullptr;
  if (auto c = f.ClientsConfigMap.find(key); c != f.ClientsConfigMap.end()) {
    rec = &enterSeenMap(f.ClientsSeenMap, key, c->second);
  } else {
    if (maxSources_ != 0) {
      while (f.Unlisted.size() >= maxSources_) {
        ++counters_.SourcesForgotten;
        eraseSeen(*f.Unlisted.oldest());
      }
    }
    auto fresh = std::make_shared<ClientFilterInfo>();
    fresh->IsBlockList = true;
    fresh->Ip = key.toString();
    rec = &enterSeenMap(f.ClientsSeenMap, key, std::move(fresh));
    f.Unlisted.touch(*rec, now);
  }
  if (!f.UseIpPortName) {
    rec->prepared.result = decide(*rec, 0);
    rec->prepared.ready = true;
  }
  return rec;
}

ProcessIpResult TrafficFilterManagerS::decide(ClientFilterInfo& rec, uint16_t port) {
  const TrafficFilter& f = *filter_;
  // "<ip>:<port>" in the scratch buffer, which keeps its capacity between calls.
  auto ipPortName = [&]() -> std::string_view {
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    (void)ec;  // a 16-bit value always fits
    nameScratch_.assign(rec.IpPortPrefix);
    nameScratch_.append(digits, end);
    return nameScratch_;
  };

  ProcessIpResult r;
  if (rec.InConfig) {
    if (rec.IsBlockList) return r;
    r.allowed = true;
    if (f.UseIpPortName) {
      r.name = r.uuid = ipPortName();
    } else {
      r.name = rec.Name.empty() ? std::string_view(rec.Ip) : std::string_view(rec.Name);
      r.uuid = rec.Uuid.empty() ? r.name : std::string_view(rec.Uuid);
      r.source = rec.Serial.value;
    }
    r.tenant = rec.Tenant;
    r.opaqueInfo = rec.OpaqueInfoStr.text;
    return r;
  }

  // A source in no list: refused in allowlist mode; in blocklist mode let through under
  // "None" on every datagram, not only the one that created its record.
  r.unlisted = true;
  if (f.EnableAllowlist) return r;
  r.allowed = true;
  if (f.UseIpPortName) {
    r.name = r.uuid = ipPortName();
  } else {
    r.name = r.uuid = rec.Ip;
    r.source = rec.Serial.value;
  }
  r.tenant = kNoListTenant;
  return r;
}

void TrafficFilterManagerS::CountOversize(std::span<const uint8_t> ip, std::string_view app) {
  auto it = filter_->ClientsSeenMap.find(Ipv6Key::fromBytes(ip));
  if (it == filter_->ClientsSeenMap.end()) return;
  auto appIt = it->second->Apps.find(app);
  if (appIt != it->second->Apps.end()) ++appIt->second.Udp.Oversize;
}

SourcesSnapshot TrafficFilterManagerS::Snapshot() {
  ExpireIdle();
  SourcesSnapshot out;
  out.reserve(filter_->ClientsSeenMap.size());
  for (const auto& [key, rec] : filter_->ClientsSeenMap) {
    SourceSnapshot& s = out.emplace_back();
    s.Ip = rec->Ip;
    s.Blocked = rec->IsBlockList;
    s.Apps.reserve(rec->Apps.size());
    for (const auto& [app, a] : rec->Apps) s.Apps.push_back({app, a});
  }
  return out;
}

namespace {

// Later records under the same address text replace earlier ones, as in GetExportersList.
std::map<std::string_view, const SourceSnapshot*> byAddressText(const SourcesSnapshot& snapshot) {
  std::map<std::string_view, const SourceSnapshot*> byIp;
  for (const SourceSnapshot& s : snapshot) byIp.insert_or_assign(s.Ip, &s);
  return byIp;
}

}  // namespace

SourcesCount CountSources(const SourcesSnapshot& snapshot) {
  SourcesCount c;
  for (const auto& [ip, s] : byAddressText(snapshot)) {
    ++c.total;
    if (s->Blocked) ++c.blocked;
  }
  return c;
}

ExportersList ExportersListOf(SourcesSnapshot snapshot, std::size_t offset, std::size_t limit) {
  const auto byIp = byAddressText(snapshot);
  ExportersList out;
  std::size_t index = 0;
  for (const auto& [ip, s] : byIp) {
    if (index++ < offset) continue;
    if (limit != 0 && out.exporters.size() >= limit) break;
    ExporterInfo info;
    info.blocked = s->Blocked;
    for (const SourceSnapshot::App& a : s->Apps)
      info.apps.emplace(a.Name, exporterAppInfoOf(a.Info));
    out.exporters.emplace_hint(out.exporters.end(), std::string(ip), std::move(info));
  }
  return out;
}

void TrafficFilterManagerS::GetExportersList(ExportersList& out, bool onlyBlocked) const {
  for (const auto& [key, rec] : filter_->ClientsSeenMap) {
    cpuLimiterWait("Get Exporters List");
    if (onlyBlocked && !rec->IsBlockList) continue;
    out.exporters.insert_or_assign(rec->Ip, exporterInfoOf(*rec));
  }
}

}  // namespace zel::proxy
