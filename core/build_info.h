// Build information of the program (version, commit line, build day and time, builder),
// fixed when the program is built. The program sets it once at start (the values come
// from its build), before any reader runs; core code (the "get_version" method, the
// version block) reads it.
//
// Threads: SetBuildInfo during start-up on the main thread, before other threads read;
// GetBuildInfo from any thread afterwards.
#pragma once

#include <ostream>
#include <string>

namespace zel {

struct BuildInfo {
  std::string VerBuild;        // the version, e.g. "1.4.3~8"
  std::string VerBuildCommit;  // one line: commit id, author, commit date, subject
  std::string VerBuildDate;    // "2026-09-08"
  std::string VerBuildTime;    // "20:26:02"
  std::string VerBuildUser;    // who built it; may be empty
};

void SetBuildInfo(BuildInfo info);
// Empty texts until SetBuildInfo was called.
const BuildInfo& GetBuildInfo();

// Four lines: "Build Version: ...", "Build commit: ...", "Build time: <date> <time>",
// "Build user: <user>" (the label and one blank when the user is empty).
void PrintVersion(std::ostream& out, const BuildInfo& info);
inline void PrintVersion(std::ostream& out) {
  PrintVersion(out, GetBuildInfo());
}

}  // namespace zel
