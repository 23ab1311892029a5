// The process-wide method registry: every JSON-RPC method of the program, registered once
// during initialisation (the runtime's methods, the proxy's methods) before the RPC
// server exists. The server copies the registry into its MethodRepository when it is
// created; methods registered later are not served.
//
// Threads: registration happens during initialisation on one thread; the mutex only
// makes a mistaken late registration safe, it does not make it served.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "jsonrpc/method_repository.h"

namespace zel::jsonrpc {

struct cRpcMethodRec {
  std::shared_ptr<Handler> h;
  bool noApi = false;
};

// Adds a method; a name registered twice aborts the process with
// "method <name> already registered".
void RegisterCB(std::string name, std::shared_ptr<Handler> handler, bool noApi);
inline void RegisterCB(std::string name, HandlerFn fn, bool noApi) {
  RegisterCB(std::move(name), HandlerFunc(std::move(fn)), noApi);
}

// A copy of the registry.
std::map<std::string, cRpcMethodRec> RegisteredMethods();

}  // namespace zel::jsonrpc
