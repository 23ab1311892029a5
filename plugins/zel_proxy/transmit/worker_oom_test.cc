// Under a memory limit a worker can run out of memory while it builds a body or posts it.
// That batch is lost and counted in datagrams; the worker, the transmitter and the agent go
// on. This binary replaces the global allocator so that allocations can be made to fail on
// the workers' threads only, so it is built on its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "core/allocator_hook_testing.h"
#include "core/test_util.h"
#include "plugins/zel_proxy/http_client/http_server_testing.h"
#include "plugins/zel_proxy/transmit/http_transmitter.h"

namespace {

// -1: workers allocate freely; n >= 0: their next n allocations succeed, later ones fail.
std::atomic<int> gWorkerAllowance{-1};

bool isWorker() {
  thread_local int worker = -1;  // decided once per thread, without allocating
  if (worker < 0) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    worker = std::strncmp(name, "http-tx-", 8) == 0 ? 1 : 0;
  }
  return worker == 1;
}

}  // namespace

void* zel::alloc_hook::allocate(std::size_t n) {
  if (isWorker()) {
    const int left = gWorkerAllowance.load();
    if (left == 0) throw std::bad_alloc();
    if (left > 0) gWorkerAllowance.fetch_sub(1);
  }
  return plainAllocate(n);
}

namespace zel::proxy {
namespace {

using namespace std::chrono_literals;

class OneTenant final : public TenantDirectory {
 public:
  explicit OneTenant(std::string url) : url_(std::move(url)) {}
  Result<std::string> dstUrl(std::string_view) const override { return url_; }
  TenantAuth tenantAuth(std::string_view) const override { return {}; }

 private:
  std::string url_;
};

TEST(TransmitterOutOfMemory, TheBatchIsCountedLostAndTheNextOneIsDelivered) {
  std::atomic<int> posts{0};
  httplib::Server endpoint;
  endpoint.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.status = 200;
  });
  test::RunningServer running(endpoint);

  HttpTxCounters counters;
  PktsBatchCounters batchCounters;
  PktsBatchPool pool;
  pool.SetNew([] { return std::make_unique<pktsBatch>(4096); });
  OneTenant dir("http://127.0.0.1:" + std::to_string(running.port()) + "/t");
  HttpTransmitterSettings s;
  s.httpTxParallel = 1;
  s.httpTxChanSize = 4;
  s.client.timeout = 10s;
  HttpTransmitter tx(std::move(s), HttpTransmitterDeps{counters, batchCounters, pool, dir, {}});
  ASSERT_TRUE(tx.Start());

  auto send = [&](uint32_t datagrams) {
    PktsBatchPtr b = pool.Get();
    b->buffer.clear();
    b->buffer.append("flow records", 12);
    b->tenant = "t";
    b->numPackets = datagrams;
    b->creationTime = std::chrono::system_clock::now();
    ASSERT_TRUE(tx.trySend(0, b));
  };
  // The worker takes the batch (its queue's bookkeeping allocates once), then runs out.
  gWorkerAllowance = 1;
  send(7);
  ASSERT_TRUE(eventually([&] { return batchCounters.PktsBatchPuts.load() == 1; }));
  gWorkerAllowance = -1;
  EXPECT_EQ(batchCounters.Datagrams.NonAtomic().DroppedOutOfMemory, 7u);
  EXPECT_EQ(posts.load(), 0);

  send(5);
  ASSERT_TRUE(eventually([&] { return batchCounters.PktsBatchPuts.load() == 2; }));
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(batchCounters.Datagrams.NonAtomic().Delivered, 5u);
  EXPECT_TRUE(tx.Stop());
}

}  // namespace
}  // namespace zel::proxy
