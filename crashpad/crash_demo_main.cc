// crash-demo: a small program wired for crash reporting exactly as zel-proxy is (the
// Breakpad client linked in and its handler symbols exported, libruptor.so found
// through an RPATH of $ORIGIN, the binding called once at start). The integration tests
// run it to crash for real.
//
//   crash-demo <mode> <log file> <service url> [<preferred uploader> <fallback uploader>]
//
// Modes: "segv" writes to a page without access; "abort" calls abort(); "dump" takes two
// dumps on demand and exits 0. The two uploader paths replace the fixed ones, so the
// tests can put a fake tool where the library will look. Before crashing the program
// leaves a descriptor open without close-on-exec, which the uploader must not inherit.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crashpad/crashpad.h"
#include "ruptor/ruptor.h"

namespace {

// A real invalid access, but not one the sanitizers catch before the kernel does (a
// null store would be reported by the undefined-behaviour checker instead).
[[gnu::noinline]] void writeToProtectedPage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  *static_cast<volatile char*>(page) = 42;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s segv|abort|dump <log file> <service url> [<preferred> <fallback>]\n",
                 argv[0]);
    return 2;
  }
  const char* mode = argv[1];
  if (argc == 6) qx::rc::testing::setUploaderPaths(argv[4], argv[5]);

  auto installed = zel::crashpad::install(argv[2], argv[3], "1.2.3~4", "abc123");
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().text().c_str());
    return 1;
  }
  if (open("/dev/null", O_RDONLY) < 0) return 1;  // deliberately without O_CLOEXEC
  std::fflush(stdout);

  if (std::strcmp(mode, "segv") == 0) {
    writeToProtectedPage();
  } else if (std::strcmp(mode, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(mode, "dump") == 0) {
    if (eManager == nullptr) return 3;
    const bool first = eManager->dump();
    const bool second = eManager->dump();
    return first && second ? 0 : 4;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode);
  return 2;
}
