// The UDP virtual interface: the receive path of one UDP proxy, from the native reader's
// ring to the proxy's receiver callback on the main thread.
//
// `VethIFUdp` owns a native threaded UDP reader (through its binding) and a small
// notification thread. The reader's receive thread fills the ring; the notification
// thread watches the ring's write index and posts each new index on the thread context's
// veth queue; the main loop then calls OnRxStream(index), which reads the new datagrams in
// passes of at most 64 and hands each one, as a `UdpDataForCb`, to the one registered
// receiver callback. Senders are classified as IPv4 (including IPv4-mapped) or IPv6 and
// counted; a packet-rate measurer samples the datagram count once a second.
//
// Typical use by the UDP proxy (all on the main thread):
//   VethIFUdp veth;
//   if (auto r = veth.Create(port, queueSize, ctx.GetVethChan(), ctx.GetTimerCtx()); !r) ...
//   veth.SetFnfCb([&](UdpDataForCb* d) { return receiver.handleRxPacket(*d); });
//   veth.StartRxThread();
//   ...
//   veth.OnRemove();  // before the thread context goes away
//
// Threads and ownership:
//  - the notification thread touches only the reader's Start/WaitOnIndex/Stop and its
//    read-error count, `isClosing_`, `stats_.ErrRxRead`, `stats_.ErrRxReadLast`, the
//    logger, the event logger and the veth queue (send);
//  - everything else, the callback included, belongs to the main thread: Create,
//    SetFnfCb, CbDel, StartRxThread, OnRxStream, OnRemove, the statistics, the counter
//    database, features and MTU accessors;
//  - the interface must be removed (OnRemove, or destruction) while the veth queue and the
//    timer context it was created with still exist. After OnRemove no queued notification
//    names the interface, so it may then be destroyed at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/chan.h"
#include "core/counter_fields.h"
#include "core/counters.h"
#include "core/error.h"
#include "core/json_codec.h"
#include "core/log.h"
#include "core/rate_measurer.h"
#include "core/thread_ctx_veth.h"
#include "core/timer_ctx.h"
#include "core/timer_wheel.h"
#include "packet_handling/reader_binding.h"
#include "plugins/fnf_veth/udp_data.h"

namespace zel::fnf_veth {

// The reported copy of the interface's counters. RxPps is kept but not written to JSON.
struct VethIfUdpStatsNonAtomic {
  uint64_t ReqIpv4 = 0;
  uint64_t ReqIpv6 = 0;
  uint64_t RxBatch = 0;
  uint64_t RxBytes = 0;
  uint64_t RxPkts = 0;
  uint64_t ErrBadExporterIp = 0;
  uint64_t ErrRxDrop = 0;
  uint64_t ErrRxParse = 0;
  uint64_t ErrRxIpBlocked = 0;
  uint64_t ErrRxRead = 0;
  std::string ErrRxReadLast;
  uint64_t RxPps = 0;
  uint64_t ErrRxOutOfMemory = 0;  // datagrams the receiver dropped for want of memory

  // A counter record (core/counter_fields.h): Add and Sub go counter by counter over the
  // counters (wrapping); ErrRxReadLast and RxPps keep the receiver's values.
  static constexpr auto jsonFields() {
    using T = VethIfUdpStatsNonAtomic;
    namespace j = zel::json;
    return j::fields(j::field("req_ipv4", &T::ReqIpv4), j::field("req_ipv6", &T::ReqIpv6),
                     j::field("rx_batch", &T::RxBatch), j::field("rx_bytes", &T::RxBytes),
                     j::field("rx_pkts", &T::RxPkts),
                     j::field("err_bad_exporter_ip", &T::ErrBadExporterIp),
                     j::field("err_rx_drop", &T::ErrRxDrop),
                     j::field("err_rx_parse", &T::ErrRxParse),
                     j::field("err_rx_ip_blocked", &T::ErrRxIpBlocked),
                     j::field("err_rx_read", &T::ErrRxRead),
                     j::field("err_rx_read_last", &T::ErrRxReadLast),
                     j::field("err_rx_out_of_memory", &T::ErrRxOutOfMemory));
  }
  void Add(const VethIfUdpStatsNonAtomic& o) { AddCounters(*this, o); }
  void Sub(const VethIfUdpStatsNonAtomic& o) { SubCounters(*this, o); }
  bool operator==(const VethIfUdpStatsNonAtomic&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VethIfUdpStatsNonAtomic& s);
void to_json(nlohmann::json& j, const VethIfUdpStatsNonAtomic& s);

// The interface's statistics document: its own counters at the top level, then the native
// reader's under "reader_stats".
struct VethIfUdpStatsWithReader : VethIfUdpStatsNonAtomic {
  packet_handling::ReaderCounters ReaderStats;

  static constexpr auto jsonFields() {
    using T = VethIfUdpStatsWithReader;
    namespace j = zel::json;
    return j::fields(j::embed<VethIfUdpStatsNonAtomic>(),
                     j::field("reader_stats", &T::ReaderStats));
  }
  void Add(const VethIfUdpStatsWithReader& o) { AddCounters(*this, o); }
  void Sub(const VethIfUdpStatsWithReader& o) { SubCounters(*this, o); }
  bool operator==(const VethIfUdpStatsWithReader&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VethIfUdpStatsWithReader& s);
void to_json(nlohmann::json& j, const VethIfUdpStatsWithReader& s);

// The live counters. Plain ones are written by the main thread only; ErrRxDrop, ErrRxRead
// and ErrRxReadLast may be written by other threads.
struct VethIfUdpStats {
  uint64_t ReqIpv4 = 0;
  uint64_t ReqIpv6 = 0;
  uint64_t RxBatch = 0;
  uint64_t RxBytes = 0;
  uint64_t RxPkts = 0;
  uint64_t ErrBadExporterIp = 0;
  std::atomic<uint64_t> ErrRxDrop{0};
  uint64_t ErrRxParse = 0;
  uint64_t ErrRxIpBlocked = 0;
  // Written by the notification thread: kept off the main thread's hot line.
  alignas(64) std::atomic<uint64_t> ErrRxRead{0};
  AtomicValue ErrRxReadLast;
  uint64_t RxPps = 0;
  uint64_t ErrRxOutOfMemory = 0;

  // A copy (main thread); ErrRxReadLast is "" until an error text was stored.
  VethIfUdpStatsNonAtomic NonAtomic() const;
};

// The largest MTU among the host's interfaces that are not loopback interfaces, up or
// down; never below 1500, and 1500 when the interfaces cannot be listed.
int GetMaxMtu();

class VethIFUdp final : public VethIF, public RateMeasureUser {
 public:
  using FnfColCb = std::function<RC(UdpDataForCb*)>;

  static constexpr size_t kMsgs = 64;  // records per read pass
  // Once new datagrams are there, the thread waits until this many have gathered (or a
  // quarter of the ring, when that is less) or kNotifyGather has passed, and only then
  // wakes the main thread: once per run, not once per receive pass. kNotifyGather bounds
  // how long a datagram of light traffic waits in the ring before the main thread takes
  // it; batches stay open far longer than that.
  static constexpr uint64_t kNotifyRun = 1024;
  static constexpr std::chrono::milliseconds kNotifyGather{10};

  VethIFUdp();
  // Removes the interface if OnRemove was not called.
  ~VethIFUdp() override;
  VethIFUdp(const VethIFUdp&) = delete;
  VethIFUdp& operator=(const VethIFUdp&) = delete;

  // Creates the native reader (`queueSize` slots of `maxDatagramSize` bytes, GetMaxMtu()
  // when 0) and opens its socket on `port` (0: a port from the kernel, see
  // GetThreadedUdpReader().LocalPort()). A longer datagram is dropped and handed to the
  // receiver as its sender and length (UdpDataForCb::OversizeLen). A reader creation
  // failure is returned unchanged; a socket failure is logged and returned, and the
  // interface is then unusable. Main thread; once.
  Result<void> Create(uint16_t port, int queueSize, Chan<VethChanItem>& rcvChan, TimerCtx& timerCtx,
                      int maxDatagramSize = 0);
  // Where receive failures are raised as events (id 4) besides being counted in
  // err_rx_read and logged; null: nowhere. Set before StartRxThread; must outlive the
  // interface.
  void SetEventLogger(EventLogger* events) noexcept { events_ = events; }

  // Registers the receiver. Registering over a registered one aborts ("callback not nil").
  void SetFnfCb(FnfColCb cb);
  // Removes the receiver; datagrams are then read and released without being passed on.
  // Safe from inside the callback (the running call finishes first).
  void CbDel();

  // Starts the notification thread (which starts the native reader). Once; ignored after
  // OnRemove.
  void StartRxThread() override;
  // Reads everything up to `writeIndex`, at most 64 slots a pass, and dispatches it.
  void OnRxStream(uint64_t writeIndex) override;
  // Reads and dispatches everything the reader has published so far, notified or not: a
  // stopping proxy's receiver takes what reached the ring before it lets go. Main thread.
  void TakePublished() { OnRxStream(reader_.GetCounters().PacketsWritten); }
  // Stops the notification thread and the reader, drops this interface's notifications
  // still queued, destroys the reader and stops the rate timer. Returns within a few tens
  // of milliseconds even when the veth queue is full. Idempotent. Not from the callback.
  void OnRemove() override;
  uint16_t GetListenPort() const override { return static_cast<uint16_t>(port_.load()); }
  // Moves the reader to another port (running or not); the listen port follows on success.
  Result<void> SetPort(uint16_t port);

  VethIfUdpStatsWithReader GetStats() const;
  packet_handling::ReaderCounters GetReaderCounters() const { return reader_.GetCounters(); }
  packet_handling::ThreadedUdpReader& GetThreadedUdpReader() noexcept { return reader_; }
  int GetMtu() const noexcept { return maxMtu_; }
  void SetMtu(int mtu) noexcept { maxMtu_ = mtu; }

  Result<void> AddPacketHandlingFeature(packet_handling::ThreadedUdpReaderFeature& feature) {
    return reader_.AddFeature(feature);
  }
  Result<void> RemovePacketHandlingFeature(packet_handling::ThreadedUdpReaderFeature& feature) {
    return reader_.RemoveFeature(feature);
  }

  // Rate measurement: the datagram count, and where the measured rate goes.
  uint64_t GetMeasuredValueNow() override { return stats_.RxPkts; }
  void UpdateRate(uint64_t rate) override { stats_.RxPps = rate; }

  // The counters as a database named "udp_veth" (live pointers into this object; the
  // reader's counters are refreshed by the database's pre-update hook). The owner adds it
  // to a vector and removes it again before destroying the interface.
  CCounterDb& GetCounterDb() noexcept { return counterDb_; }
  // The live counters (main thread).
  const VethIfUdpStats& Stats() const noexcept { return stats_; }

 private:
  // Backs the rate measurer's timer with a timer of the main thread's wheel.
  class PktRateTimer final : public RateMeasurerTimerIF, private CHTimerOnEvent {
   public:
    void Bind(TimerCtx* timerCtx) noexcept;
    void SetMeasurer(RateMeasurer* m) noexcept { measurer_ = m; }
    void StartTicks(uint32_t ticks) override { timerCtx_->StartTicks(&timer_, ticks); }
    void Stop() override;
    bool IsRunning() const noexcept { return timer_.IsRunning(); }

   private:
    void OnEvent(void*, void*) override;

    TimerCtx* timerCtx_ = nullptr;
    RateMeasurer* measurer_ = nullptr;
    CHTimerObj timer_;
  };

  void rxThread();
  // Posts `index`, waiting while the queue is full, in slices so that closing is noticed.
  void postIndex(uint64_t index);
  void processMsgs(size_t delivered);
  // Hands udpDataForCb_ to the receiver and counts how it ended.
  void deliver(const FnfColCb& cb);
  // Takes this interface's notifications out of the veth queue (main thread).
  void dropQueuedNotifications();
  void registerCounters();
  // The notification thread's view of the reader's receive failures.
  struct ReadErrorsSeen {
    uint64_t counted = 0;   // added to err_rx_read
    uint64_t reported = 0;  // logged and raised
    std::chrono::steady_clock::time_point reportedAt{};
  };
  // Notification thread: counts the reader's receive failures since the last look; logs
  // them and raises event 4 at once for the first, then at most once a minute (a socket
  // that cannot be reopened fails every second).
  void reportReadErrors(ReadErrorsSeen& seen);

  std::array<packet_handling::Message, kMsgs> msgs_;
  std::shared_ptr<const FnfColCb> fnfColCb_;
  std::atomic<bool> isClosing_{false};
  std::thread thread_;
  Logger logger_;
  EventLogger* events_ = nullptr;
  int maxMtu_ = 0;
  uint64_t queueSlots_ = 0;  // the reader's ring
  PktRateTimer pktRateTimer_;
  std::optional<RateMeasurer> pktRateMeasurer_;
  std::atomic<int> port_{0};  // written by the main thread, read by the notification thread too
  VethIfUdpStats stats_;
  packet_handling::ThreadedUdpReader reader_;
  UdpDataForCb udpDataForCb_;
  Chan<VethChanItem>* rcvChan_ = nullptr;

  bool created_ = false;
  bool removed_ = false;
  bool dispatching_ = false;
  uint64_t deferredIndex_ = 0;                      // the highest index announced during a dispatch
  packet_handling::ReaderCounters readerSnapshot_;  // for the counter database
  CCounterDb counterDb_{"udp_veth"};
};

}  // namespace zel::fnf_veth
