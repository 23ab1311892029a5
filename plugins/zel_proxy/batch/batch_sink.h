// BatchSink: where full batches go, as the accumulators see the transmitter's per-worker
// queues. The transmitter implements it; tests use a plain queue.
//
// Main thread only.
#pragma once

#include <cstddef>

#include "plugins/zel_proxy/batch/batch.h"

namespace zel::proxy {

// The transmitter workers' queues as the accumulator sees them. Main thread only.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  // Batches waiting in worker `workerIndex`'s queue now.
  virtual std::size_t queueLength(std::size_t workerIndex) const = 0;
  // Queues the batch without waiting. True: the worker owns it now and `batch` is null.
  // False (queue full or closed): `batch` is left with the caller.
  virtual bool trySend(std::size_t workerIndex, PktsBatchPtr& batch) = 0;
};

}  // namespace zel::proxy
