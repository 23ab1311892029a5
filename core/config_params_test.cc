/*
 * Checks the configuration record through its public use: defaults, JSON decoding and encoding,
 * validation, token masking, tenant sharing and the agent text file. Most tests start from
 * defaults(), lay JSON or direct assignments over it, and then look at fields or at the encoded
 * form. Whole records are compared as JSON because they have no equality operator. A new key or a
 * changed default therefore has to be reflected in the expected lists and numbers here.
 */
#include "core/config_params.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zel {
namespace {

// Returning by value works although the record contains a mutex, because SharedTenants defines its
// own copy constructor. Each call builds a fresh tenants map, so one test's tenants cannot show up
// in another.
ConfigParams defaults() {
  ConfigParams c;
  c.SetDefault();
  return c;
}

TEST(ConfigParams, EmptyObjectYieldsDefaults) {
  ConfigParams c = defaults();
  ASSERT_TRUE(json::decode("{}", c));
  const json::Value v = json::toJson(c);
  // Compares against a second fresh record, so a default added later is covered without a line of
  // its own. Both sides read the host name for device_id.
  EXPECT_EQ(v, json::toJson(defaults()));
  // An empty list has to print as an array, not as null or a missing key.
  EXPECT_EQ(json::dump(v.at("traffic_filter").at("ip_list")), "[]");
  EXPECT_EQ(c.device_id, localHostName());
  const auto& nf = c.udp_proxy.netflow;
  EXPECT_EQ(nf.rx_udp_port, 4511);
  EXPECT_EQ(nf.target_url.port, 4511u);
  EXPECT_EQ(nf.target_url.host, "localhost");
  EXPECT_EQ(nf.http_client_timeout, std::chrono::seconds(60));
  // The default is written as 1 << 30, which is 1073741824 bytes.
  EXPECT_EQ(nf.pkts_batch_max_mem, 1073741824);
  EXPECT_EQ(nf.stop_drain_timeout, std::chrono::seconds(10));
  EXPECT_EQ(nf.pkts_batch_max_interval, std::chrono::seconds(120));
  EXPECT_EQ(c.control_cfg.poll_period_sec, 300u);
  EXPECT_TRUE(c.control_cfg.enabled);
  EXPECT_TRUE(c.traffic_filter.enable_allowlist);
  EXPECT_EQ(c.logger.max_size, 10);
  EXPECT_EQ(c.logger.max_backups, 12);
  EXPECT_EQ(c.resources_limits.mem_limit_percent, 75u);
  EXPECT_EQ(c.http_proxy.plexo.target_url.url_format,
            "{{.Scheme}}://{{.Host}}:{{.Port}}{{.BasePath}}/zel/public/api/etc/plexo/proxy/"
            "{{.Client.Tenant}}{{.Request.URL.Path}}");
}

// Compares keys in iteration order, so moving an entry in a jsonFields() table fails here even if
// the values stay right. Embedded base records put their keys before those of the derived record.
TEST(ConfigParams, KeyOrderOfThePrintout) {
  const json::Value v = json::toJson(defaults());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "verbose", "device_id", "resources_limits", "udp_proxy", "control_cfg",
                      "traffic_filter", "http_proxy", "tenants", "source_limits", "rpc_port",
                      "rpc_verbose", "logger", "crash_report", "rpc_bind_address", "rpc_limits"}));
  std::vector<std::string> hp;
  for (const auto& [k, _] : v.at("http_proxy").items()) hp.push_back(k);
  EXPECT_EQ(hp, (std::vector<std::string>{"enabled", "address", "port", "netflow", "plexo",
                                          "limits", "upstream_timeout"}));
  std::vector<std::string> lim;
  for (const auto& [k, _] : v.at("rpc_limits").items()) lim.push_back(k);
  EXPECT_EQ(lim, (std::vector<std::string>{"max_conns", "max_conns_per_addr", "idle_timeout",
                                           "max_body_size"}));
  std::vector<std::string> nf;
  for (const auto& [k, _] : v.at("udp_proxy").at("netflow").items()) nf.push_back(k);
  // The 17 keys are 12 from UdpProxyConfig, 3 from NetfolwUdpReceiverConfig and 2 of the intake's
  // own. Hence index 11 is the last of the first set, 14 the last of the second, and 15 and 16 are
  // the own keys. ASSERT stops the test before the indexing below could run past the end.
  ASSERT_EQ(nf.size(), 17u);
  EXPECT_EQ(nf.front(), "enabled");
  EXPECT_EQ(nf[11], "pkts_batch_max_mem");
  EXPECT_EQ(nf[14], "pkts_batch_max_interval");
  EXPECT_EQ(nf[15], "rx_max_datagram_size");
  EXPECT_EQ(nf.back(), "stop_drain_timeout");
  std::vector<std::string> target;
  for (const auto& [k, _] : v.at("control_cfg").at("target_url").items()) target.push_back(k);
  // The five keys of the embedded base come first, then the two formats.
  EXPECT_EQ(target, (std::vector<std::string>{"scheme", "host", "port", "network", "base_path",
                                              "config_url_format", "stats_url_format"}));
}

TEST(ConfigParams, OmittedWhenEmptyAndNotEncoded) {
  ConfigParams c = defaults();
  // Zero counts as empty for a number marked omitEmpty. A printout of this record decoded over the
  // defaults would therefore bring back 300, not 0.
  c.control_cfg.poll_period_sec = 0;
  c.control_cfg.target_url.network.clear();
  c.control_cfg.config_url = "http://x";  // never written
  c.control_cfg.agent_id = "7";
  // Copies the section out, since the value returned by toJson() is a temporary.
  const json::Value cc = json::toJson(c).at("control_cfg");
  EXPECT_FALSE(cc.contains("poll_period_sec"));
  EXPECT_FALSE(cc.at("target_url").contains("network"));
  EXPECT_EQ(json::dump(cc).find("http://x"), std::string::npos);

  // ...and never read.
  ASSERT_TRUE(json::decode(R"({"control_cfg": {"config_url": "y", "agent_id": "z"}})", c));
  // The decode above succeeds although it names keys missing from the jsonFields() table: such
  // keys are ignored, not reported, and the members keep what the code stored.
  EXPECT_EQ(c.control_cfg.config_url, "http://x");
  EXPECT_EQ(c.control_cfg.agent_id, "7");
}

// An error names the kind of value found, the dotted path of the field and the type it expected.
// The cases cover a number too large for its field, a string for a duration, a negative number for
// an unsigned field, and an array for a map.
TEST(ConfigParams, DecodeErrorsOfTheEdgeCases) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"udp_proxy": {"netflow": {"rx_udp_port": 70000}}})",
       "number 70000 into field \"udp_proxy.netflow.rx_udp_port\" of type uint16"},
      {R"({"udp_proxy": {"netflow": {"http_client_timeout": "60s"}}})",
       "string into field \"udp_proxy.netflow.http_client_timeout\" of type duration"},
      {R"({"resources_limits": {"mem_limit_percent": -1}})", "of type uint64"},
      {R"({"tenants": []})", "array into field \"tenants\" of type map"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps a failed decode from affecting the next one.
    ConfigParams cfg = defaults();
    auto r = json::decode(c.json, cfg);
    ASSERT_FALSE(r) << c.json;
    // Matches a part of the text, so wording around the expected piece may change freely.
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  ConfigParams cfg = defaults();
  ASSERT_TRUE(
      json::decode(R"({"udp_proxy": {"netflow": {"http_client_timeout": 60000000000}}})", cfg));
  // Durations are plain integers in nanoseconds: 60000000000 is 60 seconds, or one minute.
  EXPECT_EQ(cfg.udp_proxy.netflow.http_client_timeout, std::chrono::minutes(1));
}

// A second document laid over a first must merge maps by key instead of replacing them, for the
// headers and for the tenants, whose codec decodes over a copy of the current map.
TEST(ConfigParams, OverlayChangesOnlyWhatItNames) {
  ConfigParams c = defaults();
  ASSERT_TRUE(json::decode(R"({"udp_proxy": {"netflow": {"rx_udp_port": 5000,
      "target_url": {"http_headers": {"A": "1", "B": "2"}}}},
      "tenants": {"a": {"jwt": "ja"}, "b": {"jwt": "jb"}}})",
                           c));
  // The copy shares the tenants map with c for now. The next decode publishes a new map in c's
  // holder, so this one still has the old tokens.
  ConfigParams before = c;
  ASSERT_TRUE(json::decode(R"({"udp_proxy": {"netflow": {"is_compress": true,
      "target_url": {"http_headers": {"B": "3"}}}},
      "tenants": {"b": {"jwt": "jb2"}, "c": {}}})",
                           c));
  EXPECT_TRUE(c.udp_proxy.netflow.is_compress);
  before.udp_proxy.netflow.is_compress = true;
  // Header "A" is not named by the overlay and keeps its value "1".
  before.udp_proxy.netflow.target_url.http_headers["B"] = "3";
  // Tenant "a" is kept, "b" gets the new token, and "c", given as an empty object, is created with
  // an empty token.
  before.UpdateTenantsInfo({{"a", {"ja"}}, {"b", {"jb2"}}, {"c", {}}});
  EXPECT_EQ(json::toJson(c), json::toJson(before));
}

// Mixed-case keys are tried at the top level and at both nested levels, because each record
// matches its own keys.
TEST(ConfigParams, CaseInsensitiveKeys) {
  ConfigParams c = defaults();
  ASSERT_TRUE(
      json::decode(R"({"RPC_PORT": 9000, "Udp_Proxy": {"NETFLOW": {"Enabled": true}}})", c));
  EXPECT_EQ(c.rpc_port, 9000);
  EXPECT_TRUE(c.udp_proxy.netflow.enabled);
}

// Null acts by type: it empties a list or a map but leaves a string or a number as it was. Both
// containers are filled first so that the emptying can be seen.
TEST(ConfigParams, NullEmptiesListsAndMapsKeepsScalars) {
  ConfigParams c = defaults();
  c.UpdateTenantsInfo({{"a", {"x"}}});
  c.traffic_filter.ip_list.resize(2);
  ASSERT_TRUE(json::decode(R"({"tenants": null, "traffic_filter": {"ip_list": null},
      "device_id": null, "rpc_port": null})",
                           c));
  EXPECT_TRUE(c.GetTenantsInfo()->empty());
  EXPECT_TRUE(c.traffic_filter.ip_list.empty());
  EXPECT_EQ(c.device_id, localHostName());
}

// The cases sit on both sides of 1024 for each port. Those above 65535 show that the target port
// is judged by its low 16 bits, and a target port of 0 is refused too.
TEST(ConfigParams, ValidatePorts) {
  struct Case {
    uint16_t rx;
    uint64_t target;
    bool ok;
  } cases[] = {
      {4511, 4511, true},  {1023, 4511, false},  {1024, 1024, true},
      {4511, 1023, false}, {4511, 66000, false},  // 66000 mod 65536 = 464
      {4511, 66560, true},                        // 66560 mod 65536 = 1024
      {4511, 0, false},
  };
  for (const auto& c : cases) {
    ConfigParams cfg = defaults();
    cfg.udp_proxy.netflow.rx_udp_port = c.rx;
    cfg.udp_proxy.netflow.target_url.port = c.target;
    auto r = cfg.Validate();
    EXPECT_EQ(r.has_value(), c.ok) << c.rx << " " << c.target;
    if (!r) {
      // Both ports share one message, so the text does not tell which of them was refused.
      EXPECT_EQ(r.error().text(), "command line port arguments must be greater or equal to 1024");
    }
  }
}

// Tries both ends of the range and the first value beyond each. The default ports pass the check
// that runs before this one, so an error can come from the size alone.
TEST(ConfigParams, ValidateMaxDatagramSize) {
  for (int64_t ok : {int64_t{0}, int64_t{1}, int64_t{9000}, int64_t{65535}}) {
    ConfigParams cfg = defaults();
    cfg.udp_proxy.netflow.rx_max_datagram_size = ok;
    EXPECT_TRUE(cfg.Validate().has_value()) << ok;
  }
  for (int64_t bad : {int64_t{-1}, int64_t{65536}}) {
    ConfigParams cfg = defaults();
    cfg.udp_proxy.netflow.rx_max_datagram_size = bad;
    auto r = cfg.Validate();
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(),
              fmt::format("udp_proxy.netflow.rx_max_datagram_size must be between 0 and 65535 "
                          "(got {})",
                          bad));
  }
}

TEST(ConfigParams, RedactTokens) {
  ConfigParams c = defaults();
  c.control_cfg.jwt = "secret-jwt";
  // Tenant "b" has an empty token, to show that masking skips it.
  c.UpdateTenantsInfo({{"a", {"tenant-secret"}}, {"b", {""}}});
  json::Value v = json::toJson(c);
  RedactTokens(v);
  EXPECT_EQ(v["control_cfg"]["jwt"], "<redacted>");
  EXPECT_EQ(v["control_cfg"]["agent_token"], "");  // empty stays empty
  EXPECT_EQ(v["tenants"]["a"]["jwt"], "<redacted>");
  EXPECT_EQ(v["tenants"]["b"]["jwt"], "");
  const std::string text = json::dump(v);
  // Both tokens contain "secret", so one search over the whole text also finds a copy left under
  // some other key.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(ConfigParams, TenantsHolderSharedUntilReplaced) {
  // SetDefault() is not needed here: a new holder starts with an empty map, not a null pointer.
  ZelProxyConfigParams a;
  a.UpdateTenantsInfo({{"x", {"1"}}});
  ZelProxyConfigParams b = a;  // copies share the same immutable map
  // Equal addresses prove that the map is shared, where equal contents would also fit a deep copy.
  EXPECT_EQ(a.GetTenantsInfo().get(), b.GetTenantsInfo().get());
  // Points to the holder, not to the map, as a long-lived component would.
  const SharedTenants* live = &b.tenants;
  // Takes shared ownership of the current map, which keeps it alive after the replacement below.
  auto old = live->get();
  b.UpdateTenantsInfo({{"y", {"2"}}});
  EXPECT_TRUE(live->get()->contains("y"));  // a holder reference sees the new map
  EXPECT_TRUE(old->contains("x"));          // a reader's snapshot stays valid
  // Replacing the map in b changes b's holder and leaves a's alone.
  EXPECT_TRUE(a.GetTenantsInfo()->contains("x"));
}

// Covers the line parser's edges: a missing final newline, an empty file name, a key that is not
// exact, a carriage return, repeated keys, a value with its own "=", and empty content.
TEST(ConfigParams, QXTextLogPath) {
  struct Case {
    const char* content;
    const char* fileName;
    const char* want;
  } cases[] = {
      {"log-path=/var/log/x", "proxy.log", "/var/log/x/proxy.log"},
      {"log-path=/var/log/x\n", "", "/var/log/x/"},
      {"log-path = /x", "p.log", "p.log"},           // key ends in a blank: ignored
      {"log-path=/a\r\n", "p", "/a\r/p"},            // nothing trimmed
      {"log-path=/a\nlog-path=/b", "p", "/b//a/p"},  // each line prefixes again
      {"other=1\nlog-path\nlog-path=/c=d", "p", "/c=d/p"},
      {"", "p", "p"},
  };
  for (const auto& c : cases) {
    ConfigParams cfg = defaults();
    // Set after defaults(), which clears the name, because the parser builds on the name it finds.
    cfg.logger.file_name = c.fileName;
    ApplyQXTextConfig(c.content, cfg);
    EXPECT_EQ(cfg.logger.file_name, c.want) << c.content;
  }
}

TEST(ConfigParams, TemplateDataOfATarget) {
  ConfigParams c = defaults();
  const json::Value d = c.udp_proxy.netflow.target_url.templateData();
  // The port is given to templates as a number, not as text.
  EXPECT_EQ(d.at("Port"), 4511);
  EXPECT_EQ(d.at("Host"), "localhost");
  // An empty base path is still present as a key; at() would throw if it were missing.
  EXPECT_EQ(d.at("BasePath"), "");
}

TEST(ConfigParams, ExporterInfoStaysRaw) {
  ConfigParams c = defaults();
  ASSERT_TRUE(json::decode(R"({"traffic_filter": {"ip_list": [
      {"ip": "10.0.0.1", "exporter_info": {"site": "a", "n": [1, 2]}},
      {"ip": "10.0.0.2"}]}})",
                           c));
  ASSERT_EQ(c.traffic_filter.ip_list.size(), 2u);
  // The text is compact, without the blanks of the input, and keeps the key order: sorted keys
  // would put "n" before "site".
  EXPECT_EQ(c.traffic_filter.ip_list[0].exporter_info.text, R"({"site":"a","n":[1,2]})");
  const json::Value list = json::toJson(c).at("traffic_filter").at("ip_list");
  // The raw text is written back as a JSON object, not as a quoted string.
  EXPECT_EQ(json::dump(list[0].at("exporter_info")), R"({"site":"a","n":[1,2]})");
  // An entry without exporter_info holds empty raw JSON, so the key is left out.
  EXPECT_FALSE(list[1].contains("exporter_info"));
}

}  // namespace
}  // namespace zel
