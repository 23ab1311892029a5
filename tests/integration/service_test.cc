// The built program as a service runs it: -check-config, readiness and watchdog
// keep-alives on a NOTIFY_SOCKET the test listens on, and the agent as an unprivileged
// user (setpriv) with the unit's capabilities, and without them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/test_util.h"
#include "plugins/zel_proxy/batch/batch_decoder.h"
#include "test_support/agent_config.h"
#include "test_support/data_endpoint.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// ---- -check-config ----------------------------------------------------------------------

// Binding the port shows that nothing holds it.
bool udpPortFree(uint16_t port) {
  // The socket is IPv6 and bound to the unspecified address. With Linux's usual dual-stack setting
  // this also collides with an IPv4 holder of the port. The socket is closed before returning, so
  // the check does not keep the port.
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(CheckConfig, AGoodFileIsOkAndStartsNothing) {
  TempDir dir;
  Json cfg = quietAgentConfig(freePort(SOCK_STREAM));
  const uint16_t rx = cfg["udp_proxy"]["netflow"]["rx_udp_port"];
  // Turned on so that a normal start would have a flow port to open.
  cfg["udp_proxy"]["netflow"]["enabled"] = true;
  const std::string path = dir.write("config.json", cfg.dump());
  // The second file is deliberately absent: it provokes the "does not exist" line looked for
  // below.
  ProcOptions o({"-check-config", "-config-file", path, "-qx-config-file", dir.file("none")},
                dir.path());
  // Bounds the run in case the program goes on to start the agent instead of exiting after the
  // check.
  o.timeout = 10s;
  ProcResult r = runProcess(ZEL_PROXY_BIN, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("configuration OK\n")) << r.out;
  // The agent-file lines start-up prints come first; the start-up header does not.
  EXPECT_NE(r.out.find("QX config file " + dir.file("none") + " does not exist"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Running udp-proxy"), std::string::npos) << r.out;
  EXPECT_TRUE(udpPortFree(rx));
}

// A file start-up refuses: -check-config prints exactly what start-up prints and exits 1.
TEST(CheckConfig, ABadFileFailsWithStartupsOwnError) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the file does not exist
    std::string error;                   // what both print, {} standing for the path
  };
  Json lowPort = quietAgentConfig(0);
  // 80 lies below the lowest accepted port, 1024, so the file parses but fails validation.
  lowPort["udp_proxy"]["netflow"]["rx_udp_port"] = 80;
  const Case cases[] = {
      {"missing", std::nullopt, "Error reading config file {}"},
      {"not-json", "{\"rpc_port\": ", "Error parsing config file {}"},
      {"low-port", lowPort.dump(),
       "Config validation failed: command line port arguments must be greater or equal to 1024"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages, since the same checks run for all three cases.
    SCOPED_TRACE(c.name);
    TempDir dir;
    // For the missing case this only builds a path; nothing is written there.
    const std::string path = c.content ? dir.write("config.json", *c.content) : dir.file("absent");
    std::string error = c.error;
    // The 2 is the length of "{}". The low-port message has no placeholder and stays as it is.
    if (auto p = error.find("{}"); p != std::string::npos) error.replace(p, 2, path);

    ProcOptions check({"-check-config", "-config-file", path}, dir.path());
    check.timeout = 10s;
    ProcResult r = runProcess(ZEL_PROXY_BIN, check);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(error), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("configuration OK"), std::string::npos) << r.out;

    // Uses the same path and directory as the check run, so the two outputs can be compared as a
    // whole.
    ProcOptions start({"-config-file", path}, dir.path());
    start.timeout = 10s;
    ProcResult s = runProcess(ZEL_PROXY_BIN, start);
    EXPECT_EQ(s.exitCode, 1);
    // Full equality means that neither run may print anything that varies, such as a time, before
    // it fails.
    EXPECT_EQ(r.out, s.out);
  }
}

// ---- NOTIFY_SOCKET -----------------------------------------------------------------------

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  // Has to exist before the agent starts, or the first message has nowhere to go. The address is
  // zeroed and at most its size minus one is copied, because copy() adds no terminator. EXPECT is
  // used since ASSERT cannot be used in a constructor.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  }
  ~NotifySocket() { close(fd_); }
  // The next message, or none within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a failed poll both count as no message.
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    // A datagram socket hands over one whole message per recv, so messages that queued up are
    // never joined.
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceNotify, ReadyAfterStartupThenWatchdogKeepAlivesAtTheInterval) {
  TempDir dir;
  NotifySocket sock(dir.file("notify"));
  const uint16_t rpcPort = freePort(SOCK_STREAM);
  Json cfg = quietAgentConfig(rpcPort);
  cfg["udp_proxy"]["netflow"]["enabled"] = true;
  // Read from the generated configuration, so the test probes the same port the agent was told to
  // open.
  const uint16_t rx = cfg["udp_proxy"]["netflow"]["rx_udp_port"];
  ProcOptions o({"-config-file", dir.write("config.json", cfg.dump())}, dir.path());
  // The manager asks for a keep-alive within 400 ms: the agent sends one every 200 ms.
  o.env = {"NOTIFY_SOCKET=" + dir.file("notify"), "WATCHDOG_USEC=400000"};
  Process agent(ZEL_PROXY_BIN, o);

  auto first = sock.next(30s);
  // Start of both the counting window and the upper bound below.
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(first) << agent.out();
  EXPECT_EQ(*first, "READY=1");
  // Ready means started: the flow port is held and the management API answers.
  EXPECT_FALSE(udpPortFree(rx));
  // Uses the command-line client as a separate process, so the management port is exercised the
  // way an operator would.
  ProcResult ping =
      runProcess(ZEL_CTL_BIN, ProcOptions({"--addr", std::to_string(rpcPort), "ping"}));
  EXPECT_EQ(ping.exitCode, 0) << ping.err;

  // Keep-alives keep coming, paced by the interval rather than sent as fast as the loop
  // turns: one every 200 ms from readiness on. Counted over a window of at least two
  // seconds (those sent while the checks above ran wait in the socket), so a late tick
  // under load does not matter.
  const auto end = std::max(std::chrono::steady_clock::now(), ready + 2s);
  int keepAlives = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Waits no longer than the rest of the window, so a silent agent ends the loop through the
    // missing message.
    auto m = sock.next(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!m) break;
    EXPECT_EQ(*m, "WATCHDOG=1");
    ++keepAlives;
  }
  const auto elapsed = std::chrono::steady_clock::now() - ready;
  // At one message per 200 ms, a window of two seconds holds about 10. Requiring 4 leaves room for
  // a loaded machine.
  EXPECT_GE(keepAlives, 4);
  // The division gives the number of whole 100 ms steps: for two seconds the limit is 20 + 2 = 22,
  // about twice the expected count.
  EXPECT_LE(keepAlives, elapsed / 100ms + 2) << "more than one per half period";
  agent.stop();
}

// WATCHDOG_USEC is not set here, unlike in the test before.
TEST(ServiceNotify, WithoutAWatchdogOnlyReadiness) {
  TempDir dir;
  NotifySocket sock(dir.file("notify"));
  ProcOptions o({"-config-file", dir.write("config.json", quietAgentConfig(0).dump())}, dir.path());
  o.env = {"NOTIFY_SOCKET=" + dir.file("notify")};
  Process agent(ZEL_PROXY_BIN, o);
  auto first = sock.next(30s);
  ASSERT_TRUE(first) << agent.out();
  EXPECT_EQ(*first, "READY=1");
  // One second is five times the keep-alive interval of the previous test, so a stray keep-alive
  // would show up.
  EXPECT_EQ(sock.next(1s), std::nullopt);
  agent.stop();
}

// ---- Unprivileged with capabilities ---------------------------------------------------------

constexpr const char* kSetpriv = "/usr/bin/setpriv";
// Given to setpriv for both the inheritable and the ambient set; the leading plus signs add the
// capabilities.
constexpr const char* kUnitCaps = "+net_raw,+net_admin,+sys_nice,+net_bind_service";
// Used as the group id as well as the user id.
constexpr uid_t kNobody = 65534;

// A receiving UDP socket on loopback (IPv4 or IPv6) with a port from the kernel.
class UdpSink {
 public:
  // With port 0 the kernel chooses, and getsockname then overwrites the address with the real
  // port. The length has to match the family, although the storage is large enough for both.
  // Failure is kept in ok_, which ipv6LoopbackUsable relies on.
  explicit UdpSink(int family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  ~UdpSink() { close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Payloads received until `n` arrived or `limit` passed.
  std::vector<std::string> receive(size_t n, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      // Recomputed on each turn, so `limit` covers the whole call and not each datagram.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Also keeps a negative timeout away from poll, which would wait without end.
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[2048];
      const ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r > 0) out.emplace_back(buf, static_cast<size_t>(r));
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// Binding to ::1 fails on a host without an IPv6 loopback address, and the caller then leaves out
// the IPv6 half.
bool ipv6LoopbackUsable() {
  UdpSink s(AF_INET6);
  return s.ok();
}

// The agent's UDP socket bound to `port`, duplicated into this process (pidfd_getfd,
// which root may do to any process); -1 when not found.
int agentSocket(pid_t pid, uint16_t port) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  std::error_code ec;
  // With the error code, a process that is already gone gives an empty range instead of an
  // exception.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const int target = std::stoi(e.path().filename().string());
    // The copy refers to the same open socket, so options read through it are the agent's own.
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int type = 0;
    socklen_t tlen = sizeof type;
    // Descriptors that are not sockets fail the first call; the type and family tests then drop
    // TCP and Unix sockets before the port is read.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_DGRAM &&
        (a.ss_family == AF_INET6 || a.ss_family == AF_INET)) {
      const uint16_t p =
          ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
      if (p == port) {
        found = fd;
        // Leaves the loop before the close below, so the matching descriptor stays open and the
        // caller has to close it.
        break;
      }
    }
    close(fd);
  }
  close(pidfd);
  return found;
}

// The scheduling policy of the agent's receive thread ("udp-reader"); -1 when not found.
int readerThreadPolicy(pid_t pid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Entries under task are thread ids, and on Linux sched_getscheduler accepts one, so this is
    // the policy of that thread and not of the whole process. Its own failure is also -1, which
    // callers treat as not found yet.
    if (name == "udp-reader") return sched_getscheduler(std::stoi(e.path().filename().string()));
  }
  return -1;
}

// Gives 0 when the file cannot be read.
int rmemMax() {
  std::ifstream f("/proc/sys/net/core/rmem_max");
  int v = 0;
  f >> v;
  return v;
}

// The parameter tells whether the agent receives the capabilities.
class Unprivileged : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. Root is needed to switch users and to
    // copy the agent's socket.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // The program and its crash library where the unprivileged user can read them.
    fs::permissions(dir_.path(), fs::perms(0755));
    const fs::path bin = ZEL_PROXY_BIN;
    for (const fs::path& f : {bin, bin.parent_path() / "libruptor.so"}) {
      // The file names are kept: the test starts the copy as "zel-proxy", and the library stays
      // beside the program as in the build directory.
      fs::copy_file(f, dir_.file(f.filename().string()), fs::copy_options::overwrite_existing);
      fs::permissions(dir_.file(f.filename().string()), fs::perms(0755));
    }
  }

  TempDir dir_;
};

TEST_P(Unprivileged, ForwardingMirroringReceiveBufferAndPriority) {
  const bool withCaps = GetParam();
  DataEndpoint endpoint;
  UdpSink mirror4(AF_INET);
  ASSERT_TRUE(mirror4.ok());
  const bool v6 = ipv6LoopbackUsable();
  // Optional because a UdpSink binds as soon as it is constructed, which must not happen without
  // IPv6.
  std::optional<UdpSink> mirror6;
  if (v6) mirror6.emplace(AF_INET6);

  const uint16_t rx = freePort(SOCK_DGRAM);
  Json cfg = forwardingAgentConfig(0, rx, endpoint.port());
  auto& nf = cfg["udp_proxy"]["netflow"];
  nf["pkts_batch_max_interval"] = 50'000'000;
  nf["traffic_mirroring"]["ipv4"] = {
      {"enabled", true}, {"dest_ip", "127.0.0.1"}, {"dest_port", mirror4.port()}};
  if (v6) {
    nf["traffic_mirroring"]["ipv6"] = {
        {"enabled", true}, {"dest_ip", "::1"}, {"dest_port", mirror6->port()}};
  }
  cfg["traffic_filter"] = {{"enable_allowlist", true},
                           {"ip_list", Json::array({Json{{"is_allowlist", true},
                                                         {"ip", "127.0.0.1"},
                                                         {"uuid", "uuid-1"},
                                                         {"tenant", "alpha"}},
                                                    Json{{"is_allowlist", true},
                                                         {"ip", "::1"},
                                                         {"uuid", "uuid-6"},
                                                         {"tenant", "alpha"}}})}};
  const std::string cfgPath = dir_.write("config.json", cfg.dump());
  // The agent runs as another user and has to be able to read its configuration.
  fs::permissions(cfgPath, fs::perms(0644));

  std::vector<std::string> args = {"--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups"};
  if (withCaps) {
    // Ambient capabilities are what a non-root user keeps when an ordinary program is executed,
    // and the kernel allows them only if they are inheritable too. Both options are therefore
    // needed.
    args.push_back(std::string("--inh-caps=") + kUnitCaps);
    args.push_back(std::string("--ambient-caps=") + kUnitCaps);
  }
  // The "--" ends setpriv's own options, so "-config-file" goes to the agent.
  args.insert(args.end(), {"--", dir_.file("zel-proxy"), "-config-file", cfgPath});
  // setpriv replaces itself with the agent, so the pid of this process is the agent's, which the
  // two helpers taking a pid depend on.
  Process agent(kSetpriv, ProcOptions(args, dir_.path()));
  ASSERT_TRUE(agent.waitForStdout("Start packet processing", 30s)) << agent.out() << agent.err();

  // Must match the program's output letter for letter, including its spelling. One branch below
  // looks for it, the other makes sure it is absent.
  const std::string refusal =
      "traffic mirroring, err: enabling traffic mirroring requires root privilages";
  // The receive buffer: 8 MiB asked, which the kernel reports doubled.
  const int fd = agentSocket(agent.pid(), rx);
  ASSERT_GE(fd, 0) << "the agent's UDP socket was not found";
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  // Closes the duplicate only; the agent's descriptor stays open.
  close(fd);

  // The receive thread may still be on its way when start-up prints its line.
  int policy = -1;
  // Retries while the helper returns -1. Valid policies start at 0, which is SCHED_OTHER.
  EXPECT_TRUE(eventually([&] { return (policy = readerThreadPolicy(agent.pid())) >= 0; }))
      << "no udp-reader thread";
  if (withCaps) {
    // Twice the 8 MiB asked for. With net_admin a process may go beyond the system limit rmem_max.
    EXPECT_EQ(rcvbuf, 16 * 1024 * 1024);
    EXPECT_EQ(policy, SCHED_FIFO);
  } else {
    // Without the capability the kernel cuts the request to rmem_max and then doubles it: a limit
    // of 212992 would give 425984. On a host whose limit is 8 MiB or more the full size is
    // possible, so there is nothing to compare.
    if (2 * rmemMax() < 16 * 1024 * 1024) {
      EXPECT_LT(rcvbuf, 16 * 1024 * 1024);
    }
    EXPECT_EQ(policy, SCHED_OTHER);
  }

  // Datagrams from 127.0.0.1, and from ::1: each family is mirrored by its own mirror.
  constexpr int kDatagrams = 20;
  // Returns the payloads in sending order for comparison with the mirror. The tag keeps the
  // families apart, so a datagram at the wrong mirror would be noticed.
  auto sendFrom = [&](int family, const std::string& tag) {
    std::vector<std::string> sent;
    const int tx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to4{};
    to4.sin_family = AF_INET;
    to4.sin_port = htons(rx);
    to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(rx);
    to6.sin6_addr = in6addr_loopback;
    for (int i = 0; i < kDatagrams; ++i) {
      sent.push_back(tag + "-" + std::to_string(i));
      const ssize_t n = family == AF_INET ? sendto(tx, sent.back().data(), sent.back().size(), 0,
                                                   reinterpret_cast<sockaddr*>(&to4), sizeof to4)
                                          : sendto(tx, sent.back().data(), sent.back().size(), 0,
                                                   reinterpret_cast<sockaddr*>(&to6), sizeof to6);
      EXPECT_GT(n, 0);
    }
    close(tx);
    return sent;
  };
  const std::vector<std::string> sent = sendFrom(AF_INET, "flow4");
  std::vector<std::string> sent6;
  if (v6) sent6 = sendFrom(AF_INET6, "flow6");
  // 40 with IPv6, 20 without.
  const size_t expected = sent.size() + sent6.size();

  // Forwarding works either way.
  auto posts = endpoint.waitFor(
      [&](const auto& p) {
        // The agent batches, so one post may carry several datagrams. The messages inside are
        // added up, and a body that does not decode adds nothing.
        size_t n = 0;
        for (const auto& post : p) {
          auto b = proxy::DecodeRequestBody(
              {reinterpret_cast<const uint8_t*>(post.body.data()), post.body.size()}, false);
          if (b) n += b->batch.numMessages;
        }
        return n >= expected;
      },
      20s);
  size_t forwarded = 0;
  for (const auto& post : posts) {
    auto b = proxy::DecodeRequestBody(
        {reinterpret_cast<const uint8_t*>(post.body.data()), post.body.size()}, false);
    if (b) forwarded += b->batch.numMessages;
  }
  // The wait ends at `expected` or more; equality here also catches datagrams forwarded twice.
  EXPECT_EQ(forwarded, expected);

  if (withCaps) {
    // Compares contents and order, not just the count.
    EXPECT_EQ(mirror4.receive(kDatagrams, 10s), sent) << "IPv4 mirror";
    if (v6) {
      EXPECT_EQ(mirror6->receive(kDatagrams, 10s), sent6) << "IPv6 mirror";
    }
    ProcResult r = agent.stop();
    EXPECT_EQ(r.out.find(refusal), std::string::npos) << r.out;
  } else {
    // An empty result needs a short wait to mean something. Forwarding has already been waited for
    // at this point, so mirrored copies would have had time to arrive.
    EXPECT_TRUE(mirror4.receive(1, 500ms).empty());
    // The output is searched after the stop, so lines printed up to the end are included.
    ProcResult r = agent.stop();
    EXPECT_NE(r.out.find("error configuring netflow IPv4 " + refusal), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UDP receive buffer is smaller than asked"), std::string::npos) << r.out;
  }
}

// Runs the test body twice. The lambda gives the runs readable names in place of indices; test
// names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Caps, Unprivileged, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? "WithTheUnitsCapabilities" : "WithoutCapabilities";
});

}  // namespace
}  // namespace zel::test
