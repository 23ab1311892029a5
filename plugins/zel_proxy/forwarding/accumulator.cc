#include "plugins/zel_proxy/forwarding/accumulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/error.h"

namespace zel::proxy {
namespace {

constexpr std::chrono::milliseconds kTick{10};

// Whole ticks, as the timer context counts them (9.999 ms is 0 ticks).
uint32_t toTicks(std::chrono::nanoseconds d) {
  ZEL_CHECK(d.count() >= 0, "negative batch interval");
  const auto ticks = d / kTick;
  return static_cast<uint32_t>(std::min<int64_t>(ticks, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

NetflowPktsBatchAccumulator::NetflowPktsBatchAccumulator(
    PktsBatchCounters& counters, PktsBatchPool& pktsBatchPool, BatchSink& httpTransmitter,
    NetflowExporterMetadata& expMeta, const NetfolwUdpReceiverConfig& config,
    std::unique_ptr<BatchTimerIF> timer, std::size_t workerIndex, std::string tenant, Logger logger,
    Logger sampledLogger, TenantShare* share)
    : counters_(counters),
      pktsBatchPool_(pktsBatchPool),
      httpTransmitter_(httpTransmitter),
      expMeta_(expMeta),
      config_(config),
      timer_(std::move(timer)),
      workerIndex_(workerIndex),
      tenant_(std::move(tenant)),
      intervalTicks_(toTicks(config.PktsBatchMaxInterval)),
      logger_(std::move(logger)),
      sampledLogger_(std::move(sampledLogger)),
      share_(share) {
  ZEL_CHECK(timer_ != nullptr, "batch accumulator without a timer");
  timer_->SetHandler(this);
}

NetflowPktsBatchAccumulator::~NetflowPktsBatchAccumulator() {
  Stop();
}

void NetflowPktsBatchAccumulator::HandleRxPacket(const RxDatagramView& d, std::string_view uuid) {
  const std::size_t n = d.fnfData.size();
  // A message must be describable by its one-byte uuid length and 16-bit length fields;
  // writing it anyway would corrupt every message after it in the chunk.
  if (uuid.size() > kMaxUuidLen) [[unlikely]] {
    ++counters_.UdpRxLongId;
    return;
  }
  if (kMsgHeaderBaseSize + uuid.size() + n > kMaxMsgLen) [[unlikely]] {
    ++counters_.UdpRxPktTooLong;
    sampledLogger_.warn("datagram too long for a batch message, dropped",
                        {F("dev", uuid), F("length", static_cast<uint64_t>(n))});
    return;
  }

  if (currPktsBatch_ && closedChunksNumInCurrBatch_ >= config_.PktsBatchMaxChunks) {
    sendCurrPktsBatch();
  }
  bool newChunk = !currPktsBatch_;
  if (!currPktsBatch_ && !getNewPktsBatch()) {
    bump(counters_.Datagrams.DroppedNoBatch);
    sampledLogger_.warn("could not get pkts batch");
    return;
  }
  pktsBatch& batch = *currPktsBatch_;

  const std::size_t current = pktMsgHeader_.GetChunkTotalSize(batch);
  if (static_cast<int64_t>(config_.PktsBatchMaxChunkSize) <
      static_cast<int64_t>(n + current + PktMsgHeader::GetHeaderMaxSize())) {
    if (logger_.enabled(LogLevel::Debug)) {
      logger_.debug(
          fmt::format("Close packets chunk, closedChunksNumInCurrBatch = {} "
                      "currChunkTotalSize = {}",
                      closedChunksNumInCurrBatch_, current));
    }
    pktMsgHeader_.UpdateChunkTotalSize(batch);
    ++closedChunksNumInCurrBatch_;
    newChunk = true;
  }

  pktMsgHeader_.Init(newChunk, static_cast<uint16_t>(n), d.expIp, uuid, d.expPort);
  pktMsgHeader_.marshalWith(batch, d.fnfData);
  ++batch.numPackets;
  bump(counters_.Datagrams.Batched);
}

bool NetflowPktsBatchAccumulator::getNewPktsBatch() {
  if (share_ != nullptr && share_->full()) {
    share_->refusedPoolPkts.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  PktsBatchPtr batch = pktsBatchPool_.Get();
  if (!batch) {
    ++counters_.PktsBatchGetErr;
    return false;
  }
  ++counters_.PktsBatchGets;
  batch->buffer.clear();
  batch->creationTime = std::chrono::system_clock::now();
  batch->tenant = tenant_;
  batch->numPackets = 0;
  batch->expMetaData.reset();
  batch->expMetaSize = 0;
  batch->expMetaTs = 0;
  batch->lane = static_cast<uint32_t>(workerIndex_);
  batch->share = share_;
  if (share_ != nullptr) share_->held.fetch_add(1, std::memory_order_relaxed);
  currPktsBatch_ = std::move(batch);
  closedChunksNumInCurrBatch_ = 0;
  pktMsgHeader_.DeInit();
  timer_->StartTicks(intervalTicks_);
  return true;
}

void NetflowPktsBatchAccumulator::closeCurrPktsBatch() {
  if (currPktsBatch_) pktMsgHeader_.UpdateChunkTotalSize(*currPktsBatch_);
  if (timer_->IsRunning()) timer_->Stop();
}

bool NetflowPktsBatchAccumulator::sendCurrPktsBatch() {
  if (!currPktsBatch_) return false;
  if (logger_.enabled(LogLevel::Debug)) {
    logger_.debug(
        fmt::format("Sending current pkts batch to HTTP transmitter, batch buffer len = {}",
                    currPktsBatch_->buffer.size()));
  }
  if (workerIndex_ < counters_.HttpTxWorkerCalls.size())
    ++counters_.HttpTxWorkerCalls[workerIndex_];
  const uint64_t q = httpTransmitter_.queueLength(workerIndex_);
  if (counters_.UdpRxChanPeak < q + 1) counters_.UdpRxChanPeak = q + 1;

  ExporterMetaSnapshot meta = expMeta_.GetMeta();
  currPktsBatch_->expMetaData = std::move(meta.metaBytes);
  currPktsBatch_->expMetaSize = meta.metaSize;
  currPktsBatch_->expMetaTs = meta.updateTs;

  closeCurrPktsBatch();
  pktMsgHeader_.DeInit();

  PktsBatchPtr batch = std::move(currPktsBatch_);
  closedChunksNumInCurrBatch_ = 0;
  if (httpTransmitter_.trySend(workerIndex_, batch)) {
    ZEL_CHECK(batch == nullptr, "batch sink accepted a batch without taking it");
    return true;
  }
  ++counters_.UdpRxChanFull;
  bump(counters_.Datagrams.DroppedQueueFull, batch->numPackets);
  if (share_ != nullptr) share_->refusedQueuePkts.fetch_add(batch->numPackets, std::memory_order_relaxed);
  putPktsBatch(pktsBatchPool_, counters_, std::move(batch));
  return false;
}

void NetflowPktsBatchAccumulator::OnEvent() {
  Flush();
}

void NetflowPktsBatchAccumulator::Flush() {
  if (currPktsBatch_ && !currPktsBatch_->buffer.empty()) sendCurrPktsBatch();
}

void NetflowPktsBatchAccumulator::Stop() {
  closeCurrPktsBatch();
  pktMsgHeader_.DeInit();
  if (!currPktsBatch_) return;
  // What the open batch holds is lost to the stop.
  bump(counters_.Datagrams.DroppedStop, currPktsBatch_->numPackets);
  putPktsBatch(pktsBatchPool_, counters_, std::move(currPktsBatch_));
  closedChunksNumInCurrBatch_ = 0;
}

}  // namespace zel::proxy
