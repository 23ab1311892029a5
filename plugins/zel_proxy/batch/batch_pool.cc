#include "plugins/zel_proxy/batch/batch_pool.h"

#include <memory>
#include <new>

#include "plugins/zel_proxy/batch/tenant_share.h"

namespace zel::proxy {

namespace {
constexpr std::size_t kTenantNameReserve = 128;
}  // namespace

void putPktsBatch(PktsBatchPool& pool, PktsBatchCounters& counters, PktsBatchPtr batch) noexcept {
  if (!batch) return;
  if (batch->share != nullptr) {
    batch->share->held.fetch_sub(1, std::memory_order_relaxed);
    batch->share = nullptr;
  }
  counters.PktsBatchPuts.fetch_add(1, std::memory_order_relaxed);
  pool.Put(std::move(batch));
}

std::function<PktsBatchPtr()> poolNewPktsBatch(PktsBatchCounters& counters, int64_t maxMsgSize,
                                               int64_t maxMem) {
  return [&counters, maxMsgSize, maxMem]() -> PktsBatchPtr {
    // Signed on purpose: a put counted just before its get (never expected) must not
    // wrap into a huge number that blocks every allocation.
    const int64_t out =
        static_cast<int64_t>(counters.PktsBatchGets) -
        static_cast<int64_t>(counters.PktsBatchPuts.load(std::memory_order_relaxed));
    int64_t held = 0;
    if (__builtin_mul_overflow(out, maxMsgSize, &held) || held >= maxMem) return nullptr;
    // A batch the memory limit refuses is no batch: the accumulator counts the drop
    // (pkts_batch_get_err) and the agent goes on.
    try {
      auto batch =
          std::make_unique<pktsBatch>(static_cast<std::size_t>(maxMsgSize > 0 ? maxMsgSize : 0));
      // Batches circulate among all tenants' accumulators; room for a tenant name up front
      // keeps a reused batch from growing its name on the datagram path.
      batch->tenant.reserve(kTenantNameReserve);
      ++counters.PktsBatchAllocs;
      return batch;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  };
}

}  // namespace zel::proxy
