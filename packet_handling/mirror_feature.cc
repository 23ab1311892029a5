#include "packet_handling/mirror_feature.h"

#include <netinet/in.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/cpu_limiter_if.h"
#include "core/ip_family.h"
#include "packet_handling/futex.h"

namespace zel {
namespace {

TrafficMirrorFeature* fromOpaque(void* feature) noexcept {
  // The opaque pointer is the feature as the reader sees it: its reader-feature base.
  return static_cast<TrafficMirrorFeature*>(
      static_cast<native::UdpReaderFeatureInterface*>(feature));
}

}  // namespace

// ---- tasks ------------------------------------------------------------------------------

template <typename Mirror>
void TrafficMirrorFeature::AttachCounters(Mirror* mirror, MirrorConnCounters Lane::*family) noexcept {
  if (mirror == nullptr) return;
  for (uint32_t k = 0; k < lane_count_; ++k) mirror->SetCounters(&(lanes_[k].*family), k);
}

void TrafficMirrorFeature::SetIpv4MirrorTask::Run(TrafficMirrorFeature& feature) {
  feature.AttachCounters(new_mirror, &Lane::ipv4);
  old_mirror = feature.ipv4_mirror_.exchange(new_mirror, std::memory_order_seq_cst);
  feature.WaitForOtherLanes();
}

void TrafficMirrorFeature::SetIpv4MirrorTask::PostRun() {
  delete old_mirror;
  old_mirror = nullptr;
}

void TrafficMirrorFeature::SetIpv6MirrorTask::Run(TrafficMirrorFeature& feature) {
  feature.AttachCounters(new_mirror, &Lane::ipv6);
  old_mirror = feature.ipv6_mirror_.exchange(new_mirror, std::memory_order_seq_cst);
  feature.WaitForOtherLanes();
}

void TrafficMirrorFeature::SetIpv6MirrorTask::PostRun() {
  delete old_mirror;
  old_mirror = nullptr;
}

void TrafficMirrorFeature::WaitForOtherLanes() noexcept {
  // Lane 0 runs the task between its own passes (or no lane runs at all). Every other lane
  // either is outside a pass, and its next pass loads the new mirror, or finishes the pass
  // it is in within one send of 64 datagrams.
  for (uint32_t k = 1; k < lane_count_; ++k) {
    const uint64_t p = lanes_[k].passes.load(std::memory_order_seq_cst);
    if ((p & 1) == 0) continue;
    while (lanes_[k].passes.load(std::memory_order_acquire) == p) ::sched_yield();
  }
}

// ---- creation ---------------------------------------------------------------------------

TrafficMirrorFeature::TrafficMirrorFeature(size_t slot_count, size_t slot_size,
                                           uint32_t lanes) noexcept
    : slot_count_(slot_count), slot_size_(slot_size), lane_count_(lanes) {}

uint32_t TrafficMirrorFeature::DefaultLanes() noexcept {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<uint32_t>(std::clamp<long>(cpus / 2, 1, kMaxLanes));
}

uint32_t TrafficMirrorFeature::LaneOf(const void* address, socklen_t length,
                                      uint32_t lanes) noexcept {
  if (lanes <= 1) return 0;
  const std::span<const uint8_t> a = sockaddrParts(address, length).ip;
  // The address only, not the port: one exporter, one lane. The bytes folded into one
  // keep consecutive addresses on different lanes, and an IPv4 address on the same lane in
  // plain and in mapped form (the mapping's two 0xFF bytes cancel out).
  uint32_t x = 0;
  for (uint8_t byte : a) x ^= byte;
  return x % lanes;
}

std::unique_ptr<TrafficMirrorFeature> TrafficMirrorFeature::Create(int32_t slot_count,
                                                                   int32_t slot_size,
                                                                   uint32_t lanes) noexcept {
  if (lanes == 0) lanes = DefaultLanes();
  if (slot_count < 1 || slot_size < 1 || lanes > kMaxLanes) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<TrafficMirrorFeature> f(new (std::nothrow) TrafficMirrorFeature(
      static_cast<size_t>(slot_count), static_cast<size_t>(slot_size), lanes));
  if (f == nullptr || !f->Allocate()) {
    errno = ENOMEM;
    return nullptr;
  }
  return f;
}

bool TrafficMirrorFeature::Allocate() noexcept {
  lanes_.reset(new (std::nothrow) Lane[lane_count_]);
  lane_starts_.reset(new (std::nothrow) LaneStart[lane_count_]);
  if (!lanes_ || !lane_starts_) return false;
  for (uint32_t k = 0; k < lane_count_; ++k) {
    Lane& l = lanes_[k];
    lane_starts_[k] = {this, k};
    l.slots.reset(new (std::nothrow) mmsghdr[slot_count_]());
    l.slot_iovs.reset(new (std::nothrow) iovec[slot_count_]());
    l.slot_addrs.reset(new (std::nothrow) std::byte[slot_count_ * kAddrSize]());
    // Left unfilled: pages of a large ring are committed only once datagrams reach them.
    l.slot_data.reset(new (std::nothrow) std::byte[slot_count_ * slot_size_]);
    if (!l.slots || !l.slot_iovs || !l.slot_addrs || !l.slot_data) return false;
    for (size_t i = 0; i < slot_count_; ++i) {
      l.slot_iovs[i] = {l.slot_data.get() + i * slot_size_, slot_size_};
      msghdr& h = l.slots[i].msg_hdr;
      h.msg_name = l.slot_addrs.get() + i * kAddrSize;
      h.msg_namelen = kAddrSize;
      h.msg_iov = &l.slot_iovs[i];
      h.msg_iovlen = 1;
    }
  }
  return true;
}

TrafficMirrorFeature::~TrafficMirrorFeature() {
  Stop();
  // Nobody else can reach mirrors still installed: they go with the feature.
  delete ipv4_mirror_.exchange(nullptr);
  delete ipv6_mirror_.exchange(nullptr);
}

// ---- receive thread ---------------------------------------------------------------------

void TrafficMirrorFeature::ProcessPackets(mmsghdr* msgs, int32_t count,
                                          std::atomic<uint64_t>* cpu_limited_counter) {
  if (ipv4_mirror_.load(std::memory_order_acquire) == nullptr &&
      ipv6_mirror_.load(std::memory_order_acquire) == nullptr) {
    return;
  }
  if (msgs == nullptr || count <= 0) return;
  uint64_t full = 0;
  uint64_t oversize = 0;
  for (int32_t i = 0; i < count; ++i) {
    const msghdr& src = msgs[i].msg_hdr;
    if ((src.msg_flags & MSG_TRUNC) != 0 || msgs[i].msg_len > slot_size_) {
      ++oversize;
      continue;
    }
    Lane& lane = lanes_[LaneOf(src.msg_name, src.msg_namelen, lane_count_)];
    const uint64_t w = lane.write_index.load(std::memory_order_relaxed) + lane.pending;
    if (w - lane.read_index.load(std::memory_order_acquire) >= slot_count_) {
      ++full;
      continue;
    }
    // Copying runs on the reader's thread: wait under its label and count throttles there.
    if (goCpuLimiterWait(native::kThreadedUdpReaderCpuLabel) != 0 && cpu_limited_counter) {
      cpu_limited_counter->fetch_add(1, std::memory_order_relaxed);
    }
    mmsghdr& slot = lane.slots[w % slot_count_];
    msghdr& dst = slot.msg_hdr;
    const size_t len = (src.msg_iov != nullptr && src.msg_iovlen > 0) ? msgs[i].msg_len : 0;
    const socklen_t namelen =
        src.msg_name != nullptr ? std::min<socklen_t>(src.msg_namelen, kAddrSize) : 0;
    slot.msg_len = static_cast<unsigned>(len);
    dst.msg_namelen = namelen;
    dst.msg_flags = src.msg_flags;
    dst.msg_controllen = src.msg_controllen;
    if (namelen > 0) std::memcpy(dst.msg_name, src.msg_name, namelen);
    if (len > 0) std::memcpy(dst.msg_iov[0].iov_base, src.msg_iov[0].iov_base, len);
    ++lane.pending;
  }
  if (full != 0) bumpCounter(ring_full_drops_, full);
  if (oversize != 0) bumpCounter(oversize_drops_, oversize);
  // Publish each lane's copies after them, once per batch; seq_cst pairs with the sending
  // thread's store of its waiter word before it sleeps, so a wake-up is never missed.
  for (uint32_t k = 0; k < lane_count_; ++k) {
    Lane& lane = lanes_[k];
    if (lane.pending == 0) continue;
    const uint64_t w = lane.write_index.load(std::memory_order_relaxed) + lane.pending;
    lane.pending = 0;
    lane.write_index.store(w, std::memory_order_seq_cst);
    if (w > lane.write_waiter.load(std::memory_order_seq_cst)) {
      native::futexWakeLow(lane.write_index, 1);
    }
  }
}

// ---- sending threads --------------------------------------------------------------------

uint64_t TrafficMirrorFeature::Start() noexcept {
  std::lock_guard lock(mutex_);
  if (lanes_[0].thread_started) {
    errno = EBUSY;
    return 0;
  }
  stop_.store(false, std::memory_order_release);
  // Running from here on: a task offered before the thread gets going is handed over and
  // waits for it, instead of running on the caller's thread beside the new thread.
  running_ = true;
  for (uint32_t k = 0; k < lane_count_; ++k) {
    Lane& l = lanes_[k];
    int rc = ::pthread_create(&l.thread, nullptr, &TrafficMirrorFeature::RunEntry,
                              &lane_starts_[k]);
    if (rc != 0) {
      // Those already started end again; the feature is as before.
      stop_.store(true, std::memory_order_release);
      for (uint32_t j = 0; j < k; ++j) {
        ::pthread_join(lanes_[j].thread, nullptr);
        lanes_[j].thread_started = false;
      }
      running_ = false;
      errno = rc;
      return 0;
    }
    ::pthread_setname_np(l.thread, "zel-mirror-tx");
    l.thread_started = true;
  }
  return static_cast<uint64_t>(lanes_[0].thread);
}

int TrafficMirrorFeature::Stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!lanes_ || !lanes_[0].thread_started) return ESRCH;
    for (uint32_t k = 0; k < lane_count_; ++k) lanes_[k].thread_started = false;
  }
  stop_.store(true, std::memory_order_release);
  int rc = 0;
  for (uint32_t k = 0; k < lane_count_; ++k) {
    const int r = ::pthread_join(lanes_[k].thread, nullptr);
    if (k == 0) rc = r;
  }
  return rc;
}

void* TrafficMirrorFeature::RunEntry(void* start) noexcept {
  const auto* s = static_cast<const LaneStart*>(start);
  s->feature->Run(s->lane);
  return nullptr;
}

void TrafficMirrorFeature::Run(uint32_t index) noexcept {
  Lane& lane = lanes_[index];
  while (!stop_.load(std::memory_order_acquire)) {
    cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
    if (index == 0) RunTaskIfAny(true);
    const uint64_t r = lane.read_index.load(std::memory_order_relaxed);  // this thread writes it
    if (r == lane.write_index.load(std::memory_order_acquire)) {
      lane.write_waiter.store(r, std::memory_order_seq_cst);
      const timespec limit{0, 10'000'000};
      native::futexWaitLow(lane.write_index, r, &limit);
      lane.write_waiter.store(kNoWaiter, std::memory_order_relaxed);
      errno = 0;
    }
    const uint64_t w = lane.write_index.load(std::memory_order_acquire);
    if (w == r) continue;
    lane.passes.fetch_add(1, std::memory_order_seq_cst);  // odd: in a pass
    const uint64_t done = HandleReceivedPackets(lane, index, w - r);
    lane.passes.fetch_add(1, std::memory_order_release);
    lane.read_index.store(r + done, std::memory_order_release);
  }
  if (index != 0) return;
  // Leave under the lock and finish a task handed over meanwhile, so that no caller
  // waits for a thread that is gone; later callers run their tasks themselves. The other
  // lanes have seen `stop` too; a task run here waits for them to leave their last pass.
  std::lock_guard lock(mutex_);
  running_ = false;
  RunTaskIfAny(false);
}

void TrafficMirrorFeature::RunTaskIfAny(bool wait_on_limiter) noexcept {
  if (tasks_.RunPending(*this) && wait_on_limiter) {
    cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
  }
}

uint64_t TrafficMirrorFeature::HandleReceivedPackets(Lane& lane, uint32_t index,
                                                     uint64_t available) noexcept {
  IPv4Mirror* v4 = ipv4_mirror_.load(std::memory_order_seq_cst);
  IPv6Mirror* v6 = ipv6_mirror_.load(std::memory_order_seq_cst);
  if (v4 == nullptr && v6 == nullptr) return available;  // released unsent
  const uint64_t n = std::min<uint64_t>(available, kMirrorBatch);
  bumpCounter(lane.global.taken, n);
  const uint64_t r = lane.read_index.load(std::memory_order_relaxed);
  for (uint64_t i = 0; i < n; ++i) {
    const mmsghdr& slot = lane.slots[(r + i) % slot_count_];
    const msghdr& h = slot.msg_hdr;
    cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
    if (IsIPv4(h.msg_name, h.msg_namelen)) {
      if (v4 != nullptr) {
        cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
        v4->PushPacket(slot, index);
      }
    } else if (ipFamilyOf(h.msg_name, h.msg_namelen) == IpFamily::V6) {
      if (v6 != nullptr) {
        cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
        v6->PushPacket(slot, index);
      }
    } else {
      bumpCounter(lane.bad_address_drops, 1);
    }
  }
  for (MirrorSendOutcome out : {v4 != nullptr ? v4->SendPackets(index) : MirrorSendOutcome{},
                                v6 != nullptr ? v6->SendPackets(index) : MirrorSendOutcome{}}) {
    bumpCounter(lane.global.accepted, out.accepted);
    bumpCounter(lane.global.failed_calls, out.failed_calls);
  }
  return n;
}

// ---- counters ---------------------------------------------------------------------------

TrafficMirrorFeature::GlobalTotals TrafficMirrorFeature::global_counters() const noexcept {
  constexpr auto rx = std::memory_order_relaxed;
  GlobalTotals t;
  for (uint32_t k = 0; k < lane_count_; ++k) {
    t.taken += lanes_[k].global.taken.load(rx);
    t.accepted += lanes_[k].global.accepted.load(rx);
    t.failed_calls += lanes_[k].global.failed_calls.load(rx);
  }
  return t;
}

namespace {
void addConn(TrafficMirrorFeature::ConnTotals& t, const MirrorConnCounters& c) noexcept {
  constexpr auto rx = std::memory_order_relaxed;
  t.packets_queued += c.packets_queued.load(rx);
  t.bytes_queued += c.bytes_queued.load(rx);
  t.packets_dropped += c.packets_dropped.load(rx);
  t.packets_sent += c.packets_sent.load(rx);
  t.bytes_sent += c.bytes_sent.load(rx);
  t.send_errors += c.send_errors.load(rx);
}
}  // namespace

TrafficMirrorFeature::ConnTotals TrafficMirrorFeature::ipv4_counters() const noexcept {
  ConnTotals t;
  for (uint32_t k = 0; k < lane_count_; ++k) addConn(t, lanes_[k].ipv4);
  return t;
}

TrafficMirrorFeature::ConnTotals TrafficMirrorFeature::ipv6_counters() const noexcept {
  ConnTotals t;
  for (uint32_t k = 0; k < lane_count_; ++k) addConn(t, lanes_[k].ipv6);
  return t;
}

uint64_t TrafficMirrorFeature::bad_address_drops() const noexcept {
  uint64_t n = 0;
  for (uint32_t k = 0; k < lane_count_; ++k) {
    n += lanes_[k].bad_address_drops.load(std::memory_order_relaxed);
  }
  return n;
}

uint64_t TrafficMirrorFeature::write_index() const noexcept {
  uint64_t n = 0;
  for (uint32_t k = 0; k < lane_count_; ++k) n += write_index(k);
  return n;
}

uint64_t TrafficMirrorFeature::read_index() const noexcept {
  uint64_t n = 0;
  for (uint32_t k = 0; k < lane_count_; ++k) n += read_index(k);
  return n;
}

// ---- control side -----------------------------------------------------------------------

int TrafficMirrorFeature::RunTask(TaskInterface* task) noexcept {
  // Without a sending thread (not started yet, or stopped) the task runs here, under the
  // lock that keeps the thread from starting meanwhile.
  std::unique_lock lock(mutex_);
  const bool running = running_;
  return tasks_.Post(task, *this, std::move(lock), running);
}

bool TrafficMirrorFeature::IsIPv4(const void* address, socklen_t length) noexcept {
  return ipFamilyOf(address, length) == IpFamily::V4;
}

}  // namespace zel

// ---- flat interface ---------------------------------------------------------------------

using zel::fromOpaque;
using zel::TrafficMirrorFeature;

namespace {

void copyConn(const TrafficMirrorFeature::ConnTotals& c, uint64_t* a, uint64_t* b, uint64_t* d,
              uint64_t* e, uint64_t* f, uint64_t* g) {
  if (a) *a = c.packets_queued;
  if (b) *b = c.bytes_queued;
  if (d) *d = c.packets_dropped;
  if (e) *e = c.packets_sent;
  if (f) *f = c.bytes_sent;
  if (g) *g = c.send_errors;
}

template <typename Mirror, typename Task>
int32_t setMirror(void* feature, const char* ip, int32_t port, const char* device) {
  if (feature == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto* mirror = new (std::nothrow) Mirror();
  if (mirror == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // One batch of prepared messages per sending lane, all sharing the mirror's socket.
  if (!mirror->SetLanes(fromOpaque(feature)->lane_count()) || !mirror->Init(ip, port, device)) {
    delete mirror;
    return -1;
  }
  Task task(mirror);
  if (fromOpaque(feature)->RunTask(&task) != 0) {
    delete mirror;  // keeps errno
    return -1;
  }
  return 0;
}

template <typename Task>
int32_t removeMirror(void* feature) {
  if (feature == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Task task(nullptr);
  return fromOpaque(feature)->RunTask(&task);
}

}  // namespace

extern "C" {

void* traffic_mirror_feature_create(int32_t count, int32_t size) {
  return traffic_mirror_feature_create_lanes(count, size, 1);
}

void* traffic_mirror_feature_create_lanes(int32_t count, int32_t size, uint32_t lanes) {
  auto f = TrafficMirrorFeature::Create(count, size, lanes);
  if (f == nullptr) return nullptr;
  return static_cast<zel::native::UdpReaderFeatureInterface*>(f.release());
}

void traffic_mirror_feature_destroy(void* feature) {
  if (feature == nullptr) return;
  delete fromOpaque(feature);
}

uint64_t traffic_mirror_feature_start(void* feature) {
  if (feature == nullptr) {
    errno = EINVAL;
    return 0;
  }
  return fromOpaque(feature)->Start();
}

int32_t traffic_mirror_feature_stop(void* feature) {
  if (feature == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return fromOpaque(feature)->Stop();
}

int32_t traffic_mirror_feature_run_task(void* feature, void* task) {
  if (feature == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return fromOpaque(feature)->RunTask(static_cast<TrafficMirrorFeature::TaskInterface*>(task));
}

int32_t traffic_mirror_feature_set_ipv4_mirror(void* feature, const char* ip, int32_t port,
                                               const char* device) {
  return setMirror<zel::IPv4Mirror, TrafficMirrorFeature::SetIpv4MirrorTask>(feature, ip, port,
                                                                             device);
}

int32_t traffic_mirror_feature_remove_ipv4_mirror(void* feature) {
  return removeMirror<TrafficMirrorFeature::SetIpv4MirrorTask>(feature);
}

int32_t traffic_mirror_feature_set_ipv6_mirror(void* feature, const char* ip, int32_t port,
                                               const char* device) {
  return setMirror<zel::IPv6Mirror, TrafficMirrorFeature::SetIpv6MirrorTask>(feature, ip, port,
                                                                             device);
}

int32_t traffic_mirror_feature_remove_ipv6_mirror(void* feature) {
  return removeMirror<TrafficMirrorFeature::SetIpv6MirrorTask>(feature);
}

void traffic_mirror_feature_get_counters(void* feature, uint64_t* received, uint64_t* sent,
                                         uint64_t* errors) {
  if (feature == nullptr) return;
  const auto g = fromOpaque(feature)->global_counters();
  if (received) *received = g.taken;
  if (sent) *sent = g.accepted;
  if (errors) *errors = g.failed_calls;
}

void traffic_mirror_feature_get_ipv4_counters(void* feature, uint64_t* packets_received,
                                              uint64_t* bytes_received, uint64_t* packets_dropped,
                                              uint64_t* packets_sent, uint64_t* bytes_sent,
                                              uint64_t* send_errors) {
  if (feature == nullptr) return;
  copyConn(fromOpaque(feature)->ipv4_counters(), packets_received, bytes_received, packets_dropped,
           packets_sent, bytes_sent, send_errors);
}

void traffic_mirror_feature_get_ipv6_counters(void* feature, uint64_t* packets_received,
                                              uint64_t* bytes_received, uint64_t* packets_dropped,
                                              uint64_t* packets_sent, uint64_t* bytes_sent,
                                              uint64_t* send_errors) {
  if (feature == nullptr) return;
  copyConn(fromOpaque(feature)->ipv6_counters(), packets_received, bytes_received, packets_dropped,
           packets_sent, bytes_sent, send_errors);
}

void traffic_mirror_feature_get_drop_counters(void* feature, uint64_t* ring_full,
                                              uint64_t* bad_address, uint64_t* oversize) {
  if (feature == nullptr) return;
  const TrafficMirrorFeature* f = fromOpaque(feature);
  if (ring_full) *ring_full = f->ring_full_drops();
  if (bad_address) *bad_address = f->bad_address_drops();
  if (oversize) *oversize = f->oversize_drops();
}

}  // extern "C"
