#include "plugins/zel_proxy/forwarding/accumulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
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
  // A message must be describable by its one-byte uuid length and 16-bit length fields;
  // writing it anyway would corrupt every message after it in the chunk.
  if (uuid.size() > kMaxUuidLen) [[unlikely]] {
    ++counters_.UdpRxLongId;
    return;
  }
  HandleRxPacket(d, MsgPrefix(uuid));
}

void NetflowPktsBatchAccumulator::HandleRxPacket(const RxDatagramView& d, const MsgPrefix& prefix) {
  const std::size_t n = d.fnfData.size();
  const std::size_t msgLen = prefix.size() + n;
  // Nearly every datagram finds an open batch and chunk with room for it and the buffer's
  // capacity to hold it, and has a short header: that one is written here without a call
  // but the datagram's copy. Anything else takes append()'s way (nothing has changed).
  pktsBatch* open = currPktsBatch_.get();
  if (open != nullptr && chunkOpen_ && msgLen <= kMaxMsgLen && prefix.fixedCopyFits(msgLen) &&
      closedChunksNumInCurrBatch_ < config_.PktsBatchMaxChunks &&
      chunkHasRoom(n, open->buffer.size() - chunkAt_) &&
      open->buffer.capacity() - open->buffer.size() >= msgLen) [[likely]] {
    uint8_t* p = open->buffer.extend(msgLen);
    prefix.writeFixed(p, msgLen);
    ++open->numPackets;
    bump(counters_.Datagrams.Batched);
    if (n != 0) std::memcpy(p + prefix.size(), d.fnfData.data(), n);
    return;
  }
  append(d, prefix);
}

void NetflowPktsBatchAccumulator::append(const RxDatagramView& d, const MsgPrefix& prefix) {
  const std::size_t n = d.fnfData.size();
  const std::size_t msgLen = prefix.size() + n;
  if (msgLen > kMaxMsgLen) [[unlikely]] {
    refuseLong(prefix, n);
    return;
  }
  if (!currPktsBatch_ || closedChunksNumInCurrBatch_ >= config_.PktsBatchMaxChunks) [[unlikely]] {
    if (!openBatch()) return;
  }
  pktsBatch& batch = *currPktsBatch_;
  ByteBuffer& buf = batch.buffer;

  const std::size_t current = chunkOpen_ ? buf.size() - chunkAt_ : 0;
  if (!chunkHasRoom(n, current)) [[unlikely]]
    closeChunk(current);
  // A fresh batch, a chunk just closed, or an extension that would have opened a chunk and
  // failed (out of memory) on an earlier datagram: the message opens a chunk.
  const bool newChunk = !chunkOpen_;

  // One extension for the chunk header, the message header and the datagram: a buffer that
  // cannot grow is left as it was.
  const std::size_t at = buf.size();
  uint8_t* p = buf.extend((newChunk ? kChunkHeaderSize : 0) + msgLen);
  if (newChunk) {
    chunkAt_ = at;
    chunkOpen_ = true;
    p = putChunkHeader(p);
  }
  prefix.writeTo(p, msgLen);
  if (n != 0) std::memcpy(p + prefix.size(), d.fnfData.data(), n);
  ++batch.numPackets;
  bump(counters_.Datagrams.Batched);
}

void NetflowPktsBatchAccumulator::refuseLong(const MsgPrefix& prefix, std::size_t n) {
  if (!prefix.valid()) {
    ++counters_.UdpRxLongId;
    return;
  }
  ++counters_.UdpRxPktTooLong;
  sampledLogger_.warn("datagram too long for a batch message, dropped",
                      {F("dev", prefix.uuid()), F("length", static_cast<uint64_t>(n))});
}

bool NetflowPktsBatchAccumulator::openBatch() {
  if (currPktsBatch_ && closedChunksNumInCurrBatch_ >= config_.PktsBatchMaxChunks) {
    sendCurrPktsBatch();
  }
  if (!currPktsBatch_ && !getNewPktsBatch()) {
    bump(counters_.Datagrams.DroppedNoBatch);
    sampledLogger_.warn("could not get pkts batch");
    return false;
  }
  return true;
}

void NetflowPktsBatchAccumulator::closeChunk(std::size_t current) {
  if (logger_.enabled(LogLevel::Debug)) {
    logger_.debug(
        fmt::format("Close packets chunk, closedChunksNumInCurrBatch = {} "
                    "currChunkTotalSize = {}",
                    closedChunksNumInCurrBatch_, current));
  }
  if (chunkOpen_) fillChunkSize(*currPktsBatch_);
  // Closed: a datagram that finds no room after a failed extension opens a chunk of its
  // own instead of closing (and counting) this one again.
  chunkOpen_ = false;
  ++closedChunksNumInCurrBatch_;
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
  forgetChunk();
  timer_->StartTicks(intervalTicks_);
  return true;
}

void NetflowPktsBatchAccumulator::closeCurrPktsBatch() {
  if (currPktsBatch_ && chunkOpen_) fillChunkSize(*currPktsBatch_);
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
  forgetChunk();

  PktsBatchPtr batch = std::move(currPktsBatch_);
  closedChunksNumInCurrBatch_ = 0;
  if (httpTransmitter_.trySend(workerIndex_, batch)) {
    ZEL_CHECK(batch == nullptr, "batch sink accepted a batch without taking it");
    return true;
  }
  ++counters_.UdpRxChanFull;
  bump(counters_.Datagrams.DroppedQueueFull, batch->numPackets);
  if (share_ != nullptr)
    share_->refusedQueuePkts.fetch_add(batch->numPackets, std::memory_order_relaxed);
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
  forgetChunk();
  if (!currPktsBatch_) return;
  // What the open batch holds is lost to the stop.
  bump(counters_.Datagrams.DroppedStop, currPktsBatch_->numPackets);
  putPktsBatch(pktsBatchPool_, counters_, std::move(currPktsBatch_));
  closedChunksNumInCurrBatch_ = 0;
}

}  // namespace zel::proxy
