#include "plugins/zel_proxy/batch_pool.h"

#include <memory>

namespace zel::proxy {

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
    ++counters.PktsBatchAllocs;
    return std::make_unique<pktsBatch>(static_cast<std::size_t>(maxMsgSize > 0 ? maxMsgSize : 0));
  };
}

}  // namespace zel::proxy
