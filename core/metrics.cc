/*
 * Publishes the program's counters to Prometheus and keeps a list of those meant for Influx.
 * RegisterObserversCounters looks at two environment switches and hands a tree of counters to the
 * process-wide registerers. The Prometheus side flattens the tree once, at registration, into
 * uniquely named entries that refer to the live counters; a scrape then reads the current values,
 * adds process metrics and its own request metrics, and returns sorted text, gzipped if the client
 * accepts it. Because names are fixed at registration, the namespace has to be set before that.
 */
#include "core/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <prometheus/check_names.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/env.h"

namespace zel::metrics {

// The environment is read on the first call and the answer kept, so a later change of the variable
// has no effect.
bool prometheusEnabled() {
  static const bool on = GetEnvBool("ENABLE_PROMETHEUS", false);
  return on;
}

bool influxEnabled() {
  static const bool on = GetEnvBool("ENABLE_INFLUX", false);
  return on;
}

// Builds the parts of metric names: "rx_pkts dropped" becomes "RxPktsDropped". A run of capitals
// keeps only its first, so "HTTPServer" becomes "Httpserver", and a letter after a digit is
// raised, so "udp4rx" becomes "Udp4Rx". Only ASCII letters and digits survive; the result can be
// empty or start with a digit.
std::string camel(std::string_view s) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  bool capNext = true;  // the first byte
  bool prevUpper = false;
  for (char c : s) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (upper || lower || digit) {
      char o = c;
      if (capNext && lower) {
        o = static_cast<char>(c - 'a' + 'A');
      } else if (!capNext && upper && prevUpper) {
        o = static_cast<char>(c - 'A' + 'a');
      }
      out.push_back(o);
      capNext = digit;
      // Remembers the case of the input, not of the output; otherwise the third capital in a run
      // would follow a lowered one and stay upper case.
      prevUpper = upper;
    } else {
      // Only these four separators raise the next letter. Other bytes just vanish: "a-b" gives
      // "AB" but "a/b" gives "Ab".
      capNext = c == ' ' || c == '-' || c == '_' || c == '.';
      prevUpper = false;
    }
  }
  return out;
}

namespace {

// Skipping empty parts means an unset namespace leaves no leading '_' in the name.
std::string joinNonEmpty(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(p);
  }
  return out;
}

// Only the new name goes through camel. The prefix is already converted, and a second pass would
// strip the '_' between its levels.
std::string subsystemCntrName(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? camel(name) : prefix + "_" + camel(name);
}

std::vector<prometheus::ClientMetric::Label> toLabels(const Labels& labels) {
  std::vector<prometheus::ClientMetric::Label> out;
  for (const auto& [k, v] : labels) out.push_back({k, v});
  return out;
}

// Makes a family with one unlabelled value. The value has to go into the member that matches the
// type, since that is the one the serializer prints.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f.metric.push_back(std::move(m));
  return f;
}

// Reads an Accept-Encoding value item by item; the first gzip item decides. For "deflate,
// GZIP;q=0.5" the first item is passed over, the second matches without regard to case and its
// weight is not zero, so the answer is true. An empty header gives false, and a "*" item is not
// taken as gzip.
bool acceptsGzip(std::string_view header) {
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t end = header.find(',', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(pos, end - pos);
    // Moved on before any `continue`. After the last item pos is size + 1, which ends the loop.
    pos = end + 1;
    std::string_view coding = item.substr(0, item.find(';'));
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    coding = trim(coding);
    std::string lowered(coding);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lowered != "gzip") continue;
    // "q=0" (or 0.0, 0.00 ...) refuses the coding.
    size_t q = item.find("q=");
    if (q == std::string_view::npos) return true;
    std::string_view qv = trim(item.substr(q + 2));
    // Zero means nothing but '0' and '.' characters, so "0.00" refuses while "0.5" does not. An
    // empty weight counts as accepted.
    const bool zero = !qv.empty() && qv.find_first_not_of("0.") == std::string_view::npos;
    return !zero;
  }
  return false;
}

Result<std::string> gzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(Error("gzip: cannot initialise the compressor"));
  std::string out;
  // deflateBound is the worst case for this input, so a single deflate call with Z_FINISH can
  // write everything and no output loop is needed.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  // The cast is needed only because next_in is declared non-const; deflate does not write to its
  // input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked after deflateEnd, so the compressor's memory is released on failure too. Anything but
  // Z_STREAM_END means the stream is incomplete.
  if (rc != Z_STREAM_END) return std::unexpected(Error("gzip: compression failed"));
  return out;
}

}  // namespace

// One published counter: its metric name, help, labels and a copy of its record (which
// points at the live counter variable).
struct PrometheusRegisterer::CounterEntry {
  std::string name;
  std::string help;
  std::vector<prometheus::ClientMetric::Label> labels;
  CCounterRec rec;
};

// Holds the published counters in order of registration; entries are added but not removed. It has
// a mutex of its own, so a scrape does not wait for the registerer's mu_.
class PrometheusRegisterer::CounterCollector final : public prometheus::Collectable {
 public:
  void add(CounterEntry e) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::lock_guard lk(mu_);
    std::vector<prometheus::MetricFamily> out;
    out.reserve(entries_.size());
    for (const CounterEntry& e : entries_) {
      prometheus::MetricFamily f;
      f.name = e.name;
      f.help = e.help;
      f.type = prometheus::MetricType::Counter;
      prometheus::ClientMetric m;
      m.label = e.labels;
      // Read at scrape time, so the value is current. A record that yields no number is reported
      // as 0 rather than left out.
      m.counter.value = e.rec.NumericValue().value_or(0.0);
      f.metric.push_back(std::move(m));
      out.push_back(std::move(f));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CounterEntry> entries_;
};

// The standard process metrics of this process, read from /proc at each scrape.
class PrometheusRegisterer::ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the command (which may hold blanks and parentheses) start at state (3).
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      // Skips the parenthesis and the blank after it, so f[0] is the state.
      std::istringstream in(stat.substr(close + 2));
      std::vector<std::string> f((std::istream_iterator<std::string>(in)),
                                 std::istream_iterator<std::string>());
      auto field = [&](size_t n) {  // n: the field number as proc(5) counts it
        // The list starts at field 3, so field 14 is f[11].
        const size_t i = n - 3;
        return i < f.size() ? std::strtod(f[i].c_str(), nullptr) : 0.0;
      };
      // 22 entries reach up to field 24, the last one used below. A shorter file leaves out these
      // four metrics but not the ones that follow.
      if (f.size() >= 22) {
        // User and system time are counted in clock ticks: with 100 ticks per second, 250 + 50
        // ticks are 3 seconds.
        out.push_back(single("process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.",
                             MetricType::Counter, (field(14) + field(15)) / tick));
        out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                             MetricType::Gauge, field(23)));
        // The kernel gives this field in pages, unlike the virtual size above, which is already in
        // bytes.
        out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                             MetricType::Gauge, field(24) * page));
        // Field 22 counts ticks since boot, so the boot time is added to get a time since the
        // epoch.
        out.push_back(single("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.",
                             MetricType::Gauge, bootTime() + field(22) / tick));
      }
    }
    out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(openFds())));
    rlimit rl{};
    // If a limit cannot be read, its metric is left out instead of being shown as 0.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                           MetricType::Gauge, limitValue(rl.rlim_cur)));
    }
    if (getrlimit(RLIMIT_AS, &rl) == 0) {
      out.push_back(single("process_virtual_memory_max_bytes",
                           "Maximum amount of virtual memory available in bytes.",
                           MetricType::Gauge, limitValue(rl.rlim_cur)));
    }
    return out;
  }

 private:
  // No limit is shown as the largest 64-bit value, about 1.8e19, because a gauge needs some
  // number.
  static double limitValue(rlim_t v) {
    return v == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<uint64_t>::max())
                              : static_cast<double>(v);
  }
  static size_t openFds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        // Leaves out "." and ".."; the other entries are one per descriptor.
        if (e->d_name[0] != '.') ++n;
      }
      closedir(d);
      if (n > 0) --n;  // the directory stream's own descriptor
    }
    return n;
  }
  // Looks at the first word of each line and skips the rest until it finds "btime", the boot time
  // in seconds since the epoch. Returns 0 if there is no such line.
  static double bootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
      if (key == "btime") {
        double v = 0;
        in >> v;
        return v;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
  }
};

PrometheusRegisterer::PrometheusRegisterer()
    : counters_(std::make_shared<CounterCollector>()),
      process_(std::make_shared<ProcessCollector>()),
      registry_(std::make_shared<prometheus::Registry>()) {
  requests_ = &prometheus::BuildCounter()
                   .Name("promhttp_metric_handler_requests_total")
                   .Help("Total number of scrapes by HTTP status code.")
                   .Register(*registry_);
  // Creating the three children now makes them appear as 0 from the first scrape on, before any
  // reply had that status.
  for (const char* code : {"200", "500", "503"}) requests_->Add({{"code", code}});
  inFlight_ = &prometheus::BuildGauge()
                   .Name("promhttp_metric_handler_requests_in_flight")
                   .Help("Current number of scrapes being served.")
                   .Register(*registry_)
                   .Add({});
  // Reserves the names of the built-in metrics, so that registerCounter treats a counter of the
  // same name as a duplicate. A metric added to ProcessCollector or to the registry above belongs
  // in this list too.
  for (const char* n :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds",
        "promhttp_metric_handler_requests_total", "promhttp_metric_handler_requests_in_flight"})
    names_.insert(n);
}

PrometheusRegisterer::~PrometheusRegisterer() = default;

// The '_' only marks a word border for camel and does not survive: "zel" and "edge" give
// "ZelEdge". Counters already registered keep their old names.
void PrometheusRegisterer::SetNamespace(std::string_view a, std::string_view b) {
  std::lock_guard lk(mu_);
  namespace_ = camel(std::string(a) + "_" + std::string(b));
}

std::string PrometheusRegisterer::Namespace() const {
  std::lock_guard lk(mu_);
  return namespace_;
}

Result<void> PrometheusRegisterer::Register(const CCounterDbVec& vec, const Labels& labels) {
  // Held for the whole walk. registerVec and registerCounter depend on it for cntrs_, names_ and
  // namespace_, and read namespace_ directly because Namespace() would lock mu_ again.
  std::lock_guard lk(mu_);
  logger_ = GetOrCreateLogger("Prometheus", LogLevel::Debug);  // made on first use
  nlohmann::json lj = nlohmann::json::object();                // keys ascending
  for (const auto& [k, v] : labels) lj[k] = v;
  // The json object sorts its keys, so equal sets of labels always give the same text, for
  // example: proxy {"env":"dev"}.
  const std::string key = vec.Name() + " " + lj.dump();
  if (cntrs_.contains(key)) {
    logger_.error("cdbv with same labels already registered", {F("name", vec.Name())});
    return std::unexpected(Error(
        fmt::format("prometheus cdbv '{}' (with same labels) already registered", vec.Name())));
  }
  logger_.info("registering cdbv", {F("name", vec.Name()), FJson("labels", lj.dump())});
  // Creates the entry even if the tree holds no numeric counter, so a second attempt with the same
  // key is still refused.
  cntrs_[key];
  registerVec(key, vec.Name(), "", vec, labels);
  return {};
}

// Walks the tree depth first and collects the path in `prefix`, while topName stays the same at
// every level. With namespace "ZelEdge", top "proxy", a sub vector "udp conns", its db "rx" and a
// record "pkts in", the metric is "ZelEdge_Proxy:UdpConns_Rx_PktsIn".
void PrometheusRegisterer::registerVec(const std::string& key, const std::string& topName,
                                       const std::string& prefix, const CCounterDbVec& vec,
                                       const Labels& labels) {
  for (const CCounterDbVec* sub : vec.SubVecs())
    registerVec(key, topName, subsystemCntrName(prefix, sub->Name()), *sub, labels);
  for (const CCounterDb* db : vec.Dbs()) {
    // The ':' is added after the conversion because camel would drop it.
    const std::string subsystem = camel(topName) + ":" + subsystemCntrName(prefix, db->Name);
    for (const CCounterRec& rec : db->Vec) registerCounter(subsystem, rec, labels, cntrs_[key]);
  }
}

void PrometheusRegisterer::registerCounter(const std::string& subsystem, const CCounterRec& rec,
                                           const Labels& labels,
                                           std::vector<std::string>& created) {
  // A record without a numeric value cannot be a metric; it is skipped with a debug line and the
  // rest of the tree goes on.
  if (!rec.IsNumeric()) {
    logger_.debug("non numeric counter attempted registration",
                  {F("subsystem", subsystem), F("name", rec.Name)});
    return;
  }
  std::string name = joinNonEmpty({namespace_, subsystem, camel(rec.Name)});
  // A bad or repeated name is treated as a programming error: fatal logs it and ends the process,
  // so the lines below see only a valid, new name.
  if (!prometheus::CheckMetricName(name)) {
    logger_.fatal("registering counter failed",
                  {F("err", fmt::format("\"{}\" is not a valid metric name", name))});
  }
  if (!names_.insert(name).second) {
    logger_.fatal(
        "registering counter failed",
        {F("err", fmt::format("duplicate metrics collector registration attempted: {}", name))});
  }
  // The entry takes a copy of the name; only afterwards is the original moved into `created`.
  counters_->add(CounterEntry{name, rec.Help, toLabels(labels), rec});
  created.push_back(std::move(name));
}

std::vector<prometheus::MetricFamily> PrometheusRegisterer::Collect() const {
  std::vector<prometheus::MetricFamily> out = counters_->Collect();
  for (auto& f : process_->Collect()) out.push_back(std::move(f));
  for (auto& f : registry_->Collect()) out.push_back(std::move(f));
  // The three sources are joined in no useful order; sorting by name gives scrapes a steady
  // layout.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

ScrapeReply PrometheusRegisterer::Scrape(std::string_view acceptEncoding) {
  // Raised before collecting, so a scrape counts itself as in flight. The request counter goes up
  // only after the text is made, so a reply does not yet include itself in that total.
  inFlight_->Increment();
  ScrapeReply r;
  std::string text = prometheus::TextSerializer().Serialize(Collect());
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  if (acceptsGzip(acceptEncoding)) {
    if (auto z = gzip(text)) {
      r.body = std::move(*z);
      r.contentEncoding = "gzip";
    } else {
      // If compression fails the client gets a plain text error with status 500, and no content
      // encoding is set because this body is not compressed.
      r.status = 500;
      r.contentType = "text/plain; charset=utf-8";
      r.body = "An error has occurred while serving metrics:\n\n" + z.error().text() + "\n";
    }
  } else {
    r.body = std::move(text);
  }
  inFlight_->Decrement();
  // Add returns the existing child when the labels are already known, so this does not create a
  // new series for each scrape.
  requests_->Add({{"code", std::to_string(r.status)}}).Increment();
  return r;
}

Result<void> InfluxRegisterer::Register(const CCounterDbVec& vec) {
  std::lock_guard lk(mu_);
  if (cntrs_.contains(vec.Name())) {
    GetOrCreateLogger("InfluxCounters", LogLevel::Debug)
        .error("cdbv already registered", {F("name", vec.Name())});
    return std::unexpected(Error(fmt::format("influx cdbv '{}' already registered", vec.Name())));
  }
  // Keyed by name alone, without labels. Only the address is stored, so the vector has to outlive
  // its use through this registerer.
  cntrs_.emplace(vec.Name(), &vec);
  return {};
}

std::vector<std::string> InfluxRegisterer::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& kv : cntrs_) out.push_back(kv.first);
  return out;
}

PrometheusRegisterer& prometheusRegisterer() {
  // Never deleted on purpose: no destructor runs at exit, so a scrape during shutdown still finds
  // a live object.
  static PrometheusRegisterer* r = new PrometheusRegisterer();  // scraped until the end
  return *r;
}

InfluxRegisterer& influxRegisterer() {
  static InfluxRegisterer* r = new InfluxRegisterer();
  return *r;
}

// Takes keys and values in turn: {"env", "dev", "zone", "a"} becomes env=dev and zone=a. An odd
// count is refused before anything is registered, and for a repeated key the last value wins.
Result<void> registerPrometheusCounters(const CCounterDbVec& vec,
                                        const std::vector<std::string>& labelArgs) {
  if (labelArgs.size() % 2 != 0)
    return std::unexpected(Error("label keys and values should be of even number"));
  Labels labels;
  for (size_t i = 0; i < labelArgs.size(); i += 2) labels[labelArgs[i]] = labelArgs[i + 1];
  return prometheusRegisterer().Register(vec, labels);
}

// With both switches off this does nothing and succeeds. Prometheus goes first: if it refuses,
// Influx is not tried, but if Influx refuses, the Prometheus registration stays in place.
Result<void> RegisterObserversCounters(const CCounterDbVec& vec) {
  if (prometheusEnabled()) {
    if (auto r = registerPrometheusCounters(vec); !r) return r;
  }
  if (influxEnabled()) {
    if (auto r = influxRegisterer().Register(vec); !r) return r;
  }
  return {};
}

}  // namespace zel::metrics
