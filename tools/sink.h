// zel-sink's logic: a loopback stand-in for the cloud.
//
// As a data endpoint it checks every batch POST completely (headers, file name, metadata
// block, Zstandard frames, chunks, messages, uuids known to the metadata) with the
// agent-independent decoder of plugins/zel_proxy/batch/batch_decoder.h, answers 200 or 400 with
// the reason, prints one line per batch and can record the datagrams (pcap, JSON lines).
// As a control-plane double it serves a configuration file, re-read when it changes, and
// accepts statistics posts. Fault rules make chosen requests answer a chosen status or
// wait first.
//
// Threads: SinkServer's handlers run on the HTTP server's pool threads; all shared state
// (files, counters, fault rules, output) is behind one mutex. ValidateDataPost and the
// parsers are stateless and safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "plugins/zel_proxy/batch/batch_decoder.h"
#include "tools/pcap_writer.h"

namespace httplib {
class Server;
}

namespace zel::tools {

// The parts of a batch's file name "fnf_agg_<seq>.<created>-<sent>.ipfix[.gz]".
struct BatchFileName {
  uint32_t seq = 0;
  std::string created;  // 14 digits, UTC
  std::string sent;     // 14 digits, UTC
  bool gz = false;
};
Result<BatchFileName> parseBatchFileName(std::string_view name);

// The headers of a data POST that the sink checks (absent headers are nullopt).
struct DataPostHeaders {
  std::optional<std::string> contentEncoding;
  std::optional<std::string> exporterFilename;
  std::optional<std::string> exporterType;
  std::optional<std::string> exporterVersion;
};

struct ExporterInfo {
  std::string name;
  std::string ip;
};

// A batch that passed every check.
struct ReceivedBatch {
  BatchFileName file;
  std::string fileName;
  bool compressed = false;
  zel::proxy::DecodedBody body;
  std::map<std::string, ExporterInfo, std::less<>> exporters;  // from the metadata
  std::size_t exportersInBatch = 0;                            // distinct uuids of messages
  std::size_t datagramBytes = 0;
  std::size_t bodyBytes = 0;
  // Content bytes over the bytes they took in the body (1 when not compressed).
  double compressionRatio = 1.0;
};

struct ValidateOptions {
  // Accept messages whose uuid the metadata does not describe.
  bool allowUnknownUuid = false;
};

// Checks one data POST. The error text says what is wrong and where.
Result<ReceivedBatch> ValidateDataPost(const DataPostHeaders& headers,
                                       std::span<const uint8_t> body,
                                       const ValidateOptions& options = {});

// Which requests a fault rule applies to.
enum class Endpoint { Data, Config, Stats };
Result<std::set<Endpoint>> parseEndpoints(std::string_view list);

// Answer `status` (or, when delayMs > 0, wait that long first) for the next `count`
// matching requests; count < 0 means every one.
struct FaultRule {
  std::set<Endpoint> on;
  int status = 0;
  int64_t delayMs = 0;
  int64_t count = -1;
};
// "ENDPOINTS:STATUS[xCOUNT]" for a status, "ENDPOINTS:+MSms[xCOUNT]" for a delay, e.g.
// "data:503x2", "config,stats:410", "data:+1500msx1". ENDPOINTS: data, config, stats, all.
Result<FaultRule> parseFaultRule(std::string_view spec);

struct SinkOptions {
  std::string host = "127.0.0.1";
  int port = 8080;
  int threads = 64;
  // Data: JSON lines of every accepted datagram, pcap of them.
  std::string jsonlPath;
  bool jsonlBase64 = false;
  std::string pcapPath;
  PcapLinkType pcapLinkType = PcapLinkType::RawIp;
  IpPort pcapDst4;  // collector address written as destination (IPv4 exporters)
  IpPort pcapDst6;  // the same for IPv6 exporters
  uint16_t pcapSrcPort = 0;
  ValidateOptions validate;
  // Tenant -> token; a data POST for a listed tenant must carry "Bearer <token>".
  std::map<std::string, std::string, std::less<>> tokens;
  // Control plane.
  std::string configPath;                // file served at the configuration path
  std::vector<std::string> configPaths;  // URL paths; empty: any ending in the default
  std::vector<std::string> statsPaths;   // likewise for statistics
  std::string statsJsonlPath;            // every statistics document, one per line
  bool verbose = false;                  // print whole statistics documents
  std::vector<FaultRule> faults;
  std::size_t maxBodyBytes = std::size_t{256} << 20;
};

Result<SinkOptions> parseSinkArgs(int argc, const char* const* argv, bool* helpAsked);

// Totals since start, also served as JSON at GET /_sink/summary.
struct SinkSummary {
  uint64_t batchesOk = 0;
  uint64_t batchesRejected = 0;
  uint64_t datagrams = 0;
  uint64_t datagramBytes = 0;
  uint64_t duplicateFiles = 0;  // accepted file names seen before for the same tenant
  uint64_t configRequests = 0;
  uint64_t configVersion = 0;  // grows when the served file's content changes
  uint64_t statsPosts = 0;
  uint64_t statsRejected = 0;
  uint64_t faultsInjected = 0;
  uint64_t pcapSkipped = 0;  // datagrams that could not be written to the pcap
  std::string lastReject;
};

class SinkServer {
 public:
  // `out` receives the per-request lines (flushed per line).
  SinkServer(SinkOptions options, std::FILE* out);
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  // Opens the output files and binds; returns the bound port.
  Result<int> bind();
  // Serves until stop(); call after bind().
  void run();
  // From any thread (not from a signal handler).
  void stop();
  SinkSummary summary() const;
  // The one line printed at exit.
  std::string summaryLine() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel::tools
