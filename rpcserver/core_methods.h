// The runtime's own JSON-RPC methods (API handshake, version, plugin names, liveness,
// shutdown, log levels, counters) and the built-in HTTP paths of the management server.
//
// registerCoreMethods() is called once at the start of main, before the thread context
// (and so the server, which copies the method registry) is created. The handlers run on
// the main-loop thread with the thread context as their context value.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_codec.h"

namespace zel::rpcserver {

// The API name and version this server speaks; clients at 1.0 and 1.1 are accepted.
inline constexpr const char* kApiName = "ZUV";
inline constexpr uint8_t kApiMajor = 1;
inline constexpr uint8_t kApiMinor = 1;
// Length of the API handle handed out by "api_sync_v2".
inline constexpr size_t kApiHandleLength = 10;

struct ApiSyncParams {
  std::string Name;
  uint8_t Major = 0;
  uint8_t Minor = 0;
  static constexpr auto jsonFields() {
    using T = ApiSyncParams;
    return json::fields(json::field("name", &T::Name), json::field("major", &T::Major),
                        json::field("minor", &T::Minor));
  }
};

struct ApiShutdownParams {
  uint32_t Time = 0;  // seconds
  static constexpr auto jsonFields() {
    return json::fields(json::field("time", &ApiShutdownParams::Time));
  }
};

struct ApiLoggerSetLevelParams {
  std::string Service;
  std::string Level;
  static constexpr auto jsonFields() {
    using T = ApiLoggerSetLevelParams;
    return json::fields(json::field("service", &T::Service), json::field("level", &T::Level));
  }
};

// Registers the methods with the method registry and "/helloworld" and "/ping" with the
// path registry. Once per process (a second call aborts on the duplicate names).
void registerCoreMethods();

}  // namespace zel::rpcserver
