/*
 * Runs one command against the agent's management API and prints the answer as text or JSON.
 * parseCtlArgs checks the words against kCommands and fills the options; RunCtl then does the
 * handshake, makes one or more JSON-RPC calls through RpcClient and passes the answers to a
 * formatter. Values are looked up with at, which yields null for a missing path, so an absent
 * counter shows as 0 or a dash. The handshake must come first because the handle it stores goes
 * into the gated calls. The top command leaves this path early and runs in RunTop.
 */
#include "tools/ctl.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <map>

#include "tools/cli.h"
#include "tools/top.h"

namespace zel::tools {

namespace {

// The client's side of the API handshake: the agent accepts this name with major 1 and
// minor 0 or 1.
constexpr const char* kApiName = "ZUV";
constexpr int kApiMajor = 1;
constexpr int kApiMinor = 1;

// One command's row. parseCtlArgs checks the number of words after the command against minArgs and
// maxArgs, both inclusive; options are not counted, as the argument parser has already taken them
// out.
struct CommandInfo {
  const char* name;
  std::size_t minArgs, maxArgs;
  const char* synopsis;
  const char* help;
};

// The table drives the lookup, the argument check and the help text, but not the dispatch: a new
// row also needs a branch in RunCtl, or the command passes parsing and fails there as unknown.
constexpr CommandInfo kCommands[] = {
    {"status", 0, 0, "status", "version, uptime, memory and the main counters"},
    {"stats", 0, 0, "stats [--since-clear] [--all]",
     "the statistics document; totals since start (ignore_clear true) unless --since-clear "
     "asks for the counts since the last clear-stats; the table hides zero values unless --all"},
    {"exporters", 0, 0, "exporters [--limit N] [--offset N]",
     "the sources seen, with their filter entry, in address order: the first 100 unless "
     "--limit says otherwise (0: all); --offset skips that many first"},
    {"conf", 0, 0, "conf", "the proxy configuration in force (tokens redacted)"},
    {"start", 0, 0, "start", "start the UDP proxy (receiver and sender)"},
    {"stop", 0, 0, "stop", "stop the UDP proxy"},
    {"clear-stats", 0, 0, "clear-stats",
     "make the current statistics the baseline that stats --since-clear subtracts"},
    {"log-level", 0, 2, "log-level [SERVICE LEVEL]",
     "set a service logger's level (debug, info, warn, error, ...); without arguments list "
     "the loggers"},
    {"counters", 0, 0, "counters", "the native packet reader's counters"},
    {"ping", 0, 0, "ping", "check that the agent answers; prints the round-trip time"},
    {"top", 0, 0, "top [--once] [--interval SEC]",
     "a live view redrawn every second: intake and kernel drops, tenants, mirror, top "
     "exporters, CPU and memory; q or Ctrl-C quits; --once prints one frame (rates over one "
     "interval) and exits"},
};

const CommandInfo* findCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Writes to o only after every check has passed, so a rejected value leaves the options as they
// were. An empty host, as in ":4500" or a port alone, keeps the host already in o.
Result<void> parseAddr(std::string_view v, CtlOptions& o) {
  std::string_view host, port;
  if (!v.empty() && v.front() == '[') {
    const auto close = v.find(']');
    // For "[::1]:4500" close is 4, so a colon must stand at index 5; the host is the 3 characters
    // from index 1 and the port starts at index 6. The size test comes first to keep v[close + 1]
    // in range.
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') {
      return unexpected(fmt::format("\"{}\" is not [IPV6]:PORT", v));
    }
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else if (const auto colon = v.rfind(':'); colon != std::string_view::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    // The split is at the last colon, so an unbracketed "::1:4500" leaves "::1" as host. A colon
    // still in the host means the text is ambiguous, and it is refused.
    if (host.find(':') != std::string_view::npos) {
      return unexpected(fmt::format("\"{}\": write an IPv6 address as [ADDR]:PORT", v));
    }
  } else {
    port = v;  // a port alone: the agent on this machine
  }
  auto p = parseUnsigned(port, 65535, "port");
  if (!p) return unexpected(p.error());
  if (*p == 0) return unexpected("port 0 is not an agent's port");
  if (!host.empty()) o.host = std::string(host);
  o.port = static_cast<uint16_t>(*p);
  return {};
}

// HOST:PORT, with brackets around an IPv6 address.
std::string endpoint(const std::string& host, uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// Text for one table cell: strings lose their JSON quotes, null (also what at gives for a missing
// path) becomes a dash, and other values, arrays included, are printed as compact JSON.
std::string valueText(const CtlJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

// Decides what the statistics table hides. Null, an empty string and an array whose elements are
// all zero count as zero, so [0,0] and [] are hidden. A boolean false and an empty object do not
// count and keep their rows.
bool isZero(const CtlJson& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 0;
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array()) {
    return std::all_of(v.begin(), v.end(), [](const CtlJson& e) { return isZero(e); });
  }
  return v.is_null();
}

// Walks nested objects depth first and appends one row per leaf, with the keys joined by dots:
// {"a":{"b":1,"c":[2,3]}} gives a.b = 1 and a.c = [2,3]. Arrays are leaves. An empty object is a
// leaf too, shown as {}, so its key does not vanish from the table.
void flatten(const CtlJson& v, const std::string& path,
             std::vector<std::pair<std::string, std::string>>& rows, bool skipZero) {
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      flatten(it.value(), path.empty() ? it.key() : path + "." + it.key(), rows, skipZero);
    }
    return;
  }
  if (skipZero && isZero(v)) return;
  rows.emplace_back(path, v.is_object() ? std::string("{}") : valueText(v));
}

std::string twoColumns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t w = 0;
  for (const auto& r : rows) w = std::max(w, r.first.size());
  std::string out;
  for (const auto& r : rows) out += fmt::format("{:<{}}  {}\n", r.first, w, r.second);
  return out;
}

// Each column is as wide as its longest cell, heading included. Rows must not have more cells than
// head, because line indexes the widths by cell position.
std::string table(const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> w(head.size());
  for (std::size_t i = 0; i < head.size(); ++i) w[i] = head[i].size();
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size() && i < w.size(); ++i) w[i] = std::max(w[i], r[i].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The last cell is not padded, which avoids trailing blanks.
      if (i + 1 == cells.size()) {
        s += cells[i];
      } else {
        s += fmt::format("{:<{}}  ", cells[i], w[i]);
      }
    }
    return s + "\n";
  };
  std::string out = line(head);
  for (const auto& r : rows) out += line(r);
  return out;
}

// Gives 0 for a missing path, a string, a boolean or a float, so callers can combine it with at
// and need no check for a counter that the answer lacks.
uint64_t u64(const CtlJson& v) {
  return v.is_number_unsigned() || v.is_number_integer() ? v.get<uint64_t>() : 0;
}

// status: a summary built from the version and the totals since start.
Result<CtlJson> statusSummary(RpcClient& c, const CtlOptions& o) {
  auto version = c.call("get_version", CtlJson::object(), false);
  if (!version) return unexpected(version.error());
  auto stats = c.call("zel_proxy_get_stats", {{"ignore_clear", true}});
  if (!stats) return unexpected(stats.error());
  // One source is enough: the paged answer carries the totals.
  auto exporters = c.call("zel_proxy_get_exporters", {{"limit", 1}});
  if (!exporters) return unexpected(exporters.error());
  // s and nf are references into stats, which must stay alive and unchanged while out is filled.
  // If the answer has no netflow part, nf is null and the lookups below give 0, null or empty
  // lists.
  const CtlJson& s = *stats;
  const CtlJson& nf = at(s, {"udp_proxy", "netflow"});
  CtlJson tenants = CtlJson::array();
  CtlJson failing = CtlJson::array();
  if (const CtlJson& t = at(nf, {"tenants"}); t.is_object()) {
    for (auto it = t.begin(); it != t.end(); ++it) {
      tenants.push_back(it.key());
      if (u64(at(it.value(), {"http_transmitter", "circuit_open"})) != 0)
        failing.push_back(it.key());
    }
  }
  std::size_t blocked = 0, total = 0;
  // A numeric total is taken as the agent gives it, since the call above asked for a single
  // source. Without one, the entries in the answer are counted one by one.
  if (const CtlJson& t = at(*exporters, {"total"}); t.is_number()) {
    total = t.get<std::size_t>();
    blocked = u64(at(*exporters, {"total_blocked"}));
  } else if (const CtlJson& e = at(*exporters, {"exporters"}); e.is_object()) {
    for (const auto& [ip, info] : e.items()) {
      ++total;
      if (at(info, {"blocked"}) == true) ++blocked;
    }
  }
  CtlJson out;
  out["agent"] = endpoint(o.host, o.port);
  out["version"] = at(*version, {"version"});
  out["commit"] = at(*version, {"commit"});
  out["uptime_sec"] = at(s, {"usage", "uptime_sec"});
  out["cpu_sec"] = at(s, {"usage", "cpu_sec"});
  out["mem_rss"] = at(s, {"usage", "mem_rss"});
  out["udp_rx_pkts"] = u64(at(nf, {"proxy", "udp_rx_pkts"}));
  out["udp_rx_pkts_blocked"] = u64(at(nf, {"proxy", "udp_rx_pkts_blocked"}));
  out["udp_socket_drops"] = u64(at(nf, {"interface", "reader_stats", "socket_drops"}));
  out["udp_rx_pkts_oversize"] = u64(at(nf, {"proxy", "udp_rx_pkts_oversize"}));
  out["udp_rx_read_errors"] = u64(at(nf, {"interface", "err_rx_read"}));
  out["udp_rx_read_last"] = at(nf, {"interface", "err_rx_read_last"});
  out["http_tx_posts"] = u64(at(nf, {"proxy", "http_tx_posts"}));
  out["http_tx_posts_failed"] = u64(at(nf, {"proxy", "http_tx_posts_failed"}));
  out["http_tx_packets"] = u64(at(nf, {"proxy", "http_tx_packets"}));
  out["exporters"] = total;
  out["exporters_blocked"] = blocked;
  out["tenants"] = std::move(tenants);
  out["control_requests"] = u64(at(s, {"control", "num_requests"}));
  out["control_requests_failed"] = u64(at(s, {"control", "request_failed"}));
  out["stats_posts"] = u64(at(s, {"control", "stats_posts"}));
  // What became of the batched datagrams, in datagrams.
  for (const char* key : {"pkts_batched", "pkts_delivered", "pkts_dropped_post_failed",
                          "pkts_dropped_too_old", "pkts_dropped_stop", "pkts_dropped_queue_full",
                          "pkts_dropped_no_tenant", "pkts_dropped_no_batch", "pkts_spooled",
                          "pkts_dropped_undelivered", "pkts_delivered_from_spool",
                          "pkts_dropped_out_of_memory", "pkts_refused_from_spool"}) {
    // The key keeps its name from the proxy section, and statusText reads it back under that name.
    out[key] = u64(at(nf, {"proxy", key}));
  }
  out["tenants_failing"] = std::move(failing);
  for (const char* k : {"spool_batches_spooled", "spool_batches_replayed", "spool_batches_evicted",
                        "spool_pkts_evicted", "spool_files_corrupt", "spool_write_errors",
                        "spool_bytes_held", "spool_batches_held", "spool_oldest_age_sec"}) {
    out[k] = u64(at(nf, {"proxy", k}));
  }
  return out;
}

// Lays out the object built by statusSummary. Each key read here must have been set there: j is
// const, and operator[] on a const JSON object is undefined for a missing key. A key renamed in
// one function has to be renamed in the other.
std::string statusText(const CtlJson& j) {
  auto num = [](const CtlJson& v) { return v.is_number() ? v.get<double>() : 0.0; };
  // The commit description starts with its hash.
  std::string commit = valueText(j["commit"]);
  // Without a blank, find returns npos and substr keeps the whole text. The .12 in the format
  // below then cuts the hash to 12 characters.
  commit = commit.substr(0, commit.find(' '));
  std::string tenants;
  for (const auto& t : j["tenants"]) {
    if (!tenants.empty()) tenants += ", ";
    tenants += t.get<std::string>();
  }
  std::string failing;
  for (const auto& t : j["tenants_failing"]) {
    if (!failing.empty()) failing += ", ";
    failing += t.get<std::string>();
  }
  std::vector<std::pair<std::string, std::string>> rows = {
      {"agent", j["agent"].get<std::string>()},
      {"version", fmt::format("{} (commit {:.12})", valueText(j["version"]), commit)},
      {"uptime", fmt::format("{:.1f} s", num(j["uptime_sec"]))},
      {"cpu", fmt::format("{:.2f} s", num(j["cpu_sec"]))},
      {"memory (rss)", bytesText(num(j["mem_rss"]))},
      {"datagrams received",
       fmt::format("{} ({} blocked, {} dropped at the full socket buffer)", u64(j["udp_rx_pkts"]),
                   u64(j["udp_rx_pkts_blocked"]), u64(j["udp_socket_drops"]))},
      {"datagrams too long", fmt::format("{} (longer than rx_max_datagram_size, dropped)",
                                         u64(j["udp_rx_pkts_oversize"]))},
      {"receive failures",
       u64(j["udp_rx_read_errors"]) == 0
           ? std::string("0")
           : fmt::format("{} (socket reopened; last: {})", u64(j["udp_rx_read_errors"]),
                         valueText(j["udp_rx_read_last"]))},
      {"datagrams delivered",
       fmt::format("{} (in {} batches posted, {} failed)", u64(j["pkts_delivered"]),
                   u64(j["http_tx_posts"]), u64(j["http_tx_posts_failed"]))},
      {"datagrams lost",
       fmt::format("{} failed posts, {} too old, {} at stop, {} full queue, {} no batch, "
                   "{} no destination, {} circuit open, {} out of memory",
                   u64(j["pkts_dropped_post_failed"]), u64(j["pkts_dropped_too_old"]),
                   u64(j["pkts_dropped_stop"]), u64(j["pkts_dropped_queue_full"]),
                   u64(j["pkts_dropped_no_batch"]), u64(j["pkts_dropped_no_tenant"]),
                   u64(j["pkts_dropped_undelivered"]), u64(j["pkts_dropped_out_of_memory"]))},
      {"datagrams spooled",
       fmt::format("{} ({} delivered from the spool since, {} refused by the endpoint)",
                   u64(j["pkts_spooled"]), u64(j["pkts_delivered_from_spool"]),
                   u64(j["pkts_refused_from_spool"]))},
      {"exporters seen",
       fmt::format("{} ({} blocked)", u64(j["exporters"]), u64(j["exporters_blocked"]))},
      {"tenants", tenants.empty() ? std::string("-") : tenants},
      {"control plane",
       fmt::format("{} requests, {} failed, {} statistics posts", u64(j["control_requests"]),
                   u64(j["control_requests_failed"]), u64(j["stats_posts"]))},
      {"endpoints failing", failing.empty() ? std::string("-") : failing},
      {"spool",
       fmt::format("{} batches held ({}, oldest {} s); {} spooled, {} replayed, {} evicted "
                   "({} datagrams), {} corrupt, {} write errors",
                   u64(j["spool_batches_held"]), bytesText(num(j["spool_bytes_held"])),
                   u64(j["spool_oldest_age_sec"]), u64(j["spool_batches_spooled"]),
                   u64(j["spool_batches_replayed"]), u64(j["spool_batches_evicted"]),
                   u64(j["spool_pkts_evicted"]), u64(j["spool_files_corrupt"]),
                   u64(j["spool_write_errors"]))},
  };
  return twoColumns(rows);
}

void print(std::FILE* f, const std::string& s) {
  std::fputs(s.c_str(), f);
}

}  // namespace

// Follows the keys from object to object and returns a reference, not a copy. A missing key or a
// non-object on the way gives the shared kNull, so lookups can be nested without checks. The
// result may point into root, so root must outlive it.
const CtlJson& at(const CtlJson& root, std::initializer_list<std::string_view> path) {
  static const CtlJson kNull;
  const CtlJson* cur = &root;
  for (auto k : path) {
    if (!cur->is_object()) return kNull;
    auto it = cur->find(std::string(k));
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// Divides by 1024 until the value is below 1024 or the last unit is reached: 1536 gives "1.5 KiB",
// while 2048 TiB stays "2048.0 TiB". Plain bytes are printed without a decimal.
std::string bytesText(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} B", b) : fmt::format("{:.1f} {}", b, units[u]);
}

// Builds the help from kCommands plus a fixed block of options. That block is plain text, so an
// option added to parseCtlArgs must be added here by hand.
std::string ctlUsage() {
  std::string out =
      "zel-ctl: the agent's management API from the command line.\n"
      "usage: zel-ctl [--addr HOST:PORT] [--json] [--timeout SEC] COMMAND [ARGS]\n\n"
      "commands:\n";
  for (const auto& c : kCommands) {
    // The help text wrapped at 100 columns beside the synopsis.
    constexpr std::size_t kCol = 33;
    std::string line = fmt::format("  {:<30} ", c.synopsis);
    // A padded synopsis takes 2 + 30 + 1 = 33 columns. A longer one, such as the 34 characters for
    // exporters, fills 37, so its help starts on the next line at the same column.
    if (line.size() > kCol) line += "\n" + std::string(kCol, ' ');
    std::size_t col = kCol;
    std::string_view rest = c.help;
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      const std::string_view word = rest.substr(0, sp);
      // col is the length of the current output line. At col 95 a word of 5 would end at 95 + 1 +
      // 5 = 101, so it moves to a new line. The col > kCol test keeps the first word of a line in
      // place, however long it is.
      if (col > kCol && col + 1 + word.size() > 100) {
        line += "\n" + std::string(kCol, ' ');
        col = kCol;
      } else if (col > kCol) {
        line += ' ';
        ++col;
      }
      line += word;
      col += word.size();
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    out += line + "\n";
  }
  out +=
      "\noptions:\n"
      "  --addr HOST:PORT               the agent's RPC address (default 127.0.0.1:4500;\n"
      "                                 [ADDR]:PORT for IPv6, a port alone for this machine)\n"
      "  --json                         print the method's answer as JSON, for scripts\n"
      "  --timeout SEC                  give up waiting for an answer after SEC seconds "
      "(default 5)\n"
      "  --since-clear                  stats: counts since the last clear-stats\n"
      "  --all                          stats: also the zero values\n"
      "  --once                         top: one frame, then exit\n"
      "  --interval SEC                 top: seconds between samples (default 1)\n"
      "  --limit N                      exporters: sources shown (default 100, 0: all)\n"
      "  --offset N                     exporters: sources skipped first (default 0)\n"
      "\nexit status: 0 done, 1 the agent is unreachable or answered an error, 2 usage error\n";
  return out;
}

// Works in three stages: a scan for help, the option parser, then the checks that need the whole
// command line, since options may stand before or after the command. On help it returns before the
// command is filled in, so the caller must look at helpAsked before running anything. helpAsked is
// only ever set to true here and has to start as false.
Result<CtlOptions> parseCtlArgs(int argc, const char* const* argv, bool* helpAsked) {
  CtlOptions o;
  std::vector<std::string> words;
  ArgParser p("zel-ctl");
  p.positionals(&words, "[--addr HOST:PORT] [--json] COMMAND [ARGS]");
  p.option("addr", "HOST:PORT", "the agent's RPC address",
           [&](std::string_view v) { return parseAddr(v, o); });
  p.option("timeout", "SEC", "answer time limit", [&](std::string_view v) -> Result<void> {
    auto r = parseNonNegativeDouble(v, "timeout");
    if (!r) return unexpected(r.error());
    if (*r <= 0) return unexpected("timeout: must be above 0");
    // Adding 0.5 rounds to the nearest millisecond: 0.0126 s gives 12.6 + 0.5 = 13.1, cut to 13.
    // The parser's limit of 1e15 keeps the product near 1e18 at most, which fits int64_t.
    o.timeout = std::chrono::milliseconds(static_cast<int64_t>(*r * 1000 + 0.5));
    return {};
  });
  p.flag("json", "JSON output", [&] { o.json = true; });
  p.flag("since-clear", "stats since the last clear", [&] { o.sinceClear = true; });
  p.flag("all", "stats: zero values too", [&] { o.allRows = true; });
  p.flag("once", "top: one frame", [&] { o.once = true; });
  // The interval has a default, so its value cannot tell whether the option was given; the check
  // at the end needs this flag.
  bool intervalGiven = false;
  p.option("interval", "SEC", "top: seconds between samples",
           [&](std::string_view v) -> Result<void> {
             auto r = parseNonNegativeDouble(v, "interval");
             if (!r) return unexpected(r.error());
             if (*r < 0.1 || *r > 3600) return unexpected("interval: between 0.1 and 3600 seconds");
             o.interval = std::chrono::milliseconds(static_cast<int64_t>(*r * 1000 + 0.5));
             intervalGiven = true;
             return {};
           });
  bool pageGiven = false;
  // Builds the callback shared by --limit and --offset. dst refers to a field of o, so the inner
  // function can still use it after count has returned.
  auto count = [&](uint64_t& dst, std::string_view name) {
    return [&dst, &pageGiven, name](std::string_view v) -> Result<void> {
      auto r = parseNonNegativeDouble(v, name);
      if (!r) return unexpected(r.error());
      // Only whole numbers survive the trip through uint64_t: 2.5 becomes 2 and differs, while 1e3
      // becomes 1000 and passes. The parser's limit of 1e15 keeps the cast in range.
      if (*r != static_cast<double>(static_cast<uint64_t>(*r)))
        return unexpected(fmt::format("{}: a whole number", name));
      dst = static_cast<uint64_t>(*r);
      pageGiven = true;
      return {};
    };
  };
  p.option("limit", "N", "exporters: sources shown", count(o.limit, "limit"));
  p.option("offset", "N", "exporters: sources skipped", count(o.offset, "offset"));
  // The parser's own --help prints its option list; ours is the fuller text.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // This scan runs before the option parser, so help is printed even when other arguments are
    // wrong. The bare word help counts only in first place.
    if (a == "--help" || a == "-help" || a == "-h" || a == "--h" || (i == 1 && a == "help")) {
      *helpAsked = true;
      std::fputs(ctlUsage().c_str(), stdout);
      return o;
    }
  }
  if (auto r = p.parse(argc, argv); !r) return unexpected(r.error());
  if (words.empty()) return unexpected("no command given (zel-ctl --help lists them)");
  o.command = words.front();
  o.args.assign(words.begin() + 1, words.end());
  const CommandInfo* c = findCommand(o.command);
  if (c == nullptr) {
    return unexpected(fmt::format("unknown command \"{}\" (zel-ctl --help lists them)", o.command));
  }
  // The range 0 to 2 for log-level would let a lone service name through, so a single argument is
  // refused separately.
  if (o.args.size() < c->minArgs || o.args.size() > c->maxArgs ||
      (o.command == "log-level" && o.args.size() == 1)) {
    return unexpected(fmt::format("usage: zel-ctl {}", c->synopsis));
  }
  // Misplaced options are refused rather than ignored: "conf --all" ends here with an error.
  if ((o.sinceClear || o.allRows) && o.command != "stats") {
    return unexpected("--since-clear and --all belong to the stats command");
  }
  if (pageGiven && o.command != "exporters") {
    return unexpected("--limit and --offset belong to the exporters command");
  }
  if ((o.once || intervalGiven) && o.command != "top") {
    return unexpected("--once and --interval belong to the top command");
  }
  return o;
}

RpcClient::RpcClient(std::string host, uint16_t port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

// Must succeed before the first gated call, as it fetches the handle that such a call adds to its
// params. It passes gated as false itself because there is no handle yet. apiH_ changes only when
// the answer holds a string.
Result<void> RpcClient::handshake() {
  auto r =
      call("api_sync_v2", {{"name", kApiName}, {"major", kApiMajor}, {"minor", kApiMinor}}, false);
  if (!r) return unexpected(r.error());
  const CtlJson& h = at(*r, {"api_h"});
  if (!h.is_string()) {
    return unexpected(fmt::format("the API handshake answered {} without a handle", r->dump()));
  }
  apiH_ = h.get<std::string>();
  return {};
}

// Sends one JSON-RPC request and returns its result member, or an error text that tells transport,
// HTTP status, malformed body, JSON-RPC error and missing result apart. Each call makes its own
// HTTP client, so only the handle and the request counter carry over between calls.
Result<CtlJson> RpcClient::call(std::string_view method, CtlJson params, bool gated) {
  if (gated) params["api_h"] = apiH_;
  const int id = nextId_++;
  const CtlJson req = {
      {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}, {"id", id}};
  httplib::Client cl(host_, port_);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
  // The timeout is split into whole seconds and the rest: 1500 ms gives 1 s and 500000 us. It
  // applies to connecting, reading and writing separately, so a call may take longer than one
  // timeout in total.
  const auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(timeout_ - secs);
  cl.set_connection_timeout(static_cast<time_t>(secs.count()), static_cast<time_t>(usecs.count()));
  cl.set_read_timeout(static_cast<time_t>(secs.count()), static_cast<time_t>(usecs.count()));
  cl.set_write_timeout(static_cast<time_t>(secs.count()), static_cast<time_t>(usecs.count()));
  const std::string where = endpoint(host_, port_);
  auto res = cl.Post("/rpc", req.dump(), "application/json");
  if (!res) {
    const auto e = res.error();
    // Reading and writing come after the connection is made, so these failures are reported as a
    // missing answer and the others as an agent out of reach.
    if (e == httplib::Error::Read || e == httplib::Error::Write) {
      return unexpected(fmt::format("no answer to {} from the agent at {} within {} ms", method,
                                    where, timeout_.count()));
    }
    const char* why = e == httplib::Error::Connection          ? "connection refused or failed"
                      : e == httplib::Error::ConnectionTimeout ? "connection timed out"
                                                               : nullptr;
    return unexpected(
        fmt::format("cannot reach the agent at {}: {} (is the agent running, with rpc_port {}?)",
                    where, why != nullptr ? std::string(why) : httplib::to_string(e), port_));
  }
  if (res->status != 200) {
    return unexpected(
        fmt::format("the agent at {} answered HTTP {} to {}", where, res->status, method));
  }
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next test catches.
  CtlJson ans = CtlJson::parse(res->body, nullptr, false);
  if (ans.is_discarded() || !ans.is_object()) {
    return unexpected(
        fmt::format("the answer to {} is not a JSON-RPC response: {:.200}", method, res->body));
  }
  // A null error member counts as no error, so {"error":null,"result":1} succeeds. A result that
  // is present but null is a success too.
  if (auto e = ans.find("error"); e != ans.end() && !e->is_null()) {
    return unexpected(fmt::format("{} failed: error {}: {}", method, valueText(at(*e, {"code"})),
                                  valueText(at(*e, {"message"}))));
  }
  auto r = ans.find("result");
  if (r == ans.end()) {
    return unexpected(fmt::format("the answer to {} holds neither result nor error", method));
  }
  // r is an iterator into ans, so the move has to be spelled out to avoid copying the result.
  return std::move(*r);
}

std::string formatStatsTable(const CtlJson& stats, bool skipZero) {
  std::vector<std::pair<std::string, std::string>> rows;
  flatten(stats, "", rows, skipZero);
  return twoColumns(rows);
}

std::string formatKeyValues(const CtlJson& obj) {
  return formatStatsTable(obj, false);
}

// Joins two answers: each source in exporters gets a row, with tenant, name and uuid from the
// filter entry in conf whose ip text equals the source's key. The match is on exact text, so an
// address written differently leaves dashes in those columns. Filter entries without a source get
// no row.
std::string formatExportersTable(const CtlJson& exporters, const CtlJson& conf) {
  // Filter entries by their address text, as the exporters list keys them.
  std::map<std::string, const CtlJson*, std::less<>> entries;
  if (const CtlJson& list = at(conf, {"traffic_filter", "ip_list"}); list.is_array()) {
    for (const auto& e : list) {
      // The map points into conf, which outlives it. If two entries share an ip, the later one
      // replaces the earlier.
      if (const CtlJson& ip = at(e, {"ip"}); ip.is_string()) entries[ip.get<std::string>()] = &e;
    }
  }
  std::vector<std::vector<std::string>> rows;
  const CtlJson& ex = at(exporters, {"exporters"});
  if (ex.is_object()) {
    for (auto it = ex.begin(); it != ex.end(); ++it) {
      const CtlJson& info = it.value();
      std::string lastSeen = "-", via;
      if (const CtlJson& apps = at(info, {"apps"}); apps.is_object()) {
        for (auto a = apps.begin(); a != apps.end(); ++a) {
          for (const char* type : {"udp", "http"}) {
            const CtlJson& rec = at(a.value(), {type});
            // Only the boolean true counts as seen; a missing record gives null here and is
            // skipped.
            if (at(rec, {"seen"}) != true) continue;
            if (!via.empty()) via += ",";
            via += a.key() + "/" + type;
            const std::string t = valueText(at(rec, {"last_received"}));
            // This compares text, not time, so it relies on last_received having a form whose text
            // order is time order.
            if (lastSeen == "-" || t > lastSeen) lastSeen = t;
          }
        }
      }
      std::string name = "-", uuid = "-", tenant = "-";
      if (auto e = entries.find(it.key()); e != entries.end()) {
        auto text = [](const CtlJson& v) {
          return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : "-";
        };
        name = text(at(*e->second, {"name"}));
        uuid = text(at(*e->second, {"uuid"}));
        tenant = text(at(*e->second, {"tenant"}));
      }
      rows.push_back({it.key(), at(info, {"blocked"}) == true ? "yes" : "no", tenant, name, uuid,
                      via.empty() ? "-" : via, lastSeen});
    }
  }
  if (rows.empty()) return "no exporters seen\n";
  return table({"ADDRESS", "BLOCKED", "TENANT", "NAME", "UUID", "SEEN VIA", "LAST SEEN"}, rows);
}

// Returns the exit status: 1 after an error, with the message on err, and 0 when done; for top it
// is whatever RunTop returns. It expects options that passed parseCtlArgs, and one handshake
// serves all calls of the run.
int RunCtl(const CtlOptions& o, std::FILE* out, std::FILE* err) {
  if (o.command == "top") return RunTop(o, out, err);
  RpcClient c(o.host, o.port, o.timeout);
  auto fail = [&](const Error& e) {
    std::fprintf(err, "zel-ctl: %s\n", e.text().c_str());
    return 1;
  };
  auto emitJson = [&](const CtlJson& j) { print(out, j.dump() + "\n"); };
  if (auto h = c.handshake(); !h) return fail(h.error());
  const std::string& cmd = o.command;

  if (cmd == "status") {
    auto s = statusSummary(c, o);
    if (!s) return fail(s.error());
    o.json ? emitJson(*s) : print(out, statusText(*s));
    return 0;
  }
  if (cmd == "stats") {
    // The option and the parameter have opposite senses: without --since-clear, ignore_clear is
    // true and the totals since start come back.
    auto s = c.call("zel_proxy_get_stats", {{"ignore_clear", !o.sinceClear}});
    if (!s) return fail(s.error());
    if (o.json) {
      emitJson(*s);
    } else {
      print(out, o.sinceClear ? "statistics since the last clear-stats\n"
                              : "statistics since the agent started\n");
      print(out, formatStatsTable(*s, !o.allRows));
    }
    return 0;
  }
  if (cmd == "exporters") {
    auto ex = c.call("zel_proxy_get_exporters", {{"limit", o.limit}, {"offset", o.offset}});
    if (!ex) return fail(ex.error());
    if (o.json) {
      emitJson(*ex);
      return 0;
    }
    // The configuration is needed just for the tenant, name and uuid columns, so JSON output
    // returns before this second call.
    auto conf = c.call("zel_proxy_get_conf");
    if (!conf) return fail(conf.error());
    print(out, formatExportersTable(*ex, *conf));
    // With 250 sources and a limit of 100 this prints "100 of 250 sources shown". An answer
    // without a numeric total gets no such line.
    if (const CtlJson& t = at(*ex, {"total"}); t.is_number()) {
      const std::size_t shown = at(*ex, {"exporters"}).size();
      if (shown < t.get<std::size_t>()) {
        print(out, fmt::format("{} of {} sources shown (from {}; --limit, --offset for more)\n",
                               shown, t.get<std::size_t>(), o.offset));
      }
    }
    return 0;
  }
  if (cmd == "conf") {
    auto conf = c.call("zel_proxy_get_conf");
    if (!conf) return fail(conf.error());
    print(out, o.json ? conf->dump() + "\n" : conf->dump(2) + "\n");
    return 0;
  }
  if (cmd == "start" || cmd == "stop" || cmd == "clear-stats") {
    const std::string method = cmd == "start"  ? "zel_proxy_start"
                               : cmd == "stop" ? "zel_proxy_stop"
                                               : "zel_proxy_clear_stats";
    auto r = c.call(method);
    if (!r) return fail(r.error());
    if (o.json) {
      emitJson(*r);
    } else {
      print(out, cmd == "start" ? "ok: the UDP proxy is started\n"
                 : cmd == "stop"
                     ? "ok: the UDP proxy is stopped\n"
                     : "ok: statistics cleared (stats --since-clear counts from now)\n");
    }
    return 0;
  }
  if (cmd == "log-level") {
    if (o.args.empty()) {
      auto r = c.call("logger_get_info");
      if (!r) return fail(r.error());
      if (o.json) {
        emitJson(*r);
        return 0;
      }
      std::vector<std::vector<std::string>> rows;
      if (r->is_array()) {
        for (const auto& e : *r) {
          rows.push_back({valueText(at(e, {"service"})), valueText(at(e, {"level"}))});
        }
      }
      std::sort(rows.begin(), rows.end());
      print(out, table({"SERVICE", "LEVEL"}, rows));
      return 0;
    }
    // parseCtlArgs lets through either no argument or two, so both indexes exist once args is not
    // empty.
    auto r = c.call("logger_set_level", {{"service", o.args[0]}, {"level", o.args[1]}});
    if (!r) return fail(r.error());
    o.json ? emitJson(*r)
           : print(out, fmt::format("ok: {} logs at level {}\n", o.args[0], o.args[1]));
    return 0;
  }
  if (cmd == "counters") {
    auto r = c.call("zel_proxy_get_interface_reader_counters");
    if (!r) return fail(r.error());
    o.json ? emitJson(*r) : print(out, formatKeyValues(*r));
    return 0;
  }
  if (cmd == "ping") {
    // The clock starts after the handshake, so the time covers one call, including its own
    // connection setup.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.call("ping");
    if (!r) return fail(r.error());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (o.json) {
      CtlJson j = *r;
      j["rtt_ms"] = ms;
      emitJson(j);
    } else {
      print(out, fmt::format("pong from {} ts={} in {:.1f} ms\n", endpoint(o.host, o.port),
                             valueText(at(*r, {"ts"})), ms));
    }
    return 0;
  }
  // Not reached for names outside kCommands if the options came from parseCtlArgs, which refuses
  // them earlier.
  return fail(Error(fmt::format("unknown command \"{}\"", cmd)));
}

}  // namespace zel::tools
