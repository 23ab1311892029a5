// The local demo behind `make run` (scripts/run-demo.sh with examples/local.json and
// examples/local-control.json): batches of both demo tenants reach zel-sink, and Ctrl-C
// (SIGINT to the demo's process group, as a terminal sends it) stops every process of it.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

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

bool portFree(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(LocalDemo, BatchesArriveAndCtrlCStopsEverything) {
  // The demo uses the fixed ports of examples/local.json.
  ASSERT_TRUE(portFree(SOCK_STREAM, 4500)) << "port 4500 (the demo agent's RPC) is taken";
  ASSERT_TRUE(portFree(SOCK_STREAM, 4512)) << "port 4512 (the demo's zel-sink) is taken";
  ASSERT_TRUE(portFree(SOCK_DGRAM, 4511)) << "port 4511 (the demo agent's flows) is taken";

  // setsid makes the script lead its own process group, like a shell job in a terminal.
  ProcOptions o({"/bin/bash", std::string(ZEL_SOURCE_DIR) + "/scripts/run-demo.sh", ZEL_BUILD_DIR,
                 "examples/local.json", "examples/local-control.json"},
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
