#include "packet_handling/receive_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace zel::native {
namespace {

constexpr uint64_t kBatch = 64;
constexpr uint32_t kSlot = 1500;
constexpr uint64_t kLargeBuffer = uint64_t{8} << 20;  // what the reader asks for
constexpr uint64_t kSmallBuffer = 212'992;            // a common system cap

uint64_t capacity(uint64_t buffer) {
  return buffer / receiveBufferCostPerDatagram(kSlot);
}

TEST(ReceivePacing, PausesAreBoundedByTheBatchAndTheBuffer) {
  struct Case {
    uint64_t buffer;
    uint64_t target;
    int64_t max_pause_ns;
  } cases[] = {
      {kLargeBuffer, 48, static_cast<int64_t>(capacity(kLargeBuffer) / 4) * 1'000},
      {kSmallBuffer, capacity(kSmallBuffer) / 4,
       static_cast<int64_t>(capacity(kSmallBuffer) / 4) * 1'000},
      {uint64_t{1} << 30, 48, kMaxReceivePauseNs},
      {3'000, 1, 0},  // room for one datagram: never pause
      {0, 1, 0},      // the size could not be read
  };
  for (const auto& c : cases) {
    const ReceivePacing p = receivePacing(c.buffer, kSlot, kBatch);
    EXPECT_EQ(p.target, c.target) << c.buffer;
    EXPECT_EQ(p.max_pause_ns, c.max_pause_ns) << c.buffer;
  }
  // A filled batch, nothing received, or a buffer that allows no pause: no pause.
  const ReceivePacing large = receivePacing(kLargeBuffer, kSlot, kBatch);
  EXPECT_EQ(receivePause(kBatch, kBatch, 1'000'000, large), 0);
  EXPECT_EQ(receivePause(0, kBatch, 1'000'000, large), 0);
  EXPECT_EQ(receivePause(1, kBatch, 1'000'000, receivePacing(3'000, kSlot, kBatch)), 0);
}

// A receive thread against a socket fed at `rate` datagrams per second (after `idle_ns` of
// silence): each call takes what is queued, up to a batch, and takes `kWorkNs` to hand it
// over; then it pauses as told. The most datagrams ever queued, and the mean batch.
struct Paced {
  double most_queued = 0;
  double mean_batch = 0;
};
constexpr double kWorkNs = 5'000;
// The most a paused thread may leave queued: a quarter of the buffer (or a batch, which
// the thread takes without pausing), and what arrives while it hands a batch over.
double queueBound(uint64_t buffer, double rate) {
  return std::max<double>(static_cast<double>(capacity(buffer) / 4), kBatch) +
         rate * kWorkNs / 1e9 + 1;
}
Paced simulate(double rate, uint64_t buffer, double idle_ns = 0) {
  const ReceivePacing pacing = receivePacing(buffer, kSlot, kBatch);
  Paced run;
  double queued = 0;
  double elapsed = idle_ns;  // since the last receive returned
  double taken = 0;
  int calls = 0;
  for (int i = 0; i < 20'000; ++i) {
    // The blocking call returns once a datagram is there.
    if (queued < 1) {
      elapsed += (1 - queued) * 1e9 / rate;
      queued = 1;
    }
    run.most_queued = std::max(run.most_queued, queued);
    const uint64_t got = std::min<uint64_t>(kBatch, static_cast<uint64_t>(queued));
    queued -= static_cast<double>(got);
    taken += static_cast<double>(got);
    ++calls;
    queued += rate * kWorkNs / 1e9;
    const int64_t pause =
        receivePause(got, kBatch, static_cast<int64_t>(elapsed + kWorkNs), pacing);
    EXPECT_TRUE(pause == 0 || (pause >= kMinReceivePauseNs && pause <= pacing.max_pause_ns));
    queued += rate * static_cast<double>(pause) / 1e9;
    elapsed = static_cast<double>(pause);
  }
  run.mean_batch = taken / calls;
  return run;
}

TEST(ReceivePacing, SteadyTrafficGathersBatchesWithinAQuarterOfTheBuffer) {
  for (uint64_t buffer : {kLargeBuffer, kSmallBuffer}) {
    const ReceivePacing pacing = receivePacing(buffer, kSlot, kBatch);
    const double target = static_cast<double>(pacing.target);
    for (double rate : {2e3, 3e4, 3e5, 1e6, 2e6}) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer << ", " << rate << "/s");
      const Paced run = simulate(rate, buffer);
      EXPECT_LE(run.most_queued, queueBound(buffer, rate));
      // Where a pause is allowed and the target gathers within the longest one, calls take
      // batches near it rather than a burst each.
      if (pacing.max_pause_ns >= kMinReceivePauseNs &&
          rate * static_cast<double>(pacing.max_pause_ns) / 1e9 >= target &&
          target * 1e9 / rate >= kMinReceivePauseNs) {
        EXPECT_GE(run.mean_batch, target / 2);
      }
    }
  }
}

TEST(ReceivePacing, TrafficJumpingAfterSilenceNeverFillsTheBuffer) {
  for (uint64_t buffer : {kLargeBuffer, kSmallBuffer}) {
    SCOPED_TRACE(testing::Message() << "buffer " << buffer);
    // Ten seconds of silence, then a million datagrams a second.
    const Paced run = simulate(1e6, buffer, 10e9);
    EXPECT_LE(run.most_queued, queueBound(buffer, 1e6));
  }
}

}  // namespace
}  // namespace zel::native
