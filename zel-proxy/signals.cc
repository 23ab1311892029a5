#include "zel-proxy/signals.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace zel::app {
namespace {

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

struct Watcher {
  std::mutex mu;  // held while an action runs
  SignalActions actions;
  bool stopAsked = false;
};

Watcher& watcher() {
  // Never destroyed: the watcher thread outlives main.
  static Watcher* w = new Watcher;
  return *w;
}

// The signal's default action, now: the process ends as if the agent did not handle it.
[[noreturn]] void endWith(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  std::_Exit(128 + sig);  // not reached for SIGTERM and SIGINT
}

void runStop() {
  Watcher& w = watcher();
  std::lock_guard lk(w.mu);
  if (w.actions.stop) w.actions.stop();
}

void runReload() {
  Watcher& w = watcher();
  std::lock_guard lk(w.mu);
  if (w.actions.reload) w.actions.reload();
}

void watch() {
  pthread_setname_np(pthread_self(), "signals");
  const sigset_t set = serviceSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      runReload();
      continue;
    }
    Watcher& w = watcher();
    bool second = false;
    {
      // Not under w.mu: a running action may hold it for a while.
      static std::mutex askMu;
      std::lock_guard lk(askMu);
      second = w.stopAsked;
      w.stopAsked = true;
    }
    if (second) endWith(sig);
    std::thread(runStop).detach();
  }
}

}  // namespace

void blockServiceSignals() {
  const sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startSignalWatcher(SignalActions actions) {
  static std::once_flag once;
  std::call_once(once, [&] {
    {
      std::lock_guard lk(watcher().mu);
      watcher().actions = std::move(actions);
    }
    std::thread(watch).detach();
  });
}

void clearSignalActions() {
  Watcher& w = watcher();
  std::lock_guard lk(w.mu);
  w.actions = {};
}

}  // namespace zel::app
