/*
 * Turns argv into calls on registered callbacks and provides number parsers for those callbacks.
 * Options and flags go into one list; parse walks the words, finds the matching entry and runs its
 * callback at once, in command-line order. The first error ends the walk, so callbacks that ran
 * before it have already taken effect. Registration, and the positional target if wanted, must
 * come before parse.
 */
#include "tools/cli.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace zel::tools {

void ArgParser::option(std::string name, std::string valueName, std::string help,
                       std::function<Result<void>(std::string_view)> apply) {
  opts_.push_back(
      {std::move(name), std::move(valueName), std::move(help), true, std::move(apply), nullptr});
}

void ArgParser::flag(std::string name, std::string help, std::function<void()> apply) {
  opts_.push_back({std::move(name), "", std::move(help), false, nullptr, std::move(apply)});
}

Result<void> ArgParser::parse(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone dash or an empty word counts as a positional word, since an option needs at least two
    // characters.
    if (positionals_ != nullptr && (arg.size() < 2 || arg[0] != '-')) {
      positionals_->emplace_back(arg);
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      return unexpected(fmt::format("unexpected argument \"{}\"", arg));
    }
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      helpAsked_ = true;
      std::fputs(usage().c_str(), stdout);
      return {};
    }
    const Opt* opt = nullptr;
    for (const auto& o : opts_) {
      // There is no break: if a name was registered twice, the later entry wins.
      if (o.name == name) opt = &o;
    }
    if (opt == nullptr) return unexpected(fmt::format("unknown option -{}", name));
    if (!opt->takesValue) {
      if (hasValue) return unexpected(fmt::format("option -{} takes no value", name));
      opt->applyFlag();
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) return unexpected(fmt::format("option -{} needs a value", name));
      // The next word is taken whatever it looks like, so "--offset -1" hands "-1" to the
      // callback.
      value = argv[++i];
    }
    if (auto r = opt->apply(value); !r) {
      return unexpected(fmt::format("option -{}: {}", name, r.error().text()));
    }
  }
  return {};
}

std::string ArgParser::usage() const {
  std::string out = fmt::format("usage: {} {}\n", program_,
                                synopsis_.empty() ? std::string("[options]") : synopsis_);
  for (const auto& o : opts_) {
    std::string head =
        o.takesValue ? fmt::format("--{} {}", o.name, o.valueName) : fmt::format("--{}", o.name);
    out += fmt::format("  {:<28} {}\n", head, o.help);
  }
  return out;
}

Result<uint64_t> parseUnsigned(std::string_view s, uint64_t max, std::string_view what) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "80x" stops at the x and fails, and a number beyond 64 bits
  // fails through ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return unexpected(fmt::format("{}: \"{}\" is not an unsigned integer", what, s));
  }
  if (v > max) return unexpected(fmt::format("{}: {} is above {}", what, v, max));
  return v;
}

Result<double> parseNonNegativeDouble(std::string_view s, std::string_view what) {
  std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // Written as !(v >= 0) so that NaN fails too; the end check rejects trailing text such as "5s".
  if (copy.empty() || end != copy.c_str() + copy.size() || !(v >= 0) || v > 1e15) {
    return unexpected(fmt::format("{}: \"{}\" is not a non-negative number", what, s));
  }
  return v;
}

}  // namespace zel::tools
