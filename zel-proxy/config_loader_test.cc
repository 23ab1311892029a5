/*
 * Exercises start-up configuration loading through real files in a temporary directory, plus the
 * two printouts and the version text. Most loading tests go through load(), which writes the given
 * contents, runs loadConfiguration and returns both the result and the printed notices. Expected
 * messages are compared as text, so changing the wording in the loader means changing it here too.
 */
#include "zel-proxy/config_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zel-proxy/version.h"

namespace zel::app {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory and removes it with all its contents when the test leaves scope,
// including after a failed ASSERT. Paths handed out are plain strings and are of use only while
// the object lives.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zel-cfg-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a
    // literal.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Writing the same name again truncates the old file, which lets one test call load() several
  // times in one directory.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Loads with the given files; an empty content means "no such file".
struct Load {
  // Holds an Error instead of a record when loading failed, so tests assert on it before
  // dereferencing.
  Result<ConfigParams> cfg;
  std::string out;
};

Load load(const TempDir& d, const std::string& main, const std::string& debug = "",
          const std::string& qx = "", const std::string& qxText = "") {
  Args a;
  a.configFile = d.write("config.json", main);
  // An empty content writes nothing but also removes nothing: an overlay from an earlier load() in
  // the same directory would still apply.
  if (!debug.empty()) d.write("config-debug.json", debug);
  // The path is set even when the file is absent. Otherwise the relative default from Args would
  // be looked up in the working directory, and the result would depend on where the test runs.
  a.qxConfigFile = qx.empty() ? d.path("absent-qx") : d.write("qx.json", qx);
  a.qxTextConfigFile = qxText.empty() ? d.path("absent-qx-text") : d.write("qx.txt", qxText);
  std::ostringstream out;
  Load l{loadConfiguration(a, out), ""};
  l.out = out.str();
  return l;
}

TEST(AddDebugSuffix, Examples) {
  // The less obvious rows: in ".hidden" the leading dot starts the extension, so the suffix comes
  // before it; "dir/" has an empty last component, so the suffix follows the slash.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"config", "config-debug"},
      {"/etc/app/config.json", "/etc/app/config-debug.json"},
      {"cfg.d/config", "cfg.d/config-debug"},
      {"archive.tar.json", "archive.tar-debug.json"},
      {".hidden", "-debug.hidden"},
      {"dir/", "dir/-debug"},
      {"", "-debug"},
  };
  for (const auto& c : cases) EXPECT_EQ(addDebugSuffix(c.in), c.want) << c.in;
}

TEST(LoadConfiguration, MainFileOverDefaultsAndMissingAgentFiles) {
  TempDir d;
  Load l = load(d, R"({"rpc_port": 9000})");
  ASSERT_TRUE(l.cfg) << l.cfg.error().text();
  EXPECT_EQ(l.cfg->rpc_port, 9000);
  // Neither the main file nor an agent file gave an id, so the default, the host name, remains.
  EXPECT_EQ(l.cfg->device_id, localHostName());
  // Comparing the whole output also fixes the order: the agent file is handled before the text
  // file.
  EXPECT_EQ(l.out, "QX config file " + d.path("absent-qx") + " does not exist\n" +
                       "QX text config file " + d.path("absent-qx-text") + " does not exist\n");
}

TEST(LoadConfiguration, FatalTexts) {
  TempDir d;
  Args a;
  // The name is never written, so the read of the main file fails.
  a.configFile = d.path("nope.json");
  std::ostringstream out;
  auto r = loadConfiguration(a, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Error reading config file " + d.path("nope.json"));

  // Cut off after the colon, hence a syntax error; the message names the file only.
  Load bad = load(d, "{\"rpc_port\": ");
  ASSERT_FALSE(bad.cfg);
  EXPECT_EQ(bad.cfg.error().text(), "Error parsing config file " + d.path("config.json"));

  // 70000 is above 65535, the largest port, and is refused while decoding, so the text is the
  // parse error and not the validation one.
  Load range = load(d, R"({"udp_proxy": {"netflow": {"rx_udp_port": 70000}}})");
  ASSERT_FALSE(range.cfg);
  EXPECT_EQ(range.cfg.error().text(), "Error parsing config file " + d.path("config.json"));

  // 1023 decodes without trouble and is one below the lowest accepted port, so this failure comes
  // from validation.
  Load low = load(d, R"({"udp_proxy": {"netflow": {"rx_udp_port": 1023}}})");
  ASSERT_FALSE(low.cfg);
  EXPECT_EQ(low.cfg.error().text(),
            "Config validation failed: command line port arguments must be greater or equal to "
            "1024");

  // The main file is valid, so loading gets as far as the agent file. Its error ends the load
  // before the text file, whose name is left at the default, is looked at.
  Args dirQx;
  dirQx.configFile = d.write("c.json", "{}");
  dirQx.qxConfigFile = d.path("");  // a directory: exists but cannot be read
  auto dirR = loadConfiguration(dirQx, out);
  ASSERT_FALSE(dirR);
  EXPECT_EQ(dirR.error().text(), "Error reading config file " + d.path("") + " err: read " +
                                     d.path("") + ": is a directory");
}

// The overlay merges at every level instead of replacing whole objects: within netflow,
// is_compress comes from the overlay, rx_udp_port 5000 from the main file and http_tx_parallel 15
// from the defaults.
TEST(LoadConfiguration, DebugOverlay) {
  TempDir d;
  Load l = load(
      d,
      R"({"udp_proxy": {"netflow": {"rx_udp_port": 5000}}, "tenants": {"a": {"jwt": "1"}, "b": {"jwt": "2"}}})",
      R"({"udp_proxy": {"netflow": {"is_compress": true}}, "tenants": {"b": {"jwt": "3"}, "c": {"jwt": "4"}}})");
  ASSERT_TRUE(l.cfg) << l.cfg.error().text();
  EXPECT_TRUE(l.cfg->udp_proxy.netflow.is_compress);
  EXPECT_EQ(l.cfg->udp_proxy.netflow.rx_udp_port, 5000);
  EXPECT_EQ(l.cfg->udp_proxy.netflow.http_tx_parallel, 15);
  // Tenants merge by key: "a" is kept, "b" changes from 2 to 3 and "c" is added.
  EXPECT_EQ(*l.cfg->GetTenantsInfo(), (TenantsMap{{"a", {"1"}}, {"b", {"3"}}, {"c", {"4"}}}));
  EXPECT_EQ(l.out.find("Error parsing debug"), std::string::npos);
}

TEST(LoadConfiguration, MalformedOverlayPrintsAndContinues) {
  TempDir d;
  // A syntax error leaves the record as the main file made it.
  Load syntax = load(d, R"({"rpc_port": 2000})", R"({"rpc_port": 3000,)");
  ASSERT_TRUE(syntax.cfg);
  EXPECT_EQ(syntax.cfg->rpc_port, 2000);
  // Only the first line is compared because the notices about the two absent agent files follow
  // it.
  EXPECT_EQ(syntax.out.substr(0, syntax.out.find('\n')),
            "Error parsing debug config file " + d.path("config-debug.json"));
  // A wrongly typed key is skipped; the others apply.
  Load typed = load(d, R"({"rpc_port": 2000})", R"({"rpc_port": "x", "verbose": true})");
  ASSERT_TRUE(typed.cfg);
  EXPECT_EQ(typed.cfg->rpc_port, 2000);
  EXPECT_TRUE(typed.cfg->verbose);
  // Skipping one key still counts as a decode error, so the notice appears although "verbose" was
  // applied.
  EXPECT_NE(typed.out.find("Error parsing debug config file "), std::string::npos);
}

// Each target starts with different values, so the checks can tell which keys came from the agent
// file and which were already there.
TEST(LoadConfiguration, AgentFilePasses) {
  TempDir d;
  Load l = load(d, R"({"device_id": "from-config",
      "control_cfg": {"target_url": {"host": "ctl", "base_path": "/keep"}},
      "http_proxy": {"netflow": {"target_url": {"url_format": "F", "http_headers": {"h": "v"}}}}})",
                "",
                R"({"agent_id": 42, "agent_token": "tok",
      "control": {"target_url": {"host": "cloud", "scheme": "https", "port": 443}},
      "data": {"target_url": {"port": 9443}}})");
  ASSERT_TRUE(l.cfg) << l.cfg.error().text();
  const ConfigParams& c = *l.cfg;
  // The agent file comes later than the main file, so its id replaces "from-config".
  EXPECT_EQ(c.device_id, "42");
  EXPECT_EQ(c.control_cfg.agent_token, base64Encode("42:tok"));
  // The literal checks the encoder independently, as the line above uses the same function on both
  // sides. Six bytes fill two groups, so there is no padding.
  EXPECT_EQ(c.control_cfg.agent_token, "NDI6dG9r");
  // control -> control_cfg and plexo, keys absent from the file kept.
  EXPECT_EQ(c.control_cfg.target_url.host, "cloud");
  // The agent file has no base_path, so the one from the main file survives the decode.
  EXPECT_EQ(c.control_cfg.target_url.base_path, "/keep");
  EXPECT_EQ(c.http_proxy.plexo.target_url.host, "cloud");
  EXPECT_EQ(c.http_proxy.plexo.target_url.scheme, "https");
  EXPECT_EQ(c.http_proxy.plexo.target_url.port, 443u);
  // data -> the UDP data target and the HTTP proxy's netflow target: the port only.
  EXPECT_EQ(c.udp_proxy.netflow.target_url.port, 9443u);
  // The data section gives only a port, so the host is still the default.
  EXPECT_EQ(c.udp_proxy.netflow.target_url.host, "localhost");
  EXPECT_EQ(c.http_proxy.netflow.target_url.port, 9443u);
  EXPECT_EQ(c.http_proxy.netflow.target_url.url_format, "F");
  EXPECT_EQ(c.http_proxy.netflow.target_url.http_headers.at("h"), "v");
  // Neither side leaks into the other's targets.
  EXPECT_EQ(c.udp_proxy.netflow.target_url.scheme, "http");
  // The "/keep" set on control_cfg must not appear here: plexo is seeded from its own target,
  // although both take the same control section.
  EXPECT_EQ(c.http_proxy.plexo.target_url.base_path, "");
  EXPECT_EQ(c.control_cfg.target_url.port, 443u);
  EXPECT_EQ(c.http_proxy.netflow.target_url.host, "localhost");
}

TEST(LoadConfiguration, AgentFileEdgeCases) {
  TempDir d;
  // An agent file holding an empty object is present, not skipped, so id 0 and an empty token
  // replace what was configured.
  Load empty = load(d, "{}", "", "{}");
  ASSERT_TRUE(empty.cfg);
  EXPECT_EQ(empty.cfg->device_id, "0");
  EXPECT_EQ(empty.cfg->control_cfg.agent_token, base64Encode("0:"));
  // "0:" is two bytes, one short of a full group, hence one padding character.
  EXPECT_EQ(empty.cfg->control_cfg.agent_token, "MDo=");

  // In turn: no JSON value at all, a string where an integer belongs, and a fraction where an
  // integer belongs.
  for (const char* content : {" ", R"({"agent_id": "42"})", R"({"agent_id": 1.5})"}) {
    Load bad = load(d, "{}", "", content);
    ASSERT_FALSE(bad.cfg) << content;
    // rfind with position 0 is a prefix test; the parser's own wording after "json: " is left
    // open.
    EXPECT_EQ(bad.cfg.error().text().rfind(
                  "Error parsing QX config file " + d.path("qx.json") + " err: json: ", 0),
              0u)
        << bad.cfg.error().text();
  }

  // Skipped agent file: configured token kept as it is (already encoded).
  Load kept = load(d, R"({"device_id": "dev", "control_cfg": {"agent_token": "QUJD"}})");
  ASSERT_TRUE(kept.cfg);
  EXPECT_EQ(kept.cfg->device_id, "dev");
  EXPECT_EQ(kept.cfg->control_cfg.agent_token, "QUJD");

  // An empty name is a different case from a missing file: both agent steps are skipped with "not
  // specified", and loading succeeds.
  Args none;
  none.configFile = d.write("c.json", "{}");
  none.qxConfigFile = "";
  none.qxTextConfigFile = "";
  std::ostringstream out;
  ASSERT_TRUE(loadConfiguration(none, out));
  EXPECT_EQ(out.str(), "QX config file not specified\nQX text config file not specified\n");
}

TEST(LoadConfiguration, AgentTextFile) {
  TempDir d;
  Load l =
      load(d, R"({"logger": {"file_name": "proxy.log"}})", "", "", "x=1\nlog-path=/var/log/x\n");
  ASSERT_TRUE(l.cfg);
  // The unrelated "x=1" line has no effect, and the log path is joined to the file name with a
  // slash.
  EXPECT_EQ(l.cfg->logger.file_name, "/var/log/x/proxy.log");
}

TEST(DumpDefaultConfig, TwoDocuments) {
  std::ostringstream out;
  ASSERT_TRUE(DumpDefaultConfig(out));
  const std::string s = out.str();
  const std::string title1 = "---- Config File ----\n";
  const std::string title2 = "\n---- QX Agent Config File ----\n";
  ASSERT_EQ(s.rfind(title1, 0), 0u);
  // title2 begins with a newline of its own, so the newline that closes the first document stays
  // in doc1.
  const size_t second = s.find(title2);
  ASSERT_NE(second, std::string::npos);
  const std::string doc1 = s.substr(title1.size(), second - title1.size());
  const std::string doc2 = s.substr(second + title2.size());
  // 25 characters reach two blanks into the second key's line, which fixes the three-blank indent
  // and "verbose" as the first key.
  EXPECT_EQ(doc1.substr(0, 25), "{\n   \"verbose\": false,\n  ");
  ConfigParams def;
  def.SetDefault();
  // Compared as parsed values, so layout plays no part in these two checks.
  EXPECT_EQ(json::Value::parse(doc1), json::toJson(def));
  EXPECT_EQ(json::Value::parse(doc2), json::Value::parse(R"({"agent_id": 0, "agent_token": "",
      "control": {"target_url": {"scheme": "http", "host": "localhost", "port": 0,
                                 "network": "tcp", "base_path": ""}},
      "data": {"target_url": {"scheme": "http", "host": "localhost", "port": 0,
                              "network": "tcp", "base_path": ""}}})"));
  EXPECT_EQ(doc2.back(), '\n');
}

TEST(PrintHeader, LayoutAndRedaction) {
  ConfigParams c;
  c.SetDefault();
  c.control_cfg.jwt = "jwt-secret";
  c.control_cfg.agent_token = "token-secret";
  // The second tenant's empty token is there to show that empty values are not masked.
  c.UpdateTenantsInfo({{"t1", {"tenant-secret"}}, {"t2", {""}}});
  std::ostringstream out;
  printHeader(c, out);
  const std::string s = out.str();
  std::ostringstream version;
  PrintVersion(version);
  const std::string head = "Running udp-proxy\n\nBuild information\n-----------------\n" +
                           version.str() + "\nConfiguration Parameters\n----------------------\n";
  // An ASSERT, because the body below is cut off at the length of this heading.
  ASSERT_EQ(s.rfind(head, 0), 0u) << s;
  const std::string body = s.substr(head.size());
  EXPECT_EQ(body.substr(0, 20), "{\n\t\"verbose\": false,");
  EXPECT_EQ(body.substr(body.size() - 3), "\n}\n");
  // All three tokens set above contain "secret", so one search covers them wherever they might be
  // printed.
  EXPECT_EQ(s.find("secret"), std::string::npos);
  const json::Value v = json::Value::parse(body);
  EXPECT_EQ(v["control_cfg"]["jwt"], "<redacted>");
  EXPECT_EQ(v["control_cfg"]["agent_token"], "<redacted>");
  EXPECT_EQ(v["tenants"]["t1"]["jwt"], "<redacted>");
  EXPECT_EQ(v["tenants"]["t2"]["jwt"], "");
  // One tab more per nesting level.
  EXPECT_NE(body.find("\n\t\t\"netflow\": {\n\t\t\t\"enabled\": false,"), std::string::npos);
}

TEST(PrintVersion, FourLines) {
  std::ostringstream out;
  PrintVersion(out);
  // Expected text is put together from buildInfo() rather than literals, so the test holds for any
  // build; only the lengths of date and time are fixed.
  const BuildInfo& b = buildInfo();
  EXPECT_EQ(out.str(), "Build Version: " + b.VerBuild + "\nBuild commit: " + b.VerBuildCommit +
                           "\nBuild time: " + b.VerBuildDate + " " + b.VerBuildTime +
                           "\nBuild user: " + b.VerBuildUser + "\n");
  EXPECT_FALSE(b.VerBuild.empty());
  EXPECT_EQ(b.VerBuildDate.size(), 10u);
  EXPECT_EQ(b.VerBuildTime.size(), 8u);
}

}  // namespace
}  // namespace zel::app
