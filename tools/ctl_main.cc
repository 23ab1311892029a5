// zel-ctl: the agent's management API from the command line.
#include <signal.h>

#include <cstdio>

#include "tools/ctl.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool help = false;
  auto opts = zel::tools::parseCtlArgs(argc, argv, &help);
  if (!opts) {
    std::fprintf(stderr, "zel-ctl: %s\n", opts.error().text().c_str());
    return 2;
  }
  if (help) return 0;
  const int rc = zel::tools::RunCtl(*opts, stdout, stderr);
  std::fflush(stdout);
  return rc;
}
