// Counters of traffic mirroring as they appear in the statistics document under
// `udp_proxy.netflow.traffic_mirroring`. Plain values: copies made on the main thread.
// Add and Sub act field by field over the field tables (wrapping modulo 2^64).
#pragma once

#include <cstdint>

#include "core/counter_fields.h"
#include "core/json_codec.h"

namespace zel::proxy {

// One family's mirror: control counters kept by the mirror control, then the six packet
// counters copied from the native feature (they accumulate over mirror replacements).
struct TrafficMirrorConnCounters {
  uint64_t started = 0;         // mirrors installed
  uint64_t stopped = 0;         // installed mirrors removed
  uint64_t config_updates = 0;  // configuration changes acted on
  uint64_t config_errors = 0;   // enables that failed
  uint64_t packets_received = 0;
  uint64_t bytes_received = 0;
  uint64_t packets_dropped = 0;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t sent_errors = 0;

  void Add(const TrafficMirrorConnCounters& o) { AddCounters(*this, o); }
  void Sub(const TrafficMirrorConnCounters& o) { SubCounters(*this, o); }
  bool operator==(const TrafficMirrorConnCounters&) const = default;

  static constexpr auto jsonFields() {
    using T = TrafficMirrorConnCounters;
    namespace j = zel::json;
    return j::fields(j::field("started", &T::started), j::field("stopped", &T::stopped),
                     j::field("config_updates", &T::config_updates),
                     j::field("config_errors", &T::config_errors),
                     j::field("packets_received", &T::packets_received),
                     j::field("bytes_received", &T::bytes_received),
                     j::field("packets_dropped", &T::packets_dropped),
                     j::field("packets_sent", &T::packets_sent),
                     j::field("bytes_sent", &T::bytes_sent),
                     j::field("sent_errors", &T::sent_errors));
  }
};

// Both families together, from the native feature.
struct TrafficMirrorCounters {
  uint64_t packets_received = 0;   // taken by the sending thread while a mirror was installed
  uint64_t packets_sent = 0;       // accepted by send calls
  uint64_t sent_errors = 0;        // failed send calls
  uint64_t ring_full_drops = 0;    // datagrams not copied: the copy ring was full
  uint64_t bad_address_drops = 0;  // datagrams whose source was neither IPv4 nor IPv6
  uint64_t oversize_drops = 0;     // datagrams received cut (over the largest size): not mirrored

  void Add(const TrafficMirrorCounters& o) { AddCounters(*this, o); }
  void Sub(const TrafficMirrorCounters& o) { SubCounters(*this, o); }
  bool operator==(const TrafficMirrorCounters&) const = default;

  static constexpr auto jsonFields() {
    using T = TrafficMirrorCounters;
    namespace j = zel::json;
    return j::fields(j::field("packets_received", &T::packets_received),
                     j::field("packets_sent", &T::packets_sent),
                     j::field("sent_errors", &T::sent_errors),
                     j::field("ring_full_drops", &T::ring_full_drops),
                     j::field("bad_address_drops", &T::bad_address_drops),
                     j::field("oversize_drops", &T::oversize_drops));
  }
};

// The statistics section.
struct TrafficMirroringStats {
  TrafficMirrorCounters global;
  TrafficMirrorConnCounters ipv4;
  TrafficMirrorConnCounters ipv6;

  void Add(const TrafficMirroringStats& o) {
    global.Add(o.global);
    ipv4.Add(o.ipv4);
    ipv6.Add(o.ipv6);
  }
  void Sub(const TrafficMirroringStats& o) {
    global.Sub(o.global);
    ipv4.Sub(o.ipv4);
    ipv6.Sub(o.ipv6);
  }
  bool operator==(const TrafficMirroringStats&) const = default;

  static constexpr auto jsonFields() {
    using T = TrafficMirroringStats;
    namespace j = zel::json;
    return j::fields(j::field("global", &T::global), j::field("ipv4", &T::ipv4),
                     j::field("ipv6", &T::ipv6));
  }
};

}  // namespace zel::proxy
