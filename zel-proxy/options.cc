/*
 * Parses the command line in two layers. FlagSet keeps a table of options, each with a pointer to
 * the caller's variable, and parse() writes values through those pointers as it walks the
 * arguments. parseArgs registers the fields of Args in such a table, runs it once and turns the
 * outcome into an optional exit status. Options must be registered before parsing, and their
 * targets must outlive it.
 */
#include "zel-proxy/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace zel::app {

namespace {

// Only these exact spellings count; "yes", "tRUE" and an empty text give nullopt, which parse()
// reports as an error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// A Go-style %q of a text: double quotes, with backslash escapes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // With a signed char, bytes from 0x80 up would be negative and fall under the < 0x20 test.
  // Unsigned, they pass through unchanged, which keeps UTF-8 text intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

void FlagSet::addString(std::string name, std::string* target, std::string help) {
  // The default is copied now, so the usage text still shows it after parsing has changed the
  // target. Which of the two pointers is set decides the option's kind.
  flags_.push_back(Flag{std::move(name), std::move(help), *target, target, nullptr});
}

void FlagSet::addBool(std::string name, bool* target, std::string help) {
  flags_.push_back(
      Flag{std::move(name), std::move(help), *target ? "true" : "false", nullptr, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  // If a name was registered twice, the first entry wins.
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::printUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  // Sorting pointers leaves flags_ in registration order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    // "  -x" is exactly 4 characters and gets a tab; "  -y string" is longer, so its help starts
    // on a new line.
    std::string line = "  -" + f->name;
    if (f->str != nullptr) line += " string";
    // A one-letter option without a kind keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    if (f->str != nullptr && !f->defValue.empty()) line += " (default " + quote(f->defValue) + ")";
    // A false default is not shown, just as an empty text is not.
    if (f->boolean != nullptr && f->defValue == "true") line += " (default true)";
    out << line << "\n";
  }
}

FlagSet::Outcome FlagSet::parse(std::span<const char* const> args, std::ostream& err) {
  auto failf = [&](const std::string& msg) {
    err << msg << "\n";
    printUsage(err);
    return Outcome::Error;
  };
  // Left-over words do not pile up over repeated calls; option targets, however, are not reset.
  remaining_.clear();
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // not an option ("-" alone included)
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    // Moves past the option now, so that i already points at a possible separate value.
    ++i;
    std::string_view name = s.substr(dashes);
    // "---version" leaves "-version" and "-=x" leaves "=x"; both are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf(fmt::format("bad flag syntax: {}", s));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--config-file=a=b" gives "a=b". "-config-file=" has a value
    // that is empty, which differs from having none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Checked only after the lookup, so an option registered as "help" or "h" would take
      // precedence.
      if (name == "help" || name == "h") {
        printUsage(err);
        return Outcome::Help;
      }
      return failf(fmt::format("flag provided but not defined: -{}", name));
    }
    if (f->boolean != nullptr) {
      // A boolean never takes the next argument: in "-version false" the second word is a
      // non-option and ends parsing.
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return failf(
              fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
        }
        *f->boolean = *b;
      } else {
        *f->boolean = true;
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return failf(fmt::format("flag needs an argument: -{}", name));
      // Taken unseen, even with a leading dash: "-config-file -version" sets the file name to
      // "-version".
      value = args[i++];
    }
    *f->str = std::string(*value);
  }
  for (; i < args.size(); ++i) remaining_.emplace_back(args[i]);
  return Outcome::Ok;
}

ParsedArgs parseArgs(int argc, const char* const* argv, std::ostream& err) {
  ParsedArgs out;
  // The option table points into out.args, so values land directly in the object being returned.
  Args& a = out.args;
  FlagSet fs(argc > 0 ? argv[0] : "zel-proxy");
  fs.addString("config-file", &a.configFile, "Configuration file name");
  fs.addString("qx-config-file", &a.qxConfigFile, "Quixmore agent configuration file name");
  fs.addString("qx-text-config-file", &a.qxTextConfigFile,
               "Quixmore agent text configuration file name");
  fs.addBool("check-config", &a.checkConfig,
             "Load and validate the configuration as a start would, print \"configuration OK\" "
             "or the error, exit 0 or 1; starts nothing");
  fs.addBool("version", &a.version, "Print version and exit");
  fs.addBool("dump-default-config", &a.dumpDefaultConfig, "Print default coonfiguration and exit");
  std::span<const char* const> rest;
  // With no arguments the span stays empty.
  if (argc > 1) rest = std::span<const char* const>(argv + 1, static_cast<size_t>(argc - 1));
  // On Ok exitStatus stays unset. Words left over after the options are not looked at, so they are
  // no error.
  switch (fs.parse(rest, err)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      out.exitStatus = 0;
      break;
    case FlagSet::Outcome::Error:
      out.exitStatus = 2;
      break;
  }
  return out;
}

}  // namespace zel::app
