// Building the configuration at start-up: the main file, its "-debug" overlay, the agent
// file and the agent text file, then validation; and the two printouts of a configuration
// (the start-up header and the default-configuration dump).
//
// Functions here never end the process: a fatal condition comes back as an Error whose
// text is the exact message start-up prints before exiting with status 1. Informational
// lines go to the given stream. Single-threaded: start-up only.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "core/config_params.h"
#include "core/error.h"
#include "zel-proxy/options.h"

namespace zel::app {

// The sibling path of the debug overlay: "-debug" before the last path component's
// extension ("/etc/app/config.json" -> "/etc/app/config-debug.json", "cfg.d/config" ->
// "cfg.d/config-debug").
std::string addDebugSuffix(std::string_view path);

// Defaults, main file, debug overlay, agent file, agent text file, validation.
Result<ConfigParams> loadConfiguration(const Args& args, std::ostream& out);

// The agent file: target base keys, device_id and the encoded control-plane credentials.
Result<void> readQXConfigurationFile(const std::string& path, ConfigParams& cfg, std::ostream& out);
// The agent text file: "log-path" lines prefix logger.file_name.
Result<void> readQXTextConfigurationFile(const std::string& path, ConfigParams& cfg,
                                         std::ostream& out);
// "Config validation failed: <reason>".
Result<void> validateConfiguration(const ConfigParams& cfg);

// The default configuration and a template agent file, each as JSON indented by three
// blanks, under their title lines.
Result<void> DumpDefaultConfig(std::ostream& out);

// "Running udp-proxy", the build information and the configuration as tab-indented JSON
// with every non-empty token replaced by "<redacted>".
void printHeader(const ConfigParams& cfg, std::ostream& out);

// Standard base64 with padding.
std::string base64Encode(std::string_view data);

}  // namespace zel::app
