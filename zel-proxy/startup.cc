#include "zel-proxy/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/log.h"
#include "zel-proxy/config_loader.h"
#include "zel-proxy/options.h"
#include "zel-proxy/resources.h"
#include "zel-proxy/version.h"

namespace zel::app {

namespace {

int clampToInt(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

void flushOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

void fatal(std::string_view msg) {
  std::cout << msg;
  flushOutput();
  std::fflush(stderr);
  std::_Exit(1);
}

int run(const ConfigParams& cfg) {
  printHeader(cfg, std::cout);
  flushOutput();

  // The runtime starts here, in this order: seed the random generators from the wall
  // clock; create the thread context with cfg.rpc_port (deleted on every exit from run);
  // get or create the plugin "Proxy" ("Failed to create zel-proxy plugin!") and call its
  // OnCreate with the proxy section ("Failed to create zel-proxy plugin! err: %v");
  // setResourcesConstraints and the CPU limiter (cpu_limit_percent_cpus_avg, 333 ms,
  // 3 samples, this process); start the limiter's measuring; when rpc_port is not 0, the
  // RPC repository's flags (verbose = rpc_verbose, capture off) and the RPC thread; then
  // the main loop, which returns after a shutdown request.
  setResourcesConstraints(cfg);

  // Until the runtime is wired in, the agent idles; a termination signal ends it.
  for (;;) pause();
}

int main(int argc, char** argv) {
  ParsedArgs parsed = parseArgs(argc, argv, std::cerr);
  if (parsed.exitStatus) return *parsed.exitStatus;
  const Args& args = parsed.args;

  // -version answers before anything else, -dump-default-config included.
  if (args.version) {
    PrintVersion(std::cout);
    flushOutput();
    return 0;
  }
  if (args.dumpDefaultConfig) {
    if (auto r = DumpDefaultConfig(std::cout); !r) fatal(r.error().text());
    flushOutput();
    return 1;
  }

  auto cfg = loadConfiguration(args, std::cout);
  if (!cfg) fatal(cfg.error().text());
  flushOutput();

  // No logger may exist before this point.
  SetLoggerOutput(cfg->logger.file_name, clampToInt(cfg->logger.max_size),
                  clampToInt(cfg->logger.max_backups));

  // Crash handler: when cfg->crash_report.service_url is not empty, install it with
  // (logger.file_name, crash_report.service_url, VerBuild, VerBuildCommit).

  return run(*cfg);
}

}  // namespace zel::app
