// NetflowPktsBatchAccumulator: packs the datagrams of one tenant's exporters into
// packet batches for one transmitter worker.
//
// Per datagram it appends a message (header, device uuid, datagram) to the open chunk of
// its open batch, copying the datagram once. A chunk closes when the next message could
// take it past the chunk size (the rule allows 261 bytes of message overhead); the batch
// is handed to the worker's queue, with a snapshot of the tenant's exporter metadata, at
// the first datagram that finds the configured number of chunks closed, or when the
// batch timer expires. A full queue drops the batch (counted) and the batch goes back to
// the pool. Batches move by pointer; nothing is allocated per datagram.
//
// Seams towards components built elsewhere:
//   - BatchTimerIF: the batch timer (arm for N ticks of 10 ms, stop); backed by the
//     timer wheel's CHTimerObj in the program, driven by hand in tests;
//   - BatchSink: the transmitter's per-worker queues (length, try-send without waiting).
//
// Main thread only: datagrams, timer expiry and Stop() all arrive there. The batch pool
// is the one shared object (see batch_pool.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/log.h"
#include "plugins/zel_proxy/batch/batch.h"
#include "plugins/zel_proxy/batch/batch_format.h"
#include "plugins/zel_proxy/batch/batch_pool.h"
#include "plugins/zel_proxy/batch/batch_sink.h"
#include "plugins/zel_proxy/batch/tenant_share.h"
#include "plugins/zel_proxy/forwarding/exporter_metadata.h"

namespace zel::proxy {

// The receiver factory's batch settings (keys pkts_batch_max_chunk_size,
// pkts_batch_max_chunks, pkts_batch_max_interval).
struct NetfolwUdpReceiverConfig {
  int PktsBatchMaxChunkSize = 32768;
  int PktsBatchMaxChunks = 256;
  std::chrono::nanoseconds PktsBatchMaxInterval = std::chrono::seconds(120);
};

// What a batch timer calls when it expires (on the main thread).
class BatchTimerHandler {
 public:
  virtual ~BatchTimerHandler() = default;
  virtual void OnEvent() = 0;
};

// A one-shot timer counted in ticks of 10 ms. Main thread only.
class BatchTimerIF {
 public:
  virtual ~BatchTimerIF() = default;
  // Who is called at expiry; set once by the timer's owner before the first start.
  virtual void SetHandler(BatchTimerHandler* handler) = 0;
  // Arms the timer to expire after `ticks` ticks. Precondition: not running.
  virtual void StartTicks(uint32_t ticks) = 0;
  // Disarms the timer; a timer that is not running is left alone.
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
};

// One received datagram as handed over by the interface: the sender's address (4 or 16
// bytes) and port, and the datagram bytes, valid for the duration of the call.
struct RxDatagramView {
  std::span<const uint8_t> expIp;
  uint16_t expPort = 0;
  std::span<const uint8_t> fnfData;
};

class NetflowPktsBatchAccumulator final : public BatchTimerHandler {
 public:
  // Every reference must outlive the accumulator. `timer` is owned and gets this
  // accumulator as its handler. `logger` is the proxy's logger; `sampledLogger` its
  // sampled form, used for per-datagram warnings.
  NetflowPktsBatchAccumulator(PktsBatchCounters& counters, PktsBatchPool& pktsBatchPool,
                              BatchSink& httpTransmitter, NetflowExporterMetadata& expMeta,
                              const NetfolwUdpReceiverConfig& config,
                              std::unique_ptr<BatchTimerIF> timer, std::size_t workerIndex,
                              std::string tenant, Logger logger = {}, Logger sampledLogger = {},
                              TenantShare* share = nullptr);
  // Returns an open batch to the pool (as Stop()).
  ~NetflowPktsBatchAccumulator() override;
  NetflowPktsBatchAccumulator(const NetflowPktsBatchAccumulator&) = delete;
  NetflowPktsBatchAccumulator& operator=(const NetflowPktsBatchAccumulator&) = delete;

  // Appends one datagram of exporter `uuid`. Datagrams that cannot be written are
  // dropped and counted: a uuid over 255 bytes (UdpRxLongId), a message over 65,535
  // bytes (UdpRxPktTooLong), no batch to be had from the pool (PktsBatchGetErr), the
  // tenant's share of the pool in use (the share's refusedPoolPkts). A batch the sink
  // refuses counts in UdpRxChanFull and its datagrams in the share's refusedQueuePkts.
  void HandleRxPacket(const RxDatagramView& d, std::string_view uuid);
  // The same with the exporter's prepared message prefix (an invalid one counts as a uuid
  // over 255 bytes). Runs for every datagram.
  void HandleRxPacket(const RxDatagramView& d, const MsgPrefix& prefix);
  // The batch timer expired: send the open batch if it holds anything.
  void OnEvent() override;
  // Hands the open batch, if it holds anything, to the worker now (a stop's drain).
  void Flush();
  // Discards the open batch (back to the pool, not sent).
  void Stop();

  // Hands the open batch to the worker; whether it was queued.
  bool sendCurrPktsBatch();
  // Opens a batch from the pool; whether one was obtained.
  bool getNewPktsBatch();
  // Fills in the last chunk's size and stops the batch timer.
  void closeCurrPktsBatch();

  // For tests and statistics.
  const pktsBatch* currPktsBatch() const noexcept { return currPktsBatch_.get(); }
  int closedChunksNumInCurrBatch() const noexcept { return closedChunksNumInCurrBatch_; }
  std::size_t workerIndex() const noexcept { return workerIndex_; }
  const std::string& tenant() const noexcept { return tenant_; }
  uint32_t intervalTicks() const noexcept { return intervalTicks_; }

 private:
  // append()'s ways out of the common case: a message too long for its length field
  // (or a uuid too long for the prefix); no open batch or a full one (sent, a new one
  // opened: whether there is one now); the open chunk full (closed).
  // HandleRxPacket past its common case: the whole of it.
  [[gnu::noinline]] void append(const RxDatagramView& d, const MsgPrefix& prefix);
  [[gnu::noinline]] void refuseLong(const MsgPrefix& prefix, std::size_t n);
  [[gnu::noinline]] bool openBatch();
  [[gnu::noinline]] void closeChunk(std::size_t current);
  // The chunk rule: a datagram of `n` bytes joins a chunk of `current` bytes so far while
  // the chunk, with the allowance for a message's overhead, stays within its size.
  bool chunkHasRoom(std::size_t n, std::size_t current) const noexcept {
    return static_cast<int64_t>(config_.PktsBatchMaxChunkSize) >=
           static_cast<int64_t>(n + current + PktMsgHeader::GetHeaderMaxSize());
  }
  // Fills in the open chunk's size field (precondition: one is open).
  void fillChunkSize(pktsBatch& batch) noexcept {
    putBE32(batch.buffer.data() + chunkAt_, static_cast<uint32_t>(batch.buffer.size() - chunkAt_));
  }
  // Forgets the open chunk: the next message opens one.
  void forgetChunk() noexcept {
    chunkOpen_ = false;
    chunkAt_ = 0;
  }

  PktsBatchCounters& counters_;
  PktsBatchPool& pktsBatchPool_;
  BatchSink& httpTransmitter_;
  NetflowExporterMetadata& expMeta_;
  const NetfolwUdpReceiverConfig config_;
  PktsBatchPtr currPktsBatch_;
  std::unique_ptr<BatchTimerIF> timer_;
  const std::size_t workerIndex_;
  // Where the open chunk's header is in the open batch's buffer (a position: it stays right
  // when the buffer grows), and whether a chunk is open.
  std::size_t chunkAt_ = 0;
  bool chunkOpen_ = false;
  int closedChunksNumInCurrBatch_ = 0;
  const std::string tenant_;
  const uint32_t intervalTicks_;
  Logger logger_;
  Logger sampledLogger_;
  TenantShare* share_;
};

}  // namespace zel::proxy
