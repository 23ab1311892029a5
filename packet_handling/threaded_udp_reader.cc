#include "packet_handling/threaded_udp_reader.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/large_buffer.h"
#include "core/log.h"
#include "packet_handling/futex.h"

namespace zel::native {

namespace {

constexpr uint64_t kNoWaiter = ~uint64_t{0};

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleepFor(long ns) {
  timespec ts{0, ns};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The usable size of the socket's receive buffer (0 when it cannot be read).
uint64_t grantedReceiveBuffer(int sock) {
  int granted = 0;
  socklen_t len = sizeof(granted);
  // Linux reports twice the usable size it set aside.
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0 || granted <= 0) return 0;
  return static_cast<uint64_t>(granted) / 2;
}

// The kernel caps SO_RCVBUF at net.core.rmem_max, which is often far below what a burst
// of flow exports needs. A process with CAP_NET_ADMIN may go past the cap with
// SO_RCVBUFFORCE; otherwise take what is granted and say so once per process.
bool setReceiveBuffer(int sock) {
  const int want = kReceiveBufferBytes;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) == 0) return true;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0) return false;
  if (const uint64_t granted = grantedReceiveBuffer(sock);
      granted != 0 && granted < static_cast<uint64_t>(want)) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      GetOrCreateLogger("udp_veth", LogLevel::Warn)
          .warn(
              "UDP receive buffer is smaller than asked; raise net.core.rmem_max or grant "
              "CAP_NET_ADMIN",
              {F("asked_bytes", want), F("granted_bytes", granted)});
    }
  }
  return true;
}

}  // namespace

void ThreadedUdpReader::InitSocketTask::Run(ThreadedUdpReaderInterface& reader) {
  result = static_cast<ThreadedUdpReader&>(reader).InitSocket(port);
}

ThreadedUdpReader::ThreadedUdpReader(uint64_t slot_count, uint32_t slot_size)
    : slot_count_(slot_count), slot_size_(slot_size) {}

ThreadedUdpReader::~ThreadedUdpReader() {
  // Destroying under a live receive thread would pull the slots from under it.
  Stop();
  if (sock_ > 0) close(sock_);
  delete[] slots_;
  delete[] iovecs_;
  delete[] addrs_;
  delete[] lengths_;
  std::free(buffers_);
}

ThreadedUdpReader* ThreadedUdpReader::Create(int32_t count, int32_t size) noexcept {
  if (count < 1 || size < 1) {
    errno = EINVAL;
    return nullptr;
  }
  auto* reader = new (std::nothrow)
      ThreadedUdpReader(static_cast<uint64_t>(count), static_cast<uint32_t>(size));
  if (reader == nullptr || !reader->Init()) {
    delete reader;
    errno = ENOMEM;
    return nullptr;
  }
  return reader;
}

bool ThreadedUdpReader::Init() {
  slots_ = new (std::nothrow) mmsghdr[slot_count_]();
  iovecs_ = new (std::nothrow) iovec[slot_count_]();
  addrs_ = new (std::nothrow) unsigned char[slot_count_ * kSlotAddrSize]();
  lengths_ = new (std::nothrow) uint32_t[slot_count_]();
  buffers_ = static_cast<unsigned char*>(zel::AllocLargeBuffer(slot_count_ * slot_size_));
  if (!slots_ || !iovecs_ || !addrs_ || !lengths_ || !buffers_) return false;
  for (uint64_t i = 0; i < slot_count_; ++i) {
    iovecs_[i].iov_base = buffers_ + i * slot_size_;
    iovecs_[i].iov_len = slot_size_;
    msghdr& h = slots_[i].msg_hdr;
    h.msg_name = addrs_ + i * kSlotAddrSize;
    h.msg_namelen = kSlotAddrSize;
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = 1;
    h.msg_control = nullptr;
    h.msg_controllen = 0;
    h.msg_flags = 0;
    slots_[i].msg_len = 0;
  }
  return true;
}

int32_t ThreadedUdpReader::AddFeature(UdpReaderFeatureInterface* feature) {
  // The table has one entry for the reader's lifetime: a removed feature's index is not
  // handed out again.
  if (feature == nullptr || feature_count_ >= 1) return -1;
  features_[feature_count_] = feature;
  return feature_count_++;
}

bool ThreadedUdpReader::RemoveFeature(int32_t index) {
  if (index < 0 || index >= feature_count_) return false;
  features_[index] = nullptr;
  return true;
}

bool ThreadedUdpReader::InitSocket(int32_t port) {
  const int entry_errno = errno;
  if (sock_ > 0) {
    SampleSocketDrops();  // what the old socket dropped stays counted
    close(sock_);
    sock_ = 0;
  }
  socket_drops_seen_ = 0;
  port_ = port;
  int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s == 0) {
    // Descriptor 0 reads as "no socket"; move it out of the way.
    int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
    close(0);
    s = moved;
  }
  sock_ = s;
  if (s < 0) return false;

  const int off = 0;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  const timeval timeout{0, 10'000};
  bool ok = setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0 &&
            bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0 &&
            setReceiveBuffer(s);
  if (!ok) {
    const int err = errno;
    close(s);
    sock_ = 0;
    errno = err;
    return false;
  }
  bound_port_ = BoundPort();
  pacing_ = receivePacing(grantedReceiveBuffer(s), slot_size_, kMaxBatch);
  // Fallbacks on the way (SO_RCVBUFFORCE refused, logging) must not read as a failure.
  errno = entry_errno;
  return true;
}

int32_t ThreadedUdpReader::BoundPort() const {
  sockaddr_in6 addr{};
  socklen_t len = sizeof(addr);
  if (sock_ <= 0 || getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin6_port);
}

void ThreadedUdpReader::CpuWait() {
  if (goCpuLimiterWait(kThreadedUdpReaderCpuLabel) != 0) {
    cpu_limited_.fetch_add(1, std::memory_order_relaxed);
  }
}

void ThreadedUdpReader::SampleSocketDrops() {
  if (sock_ <= 0) return;
  const int saved = errno;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof(info);
  if (getsockopt(sock_, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
      len > SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    // The kernel's count is 32 bits wide; the difference is right across a wrap.
    const uint32_t now = info[SK_MEMINFO_DROPS];
    socket_drops_.fetch_add(now - socket_drops_seen_, std::memory_order_relaxed);
    socket_drops_seen_ = now;
  }
  errno = saved;
}

void ThreadedUdpReader::NoteReadError(int err, ReadErrorOp op) {
  read_error_last_.store(err << 1 | op, std::memory_order_relaxed);
  read_errors_.fetch_add(1, std::memory_order_release);
}

uint64_t ThreadedUdpReader::ReadErrors(int32_t* last_errno, int32_t* last_op) const {
  const uint64_t n = read_errors_.load(std::memory_order_acquire);
  const int32_t last = read_error_last_.load(std::memory_order_relaxed);
  if (last_errno != nullptr) *last_errno = last >> 1;
  if (last_op != nullptr) *last_op = last & 1;
  return n;
}

void ThreadedUdpReader::ReopenAfterError() {
  constexpr long kFirstDelayNs = 10'000'000;
  constexpr long kMaxDelayNs = 1'000'000'000;
  // Failures that follow each other without a working receive between them back off.
  reopen_delay_ns_ = socket_healthy_
                         ? kFirstDelayNs
                         : std::min(kMaxDelayNs, std::max(kFirstDelayNs, reopen_delay_ns_ * 2));
  socket_healthy_ = false;
  // A socket bound to a port from the kernel comes back on the same port.
  const int32_t port = port_ == 0 && bound_port_ > 0 ? bound_port_ : port_;
  if (sock_ > 0) {
    SampleSocketDrops();
    close(sock_);
    sock_ = 0;
  }
  for (;;) {
    for (long waited = 0; waited < reopen_delay_ns_; waited += 10'000'000) {
      if (stop_.load(std::memory_order_relaxed)) return;
      CpuWait();
      RunTaskIfAny();
      if (sock_ > 0) return;  // a task opened a socket meanwhile
      sleepFor(std::min(10'000'000L, reopen_delay_ns_ - waited));
    }
    if (stop_.load(std::memory_order_relaxed)) return;
    if (InitSocket(port)) return;
    NoteReadError(errno, kReadErrorReopen);
    reopen_delay_ns_ = std::min(kMaxDelayNs, reopen_delay_ns_ * 2);
  }
}

void ThreadedUdpReader::RunTaskIfAny() {
  if (tasks_.RunPending(*this)) CpuWait();
}

int ThreadedUdpReader::RunTask(ThreadedUdpReaderTaskInterface* task) {
  // No receive loop: the task runs here. The thread sets running_ under the same mutex,
  // so it finishes before a starting loop touches the socket or the feature table.
  std::unique_lock lock(mutex_);
  const bool running = running_;
  return tasks_.Post(task, *this, std::move(lock), running);
}

int ThreadedUdpReader::Receive(mmsghdr* msgs, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) msgs[i].msg_hdr.msg_namelen = kSlotAddrSize;
  for (;;) {
    // MSG_TRUNC: a datagram longer than its slot reports its full length, so that the
    // consumer can say how long the dropped datagram was. MSG_WAITFORONE: wait for the
    // first datagram only and take what is queued behind it; the pause after the call
    // (see Run) is what lets a batch gather, not one wake-up per arriving burst.
    int k = recvmmsg(sock_, msgs, static_cast<unsigned>(n), MSG_TRUNC | MSG_WAITFORONE, nullptr);
    if (k >= 0) {
      socket_healthy_ = true;
      const uint64_t first = static_cast<uint64_t>(msgs - slots_);
      for (int i = 0; i < k; ++i) {
        // Nobody past this point may see a length beyond the slot.
        lengths_[first + i] = msgs[i].msg_len;
        if (msgs[i].msg_len > slot_size_) msgs[i].msg_len = slot_size_;
      }
      return k;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    socket_healthy_ = true;
    // The 10 ms receive time-out: the moment for control work.
    SampleSocketDrops();
    CpuWait();
    RunTaskIfAny();
    errno = 0;
    if (stop_.load(std::memory_order_relaxed) || sock_ <= 0) return 0;
  }
}

void ThreadedUdpReader::FeaturesProcessPackets(mmsghdr* msgs, int32_t count) {
  for (int32_t i = 0; i < feature_count_; ++i) {
    CpuWait();
    if (features_[i] != nullptr) features_[i]->ProcessPackets(msgs, count, &cpu_limited_);
  }
}

void ThreadedUdpReader::WaitWhileFull(uint64_t seen) {
  // Sequentially consistent with the store and load in Flush: either the consumer sees
  // our waiter word and wakes us, or we see its new read index.
  read_waiter_.store(seen, std::memory_order_seq_cst);
  while (read_index_.load(std::memory_order_seq_cst) == seen) {
    if (futexWaitLow(read_index_, seen, &kTenMs) == 0) continue;
    if (stop_.load(std::memory_order_relaxed)) break;
    if (errno == ETIMEDOUT) {
      // The socket buffer fills while we wait: its drops show as they happen.
      SampleSocketDrops();
      // A consumer that is also the control caller could otherwise never flush while it
      // waits for its task: keep running tasks while the ring stays full.
      RunTaskIfAny();
    } else if (errno != EAGAIN && errno != EINTR) {
      sleepFor(10'000'000);
    }
  }
  read_waiter_.store(kNoWaiter, std::memory_order_relaxed);
  SampleSocketDrops();  // a stall is when the kernel drops
  errno = 0;
}

void ThreadedUdpReader::Run() {
  // The pauses between receives are short; the default timer slack would stretch them to
  // several times their length (a real-time thread has none anyway).
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  while (!stop_.load(std::memory_order_relaxed)) {
    CpuWait();
    RunTaskIfAny();
    if (sock_ <= 0) {
      sleepFor(1'000'000);
      continue;
    }
    const uint64_t w = write_index_.load(std::memory_order_relaxed);
    uint64_t r = read_index_.load(std::memory_order_acquire);
    if (w - r >= slot_count_) {
      queue_full_.fetch_add(1, std::memory_order_relaxed);
      WaitWhileFull(r);
      r = read_index_.load(std::memory_order_acquire);
      if (w - r >= slot_count_) continue;  // stopping
    }
    const uint64_t first = w % slot_count_;
    const uint64_t n = std::min({kMaxBatch, slot_count_ - (w - r), slot_count_ - first});
    const int k = Receive(&slots_[first], n);
    if (k < 0) {
      // The socket is broken (an error the kernel reports on it, a descriptor taken
      // away): counted, and intake goes on with a fresh socket on the same port.
      NoteReadError(errno, kReadErrorReceive);
      ReopenAfterError();
      continue;
    }
    packets_received_.fetch_add(static_cast<uint64_t>(k), std::memory_order_relaxed);
    if (++receives_since_sample_ == 256) {
      receives_since_sample_ = 0;
      SampleSocketDrops();
    }
    FeaturesProcessPackets(&slots_[first], k);
    CpuWait();
    if (k > 0) {
      const uint64_t nw = w + static_cast<uint64_t>(k);
      // A release store at least; sequentially consistent with the waiter's store and
      // load in WaitOnWriteIndex so that a wake-up is never lost.
      write_index_.store(nw, std::memory_order_seq_cst);
      if (nw > write_waiter_.load(std::memory_order_seq_cst)) futexWakeLow(write_index_, 1);
      // The socket is empty when the call took fewer than it could: let the next batch
      // gather instead of waking for each datagram of it.
      const int64_t now = monotonicNs();
      const int64_t pause =
          receivePause(static_cast<uint64_t>(k), n, now - last_receive_ns_, pacing_);
      last_receive_ns_ = now;  // the socket was empty then: what comes next arrives after
      if (pause > 0) sleepFor(static_cast<long>(pause));
    }
  }
  std::lock_guard lock(mutex_);
  RunTaskIfAny();
  running_ = false;
}

void* ThreadedUdpReader::Run(void* self) {
  static_cast<ThreadedUdpReader*>(self)->Run();
  return nullptr;
}

uint64_t ThreadedUdpReader::Start(bool realtime) {
  const int entry_errno = errno;
  std::lock_guard lock(mutex_);
  if (thread_started_) {
    errno = EBUSY;
    return 0;
  }
  pthread_t t;
  if (int rc = pthread_create(&t, nullptr, &ThreadedUdpReader::Run, this); rc != 0) {
    errno = rc;
    return 0;
  }
  thread_ = t;
  thread_started_ = true;
  pthread_setname_np(t, "udp-reader");
  if (realtime) {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(t, SCHED_FIFO, &param);  // a refusal leaves normal scheduling
  }
  errno = entry_errno;
  return static_cast<uint64_t>(t);
}

int ThreadedUdpReader::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  pthread_t t;
  {
    std::lock_guard lock(mutex_);
    if (!thread_started_ || thread_joined_) return 0;
    thread_joined_ = true;
    t = thread_;
  }
  return pthread_join(t, nullptr);
}

uint64_t ThreadedUdpReader::GetReadIndex() const {
  if (int err = last_error_.load(std::memory_order_acquire); err != 0) errno = err;
  return read_index_.load(std::memory_order_relaxed);
}

void ThreadedUdpReader::GetPacket(uint64_t index, char** data, uint32_t* len, char** addr,
                                  uint32_t* addr_len) const {
  const mmsghdr& slot = slots_[index % slot_count_];
  *data = static_cast<char*>(slot.msg_hdr.msg_iov->iov_base);
  *len = slot.msg_len;
  *addr = static_cast<char*>(slot.msg_hdr.msg_name);
  *addr_len = slot.msg_hdr.msg_namelen;
}

bool ThreadedUdpReader::PacketTruncated(uint64_t index) const {
  return (slots_[index % slot_count_].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

uint32_t ThreadedUdpReader::PacketLength(uint64_t index) const {
  return lengths_[index % slot_count_];
}

void ThreadedUdpReader::GetPackets(uint64_t index, uint32_t count,
                                   threaded_udp_reader_packet* out) const {
  uint64_t slot = index % slot_count_;
  for (uint32_t i = 0; i < count; ++i) {
    const mmsghdr& m = slots_[slot];
    out[i] = {static_cast<char*>(m.msg_hdr.msg_iov->iov_base),
              static_cast<char*>(m.msg_hdr.msg_name),
              m.msg_len,
              m.msg_hdr.msg_namelen,
              lengths_[slot],
              (m.msg_hdr.msg_flags & MSG_TRUNC) != 0 ? 1 : 0};
    if (++slot == slot_count_) slot = 0;
  }
}

uint64_t ThreadedUdpReader::WaitOnWriteIndex(uint64_t index) {
  if (write_index_.load(std::memory_order_acquire) == index) {
    write_waiter_.store(index, std::memory_order_seq_cst);
    if (write_index_.load(std::memory_order_seq_cst) == index) {
      futexWaitLow(write_index_, index, &kTenMs);
    }
    write_waiter_.store(kNoWaiter, std::memory_order_relaxed);
    errno = 0;
  }
  return write_index_.load(std::memory_order_acquire);
}

uint64_t ThreadedUdpReader::WaitForWriteIndex(uint64_t target, int64_t timeout_ns) {
  uint64_t w = write_index_.load(std::memory_order_acquire);
  if (w >= target || timeout_ns <= 0) return w;
  const int64_t deadline = monotonicNs() + timeout_ns;
  // The receive thread wakes a waiter only once its new write index passes the waiter
  // word: publishing fewer than asked for costs it no wake-up call.
  write_waiter_.store(target - 1, std::memory_order_seq_cst);
  for (;;) {
    w = write_index_.load(std::memory_order_seq_cst);
    if (w >= target) break;
    const int64_t left = deadline - monotonicNs();
    if (left <= 0) break;
    const timespec ts{static_cast<time_t>(left / 1'000'000'000),
                      static_cast<long>(left % 1'000'000'000)};
    // Returns at once when the index moved since it was read (then it is read again).
    futexWaitLow(write_index_, w, &ts);
  }
  write_waiter_.store(kNoWaiter, std::memory_order_relaxed);
  errno = 0;
  return write_index_.load(std::memory_order_acquire);
}

int ThreadedUdpReader::Flush(int32_t count) {
  if (int err = last_error_.load(std::memory_order_acquire); err != 0) errno = err;
  const uint64_t r = read_index_.load(std::memory_order_relaxed);
  if (count < 0 ||
      static_cast<uint64_t>(count) > write_index_.load(std::memory_order_acquire) - r) {
    // Releasing slots that were never handed out would let the receive thread
    // overwrite data in use.
    errno = EINVAL;
    return -1;
  }
  const uint64_t nr = r + static_cast<uint64_t>(count);
  // Sequentially consistent with the waiter's store and load in WaitWhileFull.
  read_index_.store(nr, std::memory_order_seq_cst);
  if (nr > read_waiter_.load(std::memory_order_seq_cst)) futexWakeLow(read_index_, 1);
  return 0;
}

void ThreadedUdpReader::GetCounters(uint64_t* packets_received, uint64_t* queue_full,
                                    uint64_t* cpu_limited, uint64_t* write_index,
                                    uint64_t* read_index) const {
  *packets_received = packets_received_.load(std::memory_order_relaxed);
  *queue_full = queue_full_.load(std::memory_order_relaxed);
  *cpu_limited = cpu_limited_.load(std::memory_order_relaxed);
  *write_index = write_index_.load(std::memory_order_acquire);
  *read_index = read_index_.load(std::memory_order_acquire);
}

}  // namespace zel::native

using zel::native::ThreadedUdpReader;
using zel::native::ThreadedUdpReaderTaskInterface;
using zel::native::UdpReaderFeatureInterface;

namespace {
ThreadedUdpReader* asReader(void* p) {
  return static_cast<ThreadedUdpReader*>(p);
}
}  // namespace

extern "C" {

void* threaded_udp_reader_init(int32_t count, int32_t size) {
  return ThreadedUdpReader::Create(count, size);
}

void threaded_udp_reader_destroy(void* reader) {
  delete asReader(reader);
}

uint64_t threaded_udp_reader_start(void* reader, int realtime) {
  return asReader(reader)->Start(realtime != 0);
}

int threaded_udp_reader_stop(void* reader) {
  return asReader(reader)->Stop();
}

uint64_t threaded_udp_reader_get_read_index(void* reader) {
  return asReader(reader)->GetReadIndex();
}

void threaded_udp_reader_get_packet(void* reader, uint64_t index, char** data, uint32_t* len,
                                    char** addr, uint32_t* addr_len) {
  asReader(reader)->GetPacket(index, data, len, addr, addr_len);
}

void threaded_udp_reader_get_packets(void* reader, uint64_t index, uint32_t count,
                                     threaded_udp_reader_packet* out) {
  asReader(reader)->GetPackets(index, count, out);
}

int threaded_udp_reader_packet_truncated(void* reader, uint64_t index) {
  return asReader(reader)->PacketTruncated(index) ? 1 : 0;
}

uint32_t threaded_udp_reader_packet_length(void* reader, uint64_t index) {
  return asReader(reader)->PacketLength(index);
}

uint64_t threaded_udp_reader_get_read_errors(void* reader, int32_t* last_errno, int32_t* last_op) {
  return asReader(reader)->ReadErrors(last_errno, last_op);
}

uint64_t threaded_udp_reader_wait_on_write_index(void* reader, uint64_t index) {
  return asReader(reader)->WaitOnWriteIndex(index);
}

uint64_t threaded_udp_reader_wait_for_write_index(void* reader, uint64_t target,
                                                  int64_t timeout_ns) {
  return asReader(reader)->WaitForWriteIndex(target, timeout_ns);
}

int threaded_udp_reader_flush(void* reader, int count) {
  return asReader(reader)->Flush(count);
}

void threaded_udp_reader_get_counters(void* reader, uint64_t* packets_received,
                                      uint64_t* queue_full, uint64_t* cpu_limited,
                                      uint64_t* write_index, uint64_t* read_index) {
  asReader(reader)->GetCounters(packets_received, queue_full, cpu_limited, write_index, read_index);
}

uint64_t threaded_udp_reader_get_socket_drops(void* reader) {
  return asReader(reader)->SocketDrops();
}

int threaded_udp_reader_run_task(void* reader, ThreadedUdpReaderTaskInterface* task) {
  return asReader(reader)->RunTask(task);
}

int threaded_udp_reader_add_feature(void* reader, void* feature) {
  ThreadedUdpReader::AddFeatureTask task;
  task.feature = static_cast<UdpReaderFeatureInterface*>(feature);
  if (threaded_udp_reader_run_task(reader, &task) != 0) return -1;
  return task.result;
}

int threaded_udp_reader_remove_feature(void* reader, int index) {
  ThreadedUdpReader::RemoveFeatureTask task;
  task.index = index;
  if (threaded_udp_reader_run_task(reader, &task) != 0) return -1;
  return task.result ? 0 : -1;
}

int threaded_udp_reader_set_port(void* reader, int port) {
  ThreadedUdpReader::InitSocketTask task;
  task.port = port;
  if (threaded_udp_reader_run_task(reader, &task) != 0) return -1;
  return task.result ? 0 : -1;
}

}  // extern "C"
