// Build information of this program, fixed when it is built (the build passes it in), and
// the version block printed by -version and by the start-up header. The record itself
// lives in core (core/build_info.h) so that the management methods can report it;
// installBuildInfo() hands this program's values to core at start.
#pragma once

#include <ostream>

#include "core/build_info.h"

namespace zel::app {

using zel::BuildInfo;

// This program's build information.
const BuildInfo& buildInfo();
// Makes buildInfo() the process's build information (core's GetBuildInfo()).
void installBuildInfo();

// Four lines: "Build Version: ...", "Build commit: ...", "Build time: <date> <time>",
// "Build user: <user>" (the label and one blank when the user is empty).
void PrintVersion(std::ostream& out);

}  // namespace zel::app
