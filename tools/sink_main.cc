// zel-sink: a loopback stand-in for the cloud's data endpoint and control plane.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "tools/sink.h"

int main(int argc, char** argv) {
  bool help = false;
  auto opts = zel::tools::parseSinkArgs(argc, argv, &help);
  if (!opts) {
    std::fprintf(stderr, "zel-sink: %s\n", opts.error().text().c_str());
    return 2;
  }
  if (help) return 0;
  // SIGINT and SIGTERM are taken by one thread with sigwait, so stopping the server
  // happens in ordinary code rather than in a signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string host = opts->host;
  zel::tools::SinkServer server(std::move(*opts), stdout);
  auto port = server.bind();
  if (!port) {
    std::fprintf(stderr, "zel-sink: %s\n", port.error().text().c_str());
    return 1;
  }
  if (host.find(':') != std::string::npos) {
    std::printf("listening on [%s]:%d\n", host.c_str(), *port);
  } else {
    std::printf("listening on %s:%d\n", host.c_str(), *port);
  }
  std::fflush(stdout);
  std::thread sig([&server, set] {
    int signo = 0;
    sigwait(&set, &signo);
    server.stop();
  });
  server.run();
  // run() also returns when the listener fails; wake the signal thread then.
  pthread_kill(sig.native_handle(), SIGTERM);
  sig.join();
  std::printf("%s\n", server.summaryLine().c_str());
  std::fflush(stdout);
  return 0;
}
