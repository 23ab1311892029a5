#include "packet_handling/reader_binding.h"

#include <fmt/format.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "core/capabilities.h"
#include "core/cpu_limiter_if.h"

namespace zel::packet_handling {

namespace {

// The operating system's text for an errno value, with the number kept.
Error sysError(int err) {
  return Error(std::system_category().message(err), err);
}

// Runs `call` with errno cleared and turns a non-zero errno afterwards into an error.
template <typename F>
auto withErrno(F&& call) -> Result<decltype(call())> {
  errno = 0;
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    if (errno != 0) return std::unexpected(sysError(errno));
    return {};
  } else {
    auto v = call();
    if (errno != 0) return std::unexpected(sysError(errno));
    return v;
  }
}

constexpr std::string_view kNotInitialised = "udp reader not initialised";

}  // namespace

namespace {

// parseInetAddr for a kind already known: the reader's per-datagram form, with the
// address copied at its fixed length. Fills `a`; nullptr when the address is good, else
// what is wrong with it (and `a` is left alone).
const char* readInetAddr(std::span<const uint8_t> b, AddrKind kind, InetAddr& a) noexcept {
  if (b.size() < 2) return "invalid address";
  sa_family_t family;
  std::memcpy(&family, b.data(), sizeof family);
  if (family == AF_INET6 && b.size() >= sizeof(sockaddr_in6)) {
    std::memcpy(a.ipBytes.data(), b.data() + offsetof(sockaddr_in6, sin6_addr), 16);
    a.ipLen = 16;
  } else if (family == AF_INET && b.size() >= sizeof(sockaddr_in)) {
    std::memcpy(a.ipBytes.data(), b.data() + offsetof(sockaddr_in, sin_addr), 4);
    a.ipLen = 4;
  } else if (family == AF_INET || family == AF_INET6 || b.size() < 4) {
    // An IP family too short for its address, or any family too short to hold a port.
    return "short address";
  } else {
    a.ipLen = 0;
  }
  a.kind = kind;
  a.port = static_cast<uint16_t>(b[2] << 8 | b[3]);
  return nullptr;
}

}  // namespace

Result<InetAddr> parseInetAddr(std::span<const uint8_t> b, std::string_view network) {
  AddrKind kind = AddrKind::Ip;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    kind = AddrKind::Tcp;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    kind = AddrKind::Udp;
  }
  InetAddr a;
  if (const char* err = readInetAddr(b, kind, a)) return zel::unexpected(err);
  return a;
}

template <typename Json>
static void countersToJson(Json& j, const ReaderCounters& c) {
  j = Json::object();
  json::forEachField(c, [&](std::string_view name, const uint64_t& v, const auto&) {
    j[std::string(name)] = v;
  });
}
void to_json(nlohmann::ordered_json& j, const ReaderCounters& c) {
  countersToJson(j, c);
}
void to_json(nlohmann::json& j, const ReaderCounters& c) {
  countersToJson(j, c);
}

ThreadedUdpReader::~ThreadedUdpReader() {
  Stop();
  Destroy();
}

Result<void> ThreadedUdpReader::Init(int count, int size) {
  ZEL_CHECK(receiver_ == nullptr, "threaded udp reader initialised twice");
  void* r = nullptr;
  auto res = withErrno([&] { r = threaded_udp_reader_init(count, size); });
  if (!res) return res;
  if (r == nullptr) return zel::unexpected("failed to create the udp reader");
  receiver_ = r;
  return {};
}

void ThreadedUdpReader::Destroy() {
  threaded_udp_reader_destroy(receiver_);
  receiver_ = nullptr;
}

Result<void> ThreadedUdpReader::Start() {
  if (receiver_ == nullptr) return zel::unexpected(std::string(kNotInitialised));
  // Real-time scheduling needs CAP_SYS_NICE (root's, or granted to a service user).
  const bool realtime = HasEffectiveCapability(CAP_SYS_NICE);
  return withErrno([&] { threaded_udp_reader_start(receiver_, realtime ? 1 : 0); });
}

void ThreadedUdpReader::Stop() {
  if (receiver_ != nullptr) threaded_udp_reader_stop(receiver_);
}

Result<ReadResult> ThreadedUdpReader::Read(uint64_t writeIndex, std::span<Message> msgs) {
  if (receiver_ == nullptr) return zel::unexpected(std::string(kNotInitialised));
  errno = 0;
  const uint64_t readIndex = threaded_udp_reader_get_read_index(receiver_);
  if (errno != 0) return std::unexpected(sysError(errno));
  // A write index behind the read index names slots already released.
  const uint64_t unread = writeIndex > readIndex ? writeIndex - readIndex : 0;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(msgs.size(), unread));
  if (count == 0) return ReadResult{};
  // Once per run of slots: the consumer passes the limiter for every datagram it handles.
  cpuLimiterWait("Udp Reader Read Packets");
  size_t j = 0;
  for (size_t done = 0; done < count;) {
    const auto n = static_cast<uint32_t>(std::min(count - done, slotViews_.size()));
    threaded_udp_reader_get_packets(receiver_, readIndex + done, n, slotViews_.data());
    for (uint32_t i = 0; i < n; ++i) {
      const threaded_udp_reader_packet& p = slotViews_[i];
      uint32_t len = p.len;
      uint32_t oversize = 0;
      if (p.truncated != 0) {
        ++Truncated;
        // A cut datagram would reach the cloud corrupted: at most its sender and length go on.
        if (!deliverOversize_) continue;
        oversize = std::max<uint32_t>(p.length_as_sent, 1);
        len = 0;
      }
      Message& m = msgs[j];
      if (m.Buffers.empty()) m.Buffers.resize(1);  // once per record, not per datagram
      m.Buffers[0] = {reinterpret_cast<const uint8_t*>(p.data), len};
      m.N = len;
      m.OversizeLen = oversize;
      if (readInetAddr({reinterpret_cast<const uint8_t*>(p.addr), p.addr_len}, AddrKind::Udp,
                       m.Addr) != nullptr) {
        ++ParseError;
        continue;  // the next slot reuses record j
      }
      ++j;
    }
    done += n;
  }
  return ReadResult{count, j};
}

Result<uint64_t> ThreadedUdpReader::WaitOnIndex(uint64_t index) {
  if (receiver_ == nullptr) return zel::unexpected(std::string(kNotInitialised));
  return withErrno([&] { return threaded_udp_reader_wait_on_write_index(receiver_, index); });
}

Result<uint64_t> ThreadedUdpReader::WaitForIndex(uint64_t target,
                                                 std::chrono::nanoseconds timeout) {
  if (receiver_ == nullptr) return zel::unexpected(std::string(kNotInitialised));
  return withErrno(
      [&] { return threaded_udp_reader_wait_for_write_index(receiver_, target, timeout.count()); });
}

Result<void> ThreadedUdpReader::ReadFlush(int n) {
  if (receiver_ == nullptr) return zel::unexpected(std::string(kNotInitialised));
  return withErrno([&] { threaded_udp_reader_flush(receiver_, n); });
}

Result<void> ThreadedUdpReader::AddFeature(ThreadedUdpReaderFeature& feature) {
  if (receiver_ == nullptr) return zel::unexpected(std::string(kNotInitialised));
  if (feature.GetFeaturePtr() == nullptr) return zel::unexpected("feature has no native object");
  int index = -1;
  auto res = withErrno(
      [&] { index = threaded_udp_reader_add_feature(receiver_, feature.GetFeaturePtr()); });
  if (!res) return res;
  if (index < 0) return zel::unexpected("no free feature slot in the udp reader");
  feature.SetId(index);
  return {};
}

Result<void> ThreadedUdpReader::RemoveFeature(ThreadedUdpReaderFeature& feature) {
  if (receiver_ == nullptr || threaded_udp_reader_remove_feature(receiver_, feature.GetId()) != 0) {
    return zel::unexpected("feature not found");
  }
  return {};
}

Result<void> ThreadedUdpReader::SetPort(int port) {
  if (receiver_ == nullptr) return zel::unexpected(std::string(kNotInitialised));
  int rc = 0;
  auto res = withErrno([&] { rc = threaded_udp_reader_set_port(receiver_, port); });
  if (!res) return res;
  if (rc != 0) return zel::unexpected("failed to initialize socket");
  return {};
}

bool ThreadedUdpReader::RunTask(native::ThreadedUdpReaderTaskInterface& task) {
  return receiver_ != nullptr && threaded_udp_reader_run_task(receiver_, &task) == 0;
}

Result<uint16_t> ThreadedUdpReader::LocalPort() {
  struct PortTask final : native::ThreadedUdpReaderTaskInterface {
    int32_t port = -1;
    void Run(native::ThreadedUdpReaderInterface& r) override {
      port = static_cast<native::ThreadedUdpReader&>(r).BoundPort();
    }
    void PostRun() override {}
  } task;
  if (!RunTask(task)) return zel::unexpected("udp reader busy");
  if (task.port < 0) return zel::unexpected("udp reader has no socket");
  return static_cast<uint16_t>(task.port);
}

ReaderCounters ThreadedUdpReader::GetCounters() const {
  ReaderCounters c;
  if (receiver_ != nullptr) {
    threaded_udp_reader_get_counters(receiver_, &c.PacketsReceived, &c.QueueFull,
                                     &c.CpuLimited100th, &c.PacketsWritten, &c.PacketsRead);
    c.SocketDrops = threaded_udp_reader_get_socket_drops(receiver_);
    c.ReadErrors = threaded_udp_reader_get_read_errors(receiver_, nullptr, nullptr);
  }
  c.ParseError = ParseError;
  c.Truncated = Truncated;
  return c;
}

ReadErrorsState ThreadedUdpReader::GetReadErrors() const {
  ReadErrorsState st;
  if (receiver_ == nullptr) return st;
  int32_t err = 0;
  int32_t op = 0;
  st.count = threaded_udp_reader_get_read_errors(receiver_, &err, &op);
  if (st.count == 0) return st;
  st.last = fmt::format(
      "{}: {}",
      op == native::ThreadedUdpReader::kReadErrorReopen ? "reopening the UDP socket" : "recvmmsg",
      std::system_category().message(err));
  return st;
}

}  // namespace zel::packet_handling

// The limiter's interface does not say whether a wait was throttled, so the callback
// times one call in a hundred per thread, as the limiter samples its own waits, and
// reports a throttle when that wait took more than 1 ms. Untimed calls cost nothing
// beyond the limiter itself.
extern "C" int32_t goCpuLimiterWait(const char* context) {
  if (zel::g_publishedCpuLimiter.load(std::memory_order_acquire) == nullptr) return 0;
  thread_local uint64_t calls = 0;
  if (++calls % 100 != 1) {
    zel::cpuLimiterWait(context);
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  zel::cpuLimiterWait(context);
  return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1) ? 1 : 0;
}
