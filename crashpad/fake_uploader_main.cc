// A stand-in for the uploader tool, used by the crash tests. Each run records, in the
// first free file <$ZEL_FAKE_UPLOADER_OUT>.<n>:
//   its argument vector, one argument a line (argv[0] included), then a line "--",
//   "fds:" and the descriptors it has open, and "sigblk:" with its blocked-signal mask.
// It then exits with $ZEL_FAKE_UPLOADER_EXIT (a number), or kills itself with SIGKILL
// when that is "signal".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("ZEL_FAKE_UPLOADER_OUT");
  if (out == nullptr) return 90;

  std::ostringstream record;
  for (int i = 0; i < argc; ++i) record << argv[i] << "\n";
  record << "--\nfds:";
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      record << " " << e->d_name;
    }
    closedir(dir);
  }
  record << "\nsigblk:";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) record << line.substr(7);
  }
  record << "\n";

  const std::string text = record.str();
  for (int n = 0; n < 100; ++n) {
    const std::string path = std::string(out) + "." + std::to_string(n);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok) return 91;
    break;
  }

  const char* exitWith = std::getenv("ZEL_FAKE_UPLOADER_EXIT");
  if (exitWith != nullptr && std::strcmp(exitWith, "signal") == 0) kill(getpid(), SIGKILL);
  return exitWith != nullptr ? std::atoi(exitWith) : 0;
}
