#include "plugins/zel_proxy/forwarding/accumulator.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "plugins/zel_proxy/batch/batch_decoder.h"

namespace zel::proxy {
namespace {

// The batch timer, driven by hand.
class ManualTimer final : public BatchTimerIF {
 public:
  void SetHandler(BatchTimerHandler* h) override { handler_ = h; }
  void StartTicks(uint32_t ticks) override {
    ASSERT_FALSE(running_) << "timer started twice";
    running_ = true;
    lastTicks = ticks;
    ++starts;
  }
  void Stop() override { running_ = false; }
  bool IsRunning() const override { return running_; }
  // Expiry as the wheel does it: idle first, then the callback.
  void fire() {
    ASSERT_TRUE(running_);
    running_ = false;
    handler_->OnEvent();
  }
  uint32_t lastTicks = 0;
  int starts = 0;

 private:
  BatchTimerHandler* handler_ = nullptr;
  bool running_ = false;
};

// Worker queues with a fixed capacity each.
class QueueSink final : public BatchSink {
 public:
  QueueSink(std::size_t workers, std::size_t capacity) : queues(workers), capacity_(capacity) {}
  std::size_t queueLength(std::size_t w) const override { return queues.at(w).size(); }
  bool trySend(std::size_t w, PktsBatchPtr& batch) override {
    if (queues.at(w).size() >= capacity_) return false;
    queues[w].push_back(std::move(batch));
    return true;
  }
  // What a worker does after posting.
  void returnAll(std::size_t w, PktsBatchPool& pool, PktsBatchCounters& c) {
    for (auto& b : queues[w]) {
      c.PktsBatchPuts.fetch_add(1);
      pool.Put(std::move(b));
    }
    queues[w].clear();
  }
  std::vector<std::deque<PktsBatchPtr>> queues;

 private:
  std::size_t capacity_;
};

std::vector<uint8_t> bytesOf(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

const uint8_t kIp[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 9};

struct Rig {
  explicit Rig(NetfolwUdpReceiverConfig cfg, std::size_t queueCap = 8, int64_t maxMem = 1 << 30,
               std::size_t worker = 1)
      : config(cfg), sink(2, queueCap) {
    counters.HttpTxWorkerCalls.resize(2);
    pool.SetNew(poolNewPktsBatch(
        counters, int64_t{cfg.PktsBatchMaxChunkSize} * cfg.PktsBatchMaxChunks, maxMem));
    meta.Init();
    auto t = std::make_unique<ManualTimer>();
    timer = t.get();
    acc = std::make_unique<NetflowPktsBatchAccumulator>(counters, pool, sink, meta, config,
                                                        std::move(t), worker, "t1");
  }
  void feed(std::size_t n, std::string_view uuid, uint8_t seed = 1) {
    auto data = bytesOf(n, seed);
    acc->HandleRxPacket({kIp, 4739, data}, uuid);
  }
  DecodedBatchContent decodeOpen() {
    acc->closeCurrPktsBatch();  // fills in the open chunk's size
    auto r = DecodeBatchContent(acc->currPktsBatch()->buffer.bytes());
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(DecodedBatchContent{});
  }

  PktsBatchCounters counters;
  PktsBatchPool pool;
  NetflowExporterMetadata meta;
  NetfolwUdpReceiverConfig config;
  QueueSink sink;
  ManualTimer* timer = nullptr;
  std::unique_ptr<NetflowPktsBatchAccumulator> acc;
};

NetfolwUdpReceiverConfig cfg(int chunkSize, int chunks,
                             std::chrono::nanoseconds interval = std::chrono::seconds(120)) {
  return {chunkSize, chunks, interval};
}

const std::string kUuid36 = "0123456789abcdef0123456789abcdef0123";

TEST(Accumulator, ChunkHoldsTwentyTwoMessagesOfFourteenHundredBytes) {
  Rig rig(cfg(32768, 256));
  for (int i = 0; i < 23; ++i) rig.feed(1400, kUuid36, static_cast<uint8_t>(i));
  auto content = rig.decodeOpen();
  ASSERT_EQ(content.chunks.size(), 2u);
  EXPECT_EQ(content.chunks[0].messages.size(), 22u);
  EXPECT_EQ(content.chunks[0].size, 31708u);  // 6 + 22 x 1,441
  EXPECT_EQ(content.chunks[1].messages.size(), 1u);
  EXPECT_EQ(content.chunks[1].size, 6u + 1441u);
  EXPECT_EQ(rig.acc->closedChunksNumInCurrBatch(), 1);
  EXPECT_EQ(rig.acc->currPktsBatch()->numPackets, 23u);
}

// The second datagram joins the first one's chunk only while
// size-so-far + its length + 261 stays within the chunk size.
TEST(Accumulator, ChunkRuleAtItsBoundary) {
  constexpr int kChunk = 2000;
  const std::string uuid = "dev-1";             // u = 5
  const std::size_t first = 100;                // chunk so far: 6 + 5 + 5 + 100 = 116
  const std::size_t fits = kChunk - 116 - 261;  // 1,623: exactly within
  struct Case {
    const char* name;
    std::size_t second;
    std::size_t chunks;
  } cases[] = {
      {"exactly fits", fits, 1},
      {"one byte over", fits + 1, 2},
      {"empty datagram", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(cfg(kChunk, 256));
    rig.feed(first, uuid);
    rig.feed(c.second, uuid);
    auto content = rig.decodeOpen();
    EXPECT_EQ(content.chunks.size(), c.chunks);
    EXPECT_EQ(content.numMessages, 2u);
    EXPECT_EQ(rig.acc->closedChunksNumInCurrBatch(), static_cast<int>(c.chunks) - 1);
  }
}

// A datagram too large for the chunk rule even in an empty batch still gets a chunk of
// its own; the closed-chunk count is raised for it although no chunk was open.
TEST(Accumulator, DatagramLargerThanTheChunkTakesAChunkOfItsOwn) {
  Rig rig(cfg(1000, 256));
  rig.feed(800, "u");  // 800 + 0 + 261 > 1000
  EXPECT_EQ(rig.acc->closedChunksNumInCurrBatch(), 1);
  rig.feed(800, "u");
  auto content = rig.decodeOpen();
  ASSERT_EQ(content.chunks.size(), 2u);
  EXPECT_EQ(content.chunks[0].size, 6u + 5u + 1u + 800u);
  EXPECT_EQ(rig.acc->closedChunksNumInCurrBatch(), 2);
}

TEST(Accumulator, ChunkSizesAreFilledInPlaceAfterTheBufferGrows) {
  Rig rig(cfg(600, 256));
  // Batches that start tiny, so the buffer moves several times while chunks are open.
  rig.pool.SetNew([] { return std::make_unique<pktsBatch>(16); });
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(bytesOf(50 + i * 3, static_cast<uint8_t>(i)));
    rig.acc->HandleRxPacket({kIp, 1, sent.back()}, "exp");
  }
  EXPECT_GT(rig.acc->currPktsBatch()->buffer.capacity(), 16u);
  ASSERT_TRUE(rig.acc->sendCurrPktsBatch());
  const auto& batch = *rig.sink.queues[1].front();
  auto content = DecodeBatchContent(batch.buffer.bytes());
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_GT(content->chunks.size(), 5u);
  std::size_t i = 0;
  for (const auto& ch : content->chunks) {
    for (const auto& m : ch.messages) {
      ASSERT_LT(i, sent.size());
      EXPECT_TRUE(std::equal(m.datagram.begin(), m.datagram.end(), sent[i].begin(), sent[i].end()));
      ++i;
    }
  }
  EXPECT_EQ(i, sent.size());
}

TEST(Accumulator, SendsAtTheFirstDatagramThatFindsMaxChunksClosed) {
  Rig rig(cfg(1000, 2));
  // Each datagram fills a chunk: 700 + 261 fits an empty chunk, not a second message.
  for (int i = 0; i < 3; ++i) rig.feed(700, "u", static_cast<uint8_t>(i));
  EXPECT_TRUE(rig.sink.queues[1].empty());
  EXPECT_EQ(rig.acc->closedChunksNumInCurrBatch(), 2);
  rig.feed(700, "u", 3);  // finds 2 closed chunks: the batch goes first
  ASSERT_EQ(rig.sink.queues[1].size(), 1u);
  const auto& sent = *rig.sink.queues[1].front();
  EXPECT_EQ(sent.numPackets, 3u);
  EXPECT_EQ(sent.tenant, "t1");
  auto content = DecodeBatchContent(sent.buffer.bytes());
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(content->chunks.size(), 3u);  // max chunks + 1, the last one filled in too
  EXPECT_EQ(rig.counters.HttpTxWorkerCalls[1], 1u);
  EXPECT_EQ(rig.counters.HttpTxWorkerCalls[0], 0u);
  EXPECT_EQ(rig.counters.UdpRxChanPeak, 1u);  // empty queue at hand-over: 0 + 1
  // The fourth datagram opened the next batch, with its own timer.
  ASSERT_NE(rig.acc->currPktsBatch(), nullptr);
  EXPECT_EQ(rig.acc->currPktsBatch()->numPackets, 1u);
  EXPECT_EQ(rig.timer->starts, 2);
  EXPECT_TRUE(rig.timer->IsRunning());
  EXPECT_EQ(rig.counters.PktsBatchGets, 2u);
  // The sent batch carries the tenant's metadata snapshot.
  ASSERT_NE(sent.expMetaData, nullptr);
  EXPECT_EQ(sent.expMetaSize, sent.expMetaData->size());
  EXPECT_NE(sent.expMetaTs, 0u);
}

TEST(Accumulator, TimerSendsALoneDatagram) {
  Rig rig(cfg(32768, 256, std::chrono::milliseconds(1509)));
  rig.acc->OnEvent();  // nothing open: nothing happens
  EXPECT_TRUE(rig.sink.queues[1].empty());

  rig.feed(64, kUuid36);
  EXPECT_TRUE(rig.timer->IsRunning());
  EXPECT_EQ(rig.timer->lastTicks, 150u);  // whole 10 ms ticks
  rig.timer->fire();
  ASSERT_EQ(rig.sink.queues[1].size(), 1u);
  EXPECT_EQ(rig.sink.queues[1].front()->numPackets, 1u);
  EXPECT_EQ(rig.acc->currPktsBatch(), nullptr);
  EXPECT_FALSE(rig.timer->IsRunning());  // started again only with the next batch
  rig.feed(64, kUuid36);
  EXPECT_TRUE(rig.timer->IsRunning());
  EXPECT_EQ(rig.timer->starts, 2);
}

TEST(Accumulator, ChunkCountSendStopsTheTimer) {
  Rig rig(cfg(1000, 1));
  rig.feed(700, "u");
  rig.feed(700, "u");
  EXPECT_EQ(rig.timer->starts, 1);
  rig.feed(700, "u");  // sends, then opens a new batch
  EXPECT_EQ(rig.sink.queues[1].size(), 1u);
  EXPECT_TRUE(rig.timer->IsRunning());
  EXPECT_EQ(rig.timer->starts, 2);  // stopped at the send, or starting would have failed
}

TEST(Accumulator, FullWorkerQueueDropsTheBatchBackToThePool) {
  Rig rig(cfg(32768, 256), /*queueCap=*/0);
  rig.feed(100, "u");
  const pktsBatch* first = rig.acc->currPktsBatch();
  EXPECT_FALSE(rig.acc->sendCurrPktsBatch());
  EXPECT_EQ(rig.counters.UdpRxChanFull, 1u);
  EXPECT_EQ(rig.counters.PktsBatchPuts.load(), 1u);
  EXPECT_EQ(rig.counters.HttpTxWorkerCalls[1], 1u);
  EXPECT_EQ(rig.pool.IdleCount(), 1u);
  EXPECT_EQ(rig.acc->currPktsBatch(), nullptr);
  EXPECT_FALSE(rig.timer->IsRunning());
  // The dropped batch is reused, emptied.
  rig.feed(10, "u");
  EXPECT_EQ(rig.acc->currPktsBatch(), first);
  EXPECT_EQ(rig.acc->currPktsBatch()->numPackets, 1u);
  EXPECT_EQ(rig.counters.PktsBatchAllocs, 1u);
}

TEST(Accumulator, ChanPeakIsTheLongestQueueSeenPlusOne) {
  Rig rig(cfg(32768, 256), /*queueCap=*/3);
  for (int i = 0; i < 4; ++i) {
    rig.feed(10, "u");
    rig.acc->sendCurrPktsBatch();
  }
  EXPECT_EQ(rig.counters.UdpRxChanPeak, 3u + 1u);  // the fourth found three waiting
  EXPECT_EQ(rig.counters.UdpRxChanFull, 1u);
  rig.sink.returnAll(1, rig.pool, rig.counters);
  rig.feed(10, "u");
  rig.acc->sendCurrPktsBatch();
  EXPECT_EQ(rig.counters.UdpRxChanPeak, 4u);  // never lowered
}

TEST(Accumulator, PoolMemoryBudgetBoundsBatchesInFlight) {
  // 3 batches' worth of budget: the fourth request finds none until a worker returns one.
  Rig rig(cfg(1000, 2), /*queueCap=*/10, /*maxMem=*/3 * 2000);
  for (int i = 0; i < 3; ++i) {
    rig.feed(10, "u");
    ASSERT_TRUE(rig.acc->sendCurrPktsBatch());
  }
  rig.feed(10, "u");
  rig.feed(10, "u");
  EXPECT_EQ(rig.acc->currPktsBatch(), nullptr);
  EXPECT_EQ(rig.counters.PktsBatchGetErr, 2u);  // each dropped datagram counts
  EXPECT_EQ(rig.counters.PktsBatchAllocs, 3u);
  EXPECT_FALSE(rig.timer->IsRunning());

  rig.sink.returnAll(1, rig.pool, rig.counters);
  rig.feed(10, "u");
  EXPECT_NE(rig.acc->currPktsBatch(), nullptr);
  EXPECT_EQ(rig.counters.PktsBatchAllocs, 3u);  // reused, not allocated
  EXPECT_EQ(rig.counters.PktsBatchGets, 4u);
}

TEST(BatchPool, FactoryRefusesOnceOutstandingBatchesReachTheBudget) {
  PktsBatchCounters c;
  auto make = poolNewPktsBatch(c, 1000, 128 * 1000);
  c.PktsBatchGets = 127;
  auto b = make();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->buffer.capacity(), 1000u);
  EXPECT_TRUE(b->buffer.empty());
  EXPECT_EQ(c.PktsBatchAllocs, 1u);
  c.PktsBatchGets = 128;
  EXPECT_EQ(make(), nullptr);
  c.PktsBatchPuts = 1;
  EXPECT_NE(make(), nullptr);
  EXPECT_EQ(c.PktsBatchAllocs, 2u);
  // A budget product that would overflow is treated as spent, not as room.
  auto huge = poolNewPktsBatch(c, int64_t{1} << 62, int64_t{1} << 62);
  c.PktsBatchGets = 8;
  c.PktsBatchPuts = 0;
  EXPECT_EQ(huge(), nullptr);
}

TEST(Accumulator, UndescribableDatagramsAreDroppedAndCounted) {
  const std::size_t maxFor36 = 65535 - 5 - 36;
  struct Case {
    const char* name;
    std::size_t uuidLen;
    std::size_t n;
    bool accepted;
    uint64_t PktTooLong;
    uint64_t LongId;
  } cases[] = {
      {"message exactly 65,535 bytes", 36, maxFor36, true, 0, 0},
      {"message one byte over", 36, maxFor36 + 1, false, 1, 0},
      {"uuid of 255 bytes", 255, 1000, true, 0, 0},
      {"uuid of 256 bytes", 256, 1000, false, 0, 1},
      {"empty uuid", 0, 65530, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(cfg(32768, 256));
    rig.feed(c.n, std::string(c.uuidLen, 'x'));
    EXPECT_EQ(rig.counters.UdpRxPktTooLong, c.PktTooLong);
    EXPECT_EQ(rig.counters.UdpRxLongId, c.LongId);
    EXPECT_EQ(rig.acc->currPktsBatch() != nullptr, c.accepted);
    EXPECT_EQ(rig.counters.PktsBatchGets, c.accepted ? 1u : 0u);  // no batch opened for a drop
    if (!c.accepted) continue;
    auto content = rig.decodeOpen();
    ASSERT_EQ(content.numMessages, 1u);
    const auto& m = content.chunks[0].messages[0];
    EXPECT_EQ(m.uuid.size(), c.uuidLen);
    EXPECT_EQ(m.datagram.size(), c.n);
  }
}

TEST(Accumulator, EmptyUuidGivesAFiveByteMessageHeader) {
  Rig rig(cfg(32768, 256));
  rig.feed(3, "");
  rig.acc->closeCurrPktsBatch();
  auto bytes = rig.acc->currPktsBatch()->buffer.bytes();
  const std::vector<uint8_t> want = {0, 0, 0,    14,   0x5A, 0x4D,  // chunk: 6 + 8 bytes
                                     0, 8, 0xBE, 0xEF, 0,           // message: 5 + 0 + 3
                                     1, 8, 15};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), want);
}

// A message's header is copied as a whole block of fixed size when it is short and the
// message long enough to hold the block, the datagram written over the rest: around those
// bounds every message decodes to its own uuid and bytes, and the buffer holds nothing else.
TEST(Accumulator, MessagesAroundTheFixedSizeHeaderCopy) {
  constexpr std::size_t kBlock = 48;
  for (std::size_t u : {0, 1, 36, 42, 43, 44, 60}) {
    SCOPED_TRACE("uuid of " + std::to_string(u) + " bytes");
    const std::string uuid(u, 'u');
    const std::size_t header = 5 + u;
    // Messages of one byte under the block, the block exactly and one byte over, when the
    // header leaves room for that; and some others.
    std::vector<std::size_t> sizes = {0, 1, 100};
    for (std::size_t msgLen : {kBlock - 1, kBlock, kBlock + 1}) {
      if (msgLen >= header) sizes.push_back(msgLen - header);
    }
    Rig rig(cfg(32768, 256));
    std::size_t total = kChunkHeaderSize;
    uint8_t seed = 1;
    for (std::size_t n : sizes) {
      rig.feed(n, uuid, seed++);
      total += header + n;
    }
    auto content = rig.decodeOpen();
    EXPECT_EQ(rig.acc->currPktsBatch()->buffer.size(), total);
    ASSERT_EQ(content.chunks.size(), 1u);
    ASSERT_EQ(content.chunks[0].messages.size(), sizes.size());
    seed = 1;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE("datagram of " + std::to_string(sizes[i]) + " bytes");
      const auto& m = content.chunks[0].messages[i];
      EXPECT_EQ(m.uuid, uuid);
      const auto want = bytesOf(sizes[i], seed++);
      EXPECT_TRUE(std::equal(m.datagram.begin(), m.datagram.end(), want.begin(), want.end()));
    }
  }
}

TEST(Accumulator, StopDiscardsTheOpenBatch) {
  Rig rig(cfg(32768, 256));
  rig.acc->Stop();  // nothing open: nothing counted
  EXPECT_EQ(rig.counters.PktsBatchPuts.load(), 0u);
  rig.feed(100, "u");
  rig.acc->Stop();
  EXPECT_EQ(rig.acc->currPktsBatch(), nullptr);
  EXPECT_EQ(rig.counters.PktsBatchPuts.load(), 1u);
  EXPECT_EQ(rig.pool.IdleCount(), 1u);
  EXPECT_FALSE(rig.timer->IsRunning());
  EXPECT_TRUE(rig.sink.queues[1].empty());
  // Afterwards a datagram starts a fresh batch with a fresh chunk.
  rig.feed(5, "u");
  auto content = rig.decodeOpen();
  EXPECT_EQ(content.numMessages, 1u);
}

// Batches carry the metadata of the moment they were handed over; a later change does
// not reach a batch already sent.
TEST(Accumulator, BatchesKeepTheMetadataTheyWereSentWith) {
  Rig rig(cfg(32768, 256));
  rig.meta.UpdateMetadata("dev-a", R"({"name":"old","ip":"10.0.0.1"})");
  rig.feed(10, "dev-a");
  ASSERT_TRUE(rig.acc->sendCurrPktsBatch());
  rig.meta.UpdateMetadata("dev-a", R"({"name":"new","ip":"10.0.0.1"})");
  rig.feed(10, "dev-a");
  ASSERT_TRUE(rig.acc->sendCurrPktsBatch());

  auto& q = rig.sink.queues[1];
  ASSERT_EQ(q.size(), 2u);
  auto nameIn = [](const pktsBatch& b) {
    ByteBuffer body;
    appendMetadataBlock(b, body);
    auto meta = DecodeMetadataBlock(body.bytes());
    EXPECT_TRUE(meta) << meta.error().text();
    return meta ? meta->exporters.at(0).second : std::string();
  };
  EXPECT_EQ(nameIn(*q[0]), R"({"ip":"10.0.0.1","name":"old"})");
  EXPECT_EQ(nameIn(*q[1]), R"({"ip":"10.0.0.1","name":"new"})");
  EXPECT_NE(q[0]->expMetaData, q[1]->expMetaData);
}

// Datagrams of several exporters, of every size class, through several batches: what
// the decoder reads back is byte for byte what went in, in the same order.
TEST(Accumulator, WriterToDecoderRoundTripAcrossBatches) {
  Rig rig(cfg(4096, 3), /*queueCap=*/1000);
  std::mt19937 rng(7);
  const std::string uuids[] = {"", "a", kUuid36, std::string(255, 'z'), "\xc3\xa9t\xc3\xa9"};
  struct Sent {
    std::string uuid;
    std::vector<uint8_t> data;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 500; ++i) {
    std::size_t n = rng() % 1600;
    if (i % 97 == 0) n = 9000;  // bigger than a chunk
    Sent s{uuids[rng() % 5], std::vector<uint8_t>(n)};
    for (auto& b : s.data) b = static_cast<uint8_t>(rng());
    rig.acc->HandleRxPacket({kIp, 9, s.data}, s.uuid);
    sent.push_back(std::move(s));
    if (i % 150 == 149) rig.timer->fire();
  }
  rig.acc->sendCurrPktsBatch();
  ASSERT_GT(rig.sink.queues[1].size(), 3u);

  std::size_t next = 0;
  for (const auto& batch : rig.sink.queues[1]) {
    for (bool compress : {false, true}) {
      ByteBuffer body;
      appendMetadataBlock(*batch, body);
      const auto content = batch->buffer.bytes();
      if (compress) {
        std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
        const size_t z =
            ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1);
        ASSERT_FALSE(ZSTD_isError(z));
        body.append(frame.data(), z);
      } else {
        body.append(content.data(), content.size());
      }
      auto decoded = DecodeRequestBody(body.bytes(), compress);
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(decoded->batch.numMessages, batch->numPackets);
      if (compress) continue;
      for (const auto& ch : decoded->batch.chunks) {
        for (const auto& m : ch.messages) {
          ASSERT_LT(next, sent.size());
          EXPECT_EQ(m.uuid, sent[next].uuid) << "message " << next;
          ASSERT_TRUE(std::equal(m.datagram.begin(), m.datagram.end(), sent[next].data.begin(),
                                 sent[next].data.end()))
              << "message " << next;
          ++next;
        }
      }
    }
  }
  EXPECT_EQ(next, sent.size());
}

}  // namespace
}  // namespace zel::proxy
