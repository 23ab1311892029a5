// Under a memory limit any allocation of the server can fail: in the C callbacks that take
// connections and requests in, in a worker building the answer. Each failure must cost
// that connection only (closed, or answered 500) and be counted; the server goes on.
//
// This binary replaces the global allocator so that allocations can be made to fail on the
// server's threads while the test's own thread (the client) allocates normally, so it is
// built on its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "core/allocator_hook_testing.h"
#include "core/event_http_server.h"

namespace {

enum class Failing { None, Workers, AllButTheTest };
std::atomic<Failing> gFailing{Failing::None};
thread_local bool tTheTest = false;
constexpr const char* kWorkerName = "oom-worker";

bool isWorker() {
  thread_local int worker = -1;  // decided once per thread, without allocating
  if (worker < 0) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    worker = std::strcmp(name, kWorkerName) == 0 ? 1 : 0;
  }
  return worker == 1;
}

}  // namespace

void* zel::alloc_hook::allocate(std::size_t n) {
  const Failing f = gFailing.load(std::memory_order_relaxed);
  if ((f == Failing::AllButTheTest && !tTheTest) || (f == Failing::Workers && isWorker())) {
    throw std::bad_alloc();
  }
  return plainAllocate(n);
}

namespace zel {
namespace {

// One request on a fresh connection; what came back before the server closed it ("" when
// it closed without answering).
std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

const std::string kPost =
    "POST /x?a=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

TEST(EventHttpServerOutOfMemory, AFailedAllocationCostsOneConnectionAndIsCounted) {
  tTheTest = true;
  HttpServerCounters counters;
  HttpServerLimits limits;
  limits.SetDefault();
  std::atomic<bool> throwOwn{false};
  EventHttpServer server({.limits = limits, .workers = 2, .name = kWorkerName,
                          .counters = &counters},
                         [&](const httplib::Request& req, httplib::Response& res) {
                           if (throwOwn.load()) throw std::bad_alloc();
                           res.set_content("got " + req.body, "text/plain");
                         });
  int port = 0;
  const int fd = listenTcp("127.0.0.1", 0, port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server.Start(fd));
  ASSERT_NE(exchange(port, kPost).find("got hello"), std::string::npos);

  struct Case {
    const char* what;
    Failing failing;
    bool handlerThrows;
    const char* answer;  // the status line, or "" for a connection closed unanswered
    bool counted;
  };
  const Case cases[] = {
      // The handler's own failure: the server still has the memory for a 500.
      {"the handler runs out", Failing::None, true, "HTTP/1.1 500", false},
      // Not even the 500 can be built: the connection is closed.
      {"the workers run out", Failing::Workers, false, "", true},
      // The event thread cannot take the connection or the request in.
      {"every server thread runs out", Failing::AllButTheTest, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = counters.OutOfMemory.load();
    throwOwn = c.handlerThrows;
    gFailing = c.failing;
    const std::string got = exchange(port, kPost);
    gFailing = Failing::None;
    throwOwn = false;
    if (*c.answer == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.substr(0, 12), c.answer) << got;
    }
    EXPECT_EQ(counters.OutOfMemory.load() > before, c.counted);
    // The server goes on as before.
    EXPECT_NE(exchange(port, kPost).find("got hello"), std::string::npos);
  }
  EXPECT_TRUE(server.Stop(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace zel
