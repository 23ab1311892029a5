#include "core/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <map>

namespace zel::metrics {
namespace {

TEST(Metrics, CamelCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"ctx", "Ctx"},
      {"Async Handler Mgr", "AsyncHandlerMgr"},
      {"sentToMain", "SentToMain"},
      {"errRemoveIPv4tbl", "ErrRemoveIpv4Tbl"},
      {"zel_Proxy", "ZelProxy"},
      {"  timerw \t", "Timerw"},
      {"a-b.c_d e", "ABCDE"},
      {"HTTP", "Http"},
      {"x$y", "Xy"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(camel(in), want) << in;
}

// The counters of a small tree: "ctx" with its database "timerw" and the sub-vector
// "Async Handler" holding "async handler mgr".
struct Tree {
  uint64_t ticks = 0;
  std::atomic<uint64_t> sent{0};
  std::string text = "x";
  double ratio = 0.5;
  CCounterDb timerw{"timerw"};
  CCounterDb mgr{"Async Handler Mgr"};
  CCounterDbVec async{"Async Handler"};
  CCounterDbVec ctx{"ctx"};
  Tree() {
    timerw.Add({{&ticks, "ticks", "ticks processed", "ops"},
                {&text, "lastText", "a string counter"},
                {&ratio, "ratio", "a float counter"}});
    mgr.Add({{&sent, "sentToMain", "messages sent to main"}});
    async.Add(&mgr);
    ctx.Add(&timerw);
    ctx.AddVec(&async);
  }
};

std::map<std::string, const prometheus::MetricFamily*> byName(
    const std::vector<prometheus::MetricFamily>& fams) {
  std::map<std::string, const prometheus::MetricFamily*> m;
  for (const auto& f : fams) m[f.name] = &f;
  return m;
}

TEST(Metrics, RegistersNumericCountersUnderTheirNamesAndReadsThemLive) {
  PrometheusRegisterer reg;
  reg.SetNamespace("zel", "Proxy");
  EXPECT_EQ(reg.Namespace(), "ZelProxy");
  Tree t;
  ASSERT_TRUE(reg.Register(t.ctx, {}));

  t.ticks = 42;
  t.sent.store(7);
  auto fams = reg.Collect();
  auto m = byName(fams);
  ASSERT_TRUE(m.contains("ZelProxy_Ctx:Timerw_Ticks"));
  ASSERT_TRUE(m.contains("ZelProxy_Ctx:AsyncHandler_AsyncHandlerMgr_SentToMain"));
  ASSERT_TRUE(m.contains("ZelProxy_Ctx:Timerw_Ratio"));
  EXPECT_FALSE(m.contains("ZelProxy_Ctx:Timerw_LastText")) << "strings are left out";
  const auto* ticks = m["ZelProxy_Ctx:Timerw_Ticks"];
  EXPECT_EQ(ticks->help, "ticks processed");
  EXPECT_EQ(ticks->type, prometheus::MetricType::Counter);
  ASSERT_EQ(ticks->metric.size(), 1u);
  EXPECT_EQ(ticks->metric[0].counter.value, 42.0);
  EXPECT_EQ(m["ZelProxy_Ctx:AsyncHandler_AsyncHandlerMgr_SentToMain"]->metric[0].counter.value,
            7.0);

  // Nothing was copied: the next scrape sees the new value.
  t.ticks = 43;
  EXPECT_EQ(byName(reg.Collect())["ZelProxy_Ctx:Timerw_Ticks"]->metric[0].counter.value, 43.0);

  // Process and scrape handler metrics are there too.
  for (const char* n :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds",
        "promhttp_metric_handler_requests_total", "promhttp_metric_handler_requests_in_flight"})
    EXPECT_TRUE(m.contains(n)) << n;
  EXPECT_GT(m["process_resident_memory_bytes"]->metric[0].gauge.value, 0);
  EXPECT_GT(m["process_open_fds"]->metric[0].gauge.value, 0);
}

TEST(Metrics, SameVectorTwiceFailsLabelsMustPair) {
  PrometheusRegisterer reg;
  Tree t;
  ASSERT_TRUE(reg.Register(t.ctx, {}));
  auto again = reg.Register(t.ctx, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "prometheus cdbv 'ctx' (with same labels) already registered");

  auto odd = registerPrometheusCounters(t.ctx, {"only-a-key"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "label keys and values should be of even number");

  InfluxRegisterer influx;
  ASSERT_TRUE(influx.Register(t.ctx));
  auto twice = influx.Register(t.ctx);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "influx cdbv 'ctx' already registered");
  EXPECT_EQ(influx.Names(), std::vector<std::string>{"ctx"});
}

TEST(Metrics, ScrapeCountsItselfAndCompressesOnRequest) {
  PrometheusRegisterer reg;
  ScrapeReply plain = reg.Scrape("");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.contentEncoding, "");
  EXPECT_NE(plain.body.find("promhttp_metric_handler_requests_in_flight 1"), std::string::npos)
      << plain.body;
  EXPECT_NE(plain.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0"),
            std::string::npos);
  const std::pair<const char*, bool> encodings[] = {
      {"gzip", true}, {"deflate, GZIP;q=0.5", true}, {"gzip;q=0", false},
      {"br", false},  {"identity", false},           {"x-gzip-not", false},
  };
  for (auto [h, gz] : encodings) {
    ScrapeReply r = reg.Scrape(h);
    EXPECT_EQ(r.contentEncoding, gz ? "gzip" : "") << h;
    if (gz) {
      ASSERT_GE(r.body.size(), 2u);
      EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x1f) << h;
      EXPECT_EQ(static_cast<unsigned char>(r.body[1]), 0x8b) << h;
    }
  }
  ScrapeReply last = reg.Scrape("");
  EXPECT_NE(last.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 7"),
            std::string::npos)
      << last.body;
}

}  // namespace
}  // namespace zel::metrics
