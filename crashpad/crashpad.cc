/*
 * Guards the single call to SetupBreakpadHandler. An empty service URL returns success before
 * anything else is looked at, a second installation is refused, and the texts are checked before
 * copies are made. The pointer to those copies doubles as the flag that both functions read, and
 * no lock protects it, so calls must not overlap.
 */
#include "crashpad/crashpad.h"

#include <array>
#include <string>

#include "ruptor/ruptor.h"

namespace zel::crashpad {
namespace {

constexpr const char* kProductName = "zel";

// The texts handed to the library. The library may read them for as long as the process
// lives, so they are created once and never freed.
struct Texts {
  std::string logFile;
  std::string serviceUrl;
  std::string version;
  std::string commit;
};
Texts* texts = nullptr;

bool holdsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

Result<void> install(std::string_view logFile, std::string_view serviceUrl,
                     std::string_view version, std::string_view commit) {
  if (serviceUrl.empty()) return {};
  if (texts != nullptr) return unexpected("crash handler already installed");
  const std::array<std::pair<const char*, std::string_view>, 4> named = {{
      {"log file name", logFile},
      {"crash report service url", serviceUrl},
      {"version", version},
      {"commit", commit},
  }};
  for (const auto& [name, text] : named) {
    if (holdsNul(text))
      return unexpected(std::string("crash handler: ") + name + " holds a NUL byte");
  }
  texts = new Texts{std::string(logFile), std::string(serviceUrl), std::string(version),
                    std::string(commit)};
  // The pointers must come from the heap copies: a string_view need not end in a NUL, and the
  // caller's bytes may be gone once this returns.
  const int rc = SetupBreakpadHandler(texts->logFile.c_str(), texts->serviceUrl.c_str(),
                                      kProductName, texts->version.c_str(), texts->commit.c_str());
  if (rc != 0) return unexpected("crash handler: set-up failed with code " + std::to_string(rc));
  return {};
}

bool installed() noexcept {
  return texts != nullptr;
}

}  // namespace zel::crashpad
