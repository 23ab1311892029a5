// Lossless delivery rate of the whole intake, as a ratio to a bare recvmmsg loop.
//
// The intake is what the proxy runs: the native reader's receive thread fills the ring,
// the UDP virtual interface's notification thread posts write indexes on the veth queue,
// and the thread context's main loop (with its 10 ms tick thread) reads the datagrams
// and hands each one to a receiver callback, here one that only counts. A datagram counts
// as delivered when it reached that callback. The bare baseline is one thread calling
// recvmmsg(64) on an identically configured socket, measured in the same run; both are
// driven by the same paced 127.0.0.x senders (bench/bench_udp.h).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_udp.h"
#include "core/thread_ctx.h"
#include "plugins/fnf_veth/veth_if_udp.h"

namespace {

using zel::CThreadCtx;
using zel::bench_udp::Receiver;
using zel::fnf_veth::RC;
using zel::fnf_veth::UdpDataForCb;
using zel::fnf_veth::VethIFUdp;

// The proxy's default ring size.
constexpr int kQueueSize = 16384;

class IntakeReceiver final : public Receiver {
  template <typename F>
  auto onMain(F&& f) {
    return zel::runOnMainThread(ctx_->GetTasksMgr(), std::forward<F>(f));
  }

 public:
  IntakeReceiver() : ctx_(CThreadCtx::NewThreadCtx(0)) {
    loop_ = std::thread([this] { ctx_->MainLoop(nullptr, nullptr); });
    auto r = onMain([this]() -> std::string {
      veth_ = std::make_unique<VethIFUdp>();
      auto c = veth_->Create(0, kQueueSize, ctx_->GetVethChan(), ctx_->GetTimerCtx());
      if (!c) return c.error().text();
      veth_->SetFnfCb([this](UdpDataForCb* d) {
        // Touch the datagram as a receiver would, then count it.
        sum_ += d->FnfData.size() + d->FnfData[0];
        delivered_.store(++count_, std::memory_order_relaxed);
        return RC::RCOk;
      });
      auto p = veth_->GetThreadedUdpReader().LocalPort();
      if (!p) return p.error().text();
      port_ = *p;
      veth_->StartRxThread();
      return {};
    });
    if (!r || !r->empty()) {
      std::fprintf(stderr, "intake set-up failed: %s\n", r ? r->c_str() : r.error().text().c_str());
      std::exit(1);
    }
  }
  ~IntakeReceiver() override {
    (void)onMain([this] { veth_.reset(); });
    (void)onMain([this] { ctx_->Shutdown(std::chrono::nanoseconds(0)); });
    loop_.join();
    ctx_->Delete();
  }
  const char* name() const override { return "intake"; }
  uint16_t port() const override { return port_; }
  uint64_t delivered() const override { return delivered_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<CThreadCtx> ctx_;
  std::thread loop_;
  std::unique_ptr<VethIFUdp> veth_;  // main thread
  uint16_t port_ = 0;
  uint64_t count_ = 0;  // main thread
  uint64_t sum_ = 0;    // main thread
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace

int main() {
  zel::bench_udp::compareWithBare(
      "intake", [] { return std::make_unique<IntakeReceiver>(); }, 3, "intake_vs_recvmmsg");
  return 0;
}
