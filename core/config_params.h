// The agent's configuration record, `ConfigParams`, and its proxy section
// `ZelProxyConfigParams`, with every key, default and printing rule of the configuration
// file; also the agent file record `QXConfig`.
//
// Records are plain values: a fresh record is all zero (the state a control-plane answer
// or an RPC body is decoded over); SetDefault() fills the documented defaults. JSON keys,
// their order and the omit-when-empty marks live in each record's jsonFields() table and
// are used through core/json_codec.h:
//
//   zel::ConfigParams cfg;
//   cfg.SetDefault();
//   if (auto r = zel::json::decode(fileText, cfg); !r) ...;   // file over the defaults
//   if (auto r = cfg.Validate(); !r) ...;
//   uint16_t port = cfg.udp_proxy.netflow.rx_udp_port;
//
// Members are named after their JSON keys so that dotted key paths read the same in code.
// Thread rules: a record is owned by one thread at a time, except the tenants map, which
// is shared (see SharedTenants) and may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_codec.h"

namespace zel {

// Default `host` of every target.
inline constexpr const char* kDefaultTargetHost = "localhost";
// The lowest port accepted for the flow-export port and the data target's port.
inline constexpr uint16_t kMinConfigPort = 1024;

// The machine's host name; empty when it cannot be read.
std::string localHostName();

// ---- targets -------------------------------------------------------------------------

struct TargetURLConfigBase {
  std::string scheme;
  std::string host;
  uint64_t port = 0;
  std::string network;  // "tcp", "tcp4" or "tcp6"
  std::string base_path;

  // scheme "http", host localhost, port 0, network "tcp", empty base path.
  void SetDefault();
  // The values every URL template can name: Scheme, Host, Port, Network, BasePath.
  json::Value templateData() const;

  static constexpr auto jsonFields() {
    using T = TargetURLConfigBase;
    return json::fields(json::field("scheme", &T::scheme), json::field("host", &T::host),
                        json::field("port", &T::port),
                        json::field("network", &T::network, json::omitEmpty),
                        json::field("base_path", &T::base_path));
  }
};

struct TargetURLConfig : TargetURLConfigBase {
  std::string url_format;
  std::map<std::string, std::string> http_headers;

  static constexpr auto jsonFields() {
    using T = TargetURLConfig;
    return json::fields(json::embed<TargetURLConfigBase>(),
                        json::field("url_format", &T::url_format),
                        json::field("http_headers", &T::http_headers));
  }
};

// ---- udp_proxy -----------------------------------------------------------------------

struct TrafficMirorDestConfig {
  bool enabled = false;
  std::string dest_ip;
  int64_t dest_port = 0;  // its low 16 bits are used

  static constexpr auto jsonFields() {
    using T = TrafficMirorDestConfig;
    return json::fields(json::field("enabled", &T::enabled), json::field("dest_ip", &T::dest_ip),
                        json::field("dest_port", &T::dest_port));
  }
};

struct TrafficMirrorConfig {
  TrafficMirorDestConfig ipv4;
  TrafficMirorDestConfig ipv6;

  static constexpr auto jsonFields() {
    using T = TrafficMirrorConfig;
    return json::fields(json::field("ipv4", &T::ipv4), json::field("ipv6", &T::ipv6));
  }
};

// The UDP proxy's own keys of `udp_proxy.netflow` (all but the three batch keys).
struct UdpProxyConfig {
  bool enabled = false;
  uint16_t rx_udp_port = 0;
  TargetURLConfig target_url;
  TrafficMirrorConfig traffic_mirroring;
  bool is_compress = false;
  int64_t http_tx_chan_size = 0;
  int64_t http_tx_parallel = 0;
  int64_t receive_pkt_queue_size = 0;
  std::chrono::nanoseconds http_client_timeout{0};
  int64_t http_tx_max_post_fail_retries = 0;
  int64_t http_tx_max_post_5xx_retries = 0;
  int64_t pkts_batch_max_mem = 0;

  static constexpr auto jsonFields() {
    using T = UdpProxyConfig;
    return json::fields(
        json::field("enabled", &T::enabled), json::field("rx_udp_port", &T::rx_udp_port),
        json::field("target_url", &T::target_url),
        json::field("traffic_mirroring", &T::traffic_mirroring),
        json::field("is_compress", &T::is_compress),
        json::field("http_tx_chan_size", &T::http_tx_chan_size),
        json::field("http_tx_parallel", &T::http_tx_parallel),
        json::field("receive_pkt_queue_size", &T::receive_pkt_queue_size),
        json::field("http_client_timeout", &T::http_client_timeout),
        json::field("http_tx_max_post_fail_retries", &T::http_tx_max_post_fail_retries),
        json::field("http_tx_max_post_5xx_retries", &T::http_tx_max_post_5xx_retries),
        json::field("pkts_batch_max_mem", &T::pkts_batch_max_mem));
  }
};

// The batch keys of `udp_proxy.netflow`, read by the per-exporter receivers.
struct NetfolwUdpReceiverConfig {
  int64_t pkts_batch_max_chunk_size = 0;
  int64_t pkts_batch_max_chunks = 0;
  std::chrono::nanoseconds pkts_batch_max_interval{0};

  static constexpr auto jsonFields() {
    using T = NetfolwUdpReceiverConfig;
    return json::fields(json::field("pkts_batch_max_chunk_size", &T::pkts_batch_max_chunk_size),
                        json::field("pkts_batch_max_chunks", &T::pkts_batch_max_chunks),
                        json::field("pkts_batch_max_interval", &T::pkts_batch_max_interval));
  }
};

// The largest datagram `rx_max_datagram_size` may name (the UDP length field's limit).
inline constexpr int64_t kMaxRxDatagramSize = 65535;

// `udp_proxy.netflow`: both key sets at the same level, then the intake's own.
struct NetflowUdpProxyConfig : UdpProxyConfig, NetfolwUdpReceiverConfig {
  // The longest datagram taken, in bytes; longer ones are dropped and counted against their
  // exporter. 0: the largest MTU of the host's non-loopback interfaces (at least 1500).
  // Every one of the receive_pkt_queue_size ring slots has this size.
  int64_t rx_max_datagram_size = 0;
  // How long a stop (signal, shutdown, zel_proxy_stop, the control plane disabling the
  // sender) lets the workers post the open and queued batches, retries included; what is
  // still unposted then is dropped and counted. 0: no waiting.
  std::chrono::nanoseconds stop_drain_timeout{0};

  static constexpr auto jsonFields() {
    return json::fields(
        json::embed<UdpProxyConfig>(), json::embed<NetfolwUdpReceiverConfig>(),
        json::field("rx_max_datagram_size", &NetflowUdpProxyConfig::rx_max_datagram_size),
        json::field("stop_drain_timeout", &NetflowUdpProxyConfig::stop_drain_timeout));
  }
};

// `udp_proxy.delivery`: how batches are delivered when an endpoint is slow or failing.
struct DeliveryConfig {
  // The part of the transmit queue, of the workers and of the batch budget one tenant may
  // hold, in percent (1..100).
  int64_t tenant_share_percent = 0;
  // Repeated attempts of a batch wait base, 2 x base, ... (jittered), at most max.
  std::chrono::nanoseconds retry_backoff_base{0};
  std::chrono::nanoseconds retry_backoff_max{0};
  // Batches failing in a row that mark a tenant's endpoint failing; 0: never.
  int64_t circuit_failures = 0;
  // The spool: off while the directory is empty.
  std::string spool_dir;
  int64_t spool_max_bytes = 0;
  // Spooled batches older than this are removed (counted as evicted); 0: no limit.
  std::chrono::nanoseconds spool_max_age{0};

  static constexpr auto jsonFields() {
    using T = DeliveryConfig;
    return json::fields(json::field("tenant_share_percent", &T::tenant_share_percent),
                        json::field("retry_backoff_base", &T::retry_backoff_base),
                        json::field("retry_backoff_max", &T::retry_backoff_max),
                        json::field("circuit_failures", &T::circuit_failures),
                        json::field("spool_dir", &T::spool_dir),
                        json::field("spool_max_bytes", &T::spool_max_bytes),
                        json::field("spool_max_age", &T::spool_max_age));
  }
};

struct UdpProxiesConfig {
  NetflowUdpProxyConfig netflow;
  DeliveryConfig delivery;

  static constexpr auto jsonFields() {
    return json::fields(json::field("netflow", &UdpProxiesConfig::netflow),
                        json::field("delivery", &UdpProxiesConfig::delivery));
  }
};

// ---- control_cfg ---------------------------------------------------------------------

struct ProxyControlTargetUrl : TargetURLConfigBase {
  std::string config_url_format;
  std::string stats_url_format;

  static constexpr auto jsonFields() {
    using T = ProxyControlTargetUrl;
    return json::fields(json::embed<TargetURLConfigBase>(),
                        json::field("config_url_format", &T::config_url_format),
                        json::field("stats_url_format", &T::stats_url_format));
  }
};

struct ProxyControlConfig {
  uint64_t poll_period_sec = 0;
  std::string jwt;
  bool enabled = false;
  std::string agent_token;  // HTTP Basic credentials, already base64-encoded
  ProxyControlTargetUrl target_url;

  // Not encoded: the expanded URLs and the agent identifier (a copy of device_id).
  std::string config_url;
  std::string stats_url;
  std::string agent_id;

  static constexpr auto jsonFields() {
    using T = ProxyControlConfig;
    return json::fields(json::field("poll_period_sec", &T::poll_period_sec, json::omitEmpty),
                        json::field("jwt", &T::jwt), json::field("enabled", &T::enabled),
                        json::field("agent_token", &T::agent_token),
                        json::field("target_url", &T::target_url));
  }
};

// ---- traffic_filter ------------------------------------------------------------------

struct IpsFilterData {
  bool is_allowlist = false;
  bool is_blocklist = false;
  std::string ip;
  std::string name;
  std::string uuid;
  std::string tenant;
  json::RawJson exporter_info;

  static constexpr auto jsonFields() {
    using T = IpsFilterData;
    return json::fields(json::field("is_allowlist", &T::is_allowlist),
                        json::field("is_blocklist", &T::is_blocklist), json::field("ip", &T::ip),
                        json::field("name", &T::name), json::field("uuid", &T::uuid),
                        json::field("tenant", &T::tenant),
                        json::field("exporter_info", &T::exporter_info, json::omitEmpty));
  }
};

struct IpsFilterList {
  bool enable_allowlist = false;
  bool use_ip_port_name = false;
  std::vector<IpsFilterData> ip_list;

  // The empty list: allowlist mode (every source blocked), names from the list, no entries.
  void Clear() {
    enable_allowlist = true;
    use_ip_port_name = false;
    ip_list.clear();
  }

  static constexpr auto jsonFields() {
    using T = IpsFilterList;
    return json::fields(json::field("enable_allowlist", &T::enable_allowlist),
                        json::field("use_ip_port_name", &T::use_ip_port_name),
                        json::field("ip_list", &T::ip_list));
  }
};

// ---- http_proxy ----------------------------------------------------------------------

struct ProxyAppConfig {
  bool enabled = false;
  TargetURLConfig target_url;

  static constexpr auto jsonFields() {
    using T = ProxyAppConfig;
    return json::fields(json::field("enabled", &T::enabled),
                        json::field("target_url", &T::target_url));
  }
};

// Bounds of an HTTP server's connections and requests (the management server and the
// reverse proxy each have their own). Zero in a count means no bound; a zero idle_timeout
// means connections are never closed for idleness.
struct HttpServerLimits {
  uint64_t max_conns = 0;           // open connections in all
  uint64_t max_conns_per_addr = 0;  // open connections from one address
  std::chrono::nanoseconds idle_timeout{0};
  uint64_t max_body_size = 0;  // bytes of one request body

  void SetDefault();

  static constexpr auto jsonFields() {
    using T = HttpServerLimits;
    return json::fields(json::field("max_conns", &T::max_conns),
                        json::field("max_conns_per_addr", &T::max_conns_per_addr),
                        json::field("idle_timeout", &T::idle_timeout),
                        json::field("max_body_size", &T::max_body_size));
  }
};

struct HttpProxyConfig {
  bool enabled = false;
  std::string address;
  int64_t port = 0;
  ProxyAppConfig netflow;
  ProxyAppConfig plexo;
  HttpServerLimits limits;                       // the devices' connections and bodies
  std::chrono::nanoseconds upstream_timeout{0};  // one forwarded exchange; 0: none

  static constexpr auto jsonFields() {
    using T = HttpProxyConfig;
    return json::fields(json::field("enabled", &T::enabled), json::field("address", &T::address),
                        json::field("port", &T::port), json::field("netflow", &T::netflow),
                        json::field("plexo", &T::plexo), json::field("limits", &T::limits),
                        json::field("upstream_timeout", &T::upstream_timeout));
  }
};

// ---- source_limits -------------------------------------------------------------------

// Bounds of what is remembered per source address. Sources in the traffic filter's list
// are always remembered; these bound the others, which anyone can make up by sending one
// datagram. Zero in a count means no bound; a zero idle_timeout means never forgotten for
// idleness.
struct SourceLimits {
  // Unlisted sources kept in the exporters list; when full, the one idle longest goes.
  uint64_t max_sources = 0;
  // An unlisted source (and the receiver of an unlisted exporter) not seen for this long
  // is forgotten.
  std::chrono::nanoseconds idle_timeout{0};
  // Per-exporter receivers (with their metadata entries) of unlisted sources allowed in
  // blocklist mode; when full, the one idle longest goes.
  uint64_t max_unlisted_exporters = 0;

  void SetDefault();

  static constexpr auto jsonFields() {
    using T = SourceLimits;
    return json::fields(json::field("max_sources", &T::max_sources),
                        json::field("idle_timeout", &T::idle_timeout),
                        json::field("max_unlisted_exporters", &T::max_unlisted_exporters));
  }
};

// ---- tenants -------------------------------------------------------------------------

struct ControlPlaneTenantInfoConfig {
  std::string jwt;  // bearer token of the tenant's data

  bool operator==(const ControlPlaneTenantInfoConfig&) const = default;

  static constexpr auto jsonFields() {
    return json::fields(json::field("jwt", &ControlPlaneTenantInfoConfig::jwt));
  }
};

using TenantsMap = std::map<std::string, ControlPlaneTenantInfoConfig>;

// The tenants map: immutable once published, replaced whole. Copies of a holder share
// the current map until one of them is replaced, so a component may keep a pointer to
// the holder and always see the latest map. Thread-safe: get() from any thread sees
// either the old or the new map; replace() is called on the main thread.
class SharedTenants {
 public:
  SharedTenants() : map_(std::make_shared<const TenantsMap>()) {}
  SharedTenants(const SharedTenants& o) : map_(o.get()) {}
  SharedTenants& operator=(const SharedTenants& o) {
    if (this != &o) replace(o.get());
    return *this;
  }

  std::shared_ptr<const TenantsMap> get() const {
    std::lock_guard lk(mu_);
    return map_;
  }
  void replace(std::shared_ptr<const TenantsMap> m) {
    if (!m) m = std::make_shared<const TenantsMap>();
    std::lock_guard lk(mu_);
    map_ = std::move(m);
  }
  void replace(TenantsMap m) { replace(std::make_shared<const TenantsMap>(std::move(m))); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TenantsMap> map_;
};

// The tenants holder is written and read as a map of tenant name to tenant object.
template <>
struct json::Codec<SharedTenants> {
  static std::string_view typeName() { return "map"; }
  static void decode(const Value& v, SharedTenants& out, DecodeContext& ctx) {
    TenantsMap m = *out.get();
    Codec<TenantsMap>::decode(v, m, ctx);
    out.replace(std::move(m));
  }
  static void encode(const SharedTenants& in, Value& out) {
    Codec<TenantsMap>::encode(*in.get(), out);
  }
  static bool isEmpty(const SharedTenants& in) { return in.get()->empty(); }
};

// ---- resources, logger, crash report -------------------------------------------------

struct ResourcesLimits {
  uint64_t gc_rate_percent = 0;
  uint64_t mem_limit_percent = 0;
  uint64_t cpu_limit_percent_cpus_avg = 0;

  static constexpr auto jsonFields() {
    using T = ResourcesLimits;
    return json::fields(json::field("gc_rate_percent", &T::gc_rate_percent),
                        json::field("mem_limit_percent", &T::mem_limit_percent),
                        json::field("cpu_limit_percent_cpus_avg", &T::cpu_limit_percent_cpus_avg));
  }
};

struct LoggerConfig {
  std::string file_name;
  int64_t max_size = 0;  // MiB
  int64_t max_backups = 0;

  static constexpr auto jsonFields() {
    using T = LoggerConfig;
    return json::fields(json::field("file_name", &T::file_name),
                        json::field("max_size", &T::max_size),
                        json::field("max_backups", &T::max_backups));
  }
};

struct CrashReportParams {
  std::string service_url;
  std::string uploader_tool_path;

  static constexpr auto jsonFields() {
    using T = CrashReportParams;
    return json::fields(json::field("service_url", &T::service_url),
                        json::field("uploader_tool_path", &T::uploader_tool_path));
  }
};

// ---- the document --------------------------------------------------------------------

// The proxy section: what the proxy plugin receives and returns by its configuration
// method. Its tenants map is the global-configuration interface of the control plane.
struct ZelProxyConfigParams {
  bool verbose = false;
  std::string device_id;
  ResourcesLimits resources_limits;
  UdpProxiesConfig udp_proxy;
  ProxyControlConfig control_cfg;
  IpsFilterList traffic_filter;
  HttpProxyConfig http_proxy;
  SharedTenants tenants;
  SourceLimits source_limits;

  // Every default of the proxy section except resources_limits (ConfigParams sets those).
  void SetDefault();

  std::shared_ptr<const TenantsMap> GetTenantsInfo() const { return tenants.get(); }
  void UpdateTenantsInfo(TenantsMap m) { tenants.replace(std::move(m)); }

  static constexpr auto jsonFields() {
    using T = ZelProxyConfigParams;
    return json::fields(
        json::field("verbose", &T::verbose), json::field("device_id", &T::device_id),
        json::field("resources_limits", &T::resources_limits),
        json::field("udp_proxy", &T::udp_proxy), json::field("control_cfg", &T::control_cfg),
        json::field("traffic_filter", &T::traffic_filter),
        json::field("http_proxy", &T::http_proxy), json::field("tenants", &T::tenants),
        json::field("source_limits", &T::source_limits));
  }
};

struct ConfigParams : ZelProxyConfigParams {
  uint16_t rpc_port = 0;
  bool rpc_verbose = false;
  LoggerConfig logger;
  CrashReportParams crash_report;
  // The management API's listening address; empty: every local address.
  std::string rpc_bind_address;
  HttpServerLimits rpc_limits;  // the management server's connections and bodies

  // Every default of the document.
  void SetDefault();
  // "command line port arguments must be greater or equal to 1024" when the flow-export
  // port, or the data target's port taken modulo 65536, is below 1024.
  Result<void> Validate() const;

  static constexpr auto jsonFields() {
    using T = ConfigParams;
    return json::fields(json::embed<ZelProxyConfigParams>(), json::field("rpc_port", &T::rpc_port),
                        json::field("rpc_verbose", &T::rpc_verbose),
                        json::field("logger", &T::logger),
                        json::field("crash_report", &T::crash_report),
                        json::field("rpc_bind_address", &T::rpc_bind_address),
                        json::field("rpc_limits", &T::rpc_limits));
  }
};

// Replaces the non-empty tokens of an encoded configuration (the whole document or the
// proxy section) by "<redacted>": control_cfg.jwt, control_cfg.agent_token and
// tenants.<name>.jwt. Every printout of a configuration goes through it.
void RedactTokens(json::Value& doc);
inline constexpr const char* kRedacted = "<redacted>";

// ---- the agent file ------------------------------------------------------------------

struct QXTargetSection {
  TargetURLConfigBase target_url;

  static constexpr auto jsonFields() {
    return json::fields(json::field("target_url", &QXTargetSection::target_url));
  }
};

// The agent file: identity, secret and the two cloud endpoints.
struct QXConfig {
  int64_t agent_id = 0;
  std::string agent_token;
  QXTargetSection control;
  QXTargetSection data;

  static constexpr auto jsonFields() {
    using T = QXConfig;
    return json::fields(json::field("agent_id", &T::agent_id),
                        json::field("agent_token", &T::agent_token),
                        json::field("control", &T::control), json::field("data", &T::data));
  }
};

// The agent text file's one key.
inline constexpr std::string_view kQXTextLogPathKey = "log-path";

// Applies an agent text file's content to `cfg`: each line whose part before its first
// "=" is exactly "log-path" makes logger.file_name "<value>/<current file_name>". Nothing
// is trimmed; other lines are ignored; lines apply in order.
void ApplyQXTextConfig(std::string_view content, ConfigParams& cfg);

}  // namespace zel
