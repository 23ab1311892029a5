// Traffic mirror feature: copies every datagram the native UDP reader receives and
// re-sends it, unchanged and with the exporter's own source address and port, to one
// IPv4 and/or one IPv6 collector through raw sockets.
//
// Threads and ownership:
// - The reader's receive thread is the only producer: `ProcessPackets` copies each
//   datagram once into the feature's ring of pre-allocated slots and publishes it by
//   advancing `write_index_`. It never waits: with the ring full, copies are not taken
//   (and counted as ring-full drops).
// - The feature's own sending thread (`Run`) is the only consumer: it takes up to 64
//   copies at a time, queues them on the installed mirrors and sends them with
//   sendmmsg, then releases the slots by advancing `read_index_`. Idle, it sleeps on a
//   futex on `write_index_` for at most 10 ms.
// - Control threads install, replace and remove mirrors only through tasks, which run on
//   the sending thread between passes (or directly on the caller's thread when the
//   sending thread is not running). A mirror taken out by a task is destroyed on the
//   caller's thread in the task's PostRun.
// The feature owns its slots, the installed mirrors and the sending thread. Counters are
// single-writer atomics, read lock-free by anyone.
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

  // `slot_count` >= 1 slots of `slot_size` >= 1 bytes; null (errno set) when the memory
  // cannot be had or the sizes are out of range.
  static std::unique_ptr<TrafficMirrorFeature> Create(int32_t slot_count,
                                                      int32_t slot_size) noexcept;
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
  const GlobalCounters& global_counters() const noexcept { return global_counters_; }
  const MirrorConnCounters& ipv4_counters() const noexcept { return ipv4_counters_; }
  const MirrorConnCounters& ipv6_counters() const noexcept { return ipv6_counters_; }
  // Datagrams the reader offered while a mirror was installed but the ring was full.
  uint64_t ring_full_drops() const noexcept {
    return ring_full_drops_.load(std::memory_order_relaxed);
  }
  // Datagrams taken whose source address was neither IPv4 nor IPv6.
  uint64_t bad_address_drops() const noexcept {
    return bad_address_drops_.load(std::memory_order_relaxed);
  }
  uint64_t write_index() const noexcept { return write_index_.load(std::memory_order_acquire); }
  uint64_t read_index() const noexcept { return read_index_.load(std::memory_order_acquire); }
  size_t slot_count() const noexcept { return slot_count_; }
  size_t slot_size() const noexcept { return slot_size_; }
  bool has_ipv4_mirror() const noexcept { return ipv4_mirror_.load(std::memory_order_acquire); }
  bool has_ipv6_mirror() const noexcept { return ipv6_mirror_.load(std::memory_order_acquire); }

 private:
  TrafficMirrorFeature(size_t slot_count, size_t slot_size) noexcept;
  bool Allocate() noexcept;
  static void* RunEntry(void* self) noexcept;
  void Run() noexcept;
  void RunTaskIfAny(bool wait_on_limiter) noexcept;
  uint64_t HandleReceivedPackets(uint64_t available) noexcept;

  static constexpr uint64_t kNoWaiter = ~uint64_t{0};
  static constexpr size_t kAddrSize = 28;  // an IPv6 socket address

  pthread_t thread_{};
  bool thread_started_ = false;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  bool running_ = false;  // guarded by mutex_
  std::mutex mutex_;      // orders task hand-overs against the thread's start and exit

  size_t slot_count_;
  size_t slot_size_;
  std::unique_ptr<mmsghdr[]> slots_;
  std::unique_ptr<iovec[]> slot_iovs_;
  std::unique_ptr<std::byte[]> slot_addrs_;
  std::unique_ptr<std::byte[]> slot_data_;

  alignas(64) std::atomic<uint64_t> write_index_{0};
  std::atomic<uint64_t> ring_full_drops_{0};  // written by the receive thread too
  alignas(64) std::atomic<uint64_t> read_index_{0};
  alignas(64) std::atomic<uint64_t> write_waiter_{kNoWaiter};
  native::TaskHandover<TaskInterface, TrafficMirrorFeature> tasks_;

  alignas(64) std::atomic<IPv4Mirror*> ipv4_mirror_{nullptr};
  std::atomic<IPv6Mirror*> ipv6_mirror_{nullptr};
  GlobalCounters global_counters_;
  std::atomic<uint64_t> bad_address_drops_{0};
  MirrorConnCounters ipv4_counters_;
  MirrorConnCounters ipv6_counters_;
};

}  // namespace zel

// Flat interface: the feature travels as an opaque pointer (the reader receives the same
// pointer as its feature); tasks as pointers to TrafficMirrorFeature::TaskInterface.
// Functions return 0 or -1 (or a handle, or null) and report system errors in errno.
extern "C" {
void* traffic_mirror_feature_create(int32_t count, int32_t size);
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
// full, and datagrams whose source address was unusable.
void traffic_mirror_feature_get_drop_counters(void* feature, uint64_t* ring_full,
                                              uint64_t* bad_address);
}
