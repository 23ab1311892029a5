// Per-datagram cost of appending to a packet batch, against a plain memcpy of the same
// bytes (message header + uuid + datagram) into a buffer of the same size, measured in
// the same run. The ratio is what to watch; absolute times are noisy here.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/zel_proxy/forwarding/accumulator.h"

namespace {

using namespace zel::proxy;

constexpr std::size_t kDatagram = 1400;
const std::string kUuid = "0123456789abcdef0123456789abcdef0123";  // 36 bytes
constexpr std::size_t kMessage = 5 + 36 + kDatagram;

class IdleTimer final : public BatchTimerIF {
 public:
  void SetHandler(BatchTimerHandler*) override {}
  void StartTicks(uint32_t) override { running_ = true; }
  void Stop() override { running_ = false; }
  bool IsRunning() const override { return running_; }

 private:
  bool running_ = false;
};

// A worker that posts instantly: the batch goes straight back to the pool.
class ReturningSink final : public BatchSink {
 public:
  ReturningSink(PktsBatchPool& pool, PktsBatchCounters& c) : pool_(pool), c_(c) {}
  std::size_t queueLength(std::size_t) const override { return 0; }
  bool trySend(std::size_t, PktsBatchPtr& batch) override {
    c_.PktsBatchPuts.fetch_add(1, std::memory_order_relaxed);
    pool_.Put(std::move(batch));
    return true;
  }

 private:
  PktsBatchPool& pool_;
  PktsBatchCounters& c_;
};

void BM_AccumulatorAppend(benchmark::State& state) {
  NetfolwUdpReceiverConfig cfg;  // 32,768-byte chunks, 256 chunks per batch
  PktsBatchCounters counters;
  counters.HttpTxWorkerCalls.resize(1);
  PktsBatchPool pool;
  pool.SetNew(poolNewPktsBatch(
      counters, int64_t{cfg.PktsBatchMaxChunkSize} * cfg.PktsBatchMaxChunks, int64_t{1} << 30));
  NetflowExporterMetadata meta;
  meta.Init();
  meta.UpdateMetadata(kUuid, R"({"name":"r1","ip":"192.0.2.1"})");
  ReturningSink sink(pool, counters);
  NetflowPktsBatchAccumulator acc(counters, pool, sink, meta, cfg, std::make_unique<IdleTimer>(), 0,
                                  "t1");
  std::vector<uint8_t> datagram(kDatagram, 0x5a);
  const uint8_t ip[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const RxDatagramView view{ip, 2055, datagram};
  for (auto _ : state) {
    acc.HandleRxPacket(view, kUuid);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
  state.counters["allocs"] = static_cast<double>(counters.PktsBatchAllocs);
}
BENCHMARK(BM_AccumulatorAppend);

void BM_MemcpyBaseline(benchmark::State& state) {
  const std::size_t cap = 32768 * 256;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
  std::vector<uint8_t> msg(kMessage, 0x5a);
  std::size_t at = 0;
  for (auto _ : state) {
    if (cap - at < kMessage) at = 0;
    std::memcpy(buf.get() + at, msg.data(), kMessage);
    at += kMessage;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(buf.get());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_MemcpyBaseline);

// Prints as usual and keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        nsPerIter[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> nsPerIter;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto acc = reporter.nsPerIter.find("BM_AccumulatorAppend");
  const auto base = reporter.nsPerIter.find("BM_MemcpyBaseline");
  if (acc != reporter.nsPerIter.end() && base != reporter.nsPerIter.end() && base->second > 0) {
    std::printf("ratio accumulator append / memcpy of the same bytes: %.2f\n",
                acc->second / base->second);
  }
  benchmark::Shutdown();
  return 0;
}
