// The Debian package built from this tree (packaging/build-deb.sh, what `make package`
// runs): its files, control fields, conffile, maintainer scripts, the unit as
// systemd-analyze sees it, lintian's verdict, and the packaged program's run path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "test_support/proc.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Looks only in these three directories, not in PATH. A tool installed elsewhere counts as
// missing, and the tests that need it are skipped instead of failing.
bool have(const char* tool) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/"}) {
    if (access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The 120 s limit holds unless a caller gives its own, as the configuration check (20 s) and
// lintian (280 s) do.
ProcResult run(const std::string& prog, std::vector<std::string> args,
               std::vector<std::string> env = {}, std::chrono::milliseconds timeout = 120s) {
  ProcOptions o(std::move(args));
  o.env = std::move(env);
  o.timeout = timeout;
  return runProcess(prog, o);
}

// A file that cannot be opened gives an empty string, not an error. Checks that look for text then
// fail by themselves, but a check that text is absent would pass, so it needs a positive check
// before it.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The package is built and unpacked once and shared by the tests. FilesControlAndConffile compares
// root_ exactly, so it has to run before UnitVerifiesAndIsHardened, which copies host files into
// the same tree; gtest's default order, that of definition, gives this.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "systemd-analyze"}) {
      if (!have(tool)) {
        // The reason is only recorded here. SetUp turns it into a skip of each test, and the other
        // static members stay empty.
        skip_ = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
        return;
      }
    }
    dir_ = std::make_unique<TempDir>();
    deb_ = dir_->file("zel-proxy.deb");
    // The ZEL_ macros are joined to their neighbours as adjacent string literals, so those used
    // that way must expand to quoted strings.
    build_ =
        run(ZEL_SOURCE_DIR "/packaging/build-deb.sh", {ZEL_BUILD_DIR, dir_->file("stage"), deb_},
            {"ZEL_VERSION=" ZEL_VERSION_TEXT, "ZEL_PACKAGING_DIR=" ZEL_SOURCE_DIR "/packaging"});
    root_ = dir_->file("root");
    control_ = dir_->file("control");
    // The exit codes of the two extractions are not looked at. A failed one leaves root_ or
    // control_ incomplete, which shows in the file list and in the script checks.
    if (build_.exitCode == 0) {
      run("/usr/bin/dpkg-deb", {"-x", deb_, root_});
      run("/usr/bin/dpkg-deb", {"-e", deb_, control_});
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so no test reads trees
    // that were never unpacked.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(build_.exitCode, 0) << build_.out << build_.err;
  }

  static inline std::string skip_;
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string deb_, root_, control_;
  static inline ProcResult build_;
};

TEST_F(Package, FilesControlAndConffile) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    // Directories are left out and the rest is written as its installed path: root_ +
    // "/usr/bin/zel-ctl" becomes "/usr/bin/zel-ctl". The sets must be equal, so an extra file
    // fails as surely as a missing one.
    if (!e.is_directory()) files.insert("/" + fs::relative(e.path(), root_).string());
  }
  const std::set<std::string> expected = {
      "/usr/bin/zel-proxy",
      "/usr/bin/zel-ctl",
      "/usr/lib/zel-proxy/libruptor.so",
      "/etc/zel-proxy/config.json",
      "/lib/systemd/system/zel-proxy.service",
      "/usr/share/man/man1/zel-proxy.1.gz",
      "/usr/share/man/man1/zel-ctl.1.gz",
      "/usr/share/doc/zel-proxy/copyright",
      "/usr/share/doc/zel-proxy/changelog.gz",
  };
  EXPECT_EQ(files, expected);

  auto field = [&](const char* name) {
    ProcResult r = run("/usr/bin/dpkg-deb", {"-f", deb_, name});
    // Keeps the first line only. Without a newline, find returns npos and substr takes the whole
    // output.
    return r.out.substr(0, r.out.find('\n'));
  };
  EXPECT_EQ(field("Package"), "zel-proxy");
  EXPECT_EQ(field("Version"), ZEL_VERSION_TEXT);
  EXPECT_EQ(field("Architecture"), "amd64");
  const std::string depends = field("Depends");
  for (const char* dep : {"libc6", "libsystemd0", "adduser"}) {
    // A substring search, so version bounds around a dependency's name do not matter.
    EXPECT_NE(depends.find(dep), std::string::npos) << depends;
  }

  EXPECT_EQ(slurp(fs::path(control_) / "conffiles"), "/etc/zel-proxy/config.json\n");
  // The shipped configuration loads, keeps the management API on loopback and logs to
  // standard output (the journal).
  const auto cfg = nlohmann::json::parse(slurp(fs::path(root_) / "etc/zel-proxy/config.json"));
  EXPECT_EQ(cfg["rpc_bind_address"], "127.0.0.1");
  EXPECT_EQ(cfg["logger"]["file_name"], "stdout");
  // Runs the unpacked program without installing it. Its run path names the installed
  // /usr/lib/zel-proxy, so LD_LIBRARY_PATH has to lead the loader to the unpacked library.
  ProcResult check = run(root_ + "/usr/bin/zel-proxy",
                         {"-check-config", "-config-file", root_ + "/etc/zel-proxy/config.json"},
                         {"LD_LIBRARY_PATH=" + root_ + "/usr/lib/zel-proxy"}, 20s);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_TRUE(check.out.ends_with("configuration OK\n")) << check.out;
}

TEST_F(Package, ProgramFindsItsCrashLibraryThroughItsRunPath) {
  if (!have("readelf")) GTEST_SKIP() << "readelf is not installed";
  ProcResult r = run("/usr/bin/readelf", {"-d", root_ + "/usr/bin/zel-proxy"});
  // readelf prints these values in brackets. Matching the brackets too means the run path must be
  // this one directory, not a list containing it.
  EXPECT_NE(r.out.find("[/usr/lib/zel-proxy]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[libruptor.so]"), std::string::npos) << r.out;
}

TEST_F(Package, MaintainerScripts) {
  for (const char* s : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(s);
    const fs::path p = fs::path(control_) / s;
    ASSERT_TRUE(fs::exists(p));
    EXPECT_NE(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::none);
    // With -n the shell parses the script and runs none of it.
    ProcResult syntax = run("/bin/sh", {"-n", p.string()});
    EXPECT_EQ(syntax.exitCode, 0) << syntax.err;
  }
  const std::string postinst = slurp(fs::path(control_) / "postinst");
  EXPECT_NE(postinst.find("adduser --system --group"), std::string::npos);
  EXPECT_NE(postinst.find("zel-proxy"), std::string::npos);
  // Purge takes the logs and the state; remove keeps the logs.
  const std::string postrm = slurp(fs::path(control_) / "postrm");
  // Everything before "purge)" is taken as the other cases, so the purge case has to follow them
  // in the script for both searches below to mean anything.
  const auto purge = postrm.find("purge)");
  ASSERT_NE(purge, std::string::npos);
  EXPECT_NE(postrm.find("/var/log/zel-proxy", purge), std::string::npos);
  EXPECT_EQ(postrm.substr(0, purge).find("/var/log/zel-proxy"), std::string::npos);
}

TEST_F(Package, UnitVerifiesAndIsHardened) {
  const std::string unit = slurp(fs::path(root_) / "lib/systemd/system/zel-proxy.service");
  // An entry ending in a newline fixes the end of its line: one more capability or address family
  // fails. "WatchdogSec=" accepts any value.
  for (const char* line :
       {"Type=notify", "WatchdogSec=", "Restart=on-failure", "User=zel-proxy",
        "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN CAP_SYS_NICE CAP_NET_BIND_SERVICE\n",
        "ExecStartPre=/usr/bin/zel-proxy -check-config -config-file /etc/zel-proxy/config.json",
        "NoNewPrivileges=yes", "ProtectSystem=strict", "StateDirectory=zel-proxy",
        "LogsDirectory=zel-proxy", "ProtectHome=yes", "PrivateTmp=yes",
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_NE(unit.find("ExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);

  // systemd-analyze resolves the unit's dependencies (sysinit.target and the rest) in the
  // root it is given: the host's units beside the package's.
  const fs::path units = fs::path(root_) / "lib/systemd/system";
  // Errors go to ec and are ignored; what matters is the verdict of systemd-analyze. The package's
  // own unit is never overwritten, links stay links, and directories are passed over because the
  // copy is not recursive.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/lib/systemd/system", ec)) {
    if (!fs::exists(units / e.path().filename())) {
      fs::copy(e.path(), units / e.path().filename(), fs::copy_options::copy_symlinks, ec);
    }
  }
  // The reload command is the host's (procps, a dependency of the package).
  fs::create_directories(fs::path(root_) / "bin", ec);
  fs::copy_file("/bin/kill", fs::path(root_) / "bin/kill", fs::copy_options::overwrite_existing,
                ec);
  ProcResult v = run("/usr/bin/systemd-analyze",
                     {"verify", "--man=no", "--root=" + root_, "zel-proxy.service"});
  EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  // The exit code alone is not relied on to show warnings: any text on stderr fails the test.
  EXPECT_EQ(v.err, "") << "systemd-analyze warns";

  // Offline mode scores the unit file under root_, not a unit loaded on the host.
  ProcResult sec = run("/usr/bin/systemd-analyze",
                       {"security", "--offline=true", "--root=" + root_, "zel-proxy.service"});
  const auto at = sec.out.find("Overall exposure level for zel-proxy.service: ");
  ASSERT_NE(at, std::string::npos) << sec.out << sec.err;
  // 46 is the length of the text searched for above, so the two must change together. stod stops
  // at the first character that cannot belong to the number. A lower score means less exposure.
  const double score = std::stod(sec.out.substr(at + 46));
  std::printf("systemd-analyze security: %s\n",
              sec.out.substr(at, sec.out.find('\n', at) - at).c_str());
  EXPECT_LE(score, 3.0) << "the unit's exposure grew";
}

TEST_F(Package, LintianFindsNoErrors) {
  if (!have("lintian")) GTEST_SKIP() << "lintian is not installed";
  ProcResult r = run("/usr/bin/lintian", {"--no-tag-display-limit", deb_}, {}, 280s);
  // Checked first, because output cut short could hide errors.
  ASSERT_FALSE(r.timedOut);
  // Only error tags count; lines with other prefixes, such as "W: ", pass.
  for (const auto& line : completeLines(r.out)) EXPECT_FALSE(line.starts_with("E: ")) << line;
}

}  // namespace
}  // namespace zel::test
