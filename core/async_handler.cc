#include "core/async_handler.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/side_job.h"

namespace zel {

void AsyncHandlerRegistry::Register(std::string name, AsyncHandlerCreatorCb creator) {
  std::lock_guard lk(mu_);
  if (creators_.contains(name)) {
    ZEL_PANIC("RegisterAsyncHandler failed. Handler with the same name already registered: " +
              name);
  }
  creators_.emplace(std::move(name), std::move(creator));
}

std::map<std::string, AsyncHandlerCreatorCb> AsyncHandlerRegistry::Entries() const {
  std::lock_guard lk(mu_);
  return creators_;
}

AsyncHandlerRegistry& GlobalAsyncHandlerRegistry() {
  // Built on first use rather than by static initialisers, which a static library may
  // leave out of the program. Never destroyed: other threads may still look it up while
  // the process exits.
  static AsyncHandlerRegistry* const registry = [] {
    auto* r = new AsyncHandlerRegistry;
    r->Register(std::string(kSideJobAsyncHandlerName), CreateSideJobAsyncHandlerCb);
    return r;
  }();
  return *registry;
}

void RegisterAsyncHandler(std::string name, AsyncHandlerCreatorCb creator) {
  GlobalAsyncHandlerRegistry().Register(std::move(name), std::move(creator));
}

AsyncHandlerMgr::AsyncHandlerMgr()
    : logger_(GetOrCreateLogger("AsyncHandlerMgr", LogLevel::Info).withCaller()) {
  db_.Add({
      {&counters_.sentToMain, "sentToMain", "Number of events sent to main", "num"},
      {&counters_.errHandling, "errHandling",
       "Error handling, in the main loop, a message sent from a worker", "num"},
      {&counters_.errInvalidData, "errInvalidData", "Invalid Data with no handler", "num"},
      {&counters_.errCreatingHandler, "errCreatingHandler", "Error creating AsyncHandler", "num"},
      {&counters_.errClosing, "errClosing", "Error closing handler", "num"},
  });
  cdbv_.Add(&db_);
}

AsyncHandlerMgr::~AsyncHandlerMgr() {
  Close();
}

Result<std::unique_ptr<AsyncHandlerMgr>> AsyncHandlerMgr::NewAsyncHandlerMgr() {
  return NewAsyncHandlerMgr(GlobalAsyncHandlerRegistry());
}

Result<std::unique_ptr<AsyncHandlerMgr>> AsyncHandlerMgr::NewAsyncHandlerMgr(
    const AsyncHandlerRegistry& registry) {
  std::unique_ptr<AsyncHandlerMgr> mgr(new AsyncHandlerMgr());
  for (auto& [name, creator] : registry.Entries()) {
    Result<std::unique_ptr<IAsyncHandler>> h =
        std::unexpected(Error("no creator for async handler " + name));
    if (creator) h = creator();
    if (h && *h == nullptr) h = std::unexpected(Error("no async handler created for " + name));
    if (!h) {
      ++mgr->counters_.errCreatingHandler;
      mgr->logger_.error(h.error().text(), {F("name", name)});
      // Handlers created so far are closed with the manager.
      return std::unexpected(h.error());
    }
    mgr->handlersMap_.emplace(name, std::move(*h));
    mgr->logger_.debug("registered async handler successfully", {F("name", name)});
  }
  for (auto& [name, h] : mgr->handlersMap_) {
    if (CCounterDb* db = h->GetCountersDb()) mgr->cdbv_.Add(db);
  }
  return mgr;
}

bool AsyncHandlerMgr::SendToMain(AsyncHandlerMsg msg) {
  if (msg == nullptr) return false;
  if (!channel_.send(std::move(msg))) return false;
  counters_.sentToMain.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool AsyncHandlerMgr::SendToMainUnless(AsyncHandlerMsg msg, const std::atomic<bool>& stop) {
  if (msg == nullptr) return false;
  // The queue is rarely full: only then does this wait in short slices to look at `stop`.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  for (;;) {
    switch (channel_.sendFor(std::move(msg), kSlice)) {
      case ChanStatus::Ok:
        counters_.sentToMain.fetch_add(1, std::memory_order_relaxed);
        return true;
      case ChanStatus::Timeout:
        if (stop.load(std::memory_order_acquire)) return false;
        continue;
      default:
        return false;
    }
  }
}

Result<void> AsyncHandlerMgr::Handle(CThreadCtx& tctx, AsyncHandlerDataType& msg) {
  auto it = handlersMap_.find(msg.Name);
  if (it == handlersMap_.end()) {
    ++counters_.errInvalidData;
    logger_.error("bad or missing handler", {F("name", msg.Name), FJson("handler", "null")});
    return std::unexpected(Error(
        fmt::format("AsyncHandler: Bad or missing handler, name={} handler=<nil>", msg.Name)));
  }
  Result<void> r = it->second->Handle(tctx, msg);
  if (!r) {
    ++counters_.errHandling;
    logger_.error(r.error().text(), {F("name", msg.Name)});
  }
  return r;
}

void AsyncHandlerMgr::DrainChannel() {
  while (channel_.tryRecvWith([](AsyncHandlerMsg&&) {}) == ChanStatus::Ok) {
  }
}

void AsyncHandlerMgr::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.debug("closing async handler manager");
  for (auto& [name, h] : handlersMap_) {
    if (Result<void> r = h->Close(); !r) {
      ++counters_.errClosing;
      logger_.error(r.error().text(), {F("name", name)});
    }
  }
  channel_.close();
}

}  // namespace zel
