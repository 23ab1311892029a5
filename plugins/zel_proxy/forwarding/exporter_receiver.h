// Per-exporter receivers and their factory.
//
// A per-exporter receiver stands for one exporter (device uuid) of one tenant: it counts
// the exporter's datagrams, keeps its description (name, address, opaque information) in
// the tenant's metadata table, and feeds one of the tenant's batch accumulators. The
// factory owns, per tenant, the metadata table and one accumulator slot per transmitter
// worker: a tenant's exporters are spread over the workers in order of first sight
// (the transmitter's rotating worker counter), and exporters of one tenant that land on
// the same worker share one accumulator.
//
//   NetflowExporterUdpReceiverFactory factory(cfg.udp_proxy.netflow);
//   factory.init(veth.GetMtu());
//   auto r = factory.create(params, uuid, tenant);
//   r->SetExpInfo(name, ip, info, source);
//   r->handleRxPacket(datagram);
//
// Main thread only: datagrams, timers, statistics and stops all arrive there. The factory
// must outlive every receiver it made (they point into its tenant data).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_params.h"
#include "core/counter_fields.h"
#include "core/json_codec.h"
#include "core/log.h"
#include "core/timer_ctx.h"
#include "core/timer_wheel.h"
#include "plugins/zel_proxy/filter/exporter_description.h"
#include "plugins/zel_proxy/filter/traffic_filter.h"
#include "plugins/zel_proxy/forwarding/accumulator.h"
#include "plugins/zel_proxy/forwarding/exporter_metadata.h"
#include "plugins/zel_proxy/forwarding/udp_proxy_counters.h"
#include "plugins/zel_proxy/transmit/http_transmitter.h"

namespace zel::proxy {

// The longest device uuid a datagram may carry; longer ones are dropped (UdpRxLongId).
inline constexpr std::size_t kMaxDeviceUuidLen = 255;

// A batch timer on the thread context's timer wheel. Main thread only.
class WheelBatchTimer final : public BatchTimerIF, private CHTimerOnEvent {
 public:
  explicit WheelBatchTimer(TimerCtx& timerCtx) : timerCtx_(timerCtx) {
    timer_.SetCB(this, nullptr, nullptr);
  }
  ~WheelBatchTimer() override { Stop(); }

  void SetHandler(BatchTimerHandler* handler) override { handler_ = handler; }
  void StartTicks(uint32_t ticks) override { timerCtx_.StartTicks(&timer_, ticks); }
  void Stop() override {
    if (timer_.IsRunning()) timerCtx_.Stop(&timer_);
  }
  bool IsRunning() const override { return timer_.IsRunning(); }

 private:
  void OnEvent(void*, void*) override {
    if (handler_) handler_->OnEvent();
  }

  TimerCtx& timerCtx_;
  CHTimerObj timer_;
  BatchTimerHandler* handler_ = nullptr;
};

// Shared by the UDP receiver and copied into every per-exporter receiver. The pointers
// must outlive both.
struct UdpReceiverParams {
  std::string proxyAppName;
  UdpProxyCounters* counters = nullptr;
  TimerCtx* timerCtx = nullptr;
  PktsBatchPool* pktsBatchPool = nullptr;
  HttpTransmitter* httpTransmitter = nullptr;
  bool started = false;
  UdpProxyTrafficFilter* trafficFilter = nullptr;
  Logger logger;         // the proxy's logger
  Logger sampledLogger;  // its sampled form, for per-datagram messages
};

struct ExporterUdpReceiverCounters {
  uint64_t UdpRxPkts = 0;   // udp_pkts_received
  uint64_t UdpRxBytes = 0;  // udp_bytes_received
  // udp_pkts_oversize: dropped for being longer than rx_max_datagram_size (not in the two
  // above, which count what is forwarded)
  uint64_t UdpRxOversize = 0;

  static constexpr auto jsonFields() {
    using T = ExporterUdpReceiverCounters;
    namespace j = zel::json;
    return j::fields(j::field("udp_pkts_received", &T::UdpRxPkts),
                     j::field("udp_bytes_received", &T::UdpRxBytes),
                     j::field("udp_pkts_oversize", &T::UdpRxOversize));
  }
  void Add(const ExporterUdpReceiverCounters& o) { AddCounters(*this, o); }
  void Sub(const ExporterUdpReceiverCounters& o) { SubCounters(*this, o); }
  bool operator==(const ExporterUdpReceiverCounters&) const = default;
};

struct ExporterUdpReceiverStats {
  std::string Tenant;                    // tenant
  std::string LastReceiveTime;           // last_receive_time: "2006-01-02 15:04:05 +0000 UTC"
  ExporterUdpReceiverCounters Counters;  // counters

  void Add(const ExporterUdpReceiverStats& o) { Counters.Add(o.Counters); }
  void Sub(const ExporterUdpReceiverStats& o) { Counters.Sub(o.Counters); }
};

class ExporterUdpReceiverIF {
 public:
  virtual ~ExporterUdpReceiverIF() = default;
  // Records the exporter's description (and stores it in the tenant's metadata table).
  // `source` names the filter record it comes from (ProcessIpResult::source; 0: none).
  virtual void SetExpInfo(std::string_view name, std::span<const uint8_t> ip, std::string_view info,
                          uint64_t source) = 0;
  // Discards what the exporter's accumulator holds.
  virtual void Stop() = 0;
  // Hands what the exporter's accumulator holds to its worker now (a stop's drain).
  virtual void Flush() {}
  // SetExpInfo when anything differs from what is recorded (counted in ExpMetaChanged).
  // Nothing is compared when the description was last set or found unchanged from the
  // same non-zero `source`: that record's texts, and so the description, are the same.
  virtual void UpdateExpInfo(std::string_view name, std::span<const uint8_t> ip,
                             std::string_view info, uint64_t source) = 0;
  virtual ExporterUdpReceiverStats getStats() const = 0;
  virtual void handleRxPacket(const RxDatagramView& d) = 0;
  // A datagram of this exporter dropped for its length: counted, and it was last seen now.
  virtual void countOversize() = 0;
  // The exporter is being forgotten: its description leaves the tenant's metadata table.
  virtual void RemoveExpInfo() {}

  // Whether the description was last set or found unchanged from the non-zero `source`:
  // then UpdateExpInfo from it has nothing to do, and a caller may leave the call out.
  bool describedBy(uint64_t source) const noexcept { return source != 0 && source == infoSource_; }

 protected:
  // The filter record the description was last set or confirmed from (0: none); kept by
  // the receivers that compare descriptions.
  uint64_t infoSource_ = 0;
};

class NetflowExporterUdpReceiverFactory;

class NetflowExporterUdpReceiver final : public ExporterUdpReceiverIF {
 public:
  NetflowExporterUdpReceiver(const UdpReceiverParams& params, std::string uuid, std::string tenant,
                             NetflowPktsBatchAccumulator& accumulator,
                             NetflowExporterMetadata& expsMeta,
                             const NetfolwUdpReceiverConfig& config);

  void SetExpInfo(std::string_view name, std::span<const uint8_t> ip, std::string_view info,
                  uint64_t source) override;
  void Stop() override;
  void Flush() override;
  void UpdateExpInfo(std::string_view name, std::span<const uint8_t> ip, std::string_view info,
                     uint64_t source) override;
  ExporterUdpReceiverStats getStats() const override;
  void handleRxPacket(const RxDatagramView& d) override;
  void countOversize() override;
  void RemoveExpInfo() override;

  NetflowPktsBatchAccumulator& accumulator() const noexcept { return accumulator_; }
  const std::string& deviceUuid() const noexcept { return deviceUuid_; }
  const std::string& deviceName() const noexcept { return deviceName_; }
  const ExporterUdpReceiverCounters& counters() const noexcept { return exporterCounters_; }

 private:
  // UpdateExpInfo past its check of the source (kept apart so that the check costs a few
  // instructions).
  [[gnu::noinline]] void compareExpInfo(std::string_view name, std::span<const uint8_t> ip,
                                        std::string_view info, uint64_t source);

  UdpReceiverParams params_;
  NetflowPktsBatchAccumulator& accumulator_;
  NetflowExporterMetadata& expsMeta_;
  ExporterUdpReceiverCounters exporterCounters_;
  int64_t lastReceived_ = 0;
  std::string deviceName_;
  Ipv6Key deviceIP_;
  std::string deviceUuid_;
  // The start of every message of this exporter in a batch (made from deviceUuid_).
  MsgPrefix msgPrefix_;
  std::string opaqueInfo_;
  std::string tenant_;
  NetfolwUdpReceiverConfig config_;
};

class ExporterUdpReceiverFactory {
 public:
  virtual ~ExporterUdpReceiverFactory() = default;
  virtual std::unique_ptr<ExporterUdpReceiverIF> create(const UdpReceiverParams& params,
                                                        std::string_view uuid,
                                                        std::string_view tenant) = 0;
  // The factory's configuration (the three batch keys).
  virtual zel::NetfolwUdpReceiverConfig getConfig() const = 0;
  // The longest time a batch may aggregate.
  virtual std::chrono::nanoseconds getMaxAggDur() const = 0;
  // The largest batch, in bytes.
  virtual int64_t getMaxMsgSize() const = 0;
  // Called once the virtual interface exists, with its largest MTU.
  virtual void init(int vethMaxMtu) = 0;
};

class NetflowExporterUdpReceiverFactory final : public ExporterUdpReceiverFactory {
 public:
  explicit NetflowExporterUdpReceiverFactory(const zel::NetfolwUdpReceiverConfig& cfg);
  ~NetflowExporterUdpReceiverFactory() override;

  std::unique_ptr<ExporterUdpReceiverIF> create(const UdpReceiverParams& params,
                                                std::string_view uuid,
                                                std::string_view tenant) override;
  zel::NetfolwUdpReceiverConfig getConfig() const override;
  std::chrono::nanoseconds getMaxAggDur() const override { return Config.PktsBatchMaxInterval; }
  int64_t getMaxMsgSize() const override {
    return int64_t{Config.PktsBatchMaxChunkSize} * Config.PktsBatchMaxChunks;
  }
  // Raises the chunk size to (maxMtu + 255) mod 65536 when the configured one is
  // smaller, so that one datagram with its message header always fits a chunk.
  void init(int vethMaxMtu) override;

  NetfolwUdpReceiverConfig Config;

  struct TenantData {
    std::vector<std::unique_ptr<NetflowPktsBatchAccumulator>> accumulators;
    std::unique_ptr<NetflowExporterMetadata> expsMeta;
  };
  const std::map<std::string, TenantData, std::less<>>& tenantsData() const noexcept {
    return tenantsData_;
  }

 private:
  TenantData& tenantData(const UdpReceiverParams& params, std::string_view tenant);
  NetflowPktsBatchAccumulator& getAccumulator(const UdpReceiverParams& params,
                                              std::string_view tenant);

  std::map<std::string, TenantData, std::less<>> tenantsData_;
};

}  // namespace zel::proxy
