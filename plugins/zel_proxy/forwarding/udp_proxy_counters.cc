/*
 * Copies the live counter set into a plain record and turns that record into JSON through its
 * field table.
 */
#include "plugins/zel_proxy/forwarding/udp_proxy_counters.h"

#include <atomic>

namespace zel::proxy {

UdpProxyCountersNonAtomic UdpProxyCounters::NonAtomic() const {
  UdpProxyCountersNonAtomic c;
  c.PktsBatchAllocs = PktsBatchAllocs;
  c.PktsBatchGetErr = PktsBatchGetErr;
  c.PktsBatchGets = PktsBatchGets;
  // Worker threads also raise this one. Relaxed order is enough because the value guards no other
  // data, so the copy is not one instant across counters.
  c.PktsBatchPuts = PktsBatchPuts.load(std::memory_order_relaxed);
  c.UdpRxChanFull = UdpRxChanFull;
  c.UdpRxChanPeak = UdpRxChanPeak;
  c.UdpRxLongId = UdpRxLongId;
  c.UdpRxPktTooLong = UdpRxPktTooLong;
  c.UdpRxPkts = UdpRxPkts;
  c.UdpRxPktsBlocked = UdpRxPktsBlocked;
  c.ExpMetaChanged = ExpMetaChanged;
  // Qualified because this class's own NonAtomic() hides the base's.
  c.Http = HttpTxCounters::NonAtomic();
  c.HttpTxWorkerCalls = HttpTxWorkerCalls;
  c.RpcStart = RpcStart;
  c.RpcStop = RpcStop;
  c.RpcGetConfig = RpcGetConfig;
  c.RpcSetConfig = RpcSetConfig;
  c.RpcSetTrafficCfg = RpcSetTrafficCfg;
  c.AgentTokenMissing = AgentTokenMissing;
  c.UdpRxPktsOversize = UdpRxPktsOversize;
  c.ExportersForgotten = ExportersForgotten;
  c.Datagrams = Datagrams.NonAtomic();
  return c;
}

void to_json(nlohmann::ordered_json& j, const UdpProxyCountersNonAtomic& c) {
  j = json::toJson(c);
}

}  // namespace zel::proxy
