/*
 * Checks the logging module from outside: most tests send output to a file in a fresh temporary
 * directory, log through one or more handles, then read the file back and parse each line as JSON.
 * The LogTest fixture resets the registry around every test, because loggers and the chosen sink
 * are shared by the whole process. Within a test the order matters: choose the output, create the
 * logger, log, read. The event logger and level parsing tests need no file and use plain TEST.
 * Death tests run the fatal statement in a child process and check its exit status and stderr.
 */
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_sampler.h"
#include "core/log_testing.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// True when `s` has the shape `shape`: '9' stands for a digit, '_' for a digit or a blank,
// any other character for itself.
bool hasShape(std::string_view s, std::string_view shape) {
  // Equal length is required first, which also makes every shape[i] below a valid index.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    // The nested conditional is true on a mismatch. '_' lets "_9" accept both " 7" and "31".
    if (shape[i] == '9' ? !digit : shape[i] == '_' ? !(digit || s[i] == ' ') : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// "Mar  7 14:05:09.123456"
bool isLocalTs(std::string_view s) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // A month name starts at a multiple of 3 in kMonths, so a match across two names, such as "anF"
  // at 1, is refused. npos is itself divisible by 3, so the remainder test alone would let an
  // unknown name through; hence the separate comparison.
  return s.size() > 3 && kMonths.find(s.substr(0, 3)) % 3 == 0 &&
         kMonths.find(s.substr(0, 3)) != std::string_view::npos &&
         hasShape(s.substr(3), " _9 99:99:99.999999");
}

// "2025-03-07 14:05:09.1234 +0000 UTC", fraction trimmed or absent.
bool isUtcTs(std::string_view s) {
  constexpr std::string_view kSuffix = " +0000 UTC";
  // The date and time take 19 characters. This check keeps the length computed for `frac` from
  // wrapping below zero.
  if (s.size() < 19 + kSuffix.size() || !s.ends_with(kSuffix)) return false;
  if (!hasShape(s.substr(0, 19), "9999-99-99 99:99:99")) return false;
  // Whatever lies between seconds and suffix. The 34 characters of "2025-03-07 14:05:09.1234 +0000
  // UTC" leave 34 - 19 - 10 = 5, which is ".1234".
  const std::string_view frac = s.substr(19, s.size() - 19 - kSuffix.size());
  if (frac.empty()) return true;
  // A dot and one to nine digits, the last not zero because trailing zeros are trimmed. A whole
  // second has no fraction at all, not even the dot.
  return frac.size() >= 2 && frac.size() <= 10 && frac[0] == '.' && frac.back() != '0' &&
         hasShape(frac.substr(1), std::string(frac.size() - 1, '9'));
}

// Takes ordered_json because it keeps keys in the order of the text; plain nlohmann::json would
// sort them and hide a wrong order.
std::vector<std::string> keysOf(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// A file that does not exist gives an empty list, the same as an empty file, so tests can use this
// before anything was written.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Unlike readLines, this keeps newlines and escapes, for checks on the exact bytes that parsing
// would hide.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts from an empty registry with output to a file of its own.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::resetLoggingForTest();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zel_log_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "zel.log").string();
  }
  // The sink is forgotten before its directory is removed, so the next test cannot pick up a file
  // under a deleted path.
  void TearDown() override {
    internal::resetLoggingForTest();
    fs::remove_all(dir_);
  }
  // Call this before the first logger is created: setting a named output afterwards ends the
  // process, as OutputAfterALoggerExistsIsFatal shows.
  void useFile(int max_size_mb = 10, int max_backups = 2) {
    SetLoggerOutput(path_, max_size_mb, max_backups);
  }
  // parse throws on a line that is not complete JSON, so reading the entries also checks that each
  // line is well formed.
  std::vector<ordered_json> entries() {
    std::vector<ordered_json> out;
    for (const auto& line : readLines(path_)) out.push_back(ordered_json::parse(line));
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LogTest, LineFormatAndKeyOrder) {
  useFile();
  Logger lg = GetOrCreateLogger("Proxy", LogLevel::Info).withCaller().with({F("tenant", "t1")});
  // The caller field names the line where the warn call starts, so that call must stay directly
  // below this one. Anything put between the two, even a comment, makes the caller check fail.
  const int line = __LINE__ + 1;
  lg.warn("socket buffer smaller than asked",
          {F("granted", 212992), F("asked", uint64_t{1} << 33), F("ratio", 0.5), F("ok", false),
           F("elapsed", 1500ms), F("err", Error("bind: Address already in use")),
           FJson("ports", "[4511,4512]"), F("name", std::string("r1"))});

  const std::string raw = readFile(path_);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  // One newline, at the end, proves that an entry with many fields still takes a single line.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1);
  const auto j = ordered_json::parse(raw);
  // The fixed keys come first, with "caller" between "logger" and "msg". Fields bound by with()
  // precede those of the call, and the latter keep their order.
  EXPECT_THAT(keysOf(j), ::testing::ElementsAre("level", "ts", "logger", "caller", "msg", "service",
                                                "tenant", "granted", "asked", "ratio", "ok",
                                                "elapsed", "err", "ports", "name"));
  EXPECT_EQ(j["level"], "warn");
  EXPECT_TRUE(isLocalTs(j["ts"].get<std::string>())) << j["ts"];
  EXPECT_EQ(j["logger"], "Proxy");
  EXPECT_EQ(j["caller"], "core/log_test.cc:" + std::to_string(line));
  EXPECT_EQ(j["msg"], "socket buffer smaller than asked");
  EXPECT_EQ(j["service"], "Proxy");
  EXPECT_EQ(j["tenant"], "t1");
  EXPECT_EQ(j["granted"], 212992);
  EXPECT_EQ(j["asked"], uint64_t{1} << 33);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["elapsed"], 1.5);  // durations in seconds
  EXPECT_EQ(j["err"], "bind: Address already in use");
  EXPECT_EQ(j["ports"], ordered_json::parse("[4511,4512]"));
  // Looks at the raw text because a parsed number would compare equal however it was spelled.
  EXPECT_NE(raw.find(R"("ratio":0.5,)"), std::string::npos);
}

TEST_F(LogTest, PlainLoggerHasNoCallerAndNoStackTrace) {
  useFile();
  Logger lg = GetOrCreateLogger("HttpJsonRpc2", LogLevel::Info);
  lg.error("rpc failed", {F("d", 250us)});
  // dpanic only writes its line and returns, which is why a second entry can be read here; Panic
  // and Fatal end the process.
  lg.dpanic("bad state");
  const auto lines = entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(keysOf(lines[0]),
              ::testing::ElementsAre("level", "ts", "logger", "msg", "service", "d"));
  // Durations are in seconds, so 250us becomes 250 / 1,000,000 = 0.00025.
  EXPECT_EQ(lines[0]["d"], 0.00025);
  EXPECT_EQ(lines[1]["level"], "dpanic");
  EXPECT_THAT(keysOf(lines[1]), ::testing::ElementsAre("level", "ts", "logger", "msg", "service"));
}

TEST_F(LogTest, TextsAreEscapedAndUtf8KeptAsIs) {
  useFile();
  Logger lg = GetOrCreateLogger("udp_veth", LogLevel::Debug);
  // The blanks after \x01 and \x80 also end those hex escapes; without them the following 'c' or
  // 'b' would be read as another hex digit.
  const std::string msg = "q\"b\\ n\n t\t c\x01 caf\xc3\xa9 \xf0\x9f\x98\x80 bad\xff";
  lg.info(msg, {F("k\"ey", "v\nv")});
  const std::string raw = readFile(path_);
  EXPECT_NE(raw.find("caf\xc3\xa9 \xf0\x9f\x98\x80"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"(q\"b\\ n\n t\t c\u0001 )"), std::string::npos) << raw;
  const auto j = ordered_json::parse(raw);
  // Parsing undoes the escapes, but the lone byte \xff is not valid UTF-8 and comes back as
  // U+FFFD, the bytes ef bf bd. Without that replacement the line would not parse.
  EXPECT_EQ(j["msg"], "q\"b\\ n\n t\t c\x01 caf\xc3\xa9 \xf0\x9f\x98\x80 bad\xef\xbf\xbd");
  EXPECT_EQ(j["k\"ey"], "v\nv");
}

TEST_F(LogTest, RedactedSecrets) {
  useFile();
  Logger lg = GetOrCreateLogger("Proxy", LogLevel::Info);
  // An empty value stays empty rather than showing the marker, so a log still tells a token that
  // was not set from one that was hidden.
  lg.info("tenant token", {FRedacted("jwt", "eyJhbGciOi.secret"), FRedacted("empty", "")});
  const std::string raw = readFile(path_);
  EXPECT_EQ(raw.find("eyJhbGciOi"), std::string::npos);
  const auto j = ordered_json::parse(raw);
  EXPECT_EQ(j["jwt"], "<redacted>");
  EXPECT_EQ(j["empty"], "");
}

TEST_F(LogTest, DerivedLoggersShareTheLevel) {
  useFile();
  Logger base = GetOrCreateLogger("Proxy", LogLevel::Info);
  Logger caller = base.withCaller();
  Logger sampled = base.sampled();
  Logger with = caller.with({F("a", 1)});
  base.debug("dropped");
  caller.debug("dropped");
  // Both handles were made while the level was Info, so neither debug call may have reached the
  // file.
  EXPECT_TRUE(readLines(path_).empty());

  // A level change through the registry (as logger_set_level does) reaches all of them.
  GetLogger("Proxy")->setLevel(LogLevel::Debug);
  for (const Logger* lg : {&base, &caller, &sampled, &with}) {
    EXPECT_EQ(lg->level(), LogLevel::Debug);
    lg->debug("kept");
  }
  EXPECT_EQ(readLines(path_).size(), 4u);

  // Works in the other direction too: a change through a derived handle reaches the base logger
  // and its siblings.
  with.setLevel(LogLevel::Error);
  EXPECT_EQ(base.level(), LogLevel::Error);
  EXPECT_FALSE(sampled.enabled(LogLevel::Warn));
  EXPECT_TRUE(sampled.enabled(LogLevel::Fatal));
}

TEST_F(LogTest, RegistryKeepsTheFirstLevel) {
  useFile();
  Logger a = GetOrCreateLogger("SideJobMgr", LogLevel::Info);
  // The name already exists, so the level given here is ignored and the handle shares the state of
  // the first one.
  Logger b = GetOrCreateLogger("SideJobMgr", LogLevel::Debug);
  EXPECT_EQ(b.level(), LogLevel::Info);
  a.setLevel(LogLevel::Warn);
  EXPECT_EQ(b.level(), LogLevel::Warn);
  GetOrCreateLogger("udp_veth", LogLevel::Warn);
  EXPECT_FALSE(GetLogger("nope").has_value());
  ASSERT_TRUE(GetLogger("udp_veth").has_value());
  EXPECT_EQ(GetLogger("udp_veth")->serviceName(), "udp_veth");

  auto info = GetLoggersInfo();
  // Sorted here so that the test does not depend on the order in which the registry lists its
  // loggers. Upper case sorts before lower case, so "SideJobMgr" comes first.
  std::sort(info.begin(), info.end(),
            [](const auto& x, const auto& y) { return x.service < y.service; });
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].service, "SideJobMgr");
  EXPECT_EQ(info[0].level, "warn");
  EXPECT_EQ(info[1].service, "udp_veth");
  EXPECT_EQ(info[1].level, "warn");
  SyncLoggers();
}

TEST(LogShapes, HelpersRejectWrongTexts) {
  EXPECT_TRUE(isLocalTs("Mar  7 14:05:09.123456"));
  EXPECT_TRUE(isLocalTs("Dec 31 23:59:59.000000"));
  // The day "07" fits the shape, since '_' also takes a digit; this text fails because its
  // fraction has five digits instead of six.
  EXPECT_FALSE(isLocalTs("Mar 07 14:05:09.12345"));
  EXPECT_FALSE(isLocalTs("arM  7 14:05:09.123456"));
  EXPECT_TRUE(isUtcTs("2025-03-07 14:05:09 +0000 UTC"));
  EXPECT_TRUE(isUtcTs("2025-03-07 14:05:09.000000001 +0000 UTC"));
  // Refused for the trailing zero; the next one for a dot without digits.
  EXPECT_FALSE(isUtcTs("2025-03-07 14:05:09.10 +0000 UTC"));
  EXPECT_FALSE(isUtcTs("2025-03-07 14:05:09. +0000 UTC"));
}

TEST(LogLevels, ParseAndName) {
  struct Case {
    std::string text;
    std::optional<LogLevel> want;
  };
  // Case is ignored, the empty text means Info and "warning" is another spelling of "warn". Blanks
  // are not trimmed and longer words do not match by prefix.
  const Case cases[] = {
      {"debug", LogLevel::Debug}, {"DEBUG", LogLevel::Debug},   {"Info", LogLevel::Info},
      {"", LogLevel::Info},       {"warn", LogLevel::Warn},     {"WaRnInG", LogLevel::Warn},
      {"error", LogLevel::Error}, {"dpanic", LogLevel::DPanic}, {"PANIC", LogLevel::Panic},
      {"fatal", LogLevel::Fatal}, {"verbose", std::nullopt},    {" info", std::nullopt},
      {"warnings", std::nullopt}, {"in\"fo\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseLevel(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
    }
  }
  EXPECT_EQ(parseLevel("verbose").error().text(), R"(unrecognized level: "verbose")");
  // The message quotes the text with its escapes, so a newline in the input cannot break the
  // message over two lines.
  EXPECT_EQ(parseLevel("in\"fo\n").error().text(), R"(unrecognized level: "in\"fo\n")");

  // Each value from -1 to 5 must have a name that parses back to the same level. Values outside,
  // such as 9 below, get a numbered name.
  for (int v = -1; v <= 5; ++v) {
    const auto level = static_cast<LogLevel>(v);
    EXPECT_EQ(parseLevel(levelName(level)).value(), level);
  }
  EXPECT_EQ(levelName(static_cast<LogLevel>(9)), "Level(9)");
}

TEST_F(LogTest, SampledLoggerWritesThreeOfEightPerMinute) {
  useFile();
  // The sampler's clock reads this variable by reference, so changing it moves time for the
  // sampler without sleeping.
  auto now = std::chrono::steady_clock::time_point{};
  auto sampler = std::make_shared<LogSampler>([&now] { return now; });
  Logger lg = GetOrCreateLogger("ProxySampled", LogLevel::Info).withCaller().sampled(sampler);
  for (int i = 0; i < 8; ++i) lg.warn("could not get pkts batch", {F("i", i)});
  lg.debug("could not get pkts batch");               // below the level: not even counted
  lg.with({F("dev", "x")}).warn("exp meta changed");  // derived: same sampler, new kind
  auto lines = entries();
  // Three of the eight warnings plus one entry of the new kind.
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)]["i"], i);
  EXPECT_EQ(lines[3]["msg"], "exp meta changed");

  // The window ends exactly one interval after its first entry, so 60s is enough to open a new
  // one. Three more of eight pass, which makes 4 + 3 = 7.
  now += 60s;
  for (int i = 0; i < 8; ++i) lg.warn("could not get pkts batch", {F("i", i)});
  EXPECT_EQ(entries().size(), 7u);
}

TEST_F(LogTest, StdoutInAnyCase) {
  SetLoggerOutput("StdOut", 10, 5);
  ::testing::internal::CaptureStdout();
  GetOrCreateLogger("HttpJsonRpc2", LogLevel::Info).info("listening", {F("port", 8080)});
  GetOrCreateLogger("udp_veth", LogLevel::Warn).warn("mtu", {F("mtu", 1500)});
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(ordered_json::parse(lines[0])["logger"], "HttpJsonRpc2");
  EXPECT_EQ(ordered_json::parse(lines[1])["mtu"], 1500);
  EXPECT_EQ(internal::sharedLogFileForTest(), nullptr);
}

TEST_F(LogTest, EmptyFileNameKeepsTheDefaultFile) {
  // With an empty name the sizes are ignored as well: the values checked below are 10 and 5, not
  // the 1 and 1 passed here.
  SetLoggerOutput("", 1, 1);
  Logger lg = GetOrCreateLogger("Prometheus", LogLevel::Debug);
  auto file = internal::sharedLogFileForTest();
  ASSERT_NE(file, nullptr);
  const std::string name = file->fileName();
  // Not our temp dir: clean up whatever this test created.
  struct Cleanup {
    std::string name;
    ~Cleanup() { fs::remove(name); }
  } cleanup{name};
  EXPECT_TRUE(hasShape(name, "/tmp/vantrel/9999-99-99T99-99-99.999.log")) << name;
  EXPECT_EQ(file->maxSizeMB(), 10);
  EXPECT_EQ(file->maxBackups(), 5);
  lg.debug("scrape");
  EXPECT_NE(readFile(name).find(R"("msg":"scrape")"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  // Files of 1 MB force a rotation within the test, while five backups leave room for all the
  // output, so no line is deleted before it is counted.
  useFile(1, 5);
  Logger lg = GetOrCreateLogger("Proxy", LogLevel::Info);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string pad(700, 'p');  // about 1.9 MB in all: the file rotates meanwhile
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    // Level changes from another thread race with every enabled() check.
    while (!done.load()) GetLogger("Proxy")->setLevel(LogLevel::Info);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      Logger mine = t % 2 ? lg.withCaller() : lg.with({F("t", t)});
      for (int i = 0; i < kLines; ++i)
        mine.warn("entry", {F("thread", t), F("i", i), F("pad", pad)});
    });
  }
  for (auto& w : writers) w.join();
  // Stopped only after the writers are joined, so level changes go on for as long as lines are
  // being written.
  done = true;
  flipper.join();

  std::vector<int> next(kThreads, 0);
  int total = 0;
  // Without a rotated file the checks below would pass without having covered rotation.
  ASSERT_TRUE(fs::exists(path_ + ".1"));
  // Oldest file first, so the entries of one thread are met in the order they were written, across
  // file borders too.
  for (const std::string& file : {path_ + ".2", path_ + ".1", path_}) {
    if (!fs::exists(file)) continue;
    EXPECT_LE(fs::file_size(file), size_t{1} << 20);
    for (const auto& line : readLines(file)) {
      const auto j = nlohmann::json::parse(line);  // throws on a torn line
      const int t = j["thread"];
      EXPECT_EQ(j["i"], next[static_cast<size_t>(t)]++);  // in order, none lost
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(EventLoggerTest, StoresEntriesAtOrAboveItsLevel) {
  EventLogger ev(LogLevel::Error);
  ev.log(LogLevel::Warn, "not stored", {F("id", 0)});
  ev.error("error creating udp socket", {F("id", 0), F("port", 4511)});
  ev.log(LogLevel::DPanic, "also stored", {F("id", 3)});
  auto logs = ev.GetAndClearLogs();
  // The warning is below the Error level and is dropped; Error itself and DPanic above it are
  // kept.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].find('\n'), std::string::npos);
  const auto j = ordered_json::parse(logs[0]);
  EXPECT_THAT(keysOf(j), ::testing::ElementsAre("level", "ts", "msg", "id", "port"));
  EXPECT_EQ(j["level"], "error");
  EXPECT_TRUE(isUtcTs(j["ts"].get<std::string>())) << j["ts"];
  EXPECT_EQ(j["msg"], "error creating udp socket");
  EXPECT_EQ(j["id"], 0);
  EXPECT_EQ(ordered_json::parse(logs[1])["level"], "dpanic");
  EXPECT_TRUE(ev.GetAndClearLogs().empty());  // handed over once

  ev.error("bad raw value", {FJson("x", "{oops")});  // not valid JSON: not stored
  ev.error("cleared");
  ev.ClearLogs();
  EXPECT_TRUE(ev.GetAndClearLogs().empty());
}

TEST(EventLoggerTest, ConcurrentWritersAndTaker) {
  EventLogger ev(LogLevel::Error);
  constexpr int kThreads = 4;
  constexpr int kEntries = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEntries; ++i) ev.error("http proxy listen failed", {F("id", 3)});
    });
  }
  size_t taken = 0;
  // These calls may run while the writers are still adding. The sum with the final call after the
  // joins must be 4 * 500 = 2000, so an entry is neither lost nor handed out twice.
  for (int i = 0; i < 50; ++i) taken += ev.GetAndClearLogs().size();
  for (auto& w : writers) w.join();
  taken += ev.GetAndClearLogs().size();
  EXPECT_EQ(taken, size_t{kThreads * kEntries});
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, OutputAfterALoggerExistsIsFatal) {
  useFile();
  GetOrCreateLogger("Proxy", LogLevel::Info);
  // The exit happens in a child process, so this process keeps its registry and can go on to the
  // empty name below.
  EXPECT_EXIT(SetLoggerOutput((dir_ / "other.log").string(), 10, 5), ::testing::ExitedWithCode(1),
              "Logger created before setting output");
  // An empty name changes nothing, so it is not an error even now.
  SetLoggerOutput("", 10, 5);
}

TEST_F(LogDeathTest, UnopenableFileIsFatal) {
  // Directories cannot be created under /proc, so this fails for root as well. Only the start of
  // the message is compared, which leaves out the system's error text.
  EXPECT_EXIT(SetLoggerOutput("/proc/zel-no-such-dir/zel.log", 10, 5), ::testing::ExitedWithCode(1),
              "open /proc/zel-no-such-dir/zel.log: ");
}

TEST_F(LogDeathTest, FatalAndPanicWriteTheirLineFirst) {
  useFile();
  Logger lg = GetOrCreateLogger("Proxy", LogLevel::Info);
  EXPECT_EXIT(lg.fatal("cannot go on", {F("code", 7)}), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(lg.log(LogLevel::Panic, "broken invariant"), ::testing::KilledBySignal(SIGABRT),
              "broken invariant");
  // The children inherited path_ and wrote to the same file, so their lines can be read here. They
  // are present only if each line reached the file before the process ended.
  const auto lines = entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "fatal");
  EXPECT_EQ(lines[0]["code"], 7);
  EXPECT_EQ(lines[1]["level"], "panic");
}

}  // namespace
}  // namespace zel
