// Lossless receive rate of the threaded UDP reader, as a ratio to a bare recvmmsg loop.
//
// Several senders on 127.0.0.x send 1,400-byte datagrams at a paced rate to one
// receiver. A trial is lossless when every datagram sent is received. For each receiver
// the highest lossless rate is searched (doubling, then bisection), and the reader's
// figure is printed as a ratio to the bare loop measured in the same run, since absolute
// rates on a shared machine say little.
//
//   reader: ThreadedUdpReader (16384 slots of 1500 bytes) + one consumer thread that
//           waits on the write index, reads with the binding and releases the slots;
//   bare:   one thread calling recvmmsg(64) on an identically configured socket.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_udp.h"
#include "packet_handling/reader_binding.h"

namespace {

using zel::bench_udp::Receiver;
using zel::packet_handling::Message;
using zel::packet_handling::ThreadedUdpReader;

class ReaderReceiver final : public Receiver {
 public:
  ReaderReceiver() {
    if (auto r = reader_.Init(16384, 1500); !r) fail(r.error().text());
    if (auto r = reader_.SetPort(0); !r) fail(r.error().text());
    port_ = reader_.LocalPort().value_or(0);
    if (auto r = reader_.Start(); !r) fail(r.error().text());
    consumer_ = std::thread([this] { consume(); });
  }
  ~ReaderReceiver() override {
    stop_ = true;
    consumer_.join();
    reader_.Stop();
  }
  const char* name() const override { return "reader"; }
  uint16_t port() const override { return port_; }
  uint64_t delivered() const override { return delivered_.load(std::memory_order_relaxed); }

 private:
  static void fail(const std::string& why) {
    std::fprintf(stderr, "reader set-up failed: %s\n", why.c_str());
    std::exit(1);
  }
  void consume() {
    std::vector<Message> msgs(64);
    for (auto& m : msgs) m.Buffers.resize(1);
    uint64_t last = 0;
    uint64_t sum = 0;
    while (!stop_) {
      uint64_t w = reader_.WaitOnIndex(last).value_or(last);
      while (true) {
        auto got = reader_.Read(w, msgs);
        if (!got || got->consumed == 0) break;
        for (size_t i = 0; i < got->delivered; ++i) sum += msgs[i].Buffers[0][0];
        delivered_.fetch_add(got->delivered, std::memory_order_relaxed);
        (void)reader_.ReadFlush(static_cast<int>(got->consumed));
      }
      last = w;
    }
    sink_ = sum;
  }

  ThreadedUdpReader reader_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> delivered_{0};
  std::thread consumer_;
  volatile uint64_t sink_ = 0;
};

}  // namespace

int main() {
  zel::bench_udp::compareWithBare(
      "reader", [] { return std::make_unique<ReaderReceiver>(); }, 3, "reader_vs_recvmmsg");
  return 0;
}
