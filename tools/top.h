// zel-ctl top: samples the agent's statistics every interval and redraws the frame of
// tools/top_view.h on the terminal (ANSI: alternate screen, cursor home, clear), until
// q or Ctrl-C. When the agent stops answering the frame says "agent unreachable" and the
// view keeps trying every interval; after it answers again, rates start over.
//
// With --once: two samples one interval apart, one plain frame on `out`, exit status 0;
// an agent that does not answer is a failure (status 1, the reason on `err`).
//
// Runs on the calling thread; installs a SIGINT handler while the live view runs.
#pragma once

#include <cstdio>

#include "tools/ctl.h"

namespace zel::tools {

int RunTop(const CtlOptions& options, std::FILE* out, std::FILE* err);

}  // namespace zel::tools
