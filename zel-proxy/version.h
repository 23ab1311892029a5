// Build information, fixed when the program is built (the build passes it in), and the
// version block printed by -version and by the start-up header.
#pragma once

#include <ostream>
#include <string>

namespace zel::app {

struct BuildInfo {
  std::string VerBuild;        // the version, e.g. "1.4.3~8"
  std::string VerBuildCommit;  // one line: commit id, author, commit date, subject
  std::string VerBuildDate;    // "2026-09-08"
  std::string VerBuildTime;    // "20:26:02"
  std::string VerBuildUser;    // who built it; may be empty
};

const BuildInfo& buildInfo();

// Four lines: "Build Version: ...", "Build commit: ...", "Build time: <date> <time>",
// "Build user: <user>" (the label and one blank when the user is empty).
void PrintVersion(std::ostream& out);

}  // namespace zel::app
