// Test helpers shared by the tools' tests: request bodies built with the agent's own
// batch writer (accumulator, metadata table, metadata block); options for running a tool
// with zel::test::Process.
#pragma once

#include <zstd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "plugins/zel_proxy/batch/batch_format.h"
#include "plugins/zel_proxy/forwarding/accumulator.h"
#include "test_support/proc.h"

namespace zel::tools::testing {

// ---- bodies ---------------------------------------------------------------------------

struct TestExporter {
  std::string uuid, name, ip;
};

struct TestDatagram {
  std::size_t exporter;  // index into the exporters
  std::vector<uint8_t> bytes;
};

struct BuiltBody {
  std::vector<uint8_t> body;
  std::string fileName;
  std::size_t contentSize = 0;
};

class NoTimer final : public zel::proxy::BatchTimerIF {
 public:
  void SetHandler(zel::proxy::BatchTimerHandler*) override {}
  void StartTicks(uint32_t) override { running_ = true; }
  void Stop() override { running_ = false; }
  bool IsRunning() const override { return running_; }

 private:
  bool running_ = false;
};

class KeepSink final : public zel::proxy::BatchSink {
 public:
  std::size_t queueLength(std::size_t) const override { return batches.size(); }
  bool trySend(std::size_t, zel::proxy::PktsBatchPtr& b) override {
    batches.push_back(std::move(b));
    return true;
  }
  std::deque<zel::proxy::PktsBatchPtr> batches;
};

// Feeds the datagrams through an accumulator (small chunks, so a batch has several) and
// returns the POST body a worker would send: metadata block, then the content, one
// Zstandard frame of it when `compressed`.
inline BuiltBody buildBody(const std::vector<TestExporter>& exporters,
                           const std::vector<TestDatagram>& datagrams, bool compressed,
                           uint32_t seq = 1) {
  using namespace zel::proxy;
  NetfolwUdpReceiverConfig cfg{4096, 1000, std::chrono::seconds(120)};
  PktsBatchCounters counters;
  counters.HttpTxWorkerCalls.resize(1);
  PktsBatchPool pool;
  pool.SetNew(poolNewPktsBatch(counters, int64_t{1} << 24, int64_t{1} << 30));
  NetflowExporterMetadata meta;
  meta.Init();
  for (const auto& e : exporters) {
    meta.UpdateMetadata(e.uuid, "{\"name\":\"" + e.name + "\",\"ip\":\"" + e.ip + "\"}");
  }
  KeepSink sink;
  NetflowPktsBatchAccumulator acc(counters, pool, sink, meta, cfg, std::make_unique<NoTimer>(), 0,
                                  "t1");
  const uint8_t ip[4] = {127, 0, 0, 9};
  for (const auto& d : datagrams) {
    acc.HandleRxPacket({ip, 2055, d.bytes}, exporters.at(d.exporter).uuid);
  }
  acc.sendCurrPktsBatch();
  const pktsBatch& batch = *sink.batches.at(0);
  BuiltBody out;
  appendMetadataBlock(batch, out.body);
  const auto content = batch.buffer.bytes();
  out.contentSize = content.size();
  if (compressed) {
    std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
    const std::size_t n =
        ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
    frame.resize(n);
    out.body.insert(out.body.end(), frame.begin(), frame.end());
  } else {
    out.body.insert(out.body.end(), content.begin(), content.end());
  }
  out.fileName = "fnf_agg_" + std::to_string(seq) + ".20240305140709-20240305140712.ipfix" +
                 (compressed ? ".gz" : "");
  return out;
}

// Datagrams with distinct, recognisable bytes: datagram i is `size` bytes of a pattern
// seeded by i, from exporter i % exporters.
inline std::vector<TestDatagram> makeDatagrams(std::size_t n, std::size_t exporters,
                                               std::size_t size) {
  std::vector<TestDatagram> out;
  for (std::size_t i = 0; i < n; ++i) {
    TestDatagram d{i % exporters, std::vector<uint8_t>(size)};
    for (std::size_t k = 0; k < size; ++k)
      d.bytes[k] = static_cast<uint8_t>((i * 31 + k / 8) & 0xff);
    d.bytes[0] = static_cast<uint8_t>(i);
    d.bytes[1] = static_cast<uint8_t>(i >> 8);
    out.push_back(std::move(d));
  }
  return out;
}

inline std::vector<TestExporter> threeExporters() {
  return {{"uuid-a", "router-a", "127.0.0.21"},
          {"uuid-b", "router-b", "127.0.0.22"},
          {"uuid-c", "router-c", "2001:db8::5"}};
}

// ---- child processes ------------------------------------------------------------------

// A tool's arguments (after the program name); its standard error goes to the test's log.
inline zel::test::ProcOptions toolArgs(std::vector<std::string> args) {
  zel::test::ProcOptions o(std::move(args));
  o.captureStderr = false;
  return o;
}

}  // namespace zel::tools::testing
