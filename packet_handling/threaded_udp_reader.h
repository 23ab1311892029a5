// The native threaded UDP reader: one dual-stack UDP socket, one receive thread and a
// ring of pre-allocated datagram slots that the thread fills with recvmmsg, in batches of
// up to 64, and that a single consumer drains.
//
// The rest of the program reaches the reader only through the flat extern "C" functions
// at the end of this header (opaque pointers, integers, out-pointers, errno) and through
// the C++ binding in packet_handling/reader_binding.h. The classes are declared here so
// that packet-processing features (the traffic mirror) can derive from
// UdpReaderFeatureInterface and run on the receive thread.
//
// Threads:
//  - the receive thread writes `write_index`, `read_waiter`, the counters and the socket,
//    and runs tasks and features;
//  - one consumer thread reads slots, writes `read_index` and `write_waiter`
//    (get_read_index, get_packet, wait_on_write_index, wait_for_write_index, flush);
//  - control callers hand tasks over (set_port, add_feature, remove_feature); they may
//    call from any thread, one task at a time is accepted.
// Slots in [read_index, write_index) belong to the consumer, the others to the receive
// thread. Indexes are published with release stores and read with acquire loads.
//
// Ownership: the reader owns its slots, buffers, iovecs and address buffers. Features and
// tasks belong to their creators; a task lives on its caller's stack during the hand-over.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "packet_handling/receive_pacing.h"
#include "packet_handling/task_handover.h"

struct threaded_udp_reader_packet;  // a slot's view for the consumer, below

namespace zel::native {

// The CPU-limiter label every call from the reader's receive thread passes, including
// the calls features make from ProcessPackets.
inline constexpr char kThreadedUdpReaderCpuLabel[] = "Threaded Udp Reader";

// Size of a slot's source-address buffer: an IPv6 socket address.
inline constexpr uint32_t kSlotAddrSize = 28;
// Most datagrams taken by one receive call.
inline constexpr uint64_t kMaxBatch = 64;
// Receive buffer asked for the socket.
inline constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

class ThreadedUdpReaderInterface;

// A packet-processing feature plugged into the reader. ProcessPackets runs on the receive
// thread for every received batch: `msgs` is the first slot of the batch and `count`
// datagrams follow contiguously (never wrapping; `count` may be 0). The feature may copy
// what it needs but must not keep the pointers. Each time its own call of
// goCpuLimiterWait(kThreadedUdpReaderCpuLabel) returns non-zero it adds 1 to
// `*cpu_limited_counter` (the reader's `cpu_limited` counter).
class UdpReaderFeatureInterface {
 public:
  virtual ~UdpReaderFeatureInterface() = default;
  virtual void ProcessPackets(mmsghdr* msgs, int32_t count,
                              std::atomic<uint64_t>* cpu_limited_counter) = 0;
};

// A control operation run on the receive thread between receives (or directly on the
// caller's thread while the receive loop does not run). PostRun follows on the caller's
// thread.
class ThreadedUdpReaderTaskInterface {
 public:
  virtual ~ThreadedUdpReaderTaskInterface() = default;
  virtual void Run(ThreadedUdpReaderInterface& reader) = 0;
  virtual void PostRun() = 0;
};

class ThreadedUdpReaderInterface {
 public:
  virtual ~ThreadedUdpReaderInterface() = default;
  // The index given to the feature, or -1 when the table is full (or `feature` is null).
  virtual int32_t AddFeature(UdpReaderFeatureInterface* feature) = 0;
  // True when 0 <= index < feature_count; the entry is then cleared.
  virtual bool RemoveFeature(int32_t index) = 0;
};

class ThreadedUdpReader final : public ThreadedUdpReaderInterface {
 public:
  struct AddFeatureTask final : ThreadedUdpReaderTaskInterface {
    int32_t result = -1;
    UdpReaderFeatureInterface* feature = nullptr;
    void Run(ThreadedUdpReaderInterface& reader) override { result = reader.AddFeature(feature); }
    void PostRun() override {}
  };
  struct RemoveFeatureTask final : ThreadedUdpReaderTaskInterface {
    bool result = false;
    int32_t index = -1;
    void Run(ThreadedUdpReaderInterface& reader) override { result = reader.RemoveFeature(index); }
    void PostRun() override {}
  };
  struct InitSocketTask final : ThreadedUdpReaderTaskInterface {
    bool result = false;
    int32_t port = 0;
    void Run(ThreadedUdpReaderInterface& reader) override;
    void PostRun() override {}
  };

  // Use Create(); the constructor only sets the fields.
  ThreadedUdpReader(uint64_t slot_count, uint32_t slot_size);
  ~ThreadedUdpReader() override;
  ThreadedUdpReader(const ThreadedUdpReader&) = delete;
  ThreadedUdpReader& operator=(const ThreadedUdpReader&) = delete;

  // A reader with `count` slots of `size` bytes, or null with errno set (EINVAL for a
  // count or size below 1, ENOMEM when the slots cannot be allocated).
  static ThreadedUdpReader* Create(int32_t count, int32_t size) noexcept;

  int32_t AddFeature(UdpReaderFeatureInterface* feature) override;
  bool RemoveFeature(int32_t index) override;

  // Opens the socket on `port` (closing the previous one). False with errno set and no
  // socket open on failure. Runs on the receive thread, or on the caller's thread under
  // `mutex_` while the loop does not run.
  bool InitSocket(int32_t port);
  // The socket descriptor (0 or below: none) and the port it is bound to (-1 when none).
  // Only from a task's Run, which is where the socket may be touched.
  int32_t SocketFd() const { return sock_; }
  int32_t BoundPort() const;

  // Creates the receive thread; its handle, or 0 with errno set.
  uint64_t Start(bool realtime);
  // Asks the thread to stop and joins it; the join result (0 when no thread runs).
  int Stop();
  // Hands `task` to the receive thread and waits for it: 0 when it ran, -1 (errno EBUSY)
  // when another task was still pending.
  int RunTask(ThreadedUdpReaderTaskInterface* task);

  // Consumer side.
  uint64_t GetReadIndex() const;
  void GetPacket(uint64_t index, char** data, uint32_t* len, char** addr, uint32_t* addr_len) const;
  bool PacketTruncated(uint64_t index) const;
  // The datagram's length as sent; above the slot size when the datagram was cut.
  uint32_t PacketLength(uint64_t index) const;
  void GetPackets(uint64_t index, uint32_t count, threaded_udp_reader_packet* out) const;
  uint64_t WaitOnWriteIndex(uint64_t index);
  // Waits until the write index reaches `target` or `timeout_ns` has passed; the write
  // index then. The receive thread wakes the waiter once, when a batch takes the index to
  // `target` or past it, not for every batch before.
  uint64_t WaitForWriteIndex(uint64_t target, int64_t timeout_ns);
  int Flush(int32_t count);
  void GetCounters(uint64_t* packets_received, uint64_t* queue_full, uint64_t* cpu_limited,
                   uint64_t* write_index, uint64_t* read_index) const;
  // Datagrams the kernel dropped because the socket's receive buffer was full, over every
  // socket this reader has had; sampled by the receive thread (at least every 10 ms while
  // idle or stalled, every 256 receives under load).
  uint64_t SocketDrops() const { return socket_drops_.load(std::memory_order_relaxed); }
  // What failed last in ReadErrors: a receive call, or reopening the socket after one.
  enum ReadErrorOp : int32_t { kReadErrorReceive = 0, kReadErrorReopen = 1 };
  // Receive calls that failed with anything but a time-out or a signal, and failed
  // attempts to reopen the socket after one; `last_errno` and `last_op` describe the latest.
  // A failed receive does not end the thread: it closes the socket and reopens it on the
  // same port, after 10 ms, doubling up to 1 s while the failures follow each other.
  uint64_t ReadErrors(int32_t* last_errno, int32_t* last_op) const;

 private:
  bool Init();
  void RunTaskIfAny();
  int Receive(mmsghdr* msgs, uint64_t n);
  void FeaturesProcessPackets(mmsghdr* msgs, int32_t count);
  void WaitWhileFull(uint64_t seen_read_index);
  void CpuWait();
  void SampleSocketDrops();
  void NoteReadError(int err, ReadErrorOp op);
  // After a failed receive: closes the socket and reopens it with a back-off; returns
  // when a socket is open again or the thread is asked to stop.
  void ReopenAfterError();
  void Run();
  static void* Run(void* self);

  // Fields in the order the reader has always laid them out; the six words the two
  // sides wait on or count with each get a cache line of their own.
  int32_t port_ = 0;
  mmsghdr* slots_ = nullptr;
  const uint64_t slot_count_;
  const uint32_t slot_size_;
  alignas(64) std::atomic<uint64_t> write_index_{0};
  alignas(64) std::atomic<uint64_t> read_index_{0};
  alignas(64) std::atomic<uint64_t> write_waiter_{~uint64_t{0}};
  alignas(64) std::atomic<uint64_t> read_waiter_{~uint64_t{0}};
  alignas(64) int32_t sock_ = 0;  // receive thread (or caller under mutex_ before start)
  std::atomic<bool> stop_{false};
  bool running_ = false;  // guarded by mutex_
  std::mutex mutex_;
  pthread_t thread_{};
  bool thread_started_ = false;  // guarded by mutex_
  bool thread_joined_ = false;   // guarded by mutex_
  std::atomic<int32_t> last_error_{0};
  std::atomic<uint64_t> packets_received_{0};
  std::atomic<uint64_t> queue_full_{0};
  std::atomic<uint64_t> cpu_limited_{0};
  std::atomic<uint64_t> socket_drops_{0};
  uint32_t socket_drops_seen_ = 0;  // the open socket's own count at the last sample
  uint32_t receives_since_sample_ = 0;
  std::atomic<uint64_t> read_errors_{0};
  std::atomic<int32_t> read_error_last_{0};  // errno << 1 | op, written before the count
  bool socket_healthy_ = true;               // a receive worked since the last failure
  long reopen_delay_ns_ = 0;                 // receive thread
  int32_t bound_port_ = -1;                  // the open socket's port, as InitSocket found it
  int64_t last_receive_ns_ = 0;              // receive thread: when the last receive returned
  ReceivePacing pacing_;                     // what pausing may do on the open socket
  TaskHandover<ThreadedUdpReaderTaskInterface, ThreadedUdpReaderInterface> tasks_;
  alignas(64) UdpReaderFeatureInterface* features_[1] = {nullptr};  // changed only by tasks
  int32_t feature_count_ = 0;

  // Backing storage of the slots, allocated once in Init().
  iovec* iovecs_ = nullptr;
  unsigned char* addrs_ = nullptr;
  unsigned char* buffers_ = nullptr;
  uint32_t* lengths_ = nullptr;  // per slot: the datagram's length as sent
};

}  // namespace zel::native

// Flat interface. `reader` is a pointer returned by threaded_udp_reader_init; `feature`
// is a UdpReaderFeatureInterface* converted to void*. Functions return 0 for success and
// -1 for failure (or an index / handle) and report system errors through errno.
extern "C" {
// One slot as the consumer sees it: what get_packet, packet_truncated and packet_length
// tell of it, taken in one call for a run of slots by get_packets.
struct threaded_udp_reader_packet {
  char* data;
  char* addr;
  uint32_t len;
  uint32_t addr_len;
  uint32_t length_as_sent;  // above `len` when the datagram was cut
  int32_t truncated;        // 1 when the datagram was cut (MSG_TRUNC)
};

void* threaded_udp_reader_init(int32_t count, int32_t size);
void threaded_udp_reader_destroy(void* reader);
uint64_t threaded_udp_reader_start(void* reader, int realtime);
int threaded_udp_reader_stop(void* reader);
uint64_t threaded_udp_reader_get_read_index(void* reader);
void threaded_udp_reader_get_packet(void* reader, uint64_t index, char** data, uint32_t* len,
                                    char** addr, uint32_t* addr_len);
// The slots `index` to `index + count - 1`, as get_packet, packet_truncated and
// packet_length would give them one by one, into `out[0..count)`. Consumer only; the
// slots must have been handed out (below the write index) and not yet released.
void threaded_udp_reader_get_packets(void* reader, uint64_t index, uint32_t count,
                                     threaded_udp_reader_packet* out);
// 1 when the datagram in slot `index` was longer than the slot and was cut (the kernel's
// MSG_TRUNC), else 0. A cut datagram must not be forwarded as if it were whole.
int threaded_udp_reader_packet_truncated(void* reader, uint64_t index);
// The length of the datagram in slot `index` as its sender sent it: the slot's length, or
// more when the datagram was cut (then only the slot's length is in the slot).
uint32_t threaded_udp_reader_packet_length(void* reader, uint64_t index);
// Failed receive calls and failed socket reopens (see ThreadedUdpReader::ReadErrors); the
// errno and the operation (0 receive, 1 reopen) of the latest go to the out-pointers.
uint64_t threaded_udp_reader_get_read_errors(void* reader, int32_t* last_errno, int32_t* last_op);
// Datagrams the kernel dropped at the reader's sockets because their receive buffers were
// full (see ThreadedUdpReader::SocketDrops).
uint64_t threaded_udp_reader_get_socket_drops(void* reader);
uint64_t threaded_udp_reader_wait_on_write_index(void* reader, uint64_t index);
// Waits until write_index >= `target` or `timeout_ns` nanoseconds have passed, and returns
// write_index (below `target` after a time-out). Clears errno. One consumer at a time, like
// wait_on_write_index.
uint64_t threaded_udp_reader_wait_for_write_index(void* reader, uint64_t target,
                                                  int64_t timeout_ns);
int threaded_udp_reader_flush(void* reader, int count);
void threaded_udp_reader_get_counters(void* reader, uint64_t* packets_received,
                                      uint64_t* queue_full, uint64_t* cpu_limited,
                                      uint64_t* write_index, uint64_t* read_index);
int threaded_udp_reader_run_task(void* reader, zel::native::ThreadedUdpReaderTaskInterface* task);
int threaded_udp_reader_add_feature(void* reader, void* feature);
int threaded_udp_reader_remove_feature(void* reader, int index);
int threaded_udp_reader_set_port(void* reader, int port);

// Supplied by the binding: passes the process CPU limiter's gate with `context` as the
// caller label; non-zero when the call was throttled.
int32_t goCpuLimiterWait(const char* context);
}
