// Runs build/zel-loadgen against a UDP socket of the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "test_support/proc.h"
#include "tools/netflow_v9.h"
#include "tools/test_support.h"

namespace zel::tools {
namespace {

using namespace std::chrono_literals;
using test::Process;
using testing::toolArgs;

// A counted burst from three exporters arrives from three distinct 127.0.0.x sources,
// each with its template first, consecutive sequence numbers and the chosen size.
TEST(LoadgenIntegration, CountedBurstFromThreeExporters) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  constexpr int kCount = 40, kSize = 200;
  Process gen(
      ZEL_LOADGEN_BIN,
      toolArgs({"--target", "127.0.0.1:" + std::to_string(port), "--exporters", "3", "--src-base",
                "127.0.0.31", "--count", std::to_string(kCount), "--rate", "4000", "--size",
                std::to_string(kSize), "--template-every", "15", "--json"}));

  struct Seen {
    int count = 0, templates = 0;
    uint32_t nextSeq = 0;
    bool inOrder = true, sizesOk = true, firstIsTemplate = false;
    uint16_t port = 0;
  };
  std::map<std::string, Seen> bySource;
  int total = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<uint8_t> d(70000);
  while (total < 3 * kCount && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_GT(n, 20);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    auto& s = bySource[ip];
    const uint32_t seq = (uint32_t{d[12]} << 24) | (uint32_t{d[13]} << 16) | (d[14] << 8) | d[15];
    const bool tmpl = d[20] == 0 && d[21] == 0;
    if (s.count == 0) {
      s.firstIsTemplate = tmpl;
      s.port = ntohs(from.sin_port);
    }
    s.inOrder = s.inOrder && seq == s.nextSeq;
    s.nextSeq = seq + 1;
    s.templates += tmpl;
    s.sizesOk = s.sizesOk && static_cast<std::size_t>(n) ==
                                 (tmpl ? kV9TemplateDatagramSize : std::size_t{kSize});
    ++s.count;
    ++total;
  }
  ::close(fd);
  ASSERT_EQ(gen.wait(10s).exitCode, 0);

  ASSERT_EQ(bySource.size(), 3u);
  for (const char* src : {"127.0.0.31", "127.0.0.32", "127.0.0.33"}) {
    SCOPED_TRACE(src);
    const auto& s = bySource[src];
    EXPECT_EQ(s.count, kCount);
    EXPECT_TRUE(s.firstIsTemplate);
    EXPECT_EQ(s.templates, 3);  // first, then after 15 and 30 data datagrams
    EXPECT_TRUE(s.inOrder);
    EXPECT_TRUE(s.sizesOk);
  }

  // The report says the same.
  const auto lines = test::completeLines(gen.out());
  ASSERT_FALSE(lines.empty());
  auto rep = nlohmann::json::parse(lines.back());
  EXPECT_EQ(rep["datagrams"], 3 * kCount);
  EXPECT_EQ(rep["errors"], 0);
  ASSERT_EQ(rep["exporters"].size(), 3u);
  for (const auto& e : rep["exporters"]) {
    const std::string addr = e["address"];
    EXPECT_EQ(e["datagrams"], kCount);
    EXPECT_EQ(e["templates"], 3);
    EXPECT_EQ(e["port"], bySource[addr].port);
  }
}

// Bad options end with status 2 and a message, before anything is sent.
TEST(LoadgenIntegration, RejectsBadOptions) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--exporters", "2"},
                                        {"--target", "127.0.0.1:9", "--size", "10"},
                                        {"--target", "127.0.0.1"},
                                        {"--target", "127.0.0.1:9", "--bogus"}}) {
    Process gen(ZEL_LOADGEN_BIN, toolArgs(args));
    EXPECT_EQ(gen.wait(10s).exitCode, 2) << args[0];
  }
}

}  // namespace
}  // namespace zel::tools
