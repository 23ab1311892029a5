// One machine-readable line per measured figure, collected by bench/run-all.sh into the
// summary table of `make bench`:
//
//   BENCH-RESULT name=<id> value=<number> target=<text> note=<free text to the line's end>
//
// `target` is what the figure should reach ("0.8+" for at least, "1.8-" for at most, "~1"
// for close to, "-" when it is only informative). The note says when the machine's load makes the figure
// meaningless, or what limited it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace zel::bench {

inline void benchResult(const char* name, double value, const char* target,
                        const std::string& note = {}) {
  std::printf("BENCH-RESULT name=%s value=%.3f target=%s note=%s\n", name, value, target,
              note.empty() ? "-" : note.c_str());
  std::fflush(stdout);
}

// The 1-minute load average over the number of CPUs (0 when unknown).
inline double loadPerCpu() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? load / static_cast<double>(cpus) : 0;
}

// A note on the machine's load for a result: past half the CPUs busy before the bench
// started, ratios of rates measured at different moments are not worth much.
inline std::string loadNote(double loadAtStart) {
  char buf[160];
  if (loadAtStart > 0.5) {
    std::snprintf(buf, sizeof(buf),
                  "machine busy (load %.2f per cpu at start): figure not meaningful", loadAtStart);
  } else {
    std::snprintf(buf, sizeof(buf), "load %.2f per cpu at start", loadAtStart);
  }
  return buf;
}

}  // namespace zel::bench
