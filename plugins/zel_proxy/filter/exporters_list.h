// ExportersList: the document listing every exporter the traffic filter has judged, per
// application and traffic type, with the time it was last seen. Posted to the control
// plane with the statistics and answered by the exporters management method:
//
//   {"exporters":{"10.1.2.3":{"blocked":false,"apps":{"netflow":{
//      "udp":{"seen":true,"last_received":"2025-03-07 14:05:09 +0000 UTC"},
//      "http":{"seen":false,"last_received":"1970-01-01 00:00:00 +0000 UTC"}}}}}}
//
// A UDP record also carries "oversize" (datagrams dropped for their length) once that
// happened.
//
// Plain values: built by one thread, then handed over whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json_codec.h"

namespace zel::proxy {

// Sighting of one traffic type of one application.
struct ExporterRecordsTypeInfo {
  bool seen = false;
  // UTC "2006-01-02 15:04:05 +0000 UTC"; the Unix epoch when never seen.
  std::string last_received;
  // Datagrams dropped for being longer than rx_max_datagram_size; left out while 0.
  uint64_t oversize = 0;

  bool operator==(const ExporterRecordsTypeInfo&) const = default;

  static constexpr auto jsonFields() {
    using T = ExporterRecordsTypeInfo;
    return json::fields(json::field("seen", &T::seen),
                        json::field("last_received", &T::last_received),
                        json::field("oversize", &T::oversize, json::omitEmpty));
  }
};

struct ExporterAppInfo {
  ExporterRecordsTypeInfo udp;
  ExporterRecordsTypeInfo http;

  bool operator==(const ExporterAppInfo&) const = default;

  static constexpr auto jsonFields() {
    using T = ExporterAppInfo;
    return json::fields(json::field("udp", &T::udp), json::field("http", &T::http));
  }
};

struct ExporterInfo {
  bool blocked = false;
  std::map<std::string, ExporterAppInfo> apps;  // by application name

  bool operator==(const ExporterInfo&) const = default;

  static constexpr auto jsonFields() {
    using T = ExporterInfo;
    return json::fields(json::field("blocked", &T::blocked), json::field("apps", &T::apps));
  }
};

struct ExportersList {
  std::map<std::string, ExporterInfo> exporters;  // by the exporter's address text

  bool operator==(const ExportersList&) const = default;

  static constexpr auto jsonFields() {
    using T = ExportersList;
    return json::fields(json::field("exporters", &T::exporters));
  }
};

// A sighting as the list shows it: the flag, and the second formatted in UTC.
ExporterRecordsTypeInfo makeExporterRecordsTypeInfo(bool seen, int64_t last_received,
                                                    uint64_t oversize = 0);

}  // namespace zel::proxy
