#include "plugins/fnf_veth/veth_if_udp.h"

#include <fmt/format.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "core/cpu_limiter_if.h"
#include "core/ip_family.h"

namespace zel::fnf_veth {

namespace {

using namespace std::chrono_literals;

constexpr int kMinMtu = 1500;
// How long one attempt to post a notification waits on a full queue before the thread
// looks at isClosing again. Bounds how long OnRemove waits for the thread.
constexpr auto kPostSlice = 10ms;

}  // namespace

// ---- statistics ---------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const VethIfUdpStatsNonAtomic& s) {
  j = json::toJson(s);
}
void to_json(nlohmann::json& j, const VethIfUdpStatsNonAtomic& s) {
  j = nlohmann::json(json::toJson(s));
}

void to_json(nlohmann::ordered_json& j, const VethIfUdpStatsWithReader& s) {
  j = json::toJson(s);
}
void to_json(nlohmann::json& j, const VethIfUdpStatsWithReader& s) {
  j = nlohmann::json(json::toJson(s));
}

VethIfUdpStatsNonAtomic VethIfUdpStats::NonAtomic() const {
  VethIfUdpStatsNonAtomic c;
  c.ReqIpv4 = ReqIpv4;
  c.ReqIpv6 = ReqIpv6;
  c.RxBatch = RxBatch;
  c.RxBytes = RxBytes;
  c.RxPkts = RxPkts;
  c.ErrBadExporterIp = ErrBadExporterIp;
  c.ErrRxDrop = ErrRxDrop.load(std::memory_order_relaxed);
  c.ErrRxParse = ErrRxParse;
  c.ErrRxIpBlocked = ErrRxIpBlocked;
  c.ErrRxRead = ErrRxRead.load(std::memory_order_relaxed);
  if (auto last = ErrRxReadLast.Load(); last && last->is_string()) {
    c.ErrRxReadLast = last->get<std::string>();
  }
  c.RxPps = RxPps;
  c.ErrRxOutOfMemory = ErrRxOutOfMemory;
  return c;
}

// ---- MTU ----------------------------------------------------------------------------------

int GetMaxMtu() {
  int best = kMinMtu;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return best;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
      ifreq req{};
      std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);
      if (ioctl(fd, SIOCGIFFLAGS, &req) != 0 || (req.ifr_flags & IFF_LOOPBACK) != 0) continue;
      if (ioctl(fd, SIOCGIFMTU, &req) != 0) continue;
      best = std::max(best, req.ifr_mtu);
    }
    close(fd);
  }
  if_freenameindex(names);
  return best;
}

// ---- rate timer ---------------------------------------------------------------------------

void VethIFUdp::PktRateTimer::Bind(TimerCtx* timerCtx) noexcept {
  timerCtx_ = timerCtx;
  timer_.SetCB(this, nullptr, nullptr);
}

void VethIFUdp::PktRateTimer::Stop() {
  // The wheel leaves its timers idle when it goes away first; then there is nothing to
  // stop and the timer context must not be touched.
  if (timerCtx_ != nullptr && timer_.IsRunning()) timerCtx_->Stop(&timer_);
}

void VethIFUdp::PktRateTimer::OnEvent(void*, void*) {
  if (measurer_ != nullptr) measurer_->OnEvent();
}

// ---- interface ----------------------------------------------------------------------------

VethIFUdp::VethIFUdp() {
  registerCounters();
}

VethIFUdp::~VethIFUdp() {
  OnRemove();
}

Result<void> VethIFUdp::Create(uint16_t port, int queueSize, Chan<VethChanItem>& rcvChan,
                               TimerCtx& timerCtx, int maxDatagramSize) {
  ZEL_CHECK(!created_ && !removed_, "udp veth created twice");
  created_ = true;
  logger_ = GetOrCreateLogger("udp_veth", LogLevel::Warn);
  // One buffer entry per record now, so that reading never allocates.
  for (auto& m : msgs_) m.Buffers.resize(1);
  maxMtu_ = maxDatagramSize > 0 ? maxDatagramSize : GetMaxMtu();
  port_ = port;
  if (auto r = reader_.Init(queueSize, maxMtu_); !r) return r;
  queueSlots_ = static_cast<uint64_t>(std::max(queueSize, 1));
  reader_.SetDeliverOversize(true);
  if (auto r = reader_.SetPort(port); !r) {
    logger_.error(fmt::format("Error creating UDP socket: {}", r.error().text()));
    return r;
  }
  rcvChan_ = &rcvChan;
  isClosing_.store(false);
  pktRateTimer_.Bind(&timerCtx);
  pktRateMeasurer_.emplace(*this, pktRateTimer_,
                           RateMeasurerConfig{.Alpha = 0.5, .Duration = std::chrono::seconds(1)});
  pktRateTimer_.SetMeasurer(&*pktRateMeasurer_);
  logger_.info(fmt::format("Veth UDP created: port = {}", port));
  return {};
}

void VethIFUdp::SetFnfCb(FnfColCb cb) {
  if (fnfColCb_) ZEL_PANIC("callback not nil");
  if (cb) fnfColCb_ = std::make_shared<const FnfColCb>(std::move(cb));
}

void VethIFUdp::CbDel() {
  fnfColCb_.reset();
}

Result<void> VethIFUdp::SetPort(uint16_t port) {
  if (auto r = reader_.SetPort(port); !r) return r;
  port_ = port;
  return {};
}

void VethIFUdp::StartRxThread() {
  if (removed_) return;
  ZEL_CHECK(!thread_.joinable(), "udp veth notification thread started twice");
  thread_ = std::thread([this] { rxThread(); });
}

void VethIFUdp::rxThread() {
  pthread_setname_np(pthread_self(), "veth_rx");
  if (auto r = reader_.Start(); !r) {
    // Without its receive thread the reader never publishes anything: say so once.
    stats_.ErrRxReadLast.Store(std::string_view(r.error().text()));
    stats_.ErrRxRead.fetch_add(1, std::memory_order_relaxed);
    logger_.error(fmt::format("Error starting UDP reader: {}", r.error().text()));
    return;
  }
  uint64_t last = 0;
  ReadErrorsSeen readErrorsSeen;
  for (;;) {
    cpuLimiterWait("Rx Thread");
    auto current = reader_.WaitOnIndex(last);
    if (isClosing_.load(std::memory_order_acquire)) break;
    reportReadErrors(readErrorsSeen);
    if (!current) {
      stats_.ErrRxReadLast.Store(std::string_view(current.error().text()));
      stats_.ErrRxRead.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (*current == last) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    // Let a run gather before waking the main thread: waking it costs both threads more
    // than the datagrams of a short wait do.
    const uint64_t run = std::clamp<uint64_t>(queueSlots_ / 4, 1, kNotifyRun);
    if (*current - last < run) {
      if (auto more = reader_.WaitForIndex(last + run, kNotifyGather)) current = more;
    }
    postIndex(*current);
    last = *current;
  }
  reader_.Stop();
}

void VethIFUdp::reportReadErrors(ReadErrorsSeen& seen) {
  // One load while nothing failed (GetCounters would read main-thread fields).
  const uint64_t n = threaded_udp_reader_get_read_errors(reader_.receiver(), nullptr, nullptr);
  if (n == seen.counted) return;
  const packet_handling::ReadErrorsState st = reader_.GetReadErrors();
  stats_.ErrRxReadLast.Store(std::string_view(st.last));
  stats_.ErrRxRead.fetch_add(st.count - seen.counted, std::memory_order_relaxed);
  seen.counted = st.count;
  const auto now = std::chrono::steady_clock::now();
  if (seen.reported != 0 && now - seen.reportedAt < std::chrono::minutes(1)) return;
  const uint64_t fresh = st.count - seen.reported;
  seen.reported = st.count;
  seen.reportedAt = now;
  const std::string msg =
      fmt::format("UDP receive failed on port {}, reopening the socket: {}", port_.load(), st.last);
  logger_.error(msg, {F("failures", fresh)});
  if (events_ != nullptr) events_->error(msg, {F("id", int64_t{4})});
}

void VethIFUdp::postIndex(uint64_t index) {
  // The queue is emptied only by the main thread, which may be waiting in OnRemove for
  // this thread: never wait on it for longer than one slice without looking at isClosing.
  while (!isClosing_.load(std::memory_order_acquire)) {
    ChanStatus st = rcvChan_->sendFor(VethChanItem{index, this}, kPostSlice);
    if (st != ChanStatus::Timeout) return;  // sent, or the main loop has ended
  }
}

void VethIFUdp::OnRxStream(uint64_t writeIndex) {
  if (removed_) return;
  if (dispatching_) {
    // Reached from inside our own callback (another interface's removal handing queued
    // notifications over): the pass under way reads this far as well.
    deferredIndex_ = std::max(deferredIndex_, writeIndex);
    return;
  }
  for (;;) {
    writeIndex = std::max(writeIndex, deferredIndex_);
    auto got = reader_.Read(writeIndex, msgs_);
    if (!got || got->consumed == 0) return;
    cpuLimiterWait("On Rx");
    ++stats_.RxBatch;
    stats_.RxPkts += got->delivered;
    processMsgs(got->delivered);
    (void)reader_.ReadFlush(static_cast<int>(got->consumed));
  }
}

void VethIFUdp::deliver(const FnfColCb& cb) {
  // Under a memory limit the receiver can run out while it takes a datagram in (a new
  // exporter's state, a batch): that datagram is dropped and counted, the next one goes on.
  try {
    if (cb(&udpDataForCb_) != RC::RCOk) ++stats_.ErrRxParse;
  } catch (const std::bad_alloc&) {
    ++stats_.ErrRxOutOfMemory;
  }
}

void VethIFUdp::processMsgs(size_t delivered) {
  dispatching_ = true;
  // Held for the pass so that a callback removing itself finishes its call first.
  std::shared_ptr<const FnfColCb> cb = fnfColCb_;
  for (size_t i = 0; i < delivered; ++i) {
    cpuLimiterWait("On Rx");
    if (cb != fnfColCb_) cb = fnfColCb_;  // changed by the previous call
    if (!cb) continue;
    const packet_handling::Message& m = msgs_[i];
    if (m.OversizeLen != 0) {
      // Dropped by the reader: only the receiver can say whose it was.
      udpDataForCb_.ExpIp = m.Addr.IP();
      udpDataForCb_.ExpPort = m.Addr.port;
      udpDataForCb_.FnfData = {};
      udpDataForCb_.OversizeLen = m.OversizeLen;
      deliver(*cb);
      udpDataForCb_.OversizeLen = 0;
      continue;
    }
    stats_.RxBytes += m.N;
    const std::span<const uint8_t> ip = m.Addr.IP();
    const IpFamily family = ipFamilyOf(ip);
    if (family == IpFamily::V4) {
      ++stats_.ReqIpv4;
    } else if (family == IpFamily::V6) {
      ++stats_.ReqIpv6;
    } else {
      ++stats_.ErrBadExporterIp;
      continue;
    }
    udpDataForCb_.ExpIp = ip;
    udpDataForCb_.ExpPort = m.Addr.port;
    udpDataForCb_.FnfData = m.Buffers[0];
    deliver(*cb);
  }
  udpDataForCb_ = {};
  dispatching_ = false;
}

void VethIFUdp::OnRemove() {
  if (removed_) return;
  ZEL_CHECK(!dispatching_, "udp veth removed from its receiver callback");
  removed_ = true;
  isClosing_.store(true, std::memory_order_release);
  // The thread notices isClosing within one wait on the write index or one post slice
  // (about 10 ms each), then stops the native reader (up to 10 ms more).
  if (thread_.joinable()) thread_.join();
  if (rcvChan_ != nullptr) dropQueuedNotifications();
  reader_.Stop();
  reader_.Destroy();
  if (pktRateMeasurer_) pktRateMeasurer_->OnRemove();
  pktRateTimer_.SetMeasurer(nullptr);
  fnfColCb_.reset();
}

void VethIFUdp::dropQueuedNotifications() {
  // The notification thread has ended, so every notification naming this interface is
  // already in the queue's ring (none is still being offered), and only the main thread
  // (this one) takes from it. Taking as many items as the ring holds now therefore takes
  // all of them. Those of other interfaces are handled here as the main loop would have
  // handled them, in their order; ours are dropped before they can reach a destroyed
  // reader.
  const size_t queued = rcvChan_->size();
  for (size_t i = 0; i < queued; ++i) {
    VethChanItem item;
    if (rcvChan_->tryRecv(item) != ChanStatus::Ok) break;
    if (item.Veth == this || item.Veth == nullptr) continue;
    item.Veth->OnRxStream(item.Index);
  }
}

VethIfUdpStatsWithReader VethIFUdp::GetStats() const {
  VethIfUdpStatsWithReader s;
  static_cast<VethIfUdpStatsNonAtomic&>(s) = stats_.NonAtomic();
  s.ReaderStats = reader_.GetCounters();
  return s;
}

void VethIFUdp::registerCounters() {
  counterDb_.Add({
      {&stats_.ReqIpv4, "req_ipv4", "datagrams from IPv4 senders", "pkts"},
      {&stats_.ReqIpv6, "req_ipv6", "datagrams from IPv6 senders", "pkts"},
      {&stats_.RxBatch, "rx_batch", "runs read from the ring", "ops"},
      {&stats_.RxBytes, "rx_bytes", "datagram bytes passed to the receiver", "bytes"},
      {&stats_.RxPkts, "rx_pkts", "datagrams read from the ring", "pkts"},
      {&stats_.ErrBadExporterIp, "err_bad_exporter_ip", "datagrams with a bad sender address",
       "pkts"},
      {&stats_.ErrRxDrop, "err_rx_drop", "datagrams dropped", "pkts"},
      {&stats_.ErrRxParse, "err_rx_parse", "datagrams the receiver refused", "pkts"},
      {&stats_.ErrRxOutOfMemory, "err_rx_out_of_memory",
       "datagrams the receiver dropped for want of memory", "pkts"},
      {&stats_.ErrRxIpBlocked, "err_rx_ip_blocked", "datagrams from blocked senders", "pkts"},
      {&stats_.ErrRxRead, "err_rx_read", "read errors of the notification thread", "ops"},
      {&stats_.ErrRxReadLast, "err_rx_read_last", "last read error of the notification thread"},
      CCounterRec(&stats_.RxPps, "rx_pps", "datagrams per second", "pps").withNoClear(),
      // The native reader's totals, copied in by the pre-update hook.
      CCounterRec(&readerSnapshot_.PacketsReceived, "reader_packets_received",
                  "datagrams received by the reader", "pkts")
          .withNoClear(),
      CCounterRec(&readerSnapshot_.QueueFull, "reader_queue_full", "times the ring was full", "ops")
          .withNoClear(),
      CCounterRec(&readerSnapshot_.CpuLimited100th, "reader_cpu_limited_100th",
                  "throttled CPU-limiter waits of the reader", "ops")
          .withNoClear(),
      CCounterRec(&readerSnapshot_.PacketsWritten, "reader_packets_written",
                  "slots filled by the reader", "pkts")
          .withNoClear(),
      CCounterRec(&readerSnapshot_.PacketsRead, "reader_packets_read", "slots released", "pkts")
          .withNoClear(),
      CCounterRec(&readerSnapshot_.ParseError, "reader_parse_error",
                  "slots with a bad source address", "pkts")
          .withNoClear()
          .withInfo(kCounterInfoError),
      CCounterRec(&readerSnapshot_.Truncated, "reader_truncated",
                  "datagrams longer than a slot, dropped", "pkts")
          .withNoClear()
          .withInfo(kCounterInfoError),
      CCounterRec(&readerSnapshot_.SocketDrops, "reader_socket_drops",
                  "datagrams the kernel dropped at the full socket buffer", "pkts")
          .withNoClear()
          .withInfo(kCounterInfoError),
      CCounterRec(&readerSnapshot_.ReadErrors, "reader_read_errors",
                  "failed receive calls and socket reopens of the reader", "ops")
          .withNoClear()
          .withInfo(kCounterInfoError),
  });
  counterDb_.SetIOpt([this] { readerSnapshot_ = reader_.GetCounters(); });
}

}  // namespace zel::fnf_veth
