// zel-ctl's logic: a command-line client of the agent's management API (JSON-RPC 2.0 over
// HTTP POST to /rpc on the agent's RPC port).
//
//   zel-ctl [--addr HOST:PORT] [--json] COMMAND [ARGS]
//
// Every run first does the API handshake ("api_sync_v2") and then passes the handle it
// got as "api_h" in the params of the gated methods. Output: tables for people, or with
// --json the method's result as one JSON document per line for scripts. Failures (agent
// unreachable, an HTTP status other than 200, a JSON-RPC error, an answer that is not
// JSON) print one line "zel-ctl: ..." on standard error and give exit status 1; usage
// errors give 2.
//
// Not thread-safe; RunCtl runs once on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zel::tools {

using CtlJson = nlohmann::ordered_json;

struct CtlOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 4500;
  bool json = false;
  bool sinceClear = false;  // stats: counts since the last clear-stats instead of totals
  bool allRows = false;     // stats: the table also shows zero values
  bool once = false;        // top: one frame, then exit
  std::chrono::milliseconds interval{1000};  // top: time between samples
  uint64_t limit = 100;                      // exporters: sources shown (0: all)
  uint64_t offset = 0;                       // exporters: sources skipped first (address order)
  std::chrono::milliseconds timeout{5000};
  std::string command;
  std::vector<std::string> args;  // the command's own words
};

// Parses the command line; a missing or unknown command, or wrong argument counts, are
// errors. `helpAsked` is set when --help printed the usage.
Result<CtlOptions> parseCtlArgs(int argc, const char* const* argv, bool* helpAsked);
std::string ctlUsage();

// One JSON-RPC client of the agent's /rpc endpoint.
class RpcClient {
 public:
  RpcClient(std::string host, uint16_t port, std::chrono::milliseconds timeout);

  // "api_sync_v2"; keeps the handle for later calls.
  Result<void> handshake();
  // Calls `method`; gated calls carry the handle in their params. Returns the "result"
  // value, or an error naming the method and carrying the agent's code and message.
  Result<CtlJson> call(std::string_view method, CtlJson params = CtlJson::object(),
                       bool gated = true);
  const std::string& apiHandle() const noexcept { return apiH_; }

 private:
  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds timeout_;
  std::string apiH_;
  int nextId_ = 1;
};

// The value at a path of keys in a result, or null when any step is missing.
const CtlJson& at(const CtlJson& root, std::initializer_list<std::string_view> path);
// A byte count for people: "512 B", "1.5 MiB".
std::string bytesText(double bytes);

// Text renderings of the methods' results (pure functions, also used by the tests).
// Statistics: one "path value" row per leaf, sections in the document's order; with
// `skipZero` rows whose value is 0 are left out.
std::string formatStatsTable(const CtlJson& stats, bool skipZero);
// Exporters: one row per source address with its filter entry (name, uuid, tenant) from
// the configuration when the configuration lists it.
std::string formatExportersTable(const CtlJson& exporters, const CtlJson& conf);
// Flat "key value" rows of an object (nested objects as dotted paths).
std::string formatKeyValues(const CtlJson& obj);

// Runs the command; writes its output to `out` and failures to `err`; returns the exit
// status (0 success, 1 failure).
int RunCtl(const CtlOptions& options, std::FILE* out, std::FILE* err);

}  // namespace zel::tools
