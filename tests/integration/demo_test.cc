// The local demo behind `make run` (scripts/run-demo.sh with examples/local.json and
// examples/local-control.json): batches of both demo tenants reach zel-sink, and Ctrl-C
// (SIGINT to the demo's process group, as a terminal sends it) stops every process of it.
// The test runs the example configuration with only its ports changed to free ones, so
// that it does not depend on the fixed demo ports being free on a shared machine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

Json readJson(const std::string& path) {
  std::ifstream in(path);
  return Json::parse(in, nullptr, false);
}

// Processes whose process group is `pgid` (from /proc/<pid>/stat: the fields after the
// command name are state, parent and process group).
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// The agent file and the control plane's answer describe the same exporters and tenants:
// until the control plane's first answer the file's filter is in force, and an answer
// that differs would replace the filter (and empty the exporters list) a second later.
TEST(LocalDemo, ConfigurationAndControlAnswerAgree) {
  const Json agent = readJson(std::string(ZEL_SOURCE_DIR) + "/examples/local.json");
  const Json answer = readJson(std::string(ZEL_SOURCE_DIR) + "/examples/local-control.json");
  ASSERT_FALSE(agent.is_discarded());
  ASSERT_FALSE(answer.is_discarded());
  EXPECT_EQ(agent["traffic_filter"], answer["traffic_filter"]);
  EXPECT_EQ(agent["tenants"], answer["tenants"]);
  EXPECT_EQ(agent["udp_proxy"]["netflow"]["enabled"], true);
  EXPECT_EQ(answer["udp_proxy"]["netflow"]["enabled"], true);
  EXPECT_EQ(agent["control_cfg"]["poll_period_sec"], answer["control_cfg"]["poll_period_sec"]);
  // Both the data target and the control plane are the one local zel-sink.
  const Json& data = agent["udp_proxy"]["netflow"]["target_url"];
  const Json& control = agent["control_cfg"]["target_url"];
  EXPECT_EQ(agent["control_cfg"]["enabled"], true);
  EXPECT_EQ(data["host"], "127.0.0.1");
  EXPECT_EQ(control["host"], "127.0.0.1");
  EXPECT_EQ(data["port"], control["port"]);
  EXPECT_EQ(control["scheme"], "http");
}

TEST(LocalDemo, BatchesArriveAndCtrlCStopsEverything) {
  const TempDir dir;
  Json cfg = readJson(std::string(ZEL_SOURCE_DIR) + "/examples/local.json");
  ASSERT_FALSE(cfg.is_discarded());
  const uint16_t sinkPort = freePort(SOCK_STREAM), rpcPort = freePort(SOCK_STREAM),
                 rxPort = freePort(SOCK_DGRAM);
  ASSERT_TRUE(sinkPort != 0 && rpcPort != 0 && rxPort != 0);
  cfg["rpc_port"] = rpcPort;
  cfg["udp_proxy"]["netflow"]["rx_udp_port"] = rxPort;
  cfg["udp_proxy"]["netflow"]["target_url"]["port"] = sinkPort;
  cfg["control_cfg"]["target_url"]["port"] = sinkPort;
  const std::string cfgPath = dir.write("local.json", cfg.dump(2));

  // setsid makes the script lead its own process group, like a shell job in a terminal.
  ProcOptions o({"/bin/bash", std::string(ZEL_SOURCE_DIR) + "/scripts/run-demo.sh", ZEL_BUILD_DIR,
                 cfgPath, "examples/local-control.json"},
                ZEL_SOURCE_DIR);
  Process demo("/usr/bin/setsid", o);
  ASSERT_TRUE(demo.started());
  const pid_t group = demo.pid();

  auto seen = [&](const char* tenant) {
    const std::string prefix = std::string("batch tenant=") + tenant + " ";
    return demo.waitForStdoutLine(
        [&](std::string_view l) { return l.starts_with(prefix) && l.find(" auth=") != l.npos; },
        30s);
  };
  const auto alpha = seen("alpha");
  ASSERT_TRUE(alpha) << demo.out() << demo.err();
  EXPECT_NE(alpha->find("device=demo-agent"), std::string::npos) << *alpha;
  EXPECT_TRUE(seen("beta")) << demo.out() << demo.err();

  // The script, zel-sink, the agent and zel-loadgen.
  const std::vector<pid_t> members = groupMembers(group);
  EXPECT_GE(members.size(), 4u);

  ASSERT_EQ(::kill(-group, SIGINT), 0);
  const ProcResult r = demo.wait(20s);
  EXPECT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_NE(r.out.find("demo stopped"), std::string::npos) << r.out;
  EXPECT_TRUE(groupMembers(group).empty()) << "processes of the demo are still running";
  for (pid_t p : members) {
    EXPECT_NE(::kill(p, 0), 0) << "process " << p << " is still there";
  }
}

}  // namespace
}  // namespace zel::test
