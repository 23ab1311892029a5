// Fuzz target: arbitrary configuration answers of the control plane, decoded as the
// control-plane client decodes them and, when accepted, applied the way its main-thread
// task applies them: the traffic filter built and installed, the tenants map replaced, the
// UDP settings handed over. The installed filter then judges a few sources and lists its
// exporters, and the body is redacted for the debug log.
//
// Besides sanitizer faults, the target stops on broken properties: an accepted answer's
// tenants are the tenants map afterwards, its filter list is the manager's list, the UDP
// settings arrive unchanged, an undecodable answer changes nothing, and the redacted body
// is JSON (or the not-JSON note) without any "jwt" value left.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_codec.h"
#include "core/thread_ctx.h"
#include "plugins/zel_proxy/control/control_response.h"
#include "plugins/zel_proxy/control/proxy_control.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"

namespace {

using namespace zel;
using namespace zel::proxy;

[[noreturn]] void broken(const char* what, std::string_view body) {
  std::fprintf(stderr, "control_response_fuzz: %s\nbody (%zu bytes): %.*s\n", what, body.size(),
               static_cast<int>(body.size() > 2000 ? 2000 : body.size()), body.data());
  std::abort();
}

// The UDP proxy's side: keeps the last settings handed over.
class RecordingUdpProxy final : public UdpProxyIF {
 public:
  fnf_veth::VethIfUdpStatsWithReader GetIfStats() const override { return {}; }
  UdpProxyCountersNonAtomic GetNonAtomicCounters() const override { return {}; }
  void GetTenantsStats(TenantsStats&) const override {}
  TrafficMirroringStats GetTrafficMirroringStats() const override { return {}; }
  UsageCounters GetUsageStats() override { return {}; }
  void UpdateControlPlaneConfig(const ControlPlaneUDPProxyFeatureConfig& cfg) override {
    last = cfg;
    ++updates;
  }
  ControlPlaneUDPProxyFeatureConfig last;
  int updates = 0;
};

// Whether any "jwt" key at any depth holds something other than "<redacted>".
bool jwtLeft(const json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "jwt" && !it->is_object() && !it->is_array() && *it != "<redacted>")
        return true;
      if (jwtLeft(*it)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (jwtLeft(e)) return true;
  }
  return false;
}

struct Fixture {
  // This thread plays the main thread: the client's tasks are called directly.
  CThreadCtx ctx{CThreadCtx::Options{.startTickThread = false}};
  RecordingUdpProxy udp;
  TrafficFilterManagerS filter{Logger{}};
  SharedTenants tenants;
  SharedTenantsConfig tenantsCfg{tenants};
  ProxyControl control{ctx, &udp, nullptr, &filter, Logger{}, nullptr};

  Fixture() {
    ProxyControlConfig cfg;
    cfg.poll_period_sec = 60;
    if (!control.Init(cfg, &tenantsCfg)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;  // lives for the whole run
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::string redacted = RedactJwtsForLog(body);
  if (!redacted.starts_with("<not JSON")) {
    auto v = json::parse(redacted);
    if (!v) broken("redacted body is not JSON", body);
    if (jwtLeft(*v)) broken("a jwt value survived redaction", body);
  }

  const auto tenantsBefore = f->tenants.get();
  const int updatesBefore = f->udp.updates;
  auto r = DecodeControlPlaneResponse(body, 60);
  if (!r) {
    if (f->tenants.get() != tenantsBefore || f->udp.updates != updatesBefore) {
      broken("an undecodable answer changed the state", body);
    }
    return 0;
  }
  std::shared_ptr<TrafficFilter> tf = ToTrafficFilter(r->traffic_filter, Logger{});
  f->control.UpdateConfigFromControlPlane(tf, r->traffic_filter, *r);

  if (*f->tenants.get() != r->tenants) broken("tenants map differs from the answer", body);
  if (json::encode(f->filter.IpFilterList()) != json::encode(r->traffic_filter)) {
    broken("installed filter list differs from the answer", body);
  }
  if (f->udp.updates != updatesBefore + 1 ||
      json::encode(f->udp.last) != json::encode(r->udp_proxy.netflow)) {
    broken("UDP settings differ from the answer", body);
  }
  // The installed filter judges sources and lists what it saw.
  static const uint8_t v4[4] = {10, 0, 0, 1};
  static const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  (void)f->filter.ProcessIp(std::span<const uint8_t>(v4, 4), 2055, "netflow", TrafficType::UDP);
  (void)f->filter.ProcessIp(std::span<const uint8_t>(v6, 16), 4739, "netflow", TrafficType::UDP);
  size_t judged = 0;
  for (const auto& e : r->traffic_filter.ip_list) {
    if (judged++ == 4) break;
    uint8_t addr[16];
    if (inet_pton(AF_INET, e.ip.c_str(), addr) == 1) {
      (void)f->filter.ProcessIp(std::span<const uint8_t>(addr, 4), 1, "plexo", TrafficType::HTTP);
    } else if (inet_pton(AF_INET6, e.ip.c_str(), addr) == 1) {
      (void)f->filter.ProcessIp(std::span<const uint8_t>(addr, 16), 1, "netflow", TrafficType::UDP);
    }
  }
  ExportersList list;
  f->filter.GetExportersList(list, false);
  (void)json::encode(list);
  return 0;
}
