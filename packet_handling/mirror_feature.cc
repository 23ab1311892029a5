#include "packet_handling/mirror_feature.h"

#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/cpu_limiter_if.h"
#include "packet_handling/futex.h"

namespace zel {
namespace {

bool isIpv6Source(const msghdr& h) noexcept {
  if (h.msg_name == nullptr || h.msg_namelen != sizeof(sockaddr_in6)) return false;
  sa_family_t family;
  std::memcpy(&family, h.msg_name, sizeof(family));
  return family == AF_INET6;
}

TrafficMirrorFeature* fromOpaque(void* feature) noexcept {
  // The opaque pointer is the feature as the reader sees it: its reader-feature base.
  return static_cast<TrafficMirrorFeature*>(
      static_cast<native::UdpReaderFeatureInterface*>(feature));
}

}  // namespace

// ---- tasks ------------------------------------------------------------------------------

void TrafficMirrorFeature::SetIpv4MirrorTask::Run(TrafficMirrorFeature& feature) {
  if (new_mirror != nullptr) new_mirror->SetCounters(&feature.ipv4_counters_);
  old_mirror = feature.ipv4_mirror_.exchange(new_mirror, std::memory_order_acq_rel);
}

void TrafficMirrorFeature::SetIpv4MirrorTask::PostRun() {
  delete old_mirror;
  old_mirror = nullptr;
}

void TrafficMirrorFeature::SetIpv6MirrorTask::Run(TrafficMirrorFeature& feature) {
  if (new_mirror != nullptr) new_mirror->SetCounters(&feature.ipv6_counters_);
  old_mirror = feature.ipv6_mirror_.exchange(new_mirror, std::memory_order_acq_rel);
}

void TrafficMirrorFeature::SetIpv6MirrorTask::PostRun() {
  delete old_mirror;
  old_mirror = nullptr;
}

// ---- creation ---------------------------------------------------------------------------

TrafficMirrorFeature::TrafficMirrorFeature(size_t slot_count, size_t slot_size) noexcept
    : slot_count_(slot_count), slot_size_(slot_size) {}

std::unique_ptr<TrafficMirrorFeature> TrafficMirrorFeature::Create(int32_t slot_count,
                                                                   int32_t slot_size) noexcept {
  if (slot_count < 1 || slot_size < 1) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<TrafficMirrorFeature> f(new (std::nothrow) TrafficMirrorFeature(
      static_cast<size_t>(slot_count), static_cast<size_t>(slot_size)));
  if (f == nullptr || !f->Allocate()) {
    errno = ENOMEM;
    return nullptr;
  }
  return f;
}

bool TrafficMirrorFeature::Allocate() noexcept {
  slots_.reset(new (std::nothrow) mmsghdr[slot_count_]());
  slot_iovs_.reset(new (std::nothrow) iovec[slot_count_]());
  slot_addrs_.reset(new (std::nothrow) std::byte[slot_count_ * kAddrSize]());
  // Left unfilled: pages of a large ring are committed only once datagrams reach them.
  slot_data_.reset(new (std::nothrow) std::byte[slot_count_ * slot_size_]);
  if (!slots_ || !slot_iovs_ || !slot_addrs_ || !slot_data_) return false;
  for (size_t i = 0; i < slot_count_; ++i) {
    slot_iovs_[i] = {slot_data_.get() + i * slot_size_, slot_size_};
    msghdr& h = slots_[i].msg_hdr;
    h.msg_name = slot_addrs_.get() + i * kAddrSize;
    h.msg_namelen = kAddrSize;
    h.msg_iov = &slot_iovs_[i];
    h.msg_iovlen = 1;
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
  const uint64_t w = write_index_.load(std::memory_order_relaxed);  // this thread writes it
  const uint64_t r = read_index_.load(std::memory_order_acquire);
  const uint64_t room = slot_count_ - (w - r);
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), room);
  if (n < static_cast<uint64_t>(count)) {
    bumpCounter(ring_full_drops_, static_cast<uint64_t>(count) - n);
  }
  for (uint64_t i = 0; i < n; ++i) {
    // Copying runs on the reader's thread: wait under its label and count throttles there.
    if (goCpuLimiterWait(native::kThreadedUdpReaderCpuLabel) != 0 && cpu_limited_counter) {
      cpu_limited_counter->fetch_add(1, std::memory_order_relaxed);
    }
    const msghdr& src = msgs[i].msg_hdr;
    mmsghdr& slot = slots_[(w + i) % slot_count_];
    msghdr& dst = slot.msg_hdr;
    const size_t len = (src.msg_iov != nullptr && src.msg_iovlen > 0)
                           ? std::min<size_t>(msgs[i].msg_len, slot_size_)
                           : 0;
    const socklen_t namelen =
        src.msg_name != nullptr ? std::min<socklen_t>(src.msg_namelen, kAddrSize) : 0;
    slot.msg_len = static_cast<unsigned>(len);
    dst.msg_namelen = namelen;
    dst.msg_flags = src.msg_flags;
    dst.msg_controllen = src.msg_controllen;
    if (namelen > 0) std::memcpy(dst.msg_name, src.msg_name, namelen);
    if (len > 0) std::memcpy(dst.msg_iov[0].iov_base, src.msg_iov[0].iov_base, len);
  }
  if (n == 0) return;
  // Publish after the copies; seq_cst pairs with the sending thread's store of
  // `write_waiter_` before it sleeps, so a wake-up is never missed.
  write_index_.store(w + n, std::memory_order_seq_cst);
  if (w + n > write_waiter_.load(std::memory_order_seq_cst)) native::futexWakeLow(write_index_, 1);
}

// ---- sending thread ---------------------------------------------------------------------

uint64_t TrafficMirrorFeature::Start() noexcept {
  std::lock_guard lock(mutex_);
  if (thread_started_) {
    errno = EBUSY;
    return 0;
  }
  stop_.store(false, std::memory_order_release);
  // Running from here on: a task offered before the thread gets going is handed over and
  // waits for it, instead of running on the caller's thread beside the new thread.
  running_ = true;
  int rc = ::pthread_create(&thread_, nullptr, &TrafficMirrorFeature::RunEntry, this);
  if (rc != 0) {
    running_ = false;
    errno = rc;
    return 0;
  }
  ::pthread_setname_np(thread_, "zel-mirror-tx");
  thread_started_ = true;
  return static_cast<uint64_t>(thread_);
}

int TrafficMirrorFeature::Stop() noexcept {
  pthread_t t;
  {
    std::lock_guard lock(mutex_);
    if (!thread_started_) return ESRCH;
    t = thread_;
    thread_started_ = false;
  }
  stop_.store(true, std::memory_order_release);
  return ::pthread_join(t, nullptr);
}

void* TrafficMirrorFeature::RunEntry(void* self) noexcept {
  static_cast<TrafficMirrorFeature*>(self)->Run();
  return nullptr;
}

void TrafficMirrorFeature::Run() noexcept {
  while (!stop_.load(std::memory_order_acquire)) {
    cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
    RunTaskIfAny(true);
    const uint64_t r = read_index_.load(std::memory_order_relaxed);  // this thread writes it
    if (r == write_index_.load(std::memory_order_acquire)) {
      write_waiter_.store(r, std::memory_order_seq_cst);
      const timespec limit{0, 10'000'000};
      native::futexWaitLow(write_index_, r, &limit);
      write_waiter_.store(kNoWaiter, std::memory_order_relaxed);
      errno = 0;
    }
    const uint64_t w = write_index_.load(std::memory_order_acquire);
    if (w == r) continue;
    const uint64_t done = HandleReceivedPackets(w - r);
    read_index_.store(r + done, std::memory_order_release);
  }
  // Leave under the lock and finish a task handed over meanwhile, so that no caller
  // waits for a thread that is gone; later callers run their tasks themselves.
  std::lock_guard lock(mutex_);
  running_ = false;
  RunTaskIfAny(false);
}

void TrafficMirrorFeature::RunTaskIfAny(bool wait_on_limiter) noexcept {
  if (tasks_.RunPending(*this) && wait_on_limiter) {
    cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
  }
}

uint64_t TrafficMirrorFeature::HandleReceivedPackets(uint64_t available) noexcept {
  IPv4Mirror* v4 = ipv4_mirror_.load(std::memory_order_acquire);
  IPv6Mirror* v6 = ipv6_mirror_.load(std::memory_order_acquire);
  if (v4 == nullptr && v6 == nullptr) return available;  // released unsent
  const uint64_t n = std::min<uint64_t>(available, kMirrorBatch);
  bumpCounter(global_counters_.taken, n);
  const uint64_t r = read_index_.load(std::memory_order_relaxed);
  for (uint64_t i = 0; i < n; ++i) {
    const mmsghdr& slot = slots_[(r + i) % slot_count_];
    const msghdr& h = slot.msg_hdr;
    cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
    if (IsIPv4(h.msg_name, h.msg_namelen)) {
      if (v4 != nullptr) {
        cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
        v4->PushPacket(slot);
      }
    } else if (isIpv6Source(h)) {
      if (v6 != nullptr) {
        cpuLimiterWait(kTrafficMirrorCpuLimiterLabel);
        v6->PushPacket(slot);
      }
    } else {
      bumpCounter(bad_address_drops_, 1);
    }
  }
  for (MirrorSendOutcome out : {v4 != nullptr ? v4->SendPackets() : MirrorSendOutcome{},
                                v6 != nullptr ? v6->SendPackets() : MirrorSendOutcome{}}) {
    bumpCounter(global_counters_.accepted, out.accepted);
    bumpCounter(global_counters_.failed_calls, out.failed_calls);
  }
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
  if (address == nullptr || length < sizeof(sa_family_t)) return false;
  sa_family_t family;
  std::memcpy(&family, address, sizeof(family));
  if (family == AF_INET) return true;
  if (family != AF_INET6 || length != sizeof(sockaddr_in6)) return false;
  const auto* a = static_cast<const uint8_t*>(address) + offsetof(sockaddr_in6, sin6_addr);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kMapped, sizeof(kMapped)) == 0;
}

}  // namespace zel

// ---- flat interface ---------------------------------------------------------------------

using zel::fromOpaque;
using zel::TrafficMirrorFeature;

namespace {

void copyConn(const zel::MirrorConnCounters& c, uint64_t* a, uint64_t* b, uint64_t* d, uint64_t* e,
              uint64_t* f, uint64_t* g) {
  constexpr auto rx = std::memory_order_relaxed;
  if (a) *a = c.packets_queued.load(rx);
  if (b) *b = c.bytes_queued.load(rx);
  if (d) *d = c.packets_dropped.load(rx);
  if (e) *e = c.packets_sent.load(rx);
  if (f) *f = c.bytes_sent.load(rx);
  if (g) *g = c.send_errors.load(rx);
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
  if (!mirror->Init(ip, port, device)) {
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
  auto f = TrafficMirrorFeature::Create(count, size);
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
  const auto& g = fromOpaque(feature)->global_counters();
  if (received) *received = g.taken.load(std::memory_order_relaxed);
  if (sent) *sent = g.accepted.load(std::memory_order_relaxed);
  if (errors) *errors = g.failed_calls.load(std::memory_order_relaxed);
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
                                              uint64_t* bad_address) {
  if (feature == nullptr) return;
  const TrafficMirrorFeature* f = fromOpaque(feature);
  if (ring_full) *ring_full = f->ring_full_drops();
  if (bad_address) *bad_address = f->bad_address_drops();
}

}  // extern "C"
