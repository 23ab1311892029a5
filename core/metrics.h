// Metrics exporters: the numeric counters of counter vectors published as Prometheus
// metrics, with the standard process metrics and the scrape handler's own counters; and
// an Influx registerer that only records which vectors were registered with it.
//
// Export is off unless ENABLE_PROMETHEUS is true (ENABLE_INFLUX for the Influx
// registerer); both are read once, at first use. With export off nothing is registered
// and no metrics path exists.
//
//   metrics::prometheusRegisterer().SetNamespace("zel", "Proxy");   // -> "ZelProxy"
//   metrics::RegisterObserversCounters(ctx.GetCounterDbVec());      // "ctx" vector
//   auto reply = metrics::prometheusRegisterer().Scrape(acceptEncoding);  // HTTP threads
//
// A counter record reached from vector V through sub-vectors S1..Sk and database D is
// published as <namespace>_<camel(V)>:<camel(S1)>_..._<camel(D)>_<camel(record)>, type
// counter, help = the record's help. Nothing is copied: each scrape reads the counter
// variables (one relaxed load each, core/counters.h).
//
// Threads: registration (SetNamespace, Register) on the main thread during start-up,
// serialised by a mutex; Scrape on any thread (the HTTP server's), concurrently with
// registration and with the counters' owners. Registered vectors, databases and counter
// variables must stay alive for the life of the process (registrations are never
// removed).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/counters.h"
#include "core/error.h"
#include "core/log.h"

namespace prometheus {
class Registry;
class Collectable;
struct MetricFamily;
template <typename T>
class Family;
class Counter;
class Gauge;
}  // namespace prometheus

namespace zel::metrics {

// Settings read once from the environment (GetEnvBool, default false).
bool prometheusEnabled();
bool influxEnabled();

// Camel case of a name part: white space trimmed; letters and digits kept, everything
// else dropped; the first byte and every byte after a digit, blank, "-", "_" or "." raised
// to upper case; an upper-case letter right after an upper-case letter lowered.
// "Async Handler Mgr" -> "AsyncHandlerMgr", "errRemoveIPv4tbl" -> "ErrRemoveIpv4Tbl".
std::string camel(std::string_view s);

using Labels = std::map<std::string, std::string>;

// What a scrape answers.
struct ScrapeReply {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "gzip" or empty
  std::string body;
};

class PrometheusRegisterer {
 public:
  PrometheusRegisterer();
  ~PrometheusRegisterer();
  PrometheusRegisterer(const PrometheusRegisterer&) = delete;
  PrometheusRegisterer& operator=(const PrometheusRegisterer&) = delete;

  // The namespace becomes camel(a + "_" + b): ("zel", "Proxy") gives "ZelProxy".
  void SetNamespace(std::string_view a, std::string_view b);
  std::string Namespace() const;

  // Registers every numeric record of the vector (see the header comment). A vector
  // registered twice with the same labels fails with
  // "prometheus cdbv '<name>' (with same labels) already registered". Two records that
  // map to one metric name, or a name that is not a valid metric name, end the process.
  Result<void> Register(const CCounterDbVec& vec, const Labels& labels);

  // Every metric family, read now: counters, process metrics, scrape handler metrics.
  std::vector<prometheus::MetricFamily> Collect() const;
  // One scrape as the HTTP handler answers it: the text exposition format, gzip-compressed
  // when `acceptEncoding` accepts gzip; counts itself in the promhttp_* metrics.
  ScrapeReply Scrape(std::string_view acceptEncoding);

 private:
  struct CounterEntry;
  class CounterCollector;
  class ProcessCollector;

  void registerCounter(const std::string& subsystem, const CCounterRec& rec, const Labels& labels,
                       std::vector<std::string>& created);
  void registerVec(const std::string& key, const std::string& topName, const std::string& prefix,
                   const CCounterDbVec& vec, const Labels& labels);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> cntrs_;  // registration key -> metric names
  Logger logger_;
  std::string namespace_;
  std::set<std::string> names_;  // every metric name taken
  std::shared_ptr<CounterCollector> counters_;
  std::shared_ptr<ProcessCollector> process_;
  std::shared_ptr<prometheus::Registry> registry_;  // the scrape handler's own metrics
  prometheus::Family<prometheus::Counter>* requests_ = nullptr;
  prometheus::Gauge* inFlight_ = nullptr;
};

// Records vectors by name; exports nothing.
class InfluxRegisterer {
 public:
  // Fails with "influx cdbv '<name>' already registered" for a name seen before.
  Result<void> Register(const CCounterDbVec& vec);
  std::vector<std::string> Names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, const CCounterDbVec*> cntrs_;
};

PrometheusRegisterer& prometheusRegisterer();
InfluxRegisterer& influxRegisterer();

// `labelArgs` alternate key and value; an odd count fails with
// "label keys and values should be of even number".
Result<void> registerPrometheusCounters(const CCounterDbVec& vec,
                                        const std::vector<std::string>& labelArgs = {});

// Registers the vector with the enabled exporters (Prometheus, then Influx).
Result<void> RegisterObserversCounters(const CCounterDbVec& vec);

}  // namespace zel::metrics
