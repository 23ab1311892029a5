/*
 * Fills a configuration record with defaults, checks a loaded one, and masks its tokens for
 * printing. A record passes through SetDefault() first, then a JSON decode that overwrites just
 * the keys it names, then Validate(), which changes nothing. ApplyQXTextConfig() extends the log
 * file name the record holds at that moment, so it belongs after the steps that set that name.
 * RedactTokens() works on the encoded JSON, so the record keeps its real tokens.
 */
#include "core/config_params.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>

namespace zel {

namespace {

// Tenant and Base.DeviceId are not among the values templateData() supplies, so whoever expands
// this format must add them. The HTTP formats below use other names for theirs, such as
// Client.Tenant.
constexpr const char* kUdpDataUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/zel/public/data/{{.Tenant}}/0/"
    "{{.Base.DeviceId}}/post_file";
constexpr const char* kHttpNetflowUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/zel/public/data/{{.Client.Tenant}}/0/"
    "{{.DeviceId}}/post_file";
constexpr const char* kHttpPlexoUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/zel/public/api/etc/plexo/proxy/"
    "{{.Client.Tenant}}{{.Request.URL.Path}}";
constexpr const char* kControlConfigUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/zel/public/api/etc/configuration";
constexpr const char* kControlStatsUrlFormat =
    "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/zel/public/api/etc/statistics";

void setTargetDefaults(TargetURLConfig& t, const char* urlFormat) {
  // This is the base class's SetDefault(), which knows the five shared fields but not the format
  // or the headers. Headers are cleared because decoding merges maps key by key, so old entries
  // would otherwise survive a reset.
  t.SetDefault();
  t.url_format = urlFormat;
  t.http_headers.clear();
}

// Leaves a missing key, a non-string and an empty string as they are, so a printout still shows
// that a token is not set.
void redactIfSet(json::Value& obj, const char* key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    *it = kRedacted;
}

}  // namespace

std::string localHostName() {
  // The zeroed buffer with one byte held back stays terminated even if gethostname() cuts a long
  // name short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return std::string(buf);
}

void TargetURLConfigBase::SetDefault() {
  scheme = "http";
  host = kDefaultTargetHost;
  port = 0;
  network = "tcp";
  base_path.clear();
}

json::Value TargetURLConfigBase::templateData() const {
  json::Value v = json::Value::object();
  v["Scheme"] = scheme;
  v["Host"] = host;
  v["Port"] = port;
  v["Network"] = network;
  v["BasePath"] = base_path;
  return v;
}

void HttpServerLimits::SetDefault() {
  max_conns = 4096;
  max_conns_per_addr = 1024;
  idle_timeout = std::chrono::seconds(30);
  max_body_size = uint64_t{8} << 20;
}

void SourceLimits::SetDefault() {
  max_sources = 20000;
  idle_timeout = std::chrono::hours(1);
  max_unlisted_exporters = 10000;
}

void ZelProxyConfigParams::SetDefault() {
  verbose = false;
  device_id = localHostName();

  NetflowUdpProxyConfig& nf = udp_proxy.netflow;
  nf.enabled = false;
  nf.rx_udp_port = 4511;
  setTargetDefaults(nf.target_url, kUdpDataUrlFormat);
  // Must follow setTargetDefaults(), which resets the port to 0, a value Validate() rejects for
  // this target.
  nf.target_url.port = 4511;
  nf.traffic_mirroring = TrafficMirrorConfig{};
  nf.is_compress = false;
  nf.http_tx_chan_size = 150;
  nf.http_tx_parallel = 15;
  nf.receive_pkt_queue_size = 16384;
  nf.http_client_timeout = std::chrono::seconds(60);
  nf.http_tx_max_post_fail_retries = 2;
  nf.http_tx_max_post_5xx_retries = 2;
  nf.pkts_batch_max_mem = int64_t{1} << 30;
  nf.pkts_batch_max_chunk_size = 32768;
  nf.pkts_batch_max_chunks = 256;
  nf.pkts_batch_max_interval = std::chrono::seconds(120);
  nf.rx_max_datagram_size = 0;
  nf.stop_drain_timeout = std::chrono::seconds(10);

  DeliveryConfig& dl = udp_proxy.delivery;
  dl.tenant_share_percent = 50;
  dl.retry_backoff_base = std::chrono::milliseconds(200);
  dl.retry_backoff_max = std::chrono::seconds(10);
  dl.circuit_failures = 3;
  dl.spool_dir.clear();
  dl.spool_max_bytes = int64_t{1} << 30;
  dl.spool_max_age = std::chrono::nanoseconds(0);

  control_cfg.poll_period_sec = 300;
  control_cfg.jwt.clear();
  control_cfg.enabled = true;
  control_cfg.agent_token.clear();
  // This target type has two URL formats and no headers, so setTargetDefaults() does not fit it.
  control_cfg.target_url.SetDefault();
  control_cfg.target_url.config_url_format = kControlConfigUrlFormat;
  control_cfg.target_url.stats_url_format = kControlStatsUrlFormat;

  traffic_filter.enable_allowlist = true;
  traffic_filter.use_ip_port_name = false;
  traffic_filter.ip_list.clear();

  http_proxy.enabled = false;
  http_proxy.address.clear();
  http_proxy.port = 0;
  http_proxy.netflow.enabled = false;
  setTargetDefaults(http_proxy.netflow.target_url, kHttpNetflowUrlFormat);
  http_proxy.plexo.enabled = false;
  setTargetDefaults(http_proxy.plexo.target_url, kHttpPlexoUrlFormat);
  http_proxy.limits.SetDefault();
  http_proxy.upstream_timeout = std::chrono::seconds(60);

  // Publishes a new empty map in this record alone; copies and readers holding the old map keep
  // it.
  tenants.replace(TenantsMap{});
  source_limits.SetDefault();
}

void ConfigParams::SetDefault() {
  ZelProxyConfigParams::SetDefault();
  logger.file_name.clear();
  logger.max_size = 10;
  logger.max_backups = 12;
  rpc_limits.SetDefault();
  resources_limits.gc_rate_percent = 60;
  resources_limits.mem_limit_percent = 75;
  resources_limits.cpu_limit_percent_cpus_avg = 40;
}

Result<void> ConfigParams::Validate() const {
  // The check sees the low 16 bits of the 64-bit port: 66000 becomes 464 and fails, 66560 becomes
  // 1024 and passes. The stored port is not changed.
  const uint16_t targetPort = static_cast<uint16_t>(udp_proxy.netflow.target_url.port & 0xFFFF);
  // Applies whether or not the proxy is enabled.
  if (udp_proxy.netflow.rx_udp_port < kMinConfigPort || targetPort < kMinConfigPort) {
    return unexpected(
        fmt::format("command line port arguments must be greater or equal to {}", kMinConfigPort));
  }
  if (const int64_t m = udp_proxy.netflow.rx_max_datagram_size; m < 0 || m > kMaxRxDatagramSize) {
    return unexpected(
        fmt::format("udp_proxy.netflow.rx_max_datagram_size must be between 0 and {} (got {})",
                    kMaxRxDatagramSize, m));
  }
  return {};
}

// Key lookup is exact, while decoding ignores case, so pass the encoder's output rather than a
// user's own JSON.
void RedactTokens(json::Value& doc) {
  if (!doc.is_object()) return;
  if (auto it = doc.find("control_cfg"); it != doc.end()) {
    redactIfSet(*it, "jwt");
    redactIfSet(*it, "agent_token");
  }
  if (auto it = doc.find("tenants"); it != doc.end() && it->is_object()) {
    for (auto& [name, tenant] : it->items()) redactIfSet(tenant, "jwt");
  }
}

void ApplyQXTextConfig(std::string_view content, ConfigParams& cfg) {
  size_t pos = 0;
  // With "<=", a last pass at pos == size sees an empty line, which has no "=" and is skipped;
  // substr() accepts that position.
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    const std::string_view line = content.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq) != kQXTextLogPathKey) continue;
    // Each match prefixes the result of the one before: "p" with /a and then /b becomes "/a/p",
    // then "/b//a/p".
    cfg.logger.file_name = std::string(line.substr(eq + 1)) + "/" + cfg.logger.file_name;
  }
}

}  // namespace zel
