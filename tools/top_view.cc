/*
 * Turns two samples of the agent's statistics into the text of one screen, block by block from the
 * title down to the exporters. renderTopFrame wraps both samples in a Frame, which looks up the
 * same path in each and makes a rate of the pair; totals come from the later sample alone. Each
 * block gathers rows of finished strings for table, and one last pass cuts the text to the width.
 * Nothing is kept between calls, so the caller holds the earlier sample and drops it when rates
 * have to start over.
 */
#include "tools/top_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

namespace zel::tools {

namespace {

using Path = std::initializer_list<std::string_view>;

// Reads anything that is not a number as 0, so a counter missing from the document takes part in
// sums and rates without a special case.
double num(const CtlJson& v) {
  return v.is_number() ? v.get<double>() : 0.0;
}

// Growth per second between two values of a counter; none without a previous sample,
// 0 when the counter went down (a restart between the samples).
std::optional<double> rate(const CtlJson* prev, const CtlJson& cur, double dt) {
  // A dt of 0 would divide by zero and a negative one would flip the sign, so both count as no
  // rate. From 1000 to 3000 with dt 2 gives 1000 per second.
  if (prev == nullptr || dt <= 0) return std::nullopt;
  const double d = num(cur) - num(*prev);
  return d < 0 ? 0.0 : d / dt;
}

std::string rateText(std::optional<double> r) {
  return r ? fmt::format("{:.1f}", *r) : std::string("-");
}

// Gives - for a value that is not a number, which keeps an absent counter apart from one that is
// really 0. Whole numbers do not pass through double, so large totals keep their last digits.
std::string totalText(const CtlJson& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) return std::to_string(v.get<uint64_t>());
  if (v.is_number()) return fmt::format("{:.0f}", v.get<double>());
  return "-";
}

std::string durationText(double sec) {
  const auto s = static_cast<uint64_t>(sec < 0 ? 0 : sec);
  // From one day on the seconds are left out: 90061 gives 1d01h01m, while 52 gives 0h00m52s. % and
  // / run left to right, so s % 86400 / 3600 is the hours left after whole days.
  if (s >= 86400) return fmt::format("{}d{:02}h{:02}m", s / 86400, s % 86400 / 3600, s % 3600 / 60);
  return fmt::format("{}h{:02}m{:02}s", s / 3600, s % 3600 / 60, s % 60);
}

// A fixed-width table; the first column left-aligned, the others right-aligned.
std::string table(const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows) {
  // Each column is as wide as its longest cell, head included. A row may be shorter than the head
  // but not longer, because line reads w[i] for each cell it is given.
  std::vector<std::size_t> w(head.size());
  for (std::size_t i = 0; i < head.size(); ++i) w[i] = head[i].size();
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size() && i < w.size(); ++i) w[i] = std::max(w[i], r[i].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s = "  ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) s += "  ";
      s += i == 0 ? fmt::format("{:<{}}", cells[i], w[i]) : fmt::format("{:>{}}", cells[i], w[i]);
    }
    return s + "\n";
  };
  std::string out = line(head);
  for (const auto& r : rows) out += line(r);
  return out;
}

// The previous sample's value at the same place, or null when there is no previous sample.
struct Pair {
  const CtlJson* prev;
  const CtlJson& cur;
};

class Frame {
 public:
  // Refers to the caller's samples without copying them, so a Frame must not outlive them. dt_ is
  // 0 without an earlier sample, which the rate code takes as no rate.
  Frame(const std::optional<TopSample>& prev, const TopSample& cur)
      : prev_(prev ? &*prev : nullptr), cur_(cur), dt_(prev ? cur.atSec - prev->atSec : 0) {}

  Pair get(Path path) const {
    return {prev_ != nullptr ? &at(prev_->stats, path) : nullptr, at(cur_.stats, path)};
  }
  std::optional<double> rateOf(Path path) const {
    Pair p = get(path);
    return rate(p.prev, p.cur, dt_);
  }
  // The sum of several counters, as one value of each sample.
  std::pair<std::optional<double>, double> sum(std::initializer_list<Path> paths) const {
    double c = 0, p = 0;
    for (Path path : paths) {
      Pair v = get(path);
      c += num(v.cur);
      if (v.prev != nullptr) p += num(*v.prev);
    }
    if (prev_ == nullptr || dt_ <= 0) return {std::nullopt, c};
    // Only the sums are compared, so the rate is 0 when the total fell, whatever a single counter
    // did. From 3 to 7 in 2 s gives 2 per second.
    return {c < p ? 0.0 : (c - p) / dt_, c};
  }
  const TopSample* prev() const { return prev_; }
  const TopSample& cur() const { return cur_; }
  double dt() const { return dt_; }

 private:
  const TopSample* prev_;
  const TopSample& cur_;
  double dt_;
};

}  // namespace

std::string renderTopFrame(const std::optional<TopSample>& prev, const TopSample& cur,
                           const TopFrameOptions& o) {
  const Frame f(prev, cur);
  const CtlJson& s = cur.stats;
  const CtlJson& nf = at(s, {"udp_proxy", "netflow"});
  std::string out;

  // Title: the agent, its uptime, CPU and memory, and the control plane.
  out += fmt::format("zel-ctl top - agent {} - up {} - q or Ctrl-C quits\n", o.agent,
                     durationText(num(at(s, {"usage", "uptime_sec"}))));
  // Growth of CPU seconds per second of clock time is the share of one core, so 0.5 s in 2 s shows
  // as 25.0 % and several busy threads can pass 100 %.
  const auto cpu = f.rateOf({"usage", "cpu_sec"});
  out += fmt::format("cpu {}   memory (rss) {}   last control-plane answer n/a\n",
                     cpu ? fmt::format("{:.1f} %", *cpu * 100) : std::string("-"),
                     bytesText(num(at(s, {"usage", "mem_rss"}))));
  out += "\n";

  // Intake.
  {
    std::vector<std::vector<std::string>> rows;
    // p only refers to the array behind the braces at the call, which lives until that call ends,
    // so the path is used at once and must not be stored.
    auto row = [&](std::string name, Path p) {
      Pair v = f.get(p);
      rows.push_back({std::move(name), rateText(rate(v.prev, v.cur, f.dt())), totalText(v.cur)});
    };
    row("datagrams received", {"udp_proxy", "netflow", "proxy", "udp_rx_pkts"});
    row("blocked by the filter", {"udp_proxy", "netflow", "proxy", "udp_rx_pkts_blocked"});
    row("kernel drops (full socket buffer)",
        {"udp_proxy", "netflow", "interface", "reader_stats", "socket_drops"});
    row("batches posted", {"udp_proxy", "netflow", "proxy", "http_tx_posts"});
    row("failed posts", {"udp_proxy", "netflow", "proxy", "http_tx_posts_failed"});
    out += table({"INTAKE", "PER SEC", "TOTAL"}, rows);
    out += "\n";
  }

  // Tenants.
  {
    std::vector<std::vector<std::string>> rows;
    const CtlJson& tenants = at(nf, {"tenants"});
    if (tenants.is_object()) {
      for (auto it = tenants.begin(); it != tenants.end(); ++it) {
        const std::string& t = it.key();
        auto r = [&](std::string_view group, std::string_view key) {
          // Starts again from the root although it.value() is at hand, because the rate needs the
          // same place in the earlier sample too.
          return f.rateOf({"udp_proxy", "netflow", "tenants", t, group, key});
        };
        rows.push_back({t, rateText(r("udp_receiver", "udp_pkts_received")),
                        rateText(r("http_transmitter", "tx_posts")),
                        rateText(r("http_transmitter", "tx_posts_failed")),
                        totalText(at(it.value(), {"http_transmitter", "tx_posts_failed"}))});
      }
    }
    if (rows.empty()) {
      out += "  no tenants\n";
    } else {
      out += table({"TENANT", "DATAGRAMS/S", "POSTS/S", "FAILED POSTS/S", "FAILED POSTS"}, rows);
    }
    out += "\n";
  }

  // Mirror.
  {
    std::vector<std::vector<std::string>> rows;
    for (const char* fam : {"ipv4", "ipv6"}) {
      Pair v = f.get({"udp_proxy", "netflow", "traffic_mirroring", fam, "packets_sent"});
      rows.push_back(
          {fmt::format("sent ({})", fam), rateText(rate(v.prev, v.cur, f.dt())), totalText(v.cur)});
    }
    auto [dropRate, drops] =
        f.sum({{"udp_proxy", "netflow", "traffic_mirroring", "global", "ring_full_drops"},
               {"udp_proxy", "netflow", "traffic_mirroring", "global", "bad_address_drops"},
               {"udp_proxy", "netflow", "traffic_mirroring", "global", "oversize_drops"},
               {"udp_proxy", "netflow", "traffic_mirroring", "ipv4", "packets_dropped"},
               {"udp_proxy", "netflow", "traffic_mirroring", "ipv6", "packets_dropped"}});
    // sum hands back plain numbers instead of a JSON value, so this total reads 0, not -, when
    // none of its counters is present.
    rows.push_back({"dropped", rateText(dropRate), fmt::format("{:.0f}", drops)});
    out += table({"MIRROR", "PER SEC", "TOTAL"}, rows);
    out += "\n";
  }

  // Exporters by rate: the devices of every tenant, named from the filter entries.
  {
    std::map<std::string, std::pair<std::string, std::string>> names;  // uuid -> name, ip
    if (const CtlJson& list = at(cur.conf, {"traffic_filter", "ip_list"}); list.is_array()) {
      for (const auto& e : list) {
        const CtlJson& uuid = at(e, {"uuid"});
        if (!uuid.is_string()) continue;
        const CtlJson& name = at(e, {"name"});
        const CtlJson& ip = at(e, {"ip"});
        // A later entry with the same uuid replaces an earlier one. A name or ip that is not a
        // string is stored empty and shown as - below.
        names[uuid.get<std::string>()] = {name.is_string() ? name.get<std::string>() : "",
                                          ip.is_string() ? ip.get<std::string>() : ""};
      }
    }
    struct Row {
      double rate;
      std::vector<std::string> cells;
    };
    std::vector<Row> rows;
    const CtlJson& tenants = at(nf, {"tenants"});
    if (tenants.is_object()) {
      for (auto t = tenants.begin(); t != tenants.end(); ++t) {
        const CtlJson& devices = at(t.value(), {"devices"});
        if (!devices.is_object()) continue;
        for (auto d = devices.begin(); d != devices.end(); ++d) {
          const auto r = f.rateOf({"udp_proxy", "netflow", "tenants", t.key(), "devices", d.key(),
                                   "counters", "udp_pkts_received"});
          auto n = names.find(d.key());
          auto text = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
          // The leading number is only the sort key, with 0 for an unknown rate; the cell is made
          // from r itself and still shows -.
          rows.push_back({r.value_or(0),
                          {d.key(), t.key(), n != names.end() ? text(n->second.first) : "-",
                           n != names.end() ? text(n->second.second) : "-", rateText(r),
                           totalText(at(d.value(), {"counters", "udp_pkts_received"}))}});
        }
      }
    }
    // Stable, so devices with equal rates stay in the order they were collected. Without an
    // earlier sample all keys are 0 and that order is the whole result. The limit below has to
    // come after this, or the fastest could be lost.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.rate > b.rate; });
    if (rows.size() > o.topExporters) rows.resize(o.topExporters);
    if (rows.empty()) {
      out += "  no exporters seen\n";
    } else {
      std::vector<std::vector<std::string>> cells;
      for (auto& r : rows) cells.push_back(std::move(r.cells));
      out += table({"EXPORTER", "TENANT", "NAME", "ADDRESS", "DATAGRAMS/S", "TOTAL"}, cells);
    }
  }

  // Cut long lines to the terminal's width.
  std::string cut;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    // The newline is not counted in the width: at width 30 a line of 45 characters keeps its first
    // 30 and then gets its own newline.
    cut += out.substr(start, std::min(end - start, o.width));
    cut += '\n';
    start = end + 1;
  }
  return cut;
}

std::string renderUnreachableFrame(const std::string& agent, const std::string& why) {
  return fmt::format(
      "zel-ctl top - agent {} - q or Ctrl-C quits\n\nagent unreachable: {}\nretrying every "
      "second...\n",
      agent, why);
}

}  // namespace zel::tools
