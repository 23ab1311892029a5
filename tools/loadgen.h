// zel-loadgen's logic: sends NetFlow v9-shaped datagrams (see netflow_v9.h) from several
// exporters, each a UDP socket bound to its own address, to one target, at a total rate,
// for a count per exporter or a duration, with sendmmsg in batches of up to 64.
//
// Each exporter's first datagram is the template; later ones are data datagrams of the
// chosen size, with the template repeated every `templateEvery` data datagrams. Exporters
// take turns, so each gets an even share of the rate. Datagrams are prepared in a fixed
// ring per exporter; nothing is allocated while sending.
//
// RunLoadGen runs on the calling thread; `stop` may be raised from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "tools/pcap_writer.h"

namespace zel::tools {

struct LoadGenOptions {
  IpPort target;
  // Exporter addresses; when empty, `exporters` addresses counted up from `srcBase`.
  std::vector<IpPort> sources;
  uint32_t exporters = 1;
  IpPort srcBase;  // default 127.0.0.10
  uint16_t srcPort = 0;
  double rate = 0;         // datagrams per second over all exporters; 0: as fast as possible
  uint64_t count = 0;      // datagrams per exporter (templates included); 0: no limit
  double durationSec = 0;  // 0: no limit
  std::size_t size = 1400;
  uint32_t templateEvery = 1000;  // data datagrams between templates; 0: only the first
  bool json = false;
  // When set, every datagram the kernel accepted is written to this file as one JSON
  // line {"src","port","seq","len","payload_hex"}, so that a test can compare what
  // arrived elsewhere with what was sent. Slows sending; off by default.
  std::string recordPath;
};

Result<LoadGenOptions> parseLoadGenArgs(int argc, const char* const* argv, bool* helpAsked);

struct ExporterSendStats {
  std::string address;
  uint16_t port = 0;
  uint64_t datagrams = 0;  // sent, templates included
  uint64_t templates = 0;
  uint64_t bytes = 0;
  uint64_t errors = 0;  // datagrams the kernel refused
};

struct LoadGenReport {
  std::string target;
  std::size_t size = 0;
  double elapsedSec = 0;
  std::vector<ExporterSendStats> exporters;
  uint64_t datagrams = 0, bytes = 0, errors = 0;
};

Result<LoadGenReport> RunLoadGen(const LoadGenOptions& options, const std::atomic<bool>& stop);

std::string reportText(const LoadGenReport& r);
std::string reportJson(const LoadGenReport& r);

}  // namespace zel::tools
