/*
 * Turns a control-plane target into a ready HTTP client and supplies the text helpers its callers
 * use for queries and debug logs. Init checks the network first, then renders both URL templates,
 * then creates the underlying client; the object's members change only after all of these have
 * succeeded. Get and Post pass straight through to that client and return an error before a
 * successful Init, while wake does nothing then.
 */
#include "plugins/zel_proxy/control/control_http_client.h"

#include <fmt/format.h>
#include <strings.h>

#include <chrono>

#include "core/url_template.h"

namespace zel::proxy {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 30s;
constexpr auto kRequestTimeout = 30s;
constexpr auto kKeepAlive = 30s;
constexpr auto kIdleConnMaxAge = 90s;

// Every field of the target, under the names the templates use.
json::Value targetData(const ProxyControlTargetUrl& t) {
  // The two templates are added to the target's own data so that a template may also name them; a
  // template is rendered from this one value and nothing else.
  json::Value v = t.templateData();
  v["ConfigUrlFormat"] = t.config_url_format;
  v["StatsUrlFormat"] = t.stats_url_format;
  return v;
}

}  // namespace

Result<HttpClientSettings::IpFamily> ControlNetworkFamily(std::string_view network) {
  if (network == "tcp") return HttpClientSettings::IpFamily::Any;
  if (network == "tcp4") return HttpClientSettings::IpFamily::V4;
  if (network == "tcp6") return HttpClientSettings::IpFamily::V6;
  return std::unexpected(
      Error(fmt::format("invalid network {}. Network values must be tcp, tcp4 ot tcp6", network)));
}

Result<std::string> GetConfigUrl(const ProxyControlTargetUrl& target) {
  return renderUrlTemplate(target.config_url_format, targetData(target));
}

Result<std::string> GetStatsUrl(const ProxyControlTargetUrl& target) {
  return renderUrlTemplate(target.stats_url_format, targetData(target));
}

std::string QueryEscape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // The byte is made unsigned first: where char is signed, a byte such as 0xC3 would be
    // negative, and the shift below would give an index outside kHex.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first, then low half: '/' is 0x2F, so it gives kHex[2] and kHex[15], written as
      // "%2F".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string BuildConfigQuery(std::string_view agentId, std::string_view tenantsJoined) {
  // Keys in sorted order: agentId before tenants.
  std::string q = "agentId=" + QueryEscape(agentId);
  // With no tenants the key is left out altogether, rather than sent with an empty value.
  if (!tenantsJoined.empty()) q += "&tenants=" + QueryEscape(tenantsJoined);
  return q;
}

std::string DumpHttpRequest(std::string_view method, std::string_view url,
                            const HttpHeaderList& headers, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, url);
  for (const auto& [name, value] : headers) {
    // Header names compare without regard to case, so "authorization" is hidden as well.
    const bool secret = strcasecmp(name.c_str(), "Authorization") == 0;
    out += fmt::format("{}: {}\r\n", name, secret ? std::string_view("<redacted>") : value);
  }
  out += "\r\n";
  out += body;
  return out;
}

Result<void> ControlHttpClient::Init(const ProxyControlTargetUrl& target,
                                     const std::atomic<bool>& stop) {
  // Errors return before any member is touched, so a failed Init leaves the client and both URLs
  // as they were.
  auto family = ControlNetworkFamily(target.network);
  if (!family) return std::unexpected(family.error());
  auto cfgUrl = GetConfigUrl(target);
  if (!cfgUrl) return std::unexpected(cfgUrl.error());
  auto statsUrl = GetStatsUrl(target);
  if (!statsUrl) return std::unexpected(statsUrl.error());

  HttpClientSettings s;
  s.timeout = kRequestTimeout;
  s.connectTimeout = kDialTimeout;
  s.ipFamily = *family;
  s.keepAliveIdle = kKeepAlive;
  s.http2 = true;
  // A body over this limit comes back marked as truncated, which the caller has to check before
  // decoding it.
  s.maxKeptBody = kMaxAnswerBytes;
  s.idleConnMaxAge = kIdleConnMaxAge;
  // The poll loop passes the CPU limiter once per pass; requests do not wait on it.
  s.progressLabel.clear();
  s.dialLabel.clear();
  auto client = HttpPostClient::Create(s, stop);
  if (!client) return std::unexpected(client.error());
  client_ = std::move(*client);
  GetConfigURL = std::move(*cfgUrl);
  PostStatsURL = std::move(*statsUrl);
  return {};
}

Result<void> ControlHttpClient::Get(const std::string& url, const HttpHeaderList& headers,
                                    HttpResponse& out) {
  if (!client_) return std::unexpected(Error("control-plane HTTP client not initialised"));
  return client_->Get(url, headers, out);
}

Result<void> ControlHttpClient::Post(const std::string& url, const HttpHeaderList& headers,
                                     std::string_view body, HttpResponse& out) {
  if (!client_) return std::unexpected(Error("control-plane HTTP client not initialised"));
  return client_->Post(url, headers, body, out);
}

void ControlHttpClient::wake() noexcept {
  if (client_) client_->wake();
}

}  // namespace zel::proxy
