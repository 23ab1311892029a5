// The binding of the native threaded UDP reader: one small object over the flat reader
// functions, with error values instead of errno, message records with parsed source
// addresses for the consumer, and attachment of packet-processing features.
//
// Threads: Read and ReadFlush belong to the consumer (the main thread), WaitOnIndex and
// WaitForIndex to the notification thread; Start and Stop are called from the
// notification thread; Init, SetPort, AddFeature, RemoveFeature and Destroy from the main
// thread. GetCounters may be called from any thread but reads `ParseError`, which only
// Read writes, so it belongs on the main thread as well. Owned by its embedding object
// (the UDP virtual interface).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/counter_fields.h"
#include "core/error.h"
#include "core/json_codec.h"
#include "packet_handling/threaded_udp_reader.h"

namespace zel::packet_handling {

// What parseInetAddr was asked to build from a socket address.
enum class AddrKind : uint8_t { Ip, Tcp, Udp };

// An IP address with a port, as read from a Linux socket address. No allocation.
struct InetAddr {
  AddrKind kind = AddrKind::Ip;
  uint8_t ipLen = 0;  // 0 (unknown family), 4 or 16
  std::array<uint8_t, 16> ipBytes{};
  uint16_t port = 0;  // host order

  std::span<const uint8_t> IP() const { return {ipBytes.data(), ipLen}; }
};

// Reads a Linux socket address (family in host order, port big-endian at offset 2).
// Family 2 gives the 4 address bytes at offset 4, family 10 the 16 at offset 8, any
// other family an empty IP. "tcp"/"tcp4"/"tcp6" give a TCP address, "udp"/"udp4"/"udp6"
// a UDP address, anything else an IP-only one. Errors: "invalid address" (fewer than 2
// bytes), "short address" (too short for its family or for the port).
Result<InetAddr> parseInetAddr(std::span<const uint8_t> bytes, std::string_view network);

// One datagram handed to the consumer. `Buffers[0]` views the datagram inside its ring
// slot, valid until the matching ReadFlush.
struct Message {
  std::vector<std::span<const uint8_t>> Buffers;
  size_t N = 0;
  InetAddr Addr;
  // 0 for a whole datagram. Otherwise the datagram was longer than a slot (delivered only
  // when the reader was asked to, see SetDeliverOversize): this is its length as sent,
  // and `Buffers[0]` is empty and `N` 0, so that nothing of it can be forwarded.
  uint32_t OversizeLen = 0;
};

struct ReaderCounters {
  uint64_t PacketsReceived = 0;
  uint64_t QueueFull = 0;
  uint64_t CpuLimited100th = 0;
  uint64_t PacketsWritten = 0;
  uint64_t PacketsRead = 0;
  uint64_t ParseError = 0;
  uint64_t Truncated = 0;    // longer than a slot: dropped, never forwarded cut
  uint64_t SocketDrops = 0;  // dropped by the kernel at the full socket receive buffer
  uint64_t ReadErrors = 0;   // failed receive calls and socket reopens (intake went on)

  // Field by field over the table below (wrapping).
  void Add(const ReaderCounters& o) { AddCounters(*this, o); }
  void Sub(const ReaderCounters& o) { SubCounters(*this, o); }
  bool operator==(const ReaderCounters&) const = default;

  // Keys in the order operators see them.
  static constexpr auto jsonFields() {
    using T = ReaderCounters;
    namespace j = zel::json;
    return j::fields(
        j::field("packets_received", &T::PacketsReceived), j::field("queue_full", &T::QueueFull),
        j::field("cpu_limited_100th", &T::CpuLimited100th),
        j::field("packets_written", &T::PacketsWritten), j::field("packets_read", &T::PacketsRead),
        j::field("parse_error", &T::ParseError), j::field("truncated", &T::Truncated),
        j::field("socket_drops", &T::SocketDrops), j::field("read_errors", &T::ReadErrors));
  }
};
void to_json(nlohmann::ordered_json& j, const ReaderCounters& c);
void to_json(nlohmann::json& j, const ReaderCounters& c);

// A packet-processing feature as the binding sees it: its native object (a
// UdpReaderFeatureInterface* converted to void*) and the index the reader gave it.
class ThreadedUdpReaderFeature {
 public:
  virtual ~ThreadedUdpReaderFeature() = default;
  virtual void* GetFeaturePtr() const = 0;
  virtual int GetId() const = 0;
  virtual void SetId(int id) = 0;
};

// The ready-made implementation features embed.
class FeatureBase : public ThreadedUdpReaderFeature {
 public:
  void* GetFeaturePtr() const override { return featurePtr; }
  int GetId() const override { return featureId; }
  void SetId(int id) override { featureId = id; }

  void* featurePtr = nullptr;
  int featureId = -1;
};

// What Read did: slots consumed (to release with ReadFlush) and records filled (the
// first `delivered` entries of the array; slots with a bad source address are consumed
// but not delivered).
struct ReadResult {
  size_t consumed = 0;
  size_t delivered = 0;
};

// The receive thread's failures: how many, and the text of the latest ("" while none).
struct ReadErrorsState {
  uint64_t count = 0;
  std::string last;
};

class ThreadedUdpReader {
 public:
  ThreadedUdpReader() = default;
  // Stops the receive thread and frees the native reader if Destroy was not called.
  ~ThreadedUdpReader();
  ThreadedUdpReader(const ThreadedUdpReader&) = delete;
  ThreadedUdpReader& operator=(const ThreadedUdpReader&) = delete;

  // A native reader with `count` slots of `size` bytes (count and size at least 1).
  Result<void> Init(int count, int size);
  void Destroy();
  // Starts the receive thread, with real-time scheduling when the process holds
  // CAP_SYS_NICE (as root does).
  Result<void> Start();
  void Stop();

  // Fills `msgs` from the slots between the read index and `writeIndex`, at most
  // msgs.size() of them; nothing is copied. An error means the receive thread stopped
  // on a receive failure; nothing is consumed then.
  Result<ReadResult> Read(uint64_t writeIndex, std::span<Message> msgs);
  // The current write index; waits at most 10 ms while it equals `index`.
  Result<uint64_t> WaitOnIndex(uint64_t index);
  // The write index once it reaches `target`, or when `timeout` has passed (then it may
  // be below `target`).
  Result<uint64_t> WaitForIndex(uint64_t target, std::chrono::nanoseconds timeout);
  // Releases `n` slots handed out by Read.
  Result<void> ReadFlush(int n);

  Result<void> AddFeature(ThreadedUdpReaderFeature& feature);
  Result<void> RemoveFeature(ThreadedUdpReaderFeature& feature);
  // Opens the socket on `port`. Run on the calling thread (receive thread not started
  // yet) a failure carries the system's error; handed to the receive thread it reads
  // "failed to initialize socket".
  Result<void> SetPort(int port);
  bool RunTask(native::ThreadedUdpReaderTaskInterface& task);
  // The port the socket is bound to (useful after SetPort(0)); an error when no socket
  // is open.
  Result<uint16_t> LocalPort();
  ReaderCounters GetCounters() const;
  // Any thread.
  ReadErrorsState GetReadErrors() const;
  // With `on`, Read also delivers datagrams longer than a slot, as records that carry only
  // their sender and length (Message::OversizeLen), so that the consumer can say whose
  // datagram was dropped; they are counted in Truncated either way. Main thread.
  void SetDeliverOversize(bool on) noexcept { deliverOversize_ = on; }

  void* receiver() const { return receiver_; }

  uint64_t ParseError = 0;  // written by Read only
  uint64_t Truncated = 0;   // written by Read only

 private:
  void* receiver_ = nullptr;
  bool deliverOversize_ = false;
  std::array<threaded_udp_reader_packet, 64> slotViews_{};  // Read's scratch (consumer)
};

}  // namespace zel::packet_handling
