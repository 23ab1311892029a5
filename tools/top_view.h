// zel-ctl top: one frame of the live view, computed from two samples of the agent's
// statistics (zel_proxy_get_stats with ignore_clear, totals since start) taken some
// seconds apart, and the configuration's filter entries (names of exporters).
//
// Rates are the growth of a counter between the two samples divided by the time between
// them; a counter that went down (the agent restarted between the samples) reads as a
// rate of 0. Without a previous sample every rate reads "-".
//
// Pure functions over JSON documents: the tests feed fixed documents.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tools/ctl.h"

namespace zel::tools {

struct TopSample {
  double atSec = 0;  // when it was taken (any monotonic clock, seconds)
  CtlJson stats;     // zel_proxy_get_stats {"ignore_clear": true}
  CtlJson conf;      // zel_proxy_get_conf (may be null: exporters then show no names)
};

struct TopFrameOptions {
  std::string agent;  // HOST:PORT shown in the title
  std::size_t topExporters = 10;
  std::size_t width = 100;  // lines are cut at this many columns
};

// The frame's text, one line per row, each ended by "\n"; no terminal control codes.
std::string renderTopFrame(const std::optional<TopSample>& prev, const TopSample& cur,
                           const TopFrameOptions& options);

// The frame shown while the agent does not answer.
std::string renderUnreachableFrame(const std::string& agent, const std::string& why);

}  // namespace zel::tools
