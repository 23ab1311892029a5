// A small command-line reader for the developer tools: options written with one or two
// dashes, values after a blank or an '=' ("--port 0", "-port=0"), flags without a value,
// and, when a tool asks for them, positional words (a subcommand and its arguments).
// Not thread-safe; used once at start by each tool's main.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zel::tools {

class ArgParser {
 public:
  explicit ArgParser(std::string program) : program_(std::move(program)) {}

  // An option that takes a value; `apply` checks and stores it, returning an error text.
  void option(std::string name, std::string valueName, std::string help,
              std::function<Result<void>(std::string_view)> apply);
  // An option without a value.
  void flag(std::string name, std::string help, std::function<void()> apply);

  // Collects words that do not start with a dash, in order, instead of rejecting them.
  // `synopsis` replaces "[options]" in the usage line.
  void positionals(std::vector<std::string>* out, std::string synopsis) {
    positionals_ = out;
    synopsis_ = std::move(synopsis);
  }

  // Parses argv[1..]. "--help" prints usage() to stdout and sets helpAsked().
  Result<void> parse(int argc, const char* const* argv);
  bool helpAsked() const noexcept { return helpAsked_; }
  std::string usage() const;

 private:
  struct Opt {
    std::string name, valueName, help;
    bool takesValue = false;
    std::function<Result<void>(std::string_view)> apply;
    std::function<void()> applyFlag;
  };
  std::string program_;
  std::vector<Opt> opts_;
  std::vector<std::string>* positionals_ = nullptr;
  std::string synopsis_;
  bool helpAsked_ = false;
};

// Value parsers for ArgParser::option callbacks.
Result<uint64_t> parseUnsigned(std::string_view s, uint64_t max, std::string_view what);
Result<double> parseNonNegativeDouble(std::string_view s, std::string_view what);

}  // namespace zel::tools
