/*
 * Turns a raw sighting into its listed form; a last_received of 0 becomes 1970-01-01 00:00:00
 * +0000 UTC.
 */
#include "plugins/zel_proxy/filter/exporters_list.h"

#include "core/timefmt.h"

namespace zel::proxy {

ExporterRecordsTypeInfo makeExporterRecordsTypeInfo(bool seen, int64_t last_received,
                                                    uint64_t oversize) {
  return ExporterRecordsTypeInfo{seen, timefmt::utcSeconds(last_received), oversize};
}

}  // namespace zel::proxy
