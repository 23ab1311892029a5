// UdpProxyCounters: the UDP proxy's counter set, and its reported copy.
//
// The live set takes over the batch path's counters (PktsBatchCounters, raised by the
// accumulators and the pool) and the transmit counters (HttpTxCounters, raised by the
// transmitter workers) by inheritance, so each component keeps a reference to the part it
// raises. Plain fields are written on the main thread only; the atomic ones (the
// transmit counters and PktsBatchPuts) also by the worker threads.
//
// NonAtomic() makes the reported copy on the main thread. The copy is a counter record
// (core/counter_fields.h): its field table gives the JSON keys in order and drives Add and
// Sub (wrapping, element by element over the worker array, UdpRxChanPeak a peak).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/counter_fields.h"
#include "core/json_codec.h"
#include "plugins/zel_proxy/batch/batch_pool.h"
#include "plugins/zel_proxy/transmit/http_tx_counters.h"

namespace zel::proxy {

struct UdpProxyCountersNonAtomic {
  uint64_t PktsBatchAllocs = 0;             // pkts_batch_allocs
  uint64_t PktsBatchGetErr = 0;             // pkts_batch_get_err
  uint64_t PktsBatchGets = 0;               // pkts_batch_gets
  uint64_t PktsBatchPuts = 0;               // pkts_batch_puts
  uint64_t UdpRxChanFull = 0;               // udp_rx_chan_full
  uint64_t UdpRxChanPeak = 0;               // udp_rx_chan_peak
  uint64_t UdpRxLongId = 0;                 // udp_rx_long_id
  uint64_t UdpRxPktTooLong = 0;             // udp_rx_pkt_too_long
  uint64_t UdpRxPkts = 0;                   // udp_rx_pkts
  uint64_t UdpRxPktsBlocked = 0;            // udp_rx_pkts_blocked
  uint64_t ExpMetaChanged = 0;              // exp_meta_changed
  HttpTxCountersNonAtomic Http;             // http_tx_* and http_status_failed, at this level
  std::vector<uint64_t> HttpTxWorkerCalls;  // http_tx_worker_calls
  uint64_t RpcStart = 0;                    // rpc_start
  uint64_t RpcStop = 0;                     // rpc_stop
  uint64_t RpcGetConfig = 0;                // rpc_get_config
  uint64_t RpcSetConfig = 0;                // rpc_set_config
  uint64_t RpcSetTrafficCfg = 0;            // rpc_set_traffic_cfg
  uint64_t AgentTokenMissing = 0;           // agent_token_missing
  uint64_t UdpRxPktsOversize = 0;           // udp_rx_pkts_oversize
  uint64_t SourcesForgotten = 0;            // sources_forgotten
  uint64_t SourcesExpired = 0;              // sources_expired
  uint64_t ExportersForgotten = 0;          // exporters_forgotten
  DatagramCounters Datagrams;               // pkts_batched, pkts_delivered, pkts_dropped_*

  static constexpr auto jsonFields() {
    using T = UdpProxyCountersNonAtomic;
    namespace j = zel::json;
    return j::fields(j::field("pkts_batch_allocs", &T::PktsBatchAllocs),
                     j::field("pkts_batch_get_err", &T::PktsBatchGetErr),
                     j::field("pkts_batch_gets", &T::PktsBatchGets),
                     j::field("pkts_batch_puts", &T::PktsBatchPuts),
                     j::field("udp_rx_chan_full", &T::UdpRxChanFull),
                     // A peak is no sum: subtracting a baseline keeps the larger value.
                     j::field("udp_rx_chan_peak", &T::UdpRxChanPeak, j::peak),
                     j::field("udp_rx_long_id", &T::UdpRxLongId),
                     j::field("udp_rx_pkt_too_long", &T::UdpRxPktTooLong),
                     j::field("udp_rx_pkts", &T::UdpRxPkts),
                     j::field("udp_rx_pkts_blocked", &T::UdpRxPktsBlocked),
                     j::field("exp_meta_changed", &T::ExpMetaChanged), j::embed(&T::Http),
                     j::field("http_tx_worker_calls", &T::HttpTxWorkerCalls),
                     j::field("rpc_start", &T::RpcStart), j::field("rpc_stop", &T::RpcStop),
                     j::field("rpc_get_config", &T::RpcGetConfig),
                     j::field("rpc_set_config", &T::RpcSetConfig),
                     j::field("rpc_set_traffic_cfg", &T::RpcSetTrafficCfg),
                     j::field("agent_token_missing", &T::AgentTokenMissing),
                     j::field("udp_rx_pkts_oversize", &T::UdpRxPktsOversize),
                     j::field("sources_forgotten", &T::SourcesForgotten),
                     j::field("sources_expired", &T::SourcesExpired),
                     j::field("exporters_forgotten", &T::ExportersForgotten),
                     j::embed(&T::Datagrams));
  }
  void Add(const UdpProxyCountersNonAtomic& o) { AddCounters(*this, o); }
  void Sub(const UdpProxyCountersNonAtomic& o) { SubCounters(*this, o); }
  bool operator==(const UdpProxyCountersNonAtomic&) const = default;
};

// The JSON object of the reported copy (keys in the order above).
void to_json(nlohmann::ordered_json& j, const UdpProxyCountersNonAtomic& c);

struct UdpProxyCounters : PktsBatchCounters, HttpTxCounters {
  uint64_t UdpRxPkts = 0;         // every datagram handed to the UDP receiver
  uint64_t UdpRxPktsBlocked = 0;  // a datagram from a sender the filter does not allow
  uint64_t ExpMetaChanged = 0;    // an exporter's name, IP or information changed
  uint64_t RpcStart = 0;
  uint64_t RpcStop = 0;
  uint64_t RpcGetConfig = 0;
  uint64_t RpcSetConfig = 0;
  uint64_t RpcSetTrafficCfg = 0;
  uint64_t AgentTokenMissing = 0;
  // A datagram from an allowed sender, dropped for being longer than rx_max_datagram_size.
  uint64_t UdpRxPktsOversize = 0;
  // A receiver of an unlisted exporter forgotten (max_unlisted_exporters or idle_timeout).
  uint64_t ExportersForgotten = 0;

  PktsBatchCounters& batch() noexcept { return *this; }
  HttpTxCounters& httpTx() noexcept { return *this; }

  // Main thread: the plain fields are read as they are, the atomic ones with loads.
  UdpProxyCountersNonAtomic NonAtomic() const;
};

}  // namespace zel::proxy
