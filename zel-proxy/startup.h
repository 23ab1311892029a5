// The program's entry: options, configuration loading, start-up.
//
// Everything here prints to standard output (option errors and usage excepted, which go
// to standard error), not to the log. Runs on the main thread.
#pragma once

#include <string_view>

#include "core/config_params.h"
#include "zel-proxy/options.h"

namespace zel::app {

int main(int argc, char** argv);

// Prints `msg` as it is (no line end added) to standard output and exits with status 1.
[[noreturn]] void fatal(std::string_view msg);

// Runs the agent with a loaded configuration: header, runtime, main loop, then the
// drain of the sender. Returns the process's exit status when all that has ended. `args`
// name the files SIGHUP reloads; they must outlive the call.
int run(const Args& args, ConfigParams cfg);

}  // namespace zel::app
