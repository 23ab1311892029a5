/*
 * Checks the program's option set through parseArgs, and the usage layout of a small FlagSet
 * directly. The parse() helper supplies the program name and captures the error stream, so each
 * case lists only the arguments a user would type. Error lines and the usage text are compared
 * literally and must change together with the options.
 */
#include "zel-proxy/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zel::app {
namespace {

struct ParseRun {
  ParsedArgs parsed;
  std::string err;
};

ParseRun parse(std::vector<const char*> args) {
  // parseArgs skips argv[0], so without this name the first real argument would be lost.
  args.insert(args.begin(), "zel-proxy");
  std::ostringstream err;
  ParseRun r{parseArgs(static_cast<int>(args.size()), args.data(), err), ""};
  r.err = err.str();
  return r;
}

TEST(Options, Defaults) {
  ParseRun r = parse({});
  // An unset exitStatus means the program may go on.
  EXPECT_FALSE(r.parsed.exitStatus);
  EXPECT_EQ(r.parsed.args.configFile, "config");
  EXPECT_EQ(r.parsed.args.qxConfigFile, "qx-config");
  EXPECT_EQ(r.parsed.args.qxTextConfigFile, "qx-text-config");
  EXPECT_FALSE(r.parsed.args.version);
  EXPECT_FALSE(r.parsed.args.dumpDefaultConfig);
  EXPECT_TRUE(r.err.empty());
}

TEST(Options, AcceptedForms) {
  // Each row gives the arguments and the two fields expected afterwards; "config" in the second
  // column means the default was left alone.
  struct Case {
    std::vector<const char*> args;
    std::string config;
    bool version;
  } cases[] = {
      {{"-config-file", "a.json"}, "a.json", false},
      {{"--config-file", "a.json"}, "a.json", false},
      {{"-config-file=a.json"}, "a.json", false},
      {{"--config-file=a=b"}, "a=b", false},
      {{"-config-file="}, "", false},
      {{"-config-file", "-version"}, "-version", false},  // a text option takes the next arg
      {{"-version"}, "config", true},
      {{"--version=true"}, "config", true},
      {{"-version=T"}, "config", true},
      {{"-version", "-version=0"}, "config", false},  // the last one wins
      {{"-version", "false"}, "config", true},        // "false" is not an option: stops
      {{"stray", "-version"}, "config", false},       // parsing stops at a non-option
      {{"--", "-version"}, "config", false},
      {{"-", "-version"}, "config", false},
  };
  for (const auto& c : cases) {
    ParseRun r = parse(c.args);
    // Rows that stop early, such as "stray" or "--", also count as success: the words after them
    // are simply not parsed.
    EXPECT_FALSE(r.parsed.exitStatus) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.parsed.args.configFile, c.config) << c.args[0];
    EXPECT_EQ(r.parsed.args.version, c.version) << c.args[0];
  }
}

TEST(Options, Errors) {
  // Rows cover unknown names, a missing value, bad booleans and bad syntax. The messages print the
  // name with one dash and without its value, so "--bogus=1" is reported as "-bogus".
  struct Case {
    std::vector<const char*> args;
    const char* firstLine;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-config-file"}, "flag needs an argument: -config-file"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    ParseRun r = parse(c.args);
    ASSERT_TRUE(r.parsed.exitStatus) << c.args[0];
    EXPECT_EQ(*r.parsed.exitStatus, 2);
    // The error comes first and the usage follows, so the comparison ends at the first newline.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    EXPECT_NE(r.err.find("Usage of zel-proxy:\n"), std::string::npos);
  }
}

TEST(Options, HelpPrintsUsageAndExitsZero) {
  // Neither name is registered; parse() recognises them itself, with one or two dashes.
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    ParseRun r = parse({h});
    ASSERT_TRUE(r.parsed.exitStatus) << h;
    EXPECT_EQ(*r.parsed.exitStatus, 0);
    // Options appear sorted by name, not in registration order, so "check-config" leads although
    // it is registered fourth. Adding an option means extending this text at its sorted place.
    EXPECT_EQ(r.err,
              "Usage of zel-proxy:\n"
              "  -check-config\n"
              "    \tLoad and validate the configuration as a start would, print "
              "\"configuration OK\" or the error, exit 0 or 1; starts nothing\n"
              "  -config-file string\n"
              "    \tConfiguration file name (default \"config\")\n"
              "  -dump-default-config\n"
              "    \tPrint default coonfiguration and exit\n"
              "  -qx-config-file string\n"
              "    \tQuixmore agent configuration file name (default \"qx-config\")\n"
              "  -qx-text-config-file string\n"
              "    \tQuixmore agent text configuration file name (default \"qx-text-config\")\n"
              "  -version\n"
              "    \tPrint version and exit\n");
  }
}

// Covers both layouts: "x" is boolean, so its line is short enough for a tab, while " string"
// pushes the help for "y" onto the next line.
TEST(Options, ShortOptionsKeepHelpOnTheirLine) {
  FlagSet fs("p");
  bool b = false;
  std::string s = "d";
  fs.addBool("x", &b, "short");
  fs.addString("y", &s, "text");
  std::ostringstream out;
  fs.printUsage(out);
  // The false default of "x" is left out; the text default "d" is shown in quotes.
  EXPECT_EQ(out.str(), "Usage of p:\n  -x\tshort\n  -y string\n    \ttext (default \"d\")\n");
}

}  // namespace
}  // namespace zel::app
