// zel-loadgen: NetFlow v9-shaped load from several exporter addresses.
#include <signal.h>

#include <atomic>
#include <cstdio>

#include "tools/loadgen.h"

namespace {
std::atomic<bool> gStop{false};
void onSignal(int) {
  gStop.store(true, std::memory_order_relaxed);
}
}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  auto opts = zel::tools::parseLoadGenArgs(argc, argv, &help);
  if (!opts) {
    std::fprintf(stderr, "zel-loadgen: %s\n", opts.error().text().c_str());
    return 2;
  }
  if (help) return 0;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  auto rep = zel::tools::RunLoadGen(*opts, gStop);
  if (!rep) {
    std::fprintf(stderr, "zel-loadgen: %s\n", rep.error().text().c_str());
    return 1;
  }
  const std::string text = opts->json ? reportJson(*rep) : reportText(*rep);
  std::fputs(text.c_str(), stdout);
  return 0;
}
