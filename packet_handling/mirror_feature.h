// Traffic mirror feature: copies every datagram the native UDP reader receives and
// re-sends it, unchanged and with the exporter's own source address and port, to one
// IPv4 and/or one IPv6 collector through raw sockets.
//
// Threads and ownership:
// - The feature sends on one or more lanes; each lane is a ring of pre-allocated slots and
//   a sending thread of its own. Exporters are sharded over the lanes by source address,
//   so all datagrams of one exporter go through one lane and leave in the order received.
// - The reader's receive thread is the only producer: `ProcessPackets` copies each
//   datagram once into its lane's ring and publishes each lane's copies of a batch at
//   once by advancing the lane's write index (one wake-up per lane and batch). It never
//   waits: with a lane's ring full, copies are not taken (and counted as ring-full drops).
//   A datagram the reader received cut (MSG_TRUNC: longer than its slot) is not copied
//   either, and counted as an oversize drop: a mirror sends datagrams whole or not at all.
// - Each lane's sending thread (`Run`) is that ring's only consumer: it takes up to 64
//   copies at a time, queues them on the installed mirrors and sends them with sendmmsg,
//   then releases the slots by advancing the lane's read index. Idle, it sleeps on a
//   futex on the lane's write index for at most 10 ms.
// - Control threads install, replace and remove mirrors only through tasks, which run on
//   lane 0's thread between passes (or directly on the caller's thread when the threads
//   are not running); a task that swaps a mirror waits until no other lane is still in a
//   pass that uses the old one. A mirror taken out by a task is destroyed on the caller's
//   thread in the task's PostRun. A mirror has one raw socket, shared by the lanes, and a
//   batch of prepared messages per lane.
// The feature owns its lanes, the installed mirrors and the sending threads. Counters are
// single-writer atomics per lane, summed when read, lock-free.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "packet_handling/ipv4_mirror.h"
#include "packet_handling/ipv6_mirror.h"
#include "packet_handling/mirror_conn.h"
#include "packet_handling/task_handover.h"
#include "packet_handling/threaded_udp_reader.h"

namespace zel {

// CPU-limiter context label of the mirror's sending thread.
inline constexpr const char* kTrafficMirrorCpuLimiterLabel = "Traffic Mirror Feature";

class TrafficMirrorFeature final : public native::UdpReaderFeatureInterface {
 public:
  // Work handed to the sending thread: `Run` there, then `PostRun` on the caller's thread.
  class TaskInterface {
   public:
    virtual ~TaskInterface() = default;
    virtual void Run(TrafficMirrorFeature& feature) = 0;
    virtual void PostRun() = 0;
  };

  // Installs `new_mirror` (null removes) and destroys the mirror it replaces afterwards.
  class SetIpv4MirrorTask final : public TaskInterface {
   public:
    explicit SetIpv4MirrorTask(IPv4Mirror* mirror) noexcept : new_mirror(mirror) {}
    void Run(TrafficMirrorFeature& feature) override;
    void PostRun() override;
    IPv4Mirror* new_mirror;
    IPv4Mirror* old_mirror = nullptr;
  };

  class SetIpv6MirrorTask final : public TaskInterface {
   public:
    explicit SetIpv6MirrorTask(IPv6Mirror* mirror) noexcept : new_mirror(mirror) {}
    void Run(TrafficMirrorFeature& feature) override;
    void PostRun() override;
    IPv6Mirror* new_mirror;
    IPv6Mirror* old_mirror = nullptr;
  };

  // `lanes` lanes (0: DefaultLanes()) of `slot_count` >= 1 slots of `slot_size` >= 1
  // bytes each; null (errno set) when the memory cannot be had or a size is out of range.
  static std::unique_ptr<TrafficMirrorFeature> Create(int32_t slot_count, int32_t slot_size,
                                                      uint32_t lanes = 0) noexcept;
  // Lanes of a feature created without a count: half the CPUs, 1 to kMaxLanes.
  static uint32_t DefaultLanes() noexcept;
  static constexpr uint32_t kMaxLanes = 4;
  // The lane of datagrams from `address`: the same for every datagram of one exporter;
  // consecutive addresses fall on consecutive lanes.
  static uint32_t LaneOf(const void* address, socklen_t length, uint32_t lanes) noexcept;
  // Stops the sending thread if it still runs and destroys any mirror still installed.
  ~TrafficMirrorFeature() override;
  TrafficMirrorFeature(const TrafficMirrorFeature&) = delete;
  TrafficMirrorFeature& operator=(const TrafficMirrorFeature&) = delete;

  // Receive thread only.
  void ProcessPackets(mmsghdr* msgs, int32_t count,
                      std::atomic<uint64_t>* cpu_limited_counter) override;

  // Control side. Start returns the thread handle, 0 on failure (errno set).
  uint64_t Start() noexcept;
  // Sets `stop` and joins; returns the join result (ESRCH when no thread was started).
  int Stop() noexcept;
  // 0 when the task ran, -1 (errno EBUSY) when another task was still pending.
  int RunTask(TaskInterface* task) noexcept;

  // Source of a slot is IPv4: AF_INET, or a 28-byte IPv4-mapped AF_INET6 address.
  static bool IsIPv4(const void* address, socklen_t length) noexcept;

  struct GlobalCounters {
    std::atomic<uint64_t> taken{0};         // datagrams taken for sending
    std::atomic<uint64_t> accepted{0};      // accepted by sendmmsg, both families
    std::atomic<uint64_t> failed_calls{0};  // failed sendmmsg calls, both families
  };
  // Sums over the lanes.
  struct GlobalTotals {
    uint64_t taken = 0, accepted = 0, failed_calls = 0;
  };
  struct ConnTotals {
    uint64_t packets_queued = 0, bytes_queued = 0, packets_dropped = 0, packets_sent = 0,
             bytes_sent = 0, send_errors = 0;
  };
  GlobalTotals global_counters() const noexcept;
  ConnTotals ipv4_counters() const noexcept;
  ConnTotals ipv6_counters() const noexcept;
  // Datagrams the reader offered while a mirror was installed but the ring was full.
  uint64_t ring_full_drops() const noexcept {
    return ring_full_drops_.load(std::memory_order_relaxed);
  }
  // Datagrams taken whose source address was neither IPv4 nor IPv6.
  uint64_t bad_address_drops() const noexcept;
  // Datagrams the reader received cut (longer than its slot): never mirrored, since the
  // copy would not be the datagram the exporter sent.
  uint64_t oversize_drops() const noexcept {
    return oversize_drops_.load(std::memory_order_relaxed);
  }
  // Copies taken and released over all lanes, and of one lane.
  uint64_t write_index() const noexcept;
  uint64_t read_index() const noexcept;
  uint64_t write_index(uint32_t lane) const noexcept {
    return lanes_[lane].write_index.load(std::memory_order_acquire);
  }
  uint64_t read_index(uint32_t lane) const noexcept {
    return lanes_[lane].read_index.load(std::memory_order_acquire);
  }
  uint32_t lane_count() const noexcept { return lane_count_; }
  size_t slot_count() const noexcept { return slot_count_; }  // per lane
  size_t slot_size() const noexcept { return slot_size_; }
  bool has_ipv4_mirror() const noexcept { return ipv4_mirror_.load(std::memory_order_acquire); }
  bool has_ipv6_mirror() const noexcept { return ipv6_mirror_.load(std::memory_order_acquire); }

 private:
  static constexpr uint64_t kNoWaiter = ~uint64_t{0};
  static constexpr size_t kAddrSize = 28;  // an IPv6 socket address

  // One ring of copies with its sending thread, and the counters that thread writes.
  struct Lane {
    std::unique_ptr<mmsghdr[]> slots;
    std::unique_ptr<iovec[]> slot_iovs;
    std::unique_ptr<std::byte[]> slot_addrs;
    std::unique_ptr<std::byte[]> slot_data;
    pthread_t thread{};
    bool thread_started = false;  // guarded by the feature's mutex_

    alignas(64) std::atomic<uint64_t> write_index{0};
    alignas(64) std::atomic<uint64_t> read_index{0};
    alignas(64) std::atomic<uint64_t> write_waiter{kNoWaiter};
    // Odd while the lane's thread is in a pass that uses the installed mirrors.
    alignas(64) std::atomic<uint64_t> passes{0};
    alignas(64) GlobalCounters global;
    MirrorConnCounters ipv4;
    MirrorConnCounters ipv6;
    std::atomic<uint64_t> bad_address_drops{0};
    uint32_t pending = 0;  // receive thread only: copies of the current batch, unpublished
  };
  struct LaneStart {
    TrafficMirrorFeature* feature;
    uint32_t lane;
  };

  TrafficMirrorFeature(size_t slot_count, size_t slot_size, uint32_t lanes) noexcept;
  bool Allocate() noexcept;
  static void* RunEntry(void* start) noexcept;
  void Run(uint32_t lane) noexcept;
  void RunTaskIfAny(bool wait_on_limiter) noexcept;
  uint64_t HandleReceivedPackets(Lane& lane, uint32_t index, uint64_t available) noexcept;
  // After a mirror was swapped: returns once no lane but the caller's is still in a pass
  // that began before the swap.
  void WaitForOtherLanes() noexcept;
  // Points each lane's batch of `mirror` at that lane's counters of its family.
  template <typename Mirror>
  void AttachCounters(Mirror* mirror, MirrorConnCounters Lane::*family) noexcept;

  std::atomic<bool> stop_{false};
  bool running_ = false;  // guarded by mutex_
  std::mutex mutex_;      // orders task hand-overs against the threads' start and exit

  size_t slot_count_;
  size_t slot_size_;
  uint32_t lane_count_;
  std::unique_ptr<Lane[]> lanes_;
  std::unique_ptr<LaneStart[]> lane_starts_;

  alignas(64) std::atomic<uint64_t> ring_full_drops_{0};  // written by the receive thread
  std::atomic<uint64_t> oversize_drops_{0};                // written by the receive thread
  native::TaskHandover<TaskInterface, TrafficMirrorFeature> tasks_;

  alignas(64) std::atomic<IPv4Mirror*> ipv4_mirror_{nullptr};
  std::atomic<IPv6Mirror*> ipv6_mirror_{nullptr};
};

}  // namespace zel

// Flat interface: the feature travels as an opaque pointer (the reader receives the same
// pointer as its feature); tasks as pointers to TrafficMirrorFeature::TaskInterface.
// Functions return 0 or -1 (or a handle, or null) and report system errors in errno.
extern "C" {
// One sending lane of `count` slots.
void* traffic_mirror_feature_create(int32_t count, int32_t size);
// `lanes` sending lanes (0: as many as suit the machine) of `count` slots each.
void* traffic_mirror_feature_create_lanes(int32_t count, int32_t size, uint32_t lanes);
void traffic_mirror_feature_destroy(void* feature);
uint64_t traffic_mirror_feature_start(void* feature);
int32_t traffic_mirror_feature_stop(void* feature);
int32_t traffic_mirror_feature_run_task(void* feature, void* task);
int32_t traffic_mirror_feature_set_ipv4_mirror(void* feature, const char* ip, int32_t port,
                                               const char* device);
int32_t traffic_mirror_feature_remove_ipv4_mirror(void* feature);
int32_t traffic_mirror_feature_set_ipv6_mirror(void* feature, const char* ip, int32_t port,
                                               const char* device);
int32_t traffic_mirror_feature_remove_ipv6_mirror(void* feature);
void traffic_mirror_feature_get_counters(void* feature, uint64_t* received, uint64_t* sent,
                                         uint64_t* errors);
void traffic_mirror_feature_get_ipv4_counters(void* feature, uint64_t* packets_received,
                                              uint64_t* bytes_received, uint64_t* packets_dropped,
                                              uint64_t* packets_sent, uint64_t* bytes_sent,
                                              uint64_t* send_errors);
void traffic_mirror_feature_get_ipv6_counters(void* feature, uint64_t* packets_received,
                                              uint64_t* bytes_received, uint64_t* packets_dropped,
                                              uint64_t* packets_sent, uint64_t* bytes_sent,
                                              uint64_t* send_errors);
// Drops that have no place in the counters above: datagrams offered while the ring was
// full, datagrams whose source address was unusable, and datagrams received cut.
void traffic_mirror_feature_get_drop_counters(void* feature, uint64_t* ring_full,
                                              uint64_t* bad_address, uint64_t* oversize);
}
