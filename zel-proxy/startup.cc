#include "zel-proxy/startup.h"

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "core/cpu_limiter.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/rand_seq.h"
#include "core/thread_ctx.h"
#include "crashpad/crashpad.h"
#include "plugins/zel_proxy/control/control_response.h"
#include "plugins/zel_proxy/proxy_methods.h"
#include "plugins/zel_proxy/zel_proxy_plugin.h"
#include "rpcserver/core_methods.h"
#include "rpcserver/http_rpc_server.h"
#include "rpcserver/metrics_service.h"
#include "zel-proxy/config_loader.h"
#include "zel-proxy/options.h"
#include "zel-proxy/resources.h"
#include "zel-proxy/service_notify.h"
#include "zel-proxy/signals.h"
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

// The servers' connection caps are in the thousands: the soft limit of open files goes up
// to the hard one (often 1024 against 500000 or more), so the caps, not the limit, bound
// the connections.
void raiseOpenFilesLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// The batch pool's budget is the largest memory the agent's own input can make it hold:
// under a memory limit it gets a quarter of the limit, leaving the rest for the reader's
// ring, the workers' request buffers, thread stacks, the servers and the heap.
void fitBatchBudgetToMemoryLimit(ConfigParams& cfg, std::ostream& out) {
  const uint64_t percent = cfg.resources_limits.mem_limit_percent;
  if (percent == 0) return;
  const uint64_t limit = memoryLimitBytes(percent, getTotalSystemMemory());
  const auto share = static_cast<int64_t>(std::min<uint64_t>(limit / 4, INT64_MAX));
  int64_t& budget = cfg.udp_proxy.netflow.pkts_batch_max_mem;
  if (budget > 0 && budget <= share) return;
  out << "pkts_batch_max_mem " << budget << " capped to " << share
      << " (a quarter of the memory limit of " << limit << " bytes)\n";
  budget = share;
}

// SIGHUP: the configuration file again, applied as a control-plane answer would be. A
// file that does not load leaves everything as it runs.
void reloadConfiguration(const Args& args, proxy::ZelProxyS& plugin) {
  const Logger& log = plugin.GetLogger();
  log.info("Reloading the configuration", {F("file", args.configFile)});
  std::ostringstream notes;
  auto cfg = loadConfiguration(args, notes);
  if (!cfg) {
    log.error("Configuration reload failed, the running configuration is kept",
              {F("file", args.configFile), F("err", cfg.error().text())});
    return;
  }
  if (!plugin.ZelProxyControl) return;
  if (auto r = plugin.ZelProxyControl->ApplyResponse(proxy::ResponseFromConfig(*cfg)); !r) {
    log.warn("Configuration not reloaded: the agent is stopping");
    return;
  }
  log.info("Configuration reloaded", {F("file", args.configFile)});
}

}  // namespace

void fatal(std::string_view msg) {
  std::cout << msg;
  flushOutput();
  std::fflush(stderr);
  std::_Exit(1);
}

int run(const Args& args, ConfigParams cfg) {
  fitBatchBudgetToMemoryLimit(cfg, std::cout);
  printHeader(cfg, std::cout);
  flushOutput();

  SeedProcessRand(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                        std::chrono::nanoseconds(1)));

  std::unique_ptr<CThreadCtx> ctx = CThreadCtx::NewThreadCtx(cfg.rpc_port);
  rpcserver::AttachHttpRpc(*ctx, cfg.rpc_bind_address).SetLimits(cfg.rpc_limits);
  raiseOpenFilesLimit();

  PluginBase* base = ctx->GetPluginCtx().GetOrCreate(proxy::kProxyPluginName);
  if (base == nullptr) fatal("Failed to create zel-proxy plugin!\n");
  auto* proxyPlugin = dynamic_cast<proxy::ZelProxyS*>(base);
  ZEL_CHECK(proxyPlugin != nullptr && base->ext<proxy::ZelProxyS>() == proxyPlugin,
            "plugin \"Proxy\" is not the proxy plugin");
  if (auto r = proxyPlugin->OnCreate(cfg); !r) {
    fatal("Failed to create zel-proxy plugin! err: " + r.error().text() + "\n");
  }
  // The CPU limiter reports throttling through the proxy's logger.
  Logger proxyLogger = proxyPlugin->GetLogger();

  setResourcesConstraints(cfg);

  // The limiter is published to every busy thread, and some (readers, workers) outlive the
  // main loop: it lives until the process ends and is never destroyed.
  auto* limiter = new ThrottleAwareCpuLimiter(
      CpuLimiterSettings{
          .maxPercent = static_cast<double>(cfg.resources_limits.cpu_limit_percent_cpus_avg),
          .interval = std::chrono::milliseconds(333),
          .measurements = 3},
      proxyLogger);
  (void)limiter->Start();  // without measuring, the gate stays open

  // The management server, only when a port is configured.
  if (cfg.rpc_port != 0) {
    ctx->SetRpcParams(cfg.rpc_verbose, false);
    ctx->StartRpcThread();
  }

  CThreadCtx* tctx = ctx.get();
  startSignalWatcher({.stop = [tctx] {
                        (void)runOnMainThread(tctx->GetTasksMgr(), [tctx] { tctx->Shutdown({}); });
                      },
                      .reload = [&args, proxyPlugin] { reloadConfiguration(args, *proxyPlugin); }});

  {
    // Readiness and watchdog keep-alives for a service manager, sent from the main loop.
    ServiceNotifier notifier(ctx->GetTimerCtx());
    ctx->MainLoop(nullptr, limiter);
  }
  clearSignalActions();
  // Let the reply to the request that ended the loop reach its client; turn others away.
  if (RpcServerIF* rpc = ctx->GetRpc()) rpc->Stop();
  // The open and queued batches are posted (within stop_drain_timeout) before the end.
  proxyPlugin->Shutdown();
  SyncLoggers();
  ctx->Delete();
  return 0;
}

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask (see signals.h).
  blockServiceSignals();
  installBuildInfo();
  rpcserver::registerCoreMethods();
  proxy::registerProxyMethods();
  // Metric names and the metrics path of this program (only when export is enabled).
  if (metrics::prometheusEnabled()) metrics::prometheusRegisterer().SetNamespace("zel", "Proxy");
  rpcserver::RegisterPrometheusService("zel-proxy");
  // Explicit registration: static archives would drop self-registering initialisers.
  proxy::registerBuiltinPlugins();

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
  // -check-config: the same loading and validation as a start, then nothing is started.
  if (args.checkConfig) {
    std::cout << "configuration OK\n";
    flushOutput();
    return 0;
  }
  flushOutput();

  // No logger may exist before this point.
  SetLoggerOutput(cfg->logger.file_name, clampToInt(cfg->logger.max_size),
                  clampToInt(cfg->logger.max_backups));

  if (!cfg->crash_report.service_url.empty()) {
    const BuildInfo& info = buildInfo();
    if (auto r = crashpad::install(cfg->logger.file_name, cfg->crash_report.service_url,
                                   info.VerBuild, info.VerBuildCommit);
        !r) {
      // Without crash reporting the agent still does its job: say so and go on.
      std::cout << "Crash reporting not installed: " << r.error().text() << "\n";
      flushOutput();
    }
  }

  int status = run(args, std::move(*cfg));
  // Other threads (tick source, readers, workers) may still run: end the process without
  // running static destructors under them. The loggers were flushed by the main loop.
  flushOutput();
  std::_Exit(status);
}

}  // namespace zel::app
