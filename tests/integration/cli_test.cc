// The command line, configuration loading and start-up header of the built program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support/agent_config.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The build must define the macro as a string. HelpAndOptionErrors expects this same text after
// "Usage of", so it has to be the path the program is started with.
const std::string kBin = ZEL_PROXY_BIN;

// Each run gets the temporary directory as its working directory, so the default file names
// resolve there and a run without options sees just the files the test wrote.
ProcResult runIn(const TempDir& dir, std::vector<std::string> args) {
  return runProcess(kBin, ProcOptions(std::move(args), dir.path()));
}

// A configuration that talks to nothing outside: control plane off, no RPC server, logs on
// standard output.
Json quietConfig() {
  return quietAgentConfig(0);
}

TEST(Cli, VersionWinsOverEverything) {
  TempDir d;
  // The option is tried alone, after another option that prints, and beside a configuration path
  // that does not exist. Exit code 0 in the last case shows that the file is not needed for this
  // answer.
  for (auto args : {std::vector<std::string>{"-version"},
                    std::vector<std::string>{"--dump-default-config", "-version"},
                    std::vector<std::string>{"-version", "-config-file", "/nonexistent"}}) {
    ProcResult r = runIn(d, args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(r.out.rfind("Build Version: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nBuild commit: "), std::string::npos);
    EXPECT_NE(r.out.find("\nBuild time: "), std::string::npos);
    EXPECT_NE(r.out.find("\nBuild user: "), std::string::npos);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
  }
}

TEST(Cli, DumpDefaultConfigExitsOne) {
  TempDir d;
  ProcResult r = runIn(d, {"-dump-default-config"});
  // A successful dump still ends with status 1, and callers that look at the status depend on
  // that.
  EXPECT_EQ(r.exitCode, 1);
  const std::string t1 = "---- Config File ----\n";
  const std::string t2 = "\n---- QX Agent Config File ----\n";
  ASSERT_EQ(r.out.rfind(t1, 0), 0u) << r.out;
  // The second title marks where the first document ends. Without the check below, a missing title
  // would give a wrong length for the substring to parse.
  const size_t second = r.out.find(t2);
  ASSERT_NE(second, std::string::npos);
  const Json cfg = Json::parse(r.out.substr(t1.size(), second - t1.size()));
  EXPECT_EQ(cfg["udp_proxy"]["netflow"]["rx_udp_port"], 4511);
  EXPECT_EQ(cfg["udp_proxy"]["netflow"]["rx_max_datagram_size"], 0);
  EXPECT_EQ(cfg["traffic_filter"]["ip_list"], Json::array());
  char host[256] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and the name is
  // terminated even if it is cut.
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(cfg["device_id"], host);
  const Json qx = Json::parse(r.out.substr(second + t2.size()));
  EXPECT_EQ(qx["agent_id"], 0);
  EXPECT_EQ(qx["data"]["target_url"]["scheme"], "http");
  // Parsing drops white space, so the indent is checked on the raw text.
  EXPECT_NE(r.out.find("\n   \"verbose\": false,\n"), std::string::npos);  // three blanks
}

TEST(Cli, HelpAndOptionErrors) {
  TempDir d;
  ProcResult help = runIn(d, {"-help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.rfind("Usage of " + kBin + ":\n  -check-config\n", 0), 0u) << help.err;
  EXPECT_NE(help.err.find("\n  -config-file string\n"), std::string::npos) << help.err;

  // One or two dashes mean the same: --config-file is reported as -config-file. Each error gives
  // status 2, with the message first and the usage after it, all on standard error.
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-no-such-option"}, "flag provided but not defined: -no-such-option"},
      {{"--config-file"}, "flag needs an argument: -config-file"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
  };
  for (const auto& c : cases) {
    ProcResult r = runIn(d, c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    EXPECT_NE(r.err.find("\nUsage of "), std::string::npos);
  }
}

TEST(Cli, FatalConfigurationErrors) {
  TempDir d;
  // With no options the program looks for the default name, config, which is absent from the new
  // directory. The exact comparison also fixes that nothing else is printed, not even a final
  // newline.
  ProcResult none = runIn(d, {});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "Error reading config file config");

  const std::string bad = d.write("bad.json", "{\"rpc_port\": ");
  ProcResult malformed = runIn(d, {"-config-file", bad});
  EXPECT_EQ(malformed.exitCode, 1);
  // Only the text from the last "Error" on is compared, so earlier output may change. If the word
  // is absent, rfind gives npos and substr throws, which fails the test.
  EXPECT_EQ(malformed.out.substr(malformed.out.rfind("Error")), "Error parsing config file " + bad);

  Json low = quietConfig();
  // 1023 is one below the lowest accepted port, 1024.
  low["udp_proxy"]["netflow"]["rx_udp_port"] = 1023;
  const std::string lowPath = d.write("low.json", low.dump());
  ProcResult invalid = runIn(d, {"-config-file", lowPath});
  EXPECT_EQ(invalid.exitCode, 1);
  EXPECT_EQ(invalid.out.substr(invalid.out.rfind("Config validation")),
            "Config validation failed: command line port arguments must be greater or equal to "
            "1024");

  // An agent file that exists but is empty is fatal, while a missing one is only reported and the
  // start goes on, as MissingAgentFilesAndMalformedOverlay shows.
  const std::string emptyQx = d.write("qx-empty", "");
  ProcResult qx = runIn(
      d, {"-config-file", d.write("ok.json", quietConfig().dump()), "-qx-config-file", emptyQx});
  EXPECT_EQ(qx.exitCode, 1);
  EXPECT_NE(qx.out.find("Error parsing QX config file " + emptyQx + " err: "), std::string::npos)
      << qx.out;
}

// Starts the agent, reads its output up to the end of the header and stops it.
struct Started {
  std::string before;  // everything printed before the header
  Json config;         // the header's configuration
  std::string header;  // the header text up to the JSON
};

// The checks here are EXPECT because ASSERT cannot be used in a function that returns a value. If
// a marker is missing, the result comes back partly filled with a null config.
Started startAndReadHeader(const TempDir& d, const std::vector<std::string>& args) {
  Process p(kBin, ProcOptions(args, d.path()));
  Started s;
  // Nested braces are indented, so a closing brace alone at the start of a line ends the whole
  // JSON document.
  EXPECT_TRUE(p.waitForStdout("\n}\n", 20s)) << p.out() << p.err();
  const std::string out = p.out();
  ProcResult r = p.stop();
  // The agent idles until it is told to stop; SIGTERM is an orderly stop.
  EXPECT_EQ(r.termSignal, 0) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const size_t run = out.find("Running udp-proxy\n");
  if (run == std::string::npos) return s;
  s.before = out.substr(0, run);
  const size_t jsonStart = out.find("----------------------\n", run);
  if (jsonStart == std::string::npos) return s;
  s.header = out.substr(run, jsonStart - run);
  const size_t from = jsonStart + std::string("----------------------\n").size();
  const size_t end = out.find("\n}\n", from);
  // `end` is the newline before the closing brace, so two more characters take in both. With from
  // 100 and end 150 the length is 52, and the last character taken is the brace at 151.
  s.config = Json::parse(out.substr(from, end + 2 - from));
  EXPECT_NE(out.find("\n\t\"udp_proxy\": {\n\t\t\"netflow\": {\n"), std::string::npos);
  return s;
}

TEST(Cli, HeaderOverlayAndAgentFiles) {
  TempDir d;
  Json main = quietConfig();
  // The overlay changes another key of the same object, so a 3 in the header shows that objects
  // are merged key by key and not replaced.
  main["udp_proxy"]["netflow"]["http_tx_parallel"] = 3;
  main["tenants"] = {{"a", {{"jwt", "tenant-a-secret"}}}, {"b", {{"jwt", ""}}}};
  main["control_cfg"]["jwt"] = "control-secret";
  main["logger"]["file_name"] = "proxy.log";
  const std::string cfgPath = d.write("config.json", main.dump());
  // The overlay's name comes from the main file's, with -debug before the extension: config.json
  // gives config-debug.json, and plain config gives config-debug.
  d.write("config-debug.json",
          R"({"udp_proxy": {"netflow": {"is_compress": true}}, "tenants": {"c": {"jwt": ""}}})");
  const std::string qx = d.write("qx.json", R"({"agent_id": 77, "agent_token": "agent-secret",
      "control": {"target_url": {"host": "127.0.0.1", "port": 9}}, "data": {"target_url": {"port": 9443}}})");
  const std::string qxText = d.write("qx.txt", "log-path=/tmp/zel-logs\n");

  Started s = startAndReadHeader(
      d, {"-config-file", cfgPath, "-qx-config-file", qx, "--qx-text-config-file=" + qxText});
  const Json& c = s.config;
  // If the header was not found, config is null and indexing it through this const reference would
  // throw, so the test stops here with the early output.
  ASSERT_TRUE(c.is_object()) << s.before;
  EXPECT_EQ(s.header.rfind("Running udp-proxy\n\nBuild information\n-----------------\nBuild "
                           "Version: ",
                           0),
            0u);
  EXPECT_NE(s.header.find("\n\nConfiguration Parameters\n"), std::string::npos);
  EXPECT_EQ(c["udp_proxy"]["netflow"]["is_compress"], true);    // overlay
  EXPECT_EQ(c["udp_proxy"]["netflow"]["http_tx_parallel"], 3);  // kept from the main file
  EXPECT_EQ(c["udp_proxy"]["netflow"]["target_url"]["port"], 9443);
  EXPECT_EQ(c["http_proxy"]["netflow"]["target_url"]["port"], 9443);
  EXPECT_EQ(c["control_cfg"]["target_url"]["host"], "127.0.0.1");
  // The number 77 from the agent file becomes a string and is used as the device id.
  EXPECT_EQ(c["device_id"], "77");
  EXPECT_EQ(c["logger"]["file_name"], "/tmp/zel-logs/proxy.log");
  // Tenants a and b come from the main file and c from the overlay.
  EXPECT_EQ(c["tenants"].size(), 3u);
  EXPECT_EQ(c["tenants"]["a"]["jwt"], "<redacted>");
  // An empty token is shown as empty, so the header still tells a token that is not set from a
  // hidden one.
  EXPECT_EQ(c["tenants"]["b"]["jwt"], "");
  EXPECT_EQ(c["control_cfg"]["jwt"], "<redacted>");
  EXPECT_EQ(c["control_cfg"]["agent_token"], "<redacted>");
  // The tenant, control and agent tokens written above all contain "secret", so one word searched
  // in the three parts of the output covers them all.
  EXPECT_EQ(s.before.find("secret"), std::string::npos);
  EXPECT_EQ(s.header.find("secret"), std::string::npos);
  EXPECT_EQ(c.dump().find("secret"), std::string::npos);
}

TEST(Cli, MissingAgentFilesAndMalformedOverlay) {
  TempDir d;
  Json main = quietConfig();
  main["rpc_port"] = 0;
  d.write("config", main.dump());
  // The string has the wrong type for rpc_port. The overlay is reported as malformed, yet the
  // start goes on, verbose is taken and rpc_port keeps the main file's 0.
  d.write("config-debug", R"({"verbose": true, "rpc_port": "x"})");
  // Defaults: config, qx-config and qx-text-config in the working directory.
  Started s = startAndReadHeader(d, {});
  // The exact text also fixes the order, overlay first and then the two agent files, and that
  // nothing else comes before the header.
  EXPECT_EQ(s.before,
            "Error parsing debug config file config-debug\n"
            "QX config file qx-config does not exist\n"
            "QX text config file qx-text-config does not exist\n");
  EXPECT_EQ(s.config["verbose"], true);  // the well-typed key of the overlay applied
  EXPECT_EQ(s.config["rpc_port"], 0);
}

}  // namespace
}  // namespace zel::test
