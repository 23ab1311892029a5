// The pool of packet batches and the counters of the batch path.
//
// The pool (a SyncPool of pktsBatch) is shared by the main thread, which takes batches,
// and the transmitter workers, which give them back. Its factory, poolNewPktsBatch,
// bounds the memory held by batches that are out of the pool: a new batch is made only
// while (gets - puts) x maxMsgSize stays under the budget; otherwise the pool has none
// to give and the datagram that needed it is dropped (and counted by the accumulator).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/counter_fields.h"
#include "core/ds/sync_pool.h"
#include "core/json_codec.h"
#include "plugins/zel_proxy/batch/batch.h"

namespace zel::proxy {

using PktsBatchPool = zel::ds::SyncPool<pktsBatch>;

// What became of the datagrams put into batches, proxy-wide, in datagrams. Every datagram
// counted in pkts_batched ends in exactly one of the others, or is still in flight (in an
// open batch, the transmit queue or a post):
//   in flight = pkts_batched - pkts_delivered - pkts_spooled - every pkts_dropped_* counter.
// A batch written to the spool leaves the in-flight sum then, as pkts_spooled: that is its
// fate in this record. A spooled batch replayed later (in this run or from an earlier one)
// and answered 2xx counts in pkts_delivered_from_spool only, never again in pkts_delivered;
// one answered with a final refusal (a 4xx) counts in pkts_refused_from_spool. Both stand
// outside the sum (the spool's own counters in the transmit record say what became of what
// it holds).
// Raised by the accumulators (main thread) and the transmitter workers.
struct DatagramCounters {
  uint64_t Batched = 0;           // written into a batch
  uint64_t Delivered = 0;         // in a batch whose post was answered 2xx
  uint64_t DroppedPostFailed = 0; // posts failed past the retries, or a final non-2xx
  uint64_t DroppedTooOld = 0;     // the batch was too old when a worker reached it
  uint64_t DroppedStop = 0;       // discarded by a stop (open or queued batches)
  uint64_t DroppedQueueFull = 0;  // the batch found its worker's queue full
  uint64_t DroppedNoTenant = 0;   // the batch's tenant has no usable destination
  uint64_t DroppedNoBatch = 0;    // not batched: the pool (or the tenant's share of it) had
                                  // no batch (not in pkts_batched)
  uint64_t Spooled = 0;           // written to the spool (not delivered now)
  uint64_t DroppedUndelivered = 0;  // the tenant's circuit was open and no spool took them
  uint64_t DeliveredFromSpool = 0;  // replayed from the spool, answered 2xx (outside the sum)
  uint64_t DroppedOutOfMemory = 0;  // a worker ran out of memory handling their batch
  uint64_t RefusedFromSpool = 0;    // replayed from the spool, answered with a final non-2xx
                                    // (a 4xx): removed, never sent again (outside the sum)

  static constexpr auto jsonFields() {
    using T = DatagramCounters;
    namespace j = zel::json;
    return j::fields(j::field("pkts_batched", &T::Batched),
                     j::field("pkts_delivered", &T::Delivered),
                     j::field("pkts_dropped_post_failed", &T::DroppedPostFailed),
                     j::field("pkts_dropped_too_old", &T::DroppedTooOld),
                     j::field("pkts_dropped_stop", &T::DroppedStop),
                     j::field("pkts_dropped_queue_full", &T::DroppedQueueFull),
                     j::field("pkts_dropped_no_tenant", &T::DroppedNoTenant),
                     j::field("pkts_dropped_no_batch", &T::DroppedNoBatch),
                     j::field("pkts_spooled", &T::Spooled),
                     j::field("pkts_dropped_undelivered", &T::DroppedUndelivered),
                     j::field("pkts_delivered_from_spool", &T::DeliveredFromSpool),
                     j::field("pkts_dropped_out_of_memory", &T::DroppedOutOfMemory),
                     j::field("pkts_refused_from_spool", &T::RefusedFromSpool));
  }
  void Add(const DatagramCounters& o) { AddCounters(*this, o); }
  void Sub(const DatagramCounters& o) { SubCounters(*this, o); }
  bool operator==(const DatagramCounters&) const = default;
};

// The counters raised on the batch path, named as in the proxy's counter set (JSON key
// in the comment). Fields are plain where only the main thread writes them; the one the
// transmitter workers also raise is atomic. The proxy's full counter set takes these
// over field for field.
struct PktsBatchCounters {
  uint64_t PktsBatchAllocs = 0;  // pkts_batch_allocs: a new batch made for the pool
  uint64_t PktsBatchGetErr = 0;  // pkts_batch_get_err: a batch request that got none
  uint64_t PktsBatchGets = 0;    // pkts_batch_gets: a batch taken from the pool
  // pkts_batch_puts: a batch returned to the pool (main thread and workers).
  std::atomic<uint64_t> PktsBatchPuts{0};
  uint64_t UdpRxChanFull = 0;  // udp_rx_chan_full: a batch dropped, worker queue full
  uint64_t UdpRxChanPeak = 0;  // udp_rx_chan_peak: highest queue length at hand-over, + 1
  uint64_t UdpRxLongId = 0;    // udp_rx_long_id: a datagram dropped, uuid over 255 bytes
  // udp_rx_pkt_too_long: a datagram dropped because its message (5 + uuid + datagram
  // bytes) does not fit the 16-bit message length field.
  uint64_t UdpRxPktTooLong = 0;
  // http_tx_worker_calls: batch hand-overs per worker; sized to the number of workers
  // before any accumulator runs.
  std::vector<uint64_t> HttpTxWorkerCalls;
  // The datagrams' fates (main thread and workers, see DatagramCounters).
  LiveCounters<DatagramCounters> Datagrams;
};

// The pool's factory: a new empty batch with `maxMsgSize` bytes of capacity, or none
// when the batches out of the pool already hold `maxMem` bytes or more. Counts
// PktsBatchAllocs. Runs inside Get(), on the main thread. `counters` must outlive the
// pool.
// Gives a batch back to the pool: releases its tenant share and counts PktsBatchPuts. Any
// thread.
void putPktsBatch(PktsBatchPool& pool, PktsBatchCounters& counters, PktsBatchPtr batch) noexcept;

std::function<PktsBatchPtr()> poolNewPktsBatch(PktsBatchCounters& counters, int64_t maxMsgSize,
                                               int64_t maxMem);

}  // namespace zel::proxy
