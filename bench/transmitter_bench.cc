// Compressed posting throughput of the HTTP transmitter (workers compressing and POSTing
// to a loopback sink that discards the bodies) against single-thread Zstandard level-3
// compression of the same batches with the same 1 MiB window, measured in the same run.
// The ratio is what to watch: above 1 the workers' parallelism outruns one compressor;
// HTTP, copying and queueing overhead pulls it down. Absolute rates are noisy here.
#include <httplib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_result.h"
#include "plugins/zel_proxy/batch/batch_format.h"
#include "plugins/zel_proxy/forwarding/exporter_metadata.h"
#include "plugins/zel_proxy/transmit/http_transmitter.h"

namespace {

using namespace zel::proxy;
using Clock = std::chrono::steady_clock;

constexpr int kBatches = 24;  // distinct batches, each ~1 MB
constexpr int kDatagramsPerBatch = 700;
constexpr int kRounds = 6;  // every batch is sent this many times
constexpr int kWorkers = 4;

// Flow-export-like datagrams: a fixed header and records with slowly varying fields, so
// the content compresses about as real traffic does.
std::vector<uint8_t> datagram(uint32_t seed) {
  std::vector<uint8_t> d(1400);
  uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i % 48 < 24) {
      d[i] = static_cast<uint8_t>(i % 48);  // template-like constant part
    } else {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      d[i] = static_cast<uint8_t>((x & 0x0F) + (i % 48));
    }
  }
  return d;
}

class Directory final : public TenantDirectory {
 public:
  explicit Directory(std::string url) : url_(std::move(url)) {}
  zel::Result<std::string> dstUrl(std::string_view) const override { return url_; }
  TenantAuth tenantAuth(std::string_view) const override { return {true, "bench-token"}; }

 private:
  std::string url_;
};

}  // namespace

int main() {
  const double load = zel::bench::loadPerCpu();
  // The batches.
  NetflowExporterMetadata meta;
  meta.UpdateMetadata("dev-1", R"({"name":"r1","ip":"10.0.0.1"})");
  const ExporterMetaSnapshot snap = meta.GetMeta();
  std::vector<PktsBatchPtr> batches;
  std::size_t contentBytes = 0;
  for (int b = 0; b < kBatches; ++b) {
    auto batch = std::make_unique<pktsBatch>(std::size_t{1} << 20);
    batch->tenant = "t1";
    batch->expMetaData = snap.metaBytes;
    batch->expMetaSize = snap.metaSize;
    batch->expMetaTs = snap.updateTs;
    PktMsgHeader h;
    for (int i = 0; i < kDatagramsPerBatch; ++i) {
      auto d = datagram(static_cast<uint32_t>(b * kDatagramsPerBatch + i));
      h.Init(i % 22 == 0, static_cast<uint16_t>(d.size()), {}, "dev-1", 0);
      if (i % 22 == 0 && i != 0) h.UpdateChunkTotalSize(*batch);
      h.Marshal(*batch);
      batch->buffer.append(d.data(), d.size());
      ++batch->numPackets;
    }
    h.UpdateChunkTotalSize(*batch);
    contentBytes += batch->buffer.size();
    batches.push_back(std::move(batch));
  }
  const double totalMB = static_cast<double>(contentBytes) * kRounds / 1e6;

  // Baseline: one thread, level 3, 1 MiB window.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
  std::vector<char> out(ZSTD_compressBound(std::size_t{2} << 20));
  std::size_t compressed = 0;
  const auto b0 = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (const auto& b : batches) {
      const std::size_t n =
          ZSTD_compress2(cctx, out.data(), out.size(), b->buffer.data(), b->buffer.size());
      if (ZSTD_isError(n)) {
        std::fprintf(stderr, "compression failed: %s\n", ZSTD_getErrorName(n));
        return 1;
      }
      compressed += n;
    }
  }
  const double baseSec = std::chrono::duration<double>(Clock::now() - b0).count();
  ZSTD_freeCCtx(cctx);

  // The transmitter against a loopback sink.
  httplib::Server sink;
  std::atomic<uint64_t> received{0};
  sink.Post("/p", [&](const httplib::Request& req, httplib::Response&) {
    received.fetch_add(req.body.size(), std::memory_order_relaxed);
  });
  const int port = sink.bind_to_any_port("127.0.0.1");
  std::thread server([&] { sink.listen_after_bind(); });
  while (!sink.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  HttpTxCounters counters;
  PktsBatchCounters batchCounters;
  PktsBatchPool pool;
  for (auto& b : batches) pool.Put(std::move(b));
  Directory dir("http://127.0.0.1:" + std::to_string(port) + "/p");
  HttpTransmitterSettings s;
  s.httpTxParallel = kWorkers;
  s.httpTxChanSize = 4;
  s.isCompress = true;
  s.maxMsgSize = std::size_t{2} << 20;
  auto txp = std::make_unique<HttpTransmitter>(
      s, HttpTransmitterDeps{counters, batchCounters, pool, dir, {}});
  HttpTransmitter& tx = *txp;
  if (auto r = tx.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  const uint64_t sends = static_cast<uint64_t>(kBatches) * kRounds;
  const auto t0 = Clock::now();
  uint64_t queued = 0;
  std::size_t worker = 0;
  while (queued < sends) {
    PktsBatchPtr b = pool.Get();
    if (!b) {
      std::this_thread::yield();
      continue;
    }
    b->creationTime = std::chrono::system_clock::now();
    while (!tx.trySend(worker, b)) {
      worker = (worker + 1) % kWorkers;
      std::this_thread::yield();
    }
    worker = (worker + 1) % kWorkers;
    ++queued;
  }
  while (batchCounters.PktsBatchPuts.load() < sends) std::this_thread::yield();
  const double txSec = std::chrono::duration<double>(Clock::now() - t0).count();
  // Dropping the transmitter closes its kept-alive connections, so the sink stops at once.
  txp.reset();
  sink.stop();
  server.join();

  const auto c = counters.NonAtomic();
  const double baseRate = totalMB / baseSec;
  const double txRate = totalMB / txSec;
  std::printf("content %.1f MB, zstd ratio %.2f\n", totalMB,
              static_cast<double>(contentBytes) * kRounds / static_cast<double>(compressed));
  std::printf("single-thread zstd level 3:     %8.1f MB/s\n", baseRate);
  std::printf("transmitter, %d workers, posted: %8.1f MB/s (2xx %llu of %llu)\n", kWorkers, txRate,
              static_cast<unsigned long long>(c.HttpTxStatus2xx),
              static_cast<unsigned long long>(sends));
  std::printf("ratio transmitter / single-thread compression: %.2f\n", txRate / baseRate);
  zel::bench::benchResult(
      "transmitter_vs_zstd_1thread", txRate / baseRate, "-",
      zel::bench::loadNote(load) + "; " + std::to_string(kWorkers) + " workers");
  return c.HttpTxStatus2xx == sends ? 0 : 1;
}
