// Datagrams from exporters through the built program to the tenants' data endpoint: the
// allow/block list, per-tenant URLs and tokens, batch contents byte for byte and in order,
// with and without compression.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/zel_proxy/batch/batch_decoder.h"
#include "test_support/agent_config.h"
#include "test_support/data_endpoint.h"
#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Post = DataEndpoint::Post;

// An exporter: a UDP socket bound to its own loopback address.
class Exporter {
 public:
  // The source address is what the traffic filter matches, so each exporter binds its own; port 0
  // lets the kernel choose the port. ASSERT cannot be used in a constructor, so a failed bind is
  // recorded and the test goes on.
  explicit Exporter(const std::string& ip) : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << ip;
  }
  ~Exporter() { close(fd_); }
  void send(uint16_t port, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(payload.size()));
  }
  const std::string& ip() const { return ip_; }

 private:
  std::string ip_;
  int fd_ = -1;
};

// A case with an empty uuid gets no allow entry and is not recorded as sent, so any datagram of
// its that arrives breaks the final comparison.
struct ExporterCase {
  std::string ip;
  std::string uuid;    // empty: blocked
  std::string tenant;  // empty: blocked
};

// The name and rack must come back in the metadata of each post, where the test compares them.
Json allowEntry(const ExporterCase& e) {
  return Json{{"is_allowlist", true}, {"ip", e.ip},         {"name", "name-" + e.uuid},
              {"uuid", e.uuid},       {"tenant", e.tenant}, {"exporter_info", {{"rack", 7}}}};
}

// Used as a wait condition. A body that does not decode counts as nothing here; the test decodes
// each post again and fails on it there.
std::size_t countDatagrams(const std::vector<Post>& posts, bool compressed) {
  std::size_t n = 0;
  for (const Post& p : posts) {
    auto body = proxy::DecodeRequestBody(
        {reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size()}, compressed);
    if (body) n += body->batch.numMessages;
  }
  return n;
}

class ProxyForwarding : public ::testing::TestWithParam<bool> {};

TEST_P(ProxyForwarding, AllowedDatagramsArriveWholeInOrderUnderTheirTenant) {
  const bool compressed = GetParam();
  DataEndpoint endpoint;
  const uint16_t rxPort = freePort(SOCK_DGRAM);
  ASSERT_NE(rxPort, 0);

  const std::vector<ExporterCase> exporters = {
      {"127.0.0.2", "uuid-2", "alpha"},
      {"127.0.0.3", "uuid-3", "alpha"},
      {"127.0.0.4", "uuid-4", "beta"},
      {"127.0.0.5", "", ""},  // listed as blocked
      {"127.0.0.6", "", ""},  // in no list
  };
  Json cfg = forwardingAgentConfig(0, rxPort, endpoint.port());
  cfg["device_id"] = "agent-7";
  Json& nf = cfg["udp_proxy"]["netflow"];
  nf["is_compress"] = compressed;
  // Two posts may be under way at once. The test reads each exporter's order from the order of the
  // posts, so parallel sending must not disturb it.
  nf["http_tx_parallel"] = 2;
  nf["receive_pkt_queue_size"] = 1024;          // every datagram of the test fits the ring
  nf["pkts_batch_max_interval"] = 100'000'000;  // 100 ms
  nf["pkts_batch_max_chunk_size"] = 4096;
  nf["pkts_batch_max_chunks"] = 4;  // several batches per exporter
  Json list = Json::array();
  for (const auto& e : exporters) {
    if (!e.uuid.empty()) list.push_back(allowEntry(e));
  }
  list.push_back(Json{{"is_blocklist", true}, {"ip", "127.0.0.5"}, {"tenant", "alpha"}});
  cfg["traffic_filter"] = {{"enable_allowlist", true}, {"ip_list", list}};
  // beta is left out on purpose: its posts must carry no Authorization header.
  cfg["tenants"] = {{"alpha", {{"jwt", "tok-alpha"}}}};

  TempDir dir;
  const std::string cfgPath = dir.write("zel-proxy.json", cfg.dump());
  Process proc(ZEL_PROXY_BIN, ProcOptions({"-config-file", cfgPath}, dir.path()));
  // Nothing may be sent before this point, since UDP datagrams to a port not yet open are lost.
  ASSERT_TRUE(proc.waitForStdout("Start packet processing", 20s)) << proc.out() << proc.err();

  // Round robin over the exporters, each datagram naming its sender and sequence, with
  // sizes from a few bytes to well over a chunk's worth of small ones.
  std::vector<std::unique_ptr<Exporter>> socks;
  // Same order as exporters, so socks[x] sends for exporters[x].
  for (const auto& e : exporters) socks.push_back(std::make_unique<Exporter>(e.ip));
  constexpr int kPerExporter = 60;
  std::map<std::string, std::vector<std::string>> sent;  // uuid -> datagrams in order
  for (int i = 0; i < kPerExporter; ++i) {
    for (std::size_t x = 0; x < exporters.size(); ++x) {
      std::string payload = exporters[x].ip + "#" + std::to_string(i) + "#";
      // The filler is 0 to 1399 bytes: for i = 38 and x = 0, 1406 % 1400 gives 6 bytes of 'm'.
      // With the prefix and the two closing bytes, a datagram has at most 1414 bytes and fits a
      // 1500-byte MTU.
      payload.append(static_cast<std::size_t>((i * 37 + static_cast<int>(x) * 101) % 1400),
                     static_cast<char>('a' + (i + x) % 26));
      // A zero byte and 0xff, which is never valid in UTF-8, show that payloads are carried as
      // bytes and not as text.
      payload.push_back('\0');
      payload.push_back(static_cast<char>(0xff));
      socks[x]->send(rxPort, payload);
      if (!exporters[x].uuid.empty()) sent[exporters[x].uuid].push_back(payload);
    }
  }
  // Three allowed exporters with 60 datagrams each: 180. The 3 has to follow the exporter list.
  const std::size_t expected = 3 * kPerExporter;

  // The condition is "at least", so surplus datagrams do not hold up the wait; the size checks per
  // uuid catch them later.
  std::vector<Post> posts = endpoint.waitFor(
      [&](const std::vector<Post>& p) { return countDatagrams(p, compressed) >= expected; }, 30s);

  std::map<std::string, std::vector<std::string>> got;
  for (const Post& p : posts) {
    SCOPED_TRACE(p.path);
    const std::string prefix = "/zel/public/data/";
    ASSERT_EQ(p.path.rfind(prefix, 0), 0u);
    // The tenant is the path segment after the prefix. In "/zel/public/data/alpha/0/..." the
    // prefix has 17 characters and the next slash is at 22, which leaves the 5 of "alpha". The
    // check below then fixes the rest of the path.
    const std::string tenant =
        p.path.substr(prefix.size(), p.path.find('/', prefix.size()) - prefix.size());
    EXPECT_EQ(p.path, prefix + tenant + "/0/agent-7/post_file");
    if (tenant == "alpha") {
      EXPECT_EQ(p.authorization, std::optional<std::string>("Bearer tok-alpha"));
    } else {
      EXPECT_EQ(tenant, "beta");
      // Comparing with nullopt tells a missing header from an empty one.
      EXPECT_EQ(p.authorization, std::nullopt) << "a tenant without a token got a header";
    }
    EXPECT_EQ(p.contentEncoding.has_value(), compressed);
    EXPECT_EQ(p.fileName.ends_with(".ipfix.gz"), compressed) << p.fileName;

    auto body = proxy::DecodeRequestBody(
        {reinterpret_cast<const uint8_t*>(p.body.data()), p.body.size()}, compressed);
    ASSERT_TRUE(body) << body.error().text();
    const Json meta = Json::parse(body->metadata.json);
    for (const auto& chunk : body->batch.chunks) {
      for (const auto& m : chunk.messages) {
        const std::string uuid(m.uuid);
        // Has to stop the test on failure: meta is const, and operator[] on a const object with a
        // missing key is undefined.
        ASSERT_TRUE(meta.contains(uuid)) << body->metadata.json;
        EXPECT_EQ(meta[uuid]["name"], "name-" + uuid);
        EXPECT_EQ(meta[uuid]["info"]["rack"], 7);
        // Only uuid-4 belongs to beta, so a datagram posted under another tenant's path fails
        // here.
        const std::string owner = uuid == "uuid-4" ? "beta" : "alpha";
        EXPECT_EQ(tenant, owner) << uuid;
        // Copied, because body ends with this pass of the loop while got is compared after it.
        got[uuid].emplace_back(reinterpret_cast<const char*>(m.datagram.data()), m.datagram.size());
      }
    }
  }
  // With two tenants, four or more posts mean that at least one tenant's data was split, so order
  // is also checked across posts.
  EXPECT_GT(posts.size(), 3u);
  // Every allowed datagram, byte for byte, in the order its exporter sent it; nothing from
  // the blocked senders.
  EXPECT_EQ(got.size(), 3u);
  for (const auto& [uuid, datagrams] : sent) {
    SCOPED_TRACE(uuid);
    // Must be fatal, as the loop below indexes both lists by the same i.
    ASSERT_EQ(got[uuid].size(), datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      ASSERT_EQ(got[uuid][i], datagrams[i]) << "datagram " << i;
    }
  }
  ProcResult r = proc.stop();
  // Tokens never reach the log or the start-up header.
  EXPECT_EQ(r.out.find("tok-alpha"), std::string::npos);
  // Shows that the configuration was printed with its secrets masked; without this, the check
  // above would also pass if nothing had been printed.
  EXPECT_NE(r.out.find("<redacted>"), std::string::npos);
}

// The parameter sets is_compress; gtest allows only letters, digits and underscores in these
// names.
INSTANTIATE_TEST_SUITE_P(Modes, ProxyForwarding, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Zstd" : "Plain"; });

TEST(ProxyStartup, UnusableReceivePortIsFatal) {
  // Hold the port on the IPv4 any address: the program's dual-stack socket cannot bind it.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // The bind asked for port 0, so the port the kernel chose is read back here for the
  // configuration.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Json cfg;
  cfg["rpc_port"] = 0;
  cfg["logger"]["file_name"] = "stdout";
  cfg["control_cfg"]["enabled"] = false;
  cfg["udp_proxy"]["netflow"]["rx_udp_port"] = ntohs(a.sin_port);
  TempDir dir;
  const std::string cfgPath = dir.write("zel-proxy.json", cfg.dump());
  // fd must stay open until this returns, or the port would be free and the program could start.
  ProcResult r = runProcess(ZEL_PROXY_BIN, ProcOptions({"-config-file", cfgPath}, dir.path()));
  close(fd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Failed to create zel-proxy plugin! err: error creating netflow udp "
                       "proxy: failed to create UDP veth, err: "),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace zel::test
