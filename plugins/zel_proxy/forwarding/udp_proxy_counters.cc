#include "plugins/zel_proxy/forwarding/udp_proxy_counters.h"

#include <algorithm>
#include <atomic>

namespace zel::proxy {

namespace {

template <typename F>
void forEachScalar(UdpProxyCountersNonAtomic& a, const UdpProxyCountersNonAtomic& b, F&& f) {
  f(a.PktsBatchAllocs, b.PktsBatchAllocs);
  f(a.PktsBatchGetErr, b.PktsBatchGetErr);
  f(a.PktsBatchGets, b.PktsBatchGets);
  f(a.PktsBatchPuts, b.PktsBatchPuts);
  f(a.UdpRxChanFull, b.UdpRxChanFull);
  f(a.UdpRxLongId, b.UdpRxLongId);
  f(a.UdpRxPktTooLong, b.UdpRxPktTooLong);
  f(a.UdpRxPkts, b.UdpRxPkts);
  f(a.UdpRxPktsBlocked, b.UdpRxPktsBlocked);
  f(a.ExpMetaChanged, b.ExpMetaChanged);
  f(a.RpcStart, b.RpcStart);
  f(a.RpcStop, b.RpcStop);
  f(a.RpcGetConfig, b.RpcGetConfig);
  f(a.RpcSetConfig, b.RpcSetConfig);
  f(a.RpcSetTrafficCfg, b.RpcSetTrafficCfg);
  f(a.AgentTokenMissing, b.AgentTokenMissing);
  f(a.UdpRxPktsOversize, b.UdpRxPktsOversize);
  f(a.SourcesForgotten, b.SourcesForgotten);
  f(a.SourcesExpired, b.SourcesExpired);
  f(a.ExportersForgotten, b.ExportersForgotten);
}

template <typename F>
void forEachWorker(std::vector<uint64_t>& a, const std::vector<uint64_t>& b, F&& f) {
  if (a.size() < b.size()) a.resize(b.size(), 0);
  for (std::size_t i = 0; i < b.size(); ++i) f(a[i], b[i]);
}

}  // namespace

void UdpProxyCountersNonAtomic::Add(const UdpProxyCountersNonAtomic& o) {
  auto add = [](uint64_t& a, uint64_t b) { a += b; };
  forEachScalar(*this, o, add);
  Http.Add(o.Http);
  forEachWorker(HttpTxWorkerCalls, o.HttpTxWorkerCalls, add);
  UdpRxChanPeak = std::max(UdpRxChanPeak, o.UdpRxChanPeak);
}

void UdpProxyCountersNonAtomic::Sub(const UdpProxyCountersNonAtomic& o) {
  auto sub = [](uint64_t& a, uint64_t b) { a -= b; };
  forEachScalar(*this, o, sub);
  Http.Sub(o.Http);
  forEachWorker(HttpTxWorkerCalls, o.HttpTxWorkerCalls, sub);
  // A peak is no sum: subtracting a baseline keeps the larger value.
  UdpRxChanPeak = std::max(UdpRxChanPeak, o.UdpRxChanPeak);
}

UdpProxyCountersNonAtomic UdpProxyCounters::NonAtomic() const {
  UdpProxyCountersNonAtomic c;
  c.PktsBatchAllocs = PktsBatchAllocs;
  c.PktsBatchGetErr = PktsBatchGetErr;
  c.PktsBatchGets = PktsBatchGets;
  c.PktsBatchPuts = PktsBatchPuts.load(std::memory_order_relaxed);
  c.UdpRxChanFull = UdpRxChanFull;
  c.UdpRxChanPeak = UdpRxChanPeak;
  c.UdpRxLongId = UdpRxLongId;
  c.UdpRxPktTooLong = UdpRxPktTooLong;
  c.UdpRxPkts = UdpRxPkts;
  c.UdpRxPktsBlocked = UdpRxPktsBlocked;
  c.ExpMetaChanged = ExpMetaChanged;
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
  return c;
}

void to_json(nlohmann::ordered_json& j, const UdpProxyCountersNonAtomic& c) {
  j = nlohmann::ordered_json::object();
  j["pkts_batch_allocs"] = c.PktsBatchAllocs;
  j["pkts_batch_get_err"] = c.PktsBatchGetErr;
  j["pkts_batch_gets"] = c.PktsBatchGets;
  j["pkts_batch_puts"] = c.PktsBatchPuts;
  j["udp_rx_chan_full"] = c.UdpRxChanFull;
  j["udp_rx_chan_peak"] = c.UdpRxChanPeak;
  j["udp_rx_long_id"] = c.UdpRxLongId;
  j["udp_rx_pkt_too_long"] = c.UdpRxPktTooLong;
  j["udp_rx_pkts"] = c.UdpRxPkts;
  j["udp_rx_pkts_blocked"] = c.UdpRxPktsBlocked;
  j["exp_meta_changed"] = c.ExpMetaChanged;
  appendJson(j, c.Http);
  j["http_tx_worker_calls"] = c.HttpTxWorkerCalls;
  j["rpc_start"] = c.RpcStart;
  j["rpc_stop"] = c.RpcStop;
  j["rpc_get_config"] = c.RpcGetConfig;
  j["rpc_set_config"] = c.RpcSetConfig;
  j["rpc_set_traffic_cfg"] = c.RpcSetTrafficCfg;
  j["agent_token_missing"] = c.AgentTokenMissing;
  j["udp_rx_pkts_oversize"] = c.UdpRxPktsOversize;
  j["sources_forgotten"] = c.SourcesForgotten;
  j["sources_expired"] = c.SourcesExpired;
  j["exporters_forgotten"] = c.ExportersForgotten;
}

}  // namespace zel::proxy
