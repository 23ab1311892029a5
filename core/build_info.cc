/*
 * Keeps one process-wide record in a function-local static, which the setter overwrites and the
 * getter returns by reference.
 */
#include "core/build_info.h"

namespace zel {

namespace {
BuildInfo& stored() {
  static BuildInfo* info = new BuildInfo();  // never destroyed: read until the process ends
  return *info;
}
}  // namespace

void SetBuildInfo(BuildInfo info) {
  // Assigns into the same object, so references handed out earlier stay valid and show the new
  // texts.
  stored() = std::move(info);
}

const BuildInfo& GetBuildInfo() {
  return stored();
}

void PrintVersion(std::ostream& out, const BuildInfo& b) {
  out << "Build Version: " << b.VerBuild << "\n";
  out << "Build commit: " << b.VerBuildCommit << "\n";
  out << "Build time: " << b.VerBuildDate << " " << b.VerBuildTime << "\n";
  out << "Build user: " << b.VerBuildUser << "\n";
}

}  // namespace zel
