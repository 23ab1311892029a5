/*
 * Accounts for each exporter's datagrams and passes them to a batch accumulator, while keeping the
 * exporter's description in step with its tenant's metadata table. The factory finds or creates
 * the tenant's data, picks a worker by rotation and hands the receiver references to that worker's
 * accumulator and to the table. Receivers of one tenant thus share the table, and those on the
 * same worker share an accumulator too. init must run before create, because it clears the tenant
 * data that receivers refer to.
 */
#include "plugins/zel_proxy/forwarding/exporter_receiver.h"

#include <algorithm>

#include "core/timefmt.h"
#include "plugins/zel_proxy/filter/cached_time.h"

namespace zel::proxy {

namespace {

NetfolwUdpReceiverConfig toReceiverConfig(const zel::NetfolwUdpReceiverConfig& c) {
  // Bounds the 64-bit settings before they are narrowed to int: -5 becomes 0 and 5,000,000,000
  // becomes 2,147,483,647.
  auto clampInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT32_MAX)); };
  NetfolwUdpReceiverConfig r;
  r.PktsBatchMaxChunkSize = clampInt(c.pkts_batch_max_chunk_size);
  r.PktsBatchMaxChunks = clampInt(c.pkts_batch_max_chunks);
  r.PktsBatchMaxInterval = c.pkts_batch_max_interval;
  return r;
}

}  // namespace

// ---- NetflowExporterUdpReceiver ------------------------------------------------------

NetflowExporterUdpReceiver::NetflowExporterUdpReceiver(const UdpReceiverParams& params,
                                                       std::string uuid, std::string tenant,
                                                       NetflowPktsBatchAccumulator& accumulator,
                                                       NetflowExporterMetadata& expsMeta,
                                                       const NetfolwUdpReceiverConfig& config)
    : params_(params),
      accumulator_(accumulator),
      expsMeta_(expsMeta),
      lastReceived_(loadCachedUnixTime()),
      deviceUuid_(std::move(uuid)),
      msgPrefix_(deviceUuid_),
      tenant_(std::move(tenant)),
      config_(config) {}

// Counts are taken before the accumulator gets the datagram, so they do not depend on what it does
// with it. msgPrefix_ was built once from the uuid and is reused for each datagram.
void NetflowExporterUdpReceiver::handleRxPacket(const RxDatagramView& d) {
  exporterCounters_.UdpRxPkts += 1;
  exporterCounters_.UdpRxBytes += d.fnfData.size();
  lastReceived_ = loadCachedUnixTime();
  accumulator_.HandleRxPacket(d, msgPrefix_);
}

void NetflowExporterUdpReceiver::countOversize() {
  exporterCounters_.UdpRxOversize += 1;
  lastReceived_ = loadCachedUnixTime();
}

// Stores without comparing, so even an identical description marks the table changed and causes
// another compression; UpdateExpInfo avoids that. The local copies kept here are what
// compareExpInfo later checks against.
void NetflowExporterUdpReceiver::SetExpInfo(std::string_view name, std::span<const uint8_t> ip,
                                            std::string_view info, uint64_t source) {
  expsMeta_.UpdateMetadata(deviceUuid_, marshalExporterMetadata(name, ip, info));
  deviceName_.assign(name);
  deviceIP_ = Ipv6Key::fromBytes(ip);
  opaqueInfo_.assign(info);
  infoSource_ = source;
}

// The local copies and infoSource_ stay as they were, so a later UpdateExpInfo with the same
// description does not put the entry back; SetExpInfo does.
void NetflowExporterUdpReceiver::RemoveExpInfo() {
  expsMeta_.RemoveMetadata(deviceUuid_);
}

// After a description is set from source 7, further calls with 7 return at once, a call with 8
// compares the fields, and a call with 0 compares them every time.
void NetflowExporterUdpReceiver::UpdateExpInfo(std::string_view name, std::span<const uint8_t> ip,
                                               std::string_view info, uint64_t source) {
  // Runs for every datagram, nearly always from the record last seen.
  if (describedBy(source)) return;
  compareExpInfo(name, ip, info, source);
}

void NetflowExporterUdpReceiver::compareExpInfo(std::string_view name, std::span<const uint8_t> ip,
                                                std::string_view info, uint64_t source) {
  // The comparisons allocate nothing.
  const Ipv6Key newIp = Ipv6Key::fromBytes(ip);
  // The same description from another record just moves infoSource_, so the next call from that
  // record takes the short path and the metadata table is not marked changed.
  if (name == deviceName_ && newIp == deviceIP_ && info == opaqueInfo_) {
    infoSource_ = source;
    return;
  }
  params_.counters->ExpMetaChanged += 1;
  // Logged before SetExpInfo, which overwrites the old name, address and opaque text shown here.
  params_.sampledLogger.warn(
      "exp meta changed", {F("dev", deviceUuid_), F("old_name", deviceName_), F("new_name", name),
                           F("old_ip", deviceIP_.toString()), F("new_ip", newIp.toString()),
                           F("old_opaque", opaqueInfo_), F("new_opaque", info)});
  SetExpInfo(name, ip, info, source);
}

ExporterUdpReceiverStats NetflowExporterUdpReceiver::getStats() const {
  return {tenant_, timefmt::utcSeconds(lastReceived_), exporterCounters_};
}

// The accumulator may be shared with other exporters of the tenant, so this affects their pending
// data as well; the same holds for Flush.
void NetflowExporterUdpReceiver::Stop() {
  accumulator_.Stop();
}

void NetflowExporterUdpReceiver::Flush() {
  accumulator_.Flush();
}

// ---- NetflowExporterUdpReceiverFactory ------------------------------------------------

NetflowExporterUdpReceiverFactory::NetflowExporterUdpReceiverFactory(
    const zel::NetfolwUdpReceiverConfig& cfg)
    : Config(toReceiverConfig(cfg)) {}

NetflowExporterUdpReceiverFactory::~NetflowExporterUdpReceiverFactory() = default;

// Reports the values in effect, after the clamping in the constructor and any raise of the chunk
// size by init, which may differ from what was configured.
zel::NetfolwUdpReceiverConfig NetflowExporterUdpReceiverFactory::getConfig() const {
  zel::NetfolwUdpReceiverConfig c;
  c.pkts_batch_max_chunk_size = Config.PktsBatchMaxChunkSize;
  c.pkts_batch_max_chunks = Config.PktsBatchMaxChunks;
  c.pkts_batch_max_interval = Config.PktsBatchMaxInterval;
  return c;
}

void NetflowExporterUdpReceiverFactory::init(int vethMaxMtu) {
  // The sum is a 16-bit number: an MTU near 65,535 wraps to a small value, and then the
  // configured size stays.
  const auto minChunk = static_cast<uint16_t>(static_cast<uint16_t>(vethMaxMtu) + 255);
  // With an MTU of 1500 the minimum is 1755: a configured 1024 is raised to 1755, while 9000 is
  // kept. Receivers copy Config when they are made, so the raise has to come first.
  if (Config.PktsBatchMaxChunkSize < minChunk) Config.PktsBatchMaxChunkSize = minChunk;
  tenantsData_.clear();
}

// The returned reference stays valid while other tenants are added, since std::map does not move
// its elements. The metadata table sits behind a unique_ptr, so its address also survives the move
// of td into the map.
NetflowExporterUdpReceiverFactory::TenantData& NetflowExporterUdpReceiverFactory::tenantData(
    const UdpReceiverParams& params, std::string_view tenant) {
  auto it = tenantsData_.find(tenant);
  if (it != tenantsData_.end()) return it->second;
  TenantData td;
  td.expsMeta = std::make_unique<NetflowExporterMetadata>(params.logger);
  td.expsMeta->Init();
  // Slots start null and are filled by getAccumulator. Their number is fixed here, so the
  // transmitter's worker count must not grow afterwards, or the worker index could pass the end.
  td.accumulators.resize(params.httpTransmitter->numWorkers());
  return tenantsData_.emplace(std::string(tenant), std::move(td)).first->second;
}

NetflowPktsBatchAccumulator& NetflowExporterUdpReceiverFactory::getAccumulator(
    const UdpReceiverParams& params, std::string_view tenant) {
  TenantData& td = tenantData(params, tenant);
  HttpTransmitter& tx = *params.httpTransmitter;
  // A reference into the transmitter, so the rotation carries on across tenants instead of
  // restarting for each. With 3 workers and a counter of 0, the next exporters get workers 1, 2, 0
  // and 1.
  std::size_t& counter = tx.workerIndex();
  counter += 1;
  if (counter >= tx.numWorkers()) counter = 0;
  const std::size_t worker = counter;
  auto& slot = td.accumulators[worker];
  // A worker's accumulator is built when the rotation first lands on it for this tenant; later
  // exporters there reuse it, along with the loggers and counters from the first one's params.
  if (!slot) {
    slot = std::make_unique<NetflowPktsBatchAccumulator>(
        params.counters->batch(), *params.pktsBatchPool, tx, *td.expsMeta, Config,
        std::make_unique<WheelBatchTimer>(*params.timerCtx), worker, std::string(tenant),
        params.logger, params.sampledLogger, &tx.shares().of(tenant));
  }
  return *slot;
}

std::unique_ptr<ExporterUdpReceiverIF> NetflowExporterUdpReceiverFactory::create(
    const UdpReceiverParams& params, std::string_view uuid, std::string_view tenant) {
  NetflowPktsBatchAccumulator& acc = getAccumulator(params, tenant);
  // The lookup cannot miss, because getAccumulator has just created the tenant's entry; keep this
  // order, as the result of find is dereferenced unchecked.
  NetflowExporterMetadata& meta = *tenantsData_.find(tenant)->second.expsMeta;
  return std::make_unique<NetflowExporterUdpReceiver>(params, std::string(uuid),
                                                      std::string(tenant), acc, meta, Config);
}

}  // namespace zel::proxy
