// Async handlers: named messages from any thread, dispatched on the main thread.
//
// Any thread may post a message with `AsyncHandlerMgr::SendToMain`; the main loop takes
// each one from the manager's queue (capacity 40000) and calls `Handle`, which passes it
// to the handler registered under the message's name. Handlers are created once, when
// the manager is created, from a process-wide registry of creator functions:
//
//   RegisterAsyncHandler("MyFeature", [] () -> Result<std::unique_ptr<IAsyncHandler>> {
//     return std::make_unique<MyFeatureHandler>();
//   });                                    // at start-up, before the thread context exists
//   ...
//   tctx.GetAsyncHandlerMgr().SendToMain(
//       std::make_unique<AsyncHandlerDataType>(AsyncHandlerDataType{"MyFeature", value}));
//
// The registry always holds the side-job completion handler under "SideJobMgr"
// (core/side_job.h). Registering a name twice aborts the process.
//
// Ownership and threads: the thread context owns the manager. `SendToMain` and `GetC`
// may be used from any thread; everything else (handlers, their map, the error counters,
// `Handle`, `DrainChannel`, `Close`) belongs to the main thread. `sentToMain` is the only
// counter written off the main thread: it is atomic and alone on its cache line.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chan.h"
#include "core/counters.h"
#include "core/error.h"
#include "core/log.h"

namespace zel {

class CThreadCtx;

// One message: the name of the handler it is for, and its payload.
struct AsyncHandlerDataType {
  std::string Name;
  std::any Data;
};
// Messages travel by reference: the queue holds pointers, so its 40000 places cost little.
using AsyncHandlerMsg = std::unique_ptr<AsyncHandlerDataType>;

class IAsyncHandler {
 public:
  virtual ~IAsyncHandler() = default;
  // Called once when the manager closes.
  virtual Result<void> Close() = 0;
  // The handler's counters, or null. The database must live as long as the handler.
  virtual CCounterDb* GetCountersDb() = 0;
  // Main thread: handles one message addressed to this handler.
  virtual Result<void> Handle(CThreadCtx& tctx, AsyncHandlerDataType& msg) = 0;
};

using AsyncHandlerCreatorCb = std::function<Result<std::unique_ptr<IAsyncHandler>>()>;

// Handler names and their creators. Thread-safe.
class AsyncHandlerRegistry {
 public:
  // Aborts with "RegisterAsyncHandler failed. Handler with the same name already
  // registered: <name>" when the name is taken.
  void Register(std::string name, AsyncHandlerCreatorCb creator);
  // A copy of the entries (name order).
  std::map<std::string, AsyncHandlerCreatorCb> Entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AsyncHandlerCreatorCb> creators_;
};

// The process-wide registry; it starts with the side-job completion handler.
AsyncHandlerRegistry& GlobalAsyncHandlerRegistry();
// Registers in the process-wide registry (call at start-up, before the thread context).
void RegisterAsyncHandler(std::string name, AsyncHandlerCreatorCb creator);

struct AsyncHandlerMgrCounters {
  static constexpr size_t kCacheLine = 64;

  // Written by every sending thread: alone on its cache line.
  alignas(kCacheLine) std::atomic<uint64_t> sentToMain{0};
  // Main thread only.
  alignas(kCacheLine) uint64_t errHandling = 0;
  uint64_t errInvalidData = 0;
  uint64_t errCreatingHandler = 0;
  uint64_t errClosing = 0;
};

class AsyncHandlerMgr {
 public:
  static constexpr size_t kChannelCapacity = 40000;

  // Creates the queue, the logger and every handler of the process-wide registry. The
  // first creator that fails makes the whole creation fail with its error.
  static Result<std::unique_ptr<AsyncHandlerMgr>> NewAsyncHandlerMgr();
  // The same from a given registry.
  static Result<std::unique_ptr<AsyncHandlerMgr>> NewAsyncHandlerMgr(
      const AsyncHandlerRegistry& registry);

  ~AsyncHandlerMgr();
  AsyncHandlerMgr(const AsyncHandlerMgr&) = delete;
  AsyncHandlerMgr& operator=(const AsyncHandlerMgr&) = delete;

  // Any thread: queues the message for the main loop, waiting while the queue is full,
  // and counts it in sentToMain. False (nothing counted, message dropped) once the
  // manager is closed, or for a null message.
  bool SendToMain(AsyncHandlerMsg msg);
  // The same, but a wait for room ends (false, message dropped) once `stop` is set: for
  // worker threads that must not outlive their owner's Close behind a full queue.
  bool SendToMainUnless(AsyncHandlerMsg msg, const std::atomic<bool>& stop);

  // Main thread: passes the message to the handler registered under its name. Errors:
  // the handler's own (counted in errHandling) or, without a handler, "AsyncHandler: Bad
  // or missing handler, name=<name> handler=<nil>" (counted in errInvalidData).
  Result<void> Handle(CThreadCtx& tctx, AsyncHandlerDataType& msg);

  // The queue the main loop waits on.
  Chan<AsyncHandlerMsg>& GetC() noexcept { return channel_; }
  // Takes and drops messages until the queue is empty.
  void DrainChannel();

  // "Async Handler": the database "Async Handler Mgr", then each handler's database.
  CCounterDbVec& GetCountersDbVec() noexcept { return cdbv_; }
  const AsyncHandlerMgrCounters& Counters() const noexcept { return counters_; }

  // Main thread: closes every handler (errors counted in errClosing) and the queue;
  // senders are refused from then on. Idempotent.
  void Close();

 private:
  AsyncHandlerMgr();

  AsyncHandlerMgrCounters counters_;
  Logger logger_;
  Chan<AsyncHandlerMsg> channel_{kChannelCapacity};
  std::unordered_map<std::string, std::unique_ptr<IAsyncHandler>> handlersMap_;
  CCounterDb db_{"Async Handler Mgr"};
  CCounterDbVec cdbv_{"Async Handler"};
  bool closed_ = false;
};

}  // namespace zel
