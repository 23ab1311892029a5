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

#include "core/ds/sync_pool.h"
#include "plugins/zel_proxy/batch/batch.h"

namespace zel::proxy {

using PktsBatchPool = zel::ds::SyncPool<pktsBatch>;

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
