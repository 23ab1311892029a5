#include "plugins/zel_proxy/proxy_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zel::proxy {
namespace {

// Without the proxy plugin every method answers the same parse error, whatever its params.
TEST(ProxyMethods, MissingPluginIsAParseError) {
  const std::vector<std::pair<std::string, jsonrpc::HandlerFn>> handlers = {
      {"start", ApiUdpProxyStartHandler},
      {"stop", ApiUdpProxyStopHandler},
      {"get_conf", ApiZelProxyGetConfHandler},
      {"get_exporters", ApiZelProxyGetExportersHandler},
      {"get_stats", ApiZelProxyGetStatsHandler},
      {"clear_stats", ApiZelProxyClearStatsHandler},
      {"reader_counters", ApiZelProxyGetInterfaceReaderCounters},
  };
  for (const auto& [name, h] : handlers) {
    SCOPED_TRACE(name);
    jsonrpc::HandlerResult r = h(nullptr, std::string("{}"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, -32600);
    EXPECT_EQ(r.error().message, "Could not parse params: udp proxy plugin doesn't exist");
  }
}

TEST(ProxyMethods, StatsParamsDecodeStrictly) {
  GetStatsParams p;
  EXPECT_TRUE(json::decodeValidate(R"({"ignore_clear":true,"api_h":"x"})", p));
  EXPECT_TRUE(p.ignore_clear);
  GetStatsParams q;
  EXPECT_FALSE(json::decodeValidate(R"({"ignore_clear":"yes"})", q));
}

}  // namespace
}  // namespace zel::proxy
