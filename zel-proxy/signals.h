// The process signals the agent acts on, taken by one watcher thread with sigwait; no
// work runs in a signal handler.
//
//   SIGTERM, SIGINT  the first asks for an orderly stop (the main loop ends, then the
//                    sender drains); a second one ends the process at once with the
//                    signal's default action.
//   SIGHUP           reloads the configuration file.
//
//   blockServiceSignals();            // first thing in main, before any thread starts
//   ...
//   startSignalWatcher({.stop = ..., .reload = ...});
//   ctx->MainLoop(...);
//   clearSignalActions();             // before what the actions use goes away
//
// blockServiceSignals must run before any other thread exists: threads inherit the mask,
// so the signals stay pending for the watcher instead of killing the process or landing
// on an arbitrary thread.
#pragma once

#include <functional>

namespace zel::app {

struct SignalActions {
  // The first SIGTERM or SIGINT; runs on a short-lived thread of its own so that the
  // watcher can take a second signal while it waits for the main loop.
  std::function<void()> stop;
  // SIGHUP; runs on the watcher thread, one reload at a time.
  std::function<void()> reload;
};

void blockServiceSignals();
// Starts the watcher (once; it waits for signals until the process ends).
void startSignalWatcher(SignalActions actions);
// Forgets the actions, waiting for one that is running; later signals but a second stop
// request do nothing. Call on the main thread after the main loop has ended (a running
// action then returns at once).
void clearSignalActions();

}  // namespace zel::app
