// Command-line options: a small parser in the style of Go's flag package, and the
// program's own option set.
//
// Syntax: an option name after one or two dashes (-config-file, --config-file); a text
// option takes its value after "=" or as the next argument (whatever it looks like); a
// boolean option takes no value, or "=true"/"=false" (also 1/0, t/f, T/F, TRUE/FALSE,
// True/False). Parsing stops at the first argument that is not an option, or after "--";
// the rest is left in remaining(). -h, -help (with one or two dashes) ask for the usage.
//
// Single-threaded: used once at start-up.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace zel::app {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The option's default is the target's value at the time of the call.
  void addString(std::string name, std::string* target, std::string help);
  void addBool(std::string name, bool* target, std::string help);

  // Parses `args` (without the program name). On Help prints the usage to `err`; on
  // Error prints the error line, then the usage, to `err`.
  Outcome parse(std::span<const char* const> args, std::ostream& err);

  // "Usage of <program>:" and each option (sorted by name) with its kind, help text and
  // non-empty default.
  void printUsage(std::ostream& out) const;

  const std::vector<std::string>& remaining() const noexcept { return remaining_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string defValue;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> remaining_;
};

// The parsed options of zel-proxy.
struct Args {
  std::string configFile = "config";
  std::string qxConfigFile = "qx-config";
  std::string qxTextConfigFile = "qx-text-config";
  bool version = false;
  bool dumpDefaultConfig = false;
  bool checkConfig = false;
};

struct ParsedArgs {
  Args args;
  // Set when the process must end now: 0 after -h, 2 after an option error.
  std::optional<int> exitStatus;
};

// Parses argv (argv[0] is the program name) with the option set of zel-proxy; errors and
// the usage text go to `err`.
ParsedArgs parseArgs(int argc, const char* const* argv, std::ostream& err);

}  // namespace zel::app
