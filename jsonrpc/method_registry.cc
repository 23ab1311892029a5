/*
 * Keeps the process's method table behind one mutex. Reading returns a copy of the map, so callers
 * walk it without the lock while still sharing the handler objects.
 */
#include "jsonrpc/method_registry.h"

#include <fmt/format.h>

#include <mutex>

namespace zel::jsonrpc {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, cRpcMethodRec> methods;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: read until the process ends
  return *r;
}

}  // namespace

void RegisterCB(std::string name, std::shared_ptr<Handler> handler, bool noApi) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // emplace leaves an existing entry alone, so without this check a second registration would be
  // lost silently.
  if (r.methods.contains(name)) ZEL_PANIC(fmt::format("method {} already registered", name));
  r.methods.emplace(std::move(name), cRpcMethodRec{std::move(handler), noApi});
}

std::map<std::string, cRpcMethodRec> RegisteredMethods() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.methods;
}

}  // namespace zel::jsonrpc
