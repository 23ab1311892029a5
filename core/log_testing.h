// Hooks for tests of the logging module and of code that checks its log output. Not for
// production code.
#pragma once

#include <memory>

#include "core/log.h"
#include "core/rotating_file.h"

namespace zel::internal {

// Forgets every registered logger and the chosen sink, as at process start. Handles
// already given out keep writing to their old sink.
void resetLoggingForTest();
// The shared file writer, or null when none exists (yet) or output goes to stdout.
std::shared_ptr<IndexRotatingLogger> sharedLogFileForTest();

}  // namespace zel::internal
