// Binding to the crash library (libruptor.so).
//
// `install` is called once at start-up, on the main thread and before any other thread
// starts, when the configuration names a crash-report service. It hands copies of its
// texts, kept for the life of the process, to the library's entry point with the
// product name "zel" inserted; from then on a fatal signal writes a minidump into /tmp
// and starts the uploader tool.
#pragma once

#include <string_view>

#include "core/error.h"

namespace zel::crashpad {

// Installs the crash handler. An empty `serviceUrl` installs nothing and succeeds.
// Fails when a handler was installed already, when a text holds a NUL byte, or when the
// library refuses.
Result<void> install(std::string_view logFile, std::string_view serviceUrl,
                     std::string_view version, std::string_view commit);

// Whether `install` has installed the handler in this process.
bool installed() noexcept;

}  // namespace zel::crashpad
