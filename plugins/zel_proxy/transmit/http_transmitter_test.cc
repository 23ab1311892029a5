#include "plugins/zel_proxy/transmit/http_transmitter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu_limiter_if.h"
#include "core/error.h"
#include "core/test_util.h"
#include "plugins/zel_proxy/batch/batch_decoder.h"
#include "plugins/zel_proxy/batch/batch_format.h"
#include "plugins/zel_proxy/forwarding/accumulator.h"
#include "plugins/zel_proxy/forwarding/exporter_metadata.h"
#include "plugins/zel_proxy/http_client/http_server_testing.h"

// The loopback server library is not built with the thread sanitizer, so its own
// thread pool's hand-offs are invisible to it and reported as races inside the library
// (both stacks in it). Those reports are suppressed; races in our code still fail.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}

namespace zel::proxy {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;  // upper bound of every wait below

// A loopback double of the data endpoint: records every POST and answers with the next
// scripted status (200 when the script is empty). It can hold requests until released.
class DataEndpoint {
 public:
  struct Request {
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
  };

  DataEndpoint() {
    srv_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      int status = 200;
      {
        std::unique_lock lk(mu_);
        requests_.push_back({req.path, req.headers, req.body});
        if (!script_.empty()) {
          status = script_.front();
          script_.pop_front();
        }
        cv_.notify_all();
        cv_.wait_for(lk, kWait, [&] { return !hold_; });
      }
      res.status = status;
      res.set_content("answer " + std::to_string(status), "text/plain");
    });
    running_.emplace(srv_);
  }
  // Held requests are let go so that serving can stop.
  ~DataEndpoint() { release(); }

  int port() const { return running_->port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  void script(const std::vector<int>& statuses) {
    std::lock_guard lk(mu_);
    script_.assign(statuses.begin(), statuses.end());
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool waitForRequests(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return requests_.size() >= n; });
  }
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::deque<int> script_;
  bool hold_ = false;
  std::optional<zel::test::RunningServer> running_;  // last: stops serving first
};

// Tenants as the configuration would give them: a URL each, a token for some.
class TestDirectory final : public TenantDirectory {
 public:
  void set(const std::string& tenant, Result<std::string> url,
           std::optional<std::string> token = std::nullopt) {
    std::lock_guard lk(mu_);
    urls_.insert_or_assign(tenant, std::move(url));
    if (token) tokens_[tenant] = *token;
  }
  Result<std::string> dstUrl(std::string_view tenant) const override {
    std::lock_guard lk(mu_);
    ++urlCalls_;
    auto it = urls_.find(std::string(tenant));
    if (it == urls_.end()) return std::unexpected(Error("template: no value for .Tenant"));
    return it->second;
  }
  TenantAuth tenantAuth(std::string_view tenant) const override {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(std::string(tenant));
    if (it == tokens_.end()) return {};
    return {true, it->second};
  }
  int urlCalls() const {
    std::lock_guard lk(mu_);
    return urlCalls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Result<std::string>> urls_;
  std::map<std::string, std::string> tokens_;
  mutable int urlCalls_ = 0;
};

std::vector<uint8_t> datagram(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

struct Rig {
  explicit Rig(HttpTransmitterSettings s = base()) {
    pool.SetNew([] { return std::make_unique<pktsBatch>(4096); });
    meta.UpdateMetadata("dev-1", R"({"name":"r1","ip":"10.0.0.1"})");
    tx = std::make_unique<HttpTransmitter>(
        std::move(s), HttpTransmitterDeps{counters, batchCounters, pool, dir, {}});
  }
  ~Rig() { (void)tx->Stop(); }

  static HttpTransmitterSettings base() {
    HttpTransmitterSettings s;
    s.httpTxParallel = 1;
    s.httpTxChanSize = 4;
    s.client.timeout = 10s;
    return s;
  }

  // A batch of one chunk holding `datagrams` from exporter dev-1, with the metadata.
  PktsBatchPtr batch(const std::string& tenant,
                     const std::vector<std::vector<uint8_t>>& datagrams) {
    PktsBatchPtr b = pool.Get();
    b->buffer.clear();
    b->tenant = tenant;
    b->creationTime = std::chrono::system_clock::now();
    b->numPackets = 0;
    PktMsgHeader h;
    bool first = true;
    for (const auto& d : datagrams) {
      h.Init(first, static_cast<uint16_t>(d.size()), {}, "dev-1", 0);
      h.Marshal(*b);
      b->buffer.append(d.data(), d.size());
      ++b->numPackets;
      first = false;
    }
    h.UpdateChunkTotalSize(*b);
    ExporterMetaSnapshot snap = meta.GetMeta();
    b->expMetaData = snap.metaBytes;
    b->expMetaSize = snap.metaSize;
    b->expMetaTs = snap.updateTs;
    return b;
  }

  void send(PktsBatchPtr b, std::size_t worker = 0) {
    ASSERT_TRUE(tx->trySend(worker, b));
    ASSERT_EQ(b, nullptr);
  }

  // Bounded wait until `n` batches came back to the pool.
  bool waitPuts(uint64_t n) {
    return eventually([&] { return batchCounters.PktsBatchPuts.load() >= n; }, kWait);
  }

  HttpTxCounters counters;
  PktsBatchCounters batchCounters;
  PktsBatchPool pool;
  NetflowExporterMetadata meta;
  TestDirectory dir;
  std::unique_ptr<HttpTransmitter> tx;
};

// A port on which nothing listens: bound by the kernel, then closed.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> messagesOf(const DecodedBody& body) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (const auto& c : body.batch.chunks)
    for (const auto& m : c.messages)
      out.emplace_back(std::string(m.uuid),
                       std::vector<uint8_t>(m.datagram.begin(), m.datagram.end()));
  return out;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "fnf_agg_<seq>.<14 digits>-<14 digits>.ipfix" and ".gz" when compressed.
bool isFileName(std::string_view n, int seq, bool gz) {
  const std::string head = "fnf_agg_" + std::to_string(seq) + ".";
  if (!n.starts_with(head)) return false;
  n.remove_prefix(head.size());
  auto digits = [&](std::size_t k) {
    if (n.size() < k) return false;
    for (std::size_t i = 0; i < k; ++i)
      if (n[i] < '0' || n[i] > '9') return false;
    n.remove_prefix(k);
    return true;
  };
  if (!digits(14) || !n.starts_with("-")) return false;
  n.remove_prefix(1);
  if (!digits(14)) return false;
  return n == (gz ? ".ipfix.gz" : ".ipfix");
}

// --- the request ------------------------------------------------------------------

class TransmitterBody : public ::testing::TestWithParam<bool> {};

// Datagrams go through the accumulator and the transmitter and come out of the
// endpoint's body byte for byte, with the metadata block in front, in both body modes.
TEST_P(TransmitterBody, DatagramsArriveByteIdentical) {
  const bool compress = GetParam();
  DataEndpoint ep;
  HttpTransmitterSettings s = Rig::base();
  s.isCompress = compress;
  s.httpHeaders = {{"x-team-tag", "blue"}};
  Rig rig(s);
  rig.dir.set("t1", ep.url("/zel/public/data/t1/0/dev-9/post_file"), "tok-1");
  ASSERT_TRUE(rig.tx->Start());

  // Accumulator with small chunks so the batch holds several.
  NetfolwUdpReceiverConfig cfg{2048, 1000, 120s};
  rig.batchCounters.HttpTxWorkerCalls.resize(1);
  rig.pool.SetNew(poolNewPktsBatch(rig.batchCounters, 2048 * 1000, 1 << 30));
  struct NoTimer final : BatchTimerIF {
    void SetHandler(BatchTimerHandler*) override {}
    void StartTicks(uint32_t) override { running = true; }
    void Stop() override { running = false; }
    bool IsRunning() const override { return running; }
    bool running = false;
  };
  NetflowPktsBatchAccumulator acc(rig.batchCounters, rig.pool, *rig.tx, rig.meta, cfg,
                                  std::make_unique<NoTimer>(), 0, "t1");
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;
  const uint8_t ip[4] = {10, 0, 0, 1};
  for (uint32_t i = 0; i < 40; ++i) {
    const std::string uuid = i % 3 == 0 ? "dev-1" : "dev-2";
    auto d = datagram(1 + (i * 97) % 1400, i);
    acc.HandleRxPacket({ip, 2055, d}, uuid);
    sent.emplace_back(uuid, std::move(d));
  }
  ASSERT_TRUE(acc.sendCurrPktsBatch());
  ASSERT_TRUE(ep.waitForRequests(1));
  ASSERT_TRUE(rig.waitPuts(1));

  const auto reqs = ep.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  auto decoded = DecodeRequestBody(bytes(r.body), compress);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_GT(decoded->batch.chunks.size(), 3u);
  EXPECT_EQ(messagesOf(*decoded), sent);
  ASSERT_EQ(decoded->metadata.exporters.size(), 1u);
  EXPECT_EQ(decoded->metadata.exporters[0].first, "dev-1");

  EXPECT_EQ(r.path, "/zel/public/data/t1/0/dev-9/post_file");
  EXPECT_EQ(r.header("Content-Encoding"), compress ? "zstd" : "");
  EXPECT_EQ(r.has("Content-Encoding"), compress);
  EXPECT_TRUE(isFileName(r.header("X-Exporter-Filename"), 0, compress))
      << r.header("X-Exporter-Filename");
  EXPECT_EQ(r.header("X-Exporter-Type"), "zel-proxy");
  EXPECT_EQ(r.header("X-Exporter-Version"), "2");
  EXPECT_EQ(r.header("X-Team-Tag"), "blue");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(r.has("Content-Type"));
  EXPECT_FALSE(r.has("Expect"));

  const auto c = rig.counters.NonAtomic();
  EXPECT_EQ(c.HttpTxPosts, 1u);
  EXPECT_EQ(c.HttpTxStatus2xx, 1u);
  EXPECT_EQ(c.HttpTxBytes, r.body.size());
  EXPECT_EQ(c.HttpTxPackets, 40u);
  EXPECT_EQ(c.HttpStatusFailed, 0u);
  auto tc = rig.tx->GetTenantCounters("t1");
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->HttpTxPosts, 1u);
  EXPECT_EQ(tc->HttpTxStatus2xx, 1u);
  EXPECT_EQ(tc->HttpTxBytes, r.body.size());
  EXPECT_EQ(rig.pool.IdleCount(), 1u);  // the batch is back for reuse
}

INSTANTIATE_TEST_SUITE_P(Modes, TransmitterBody, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Zstd" : "Plain"; });

// A batch larger than the window: one frame, 1 MiB window, content intact; and the
// request buffer is reused for a smaller batch after it.
TEST(Transmitter, LargeBatchIsOneFrameWithAOneMiBWindow) {
  DataEndpoint ep;
  HttpTransmitterSettings s = Rig::base();
  s.isCompress = true;
  s.maxMsgSize = 64 * 1024;  // the buffer has to grow for the first batch
  Rig rig(s);
  rig.dir.set("t1", ep.url("/p"));
  ASSERT_TRUE(rig.tx->Start());
  std::vector<std::vector<uint8_t>> big;
  for (uint32_t i = 0; i < 48; ++i) big.push_back(datagram(60000, i));  // ~2.9 MB
  rig.send(rig.batch("t1", big));
  rig.send(rig.batch("t1", {datagram(10, 1)}));
  ASSERT_TRUE(ep.waitForRequests(2));
  ASSERT_TRUE(rig.waitPuts(2));
  const auto reqs = ep.requests();

  auto meta = DecodeMetadataBlock(bytes(reqs[0].body));
  ASSERT_TRUE(meta);
  ZSTD_frameHeader fh{};
  ASSERT_EQ(ZSTD_getFrameHeader(&fh, reqs[0].body.data() + meta->blockSize,
                                reqs[0].body.size() - meta->blockSize),
            0u);
  EXPECT_EQ(fh.windowSize, 1u << 20);
  auto d0 = DecodeRequestBody(bytes(reqs[0].body), true);
  ASSERT_TRUE(d0) << d0.error().text();
  ASSERT_EQ(d0->batch.numMessages, big.size());
  EXPECT_EQ(messagesOf(*d0).back().second, big.back());
  auto d1 = DecodeRequestBody(bytes(reqs[1].body), true);
  ASSERT_TRUE(d1) << d1.error().text();
  EXPECT_EQ(messagesOf(*d1).at(0).second, datagram(10, 1));
  // Sequence numbers grow per request of the tenant.
  EXPECT_TRUE(reqs[1].header("X-Exporter-Filename").starts_with("fnf_agg_1."));
}

// Batches of one tenant sent through several workers within the same second never share
// a file name: the sequence number is the tenant's, not the worker's.
TEST(Transmitter, WorkersShareTheTenantSequenceNumber) {
  DataEndpoint ep;
  HttpTransmitterSettings s = Rig::base();
  s.httpTxParallel = 3;
  Rig rig(s);
  rig.dir.set("t1", ep.url("/p"));
  ASSERT_TRUE(rig.tx->Start());
  constexpr std::size_t kBatches = 12;
  for (std::size_t i = 0; i < kBatches; ++i) {
    rig.send(rig.batch("t1", {datagram(20, static_cast<uint32_t>(i))}), i % 3);
  }
  ASSERT_TRUE(ep.waitForRequests(kBatches));
  std::set<std::string> seqs;
  for (const auto& r : ep.requests()) {
    const std::string name = r.header("X-Exporter-Filename");
    seqs.insert(name.substr(0, name.find('.')));  // "fnf_agg_<seq>"
  }
  EXPECT_EQ(seqs.size(), kBatches);
}

// Tenants without an entry go without Authorization; an entry with an empty token still
// sends the Bearer header; a token that would break the header line is never sent.
TEST(Transmitter, AuthorizationFollowsTheTenantsMap) {
  DataEndpoint ep;
  Rig rig;
  rig.dir.set("known", ep.url("/known"), "tok");
  rig.dir.set("unknown", ep.url("/unknown"));
  rig.dir.set("empty", ep.url("/empty"), "");
  rig.dir.set("evil", ep.url("/evil"), "tok\r\nX-Injected: 1");
  ASSERT_TRUE(rig.tx->Start());
  for (const char* t : {"known", "unknown", "empty", "evil"})
    rig.send(rig.batch(t, {datagram(20, 3)}));
  ASSERT_TRUE(rig.waitPuts(4));
  std::map<std::string, DataEndpoint::Request> byPath;
  for (auto& r : ep.requests()) byPath[r.path] = r;
  ASSERT_EQ(byPath.size(), 3u);
  EXPECT_EQ(byPath["/known"].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(byPath["/unknown"].has("Authorization"));
  EXPECT_TRUE(byPath["/empty"].has("Authorization"));
  EXPECT_FALSE(byPath.contains("/evil"));
  auto evil = rig.tx->GetTenantCounters("evil");
  ASSERT_TRUE(evil);
  EXPECT_EQ(evil->HttpTxPostsFailed, 1u);
  EXPECT_EQ(rig.counters.NonAtomic().HttpTxPostsFailed, 1u);
}

// --- outcomes and retries -----------------------------------------------------------

struct OutcomeCase {
  const char* name;
  std::vector<int> statuses;  // answers in order; empty: nothing listens
  std::size_t requests;
  HttpTxCountersNonAtomic proxy;  // bytes filled in by the test (per answered attempt)
  std::size_t answered;
  HttpTenantTransmitterCountersNonAtomic tenant;
};

TEST(Transmitter, OutcomesAndRetryBudgets) {
  auto proxy = [](uint64_t failed, uint64_t statusFailed, uint64_t s2, uint64_t s3, uint64_t s4,
                  uint64_t s5, uint64_t failRetries, uint64_t r5xx, uint64_t failOk,
                  uint64_t ok5xx) {
    HttpTxCountersNonAtomic c;
    c.HttpTxPosts = 1;
    c.HttpTxPostsFailed = failed;
    c.HttpStatusFailed = statusFailed;
    c.HttpTxStatus2xx = s2;
    c.HttpTxStatus3xx = s3;
    c.HttpTxStatus4xx = s4;
    c.HttpTxStatus5xx = s5;
    c.HttpTxPostsFailedRetries = failRetries;
    c.HttpTxStatus5xxRetries = r5xx;
    c.HttpTxPostsFailedRetrySuccess = failOk;
    c.HttpTxStatus5xxRetrySuccess = ok5xx;
    return c;
  };
  auto tenant = [](uint64_t failed, uint64_t statusFailed, uint64_t s2, uint64_t s3, uint64_t s4,
                   uint64_t s5) {
    HttpTenantTransmitterCountersNonAtomic c;
    c.HttpTxPosts = 1;
    c.HttpTxPostsFailed = failed;
    c.HttpStatusFailed = statusFailed;
    c.HttpTxStatus2xx = s2;
    c.HttpTxStatus3xx = s3;
    c.HttpTxStatus4xx = s4;
    c.HttpTxStatus5xx = s5;
    return c;
  };
  const OutcomeCase cases[] = {
      {"200", {200}, 1, proxy(0, 0, 1, 0, 0, 0, 0, 0, 0, 0), 1, tenant(0, 0, 1, 0, 0, 0)},
      {"503 then 200",
       {503, 200},
       2,
       proxy(0, 0, 1, 0, 0, 0, 0, 1, 0, 1),
       2,
       tenant(0, 0, 1, 0, 0, 0)},
      {"three 503",
       {503, 503, 503},
       3,
       proxy(0, 1, 0, 0, 0, 1, 0, 2, 0, 0),
       3,
       tenant(0, 1, 0, 0, 0, 1)},
      {"503 then 404",
       {503, 404},
       2,
       proxy(0, 1, 0, 0, 1, 0, 0, 1, 0, 1),
       2,
       tenant(0, 1, 0, 0, 1, 0)},
      {"404", {404}, 1, proxy(0, 1, 0, 0, 1, 0, 0, 0, 0, 0), 1, tenant(0, 1, 0, 0, 1, 0)},
      {"302", {302}, 1, proxy(0, 1, 0, 1, 0, 0, 0, 0, 0, 0), 1, tenant(0, 1, 0, 1, 0, 0)},
      {"refused", {}, 0, proxy(1, 0, 0, 0, 0, 0, 2, 0, 0, 0), 0, tenant(1, 0, 0, 0, 0, 0)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DataEndpoint ep;
    Rig rig;
    if (tc.statuses.empty()) {
      rig.dir.set("t1", "http://127.0.0.1:" + std::to_string(closedPort()) + "/p", "tok");
    } else {
      rig.dir.set("t1", ep.url("/p"), "tok");
      ep.script(tc.statuses);
    }
    ASSERT_TRUE(rig.tx->Start());
    rig.send(rig.batch("t1", {datagram(100, 1), datagram(50, 2)}));
    ASSERT_TRUE(rig.waitPuts(1));

    const auto reqs = ep.requests();
    ASSERT_EQ(reqs.size(), tc.requests);
    // Every attempt carries the same file name and body.
    for (const auto& r : reqs) {
      EXPECT_EQ(r.body, reqs[0].body);
      EXPECT_EQ(r.header("X-Exporter-Filename"), reqs[0].header("X-Exporter-Filename"));
    }
    const uint64_t bodyLen = reqs.empty() ? 0 : reqs[0].body.size();
    auto want = tc.proxy;
    want.HttpTxBytes = bodyLen * tc.answered;
    want.HttpTxPackets = 2 * tc.answered;
    EXPECT_EQ(rig.counters.NonAtomic(), want);
    auto wantTenant = tc.tenant;
    wantTenant.HttpTxBytes = want.HttpTxBytes;
    wantTenant.HttpTxPackets = want.HttpTxPackets;
    // The batch's two datagrams end delivered (a final 2xx) or dropped, never both.
    const uint64_t delivered = tc.tenant.HttpTxStatus2xx == 1 ? 2 : 0;
    wantTenant.PktsDelivered = delivered;
    wantTenant.PktsDroppedPostFailed = 2 - delivered;
    auto got = rig.tx->GetTenantCounters("t1");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, wantTenant);
    const DatagramCounters fates = rig.batchCounters.Datagrams.NonAtomic();
    EXPECT_EQ(fates.Delivered, delivered);
    EXPECT_EQ(fates.DroppedPostFailed, 2 - delivered);
  }
}

// A bare HTTP/1.1 responder: it drops the first `drops` connections as soon as a request
// arrives (no answer: a transport error for the client), then answers 200 to every
// request of the later connections.
class DroppingEndpoint {
 public:
  explicit DroppingEndpoint(int drops) : drops_(drops) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingEndpoint() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p"; }
  int answered() const { return answered_.load(); }

 private:
  void serve() {
    for (int conn = 0;; ++conn) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[65536];
      bool open = true;
      while (open) {
        // One request: headers, then Content-Length bytes of body.
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (!open) break;
        if (conn < drops_) break;  // close without answering
        std::size_t cl = 0;
        if (auto p = in.find("Content-Length: "); p != std::string::npos)
          cl = std::stoul(in.substr(p + 16));
        while (in.size() < end + 4 + cl) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (!open) break;
        in.erase(0, end + 4 + cl);
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ++answered_;  // before the answer leaves, so the client cannot see it first
        if (::send(c, resp.data(), resp.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int drops_;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A transport error followed by an answer: one repeat, counted as a retry success, and
// the batch is delivered.
TEST(Transmitter, TransportErrorThenAnswer) {
  DroppingEndpoint ep(1);
  Rig rig;
  rig.dir.set("t1", ep.url());
  ASSERT_TRUE(rig.tx->Start());
  rig.send(rig.batch("t1", {datagram(100, 1)}));
  ASSERT_TRUE(rig.waitPuts(1));
  const auto c = rig.counters.NonAtomic();
  EXPECT_EQ(ep.answered(), 1);
  EXPECT_EQ(c.HttpTxPostsFailedRetries, 1u);
  EXPECT_EQ(c.HttpTxPostsFailedRetrySuccess, 1u);
  EXPECT_EQ(c.HttpTxStatus2xx, 1u);
  EXPECT_EQ(c.HttpTxPostsFailed, 0u);
  EXPECT_EQ(c.HttpTxPackets, 1u);  // only the answered attempt counts
}

// A tenant whose URL cannot be built: the batch is counted and dropped, nothing is kept,
// and the tenant's next batch tries again.
TEST(Transmitter, TenantWithoutUsableUrlIsRetriedNextBatch) {
  struct Case {
    const char* name;
    Result<std::string> url;
  } cases[] = {
      {"template error", std::unexpected(Error("template: no value for .Base.DeviceId"))},
      {"not a URL", std::string("not a url")},
      {"wrong scheme", std::string("ftp://127.0.0.1/x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.dir.set("t1", c.url);
    ASSERT_TRUE(rig.tx->Start());
    rig.send(rig.batch("t1", {datagram(10, 1)}));
    rig.send(rig.batch("t1", {datagram(10, 2)}));
    ASSERT_TRUE(rig.waitPuts(2));
    const auto cnt = rig.counters.NonAtomic();
    EXPECT_EQ(cnt.HttpTxPosts, 2u);
    EXPECT_EQ(cnt.HttpTxPostsFailed, 2u);
    EXPECT_EQ(rig.dir.urlCalls(), 2);
    EXPECT_FALSE(rig.tx->GetTenantCounters("t1"));
  }
}

TEST(Transmitter, OldBatchIsDroppedUnsent) {
  DataEndpoint ep;
  HttpTransmitterSettings s = Rig::base();
  s.maxBatchAge = 1h;
  Rig rig(s);
  rig.dir.set("t1", ep.url("/p"));
  ASSERT_TRUE(rig.tx->Start());
  auto b = rig.batch("t1", {datagram(10, 1)});
  b->creationTime -= 2h;
  rig.send(std::move(b));
  ASSERT_TRUE(rig.waitPuts(1));
  EXPECT_TRUE(ep.requests().empty());
  EXPECT_EQ(rig.counters.NonAtomic().HttpTxPostsFailed, 1u);
  EXPECT_EQ(rig.tx->GetTenantCounters("t1")->HttpTxPostsFailed, 1u);
}

// --- queues, stop and restart ------------------------------------------------------

TEST(Transmitter, FullQueueRefusesAndStopReturnsEverything) {
  DataEndpoint ep;
  HttpTransmitterSettings s = Rig::base();
  s.httpTxChanSize = 2;
  Rig rig(s);
  rig.dir.set("t1", ep.url("/p"));
  ASSERT_TRUE(rig.tx->Start());
  ep.hold();  // the first request stays in flight
  rig.send(rig.batch("t1", {datagram(10, 1)}));
  ASSERT_TRUE(ep.waitForRequests(1));
  rig.send(rig.batch("t1", {datagram(10, 2)}));
  rig.send(rig.batch("t1", {datagram(10, 3)}));
  EXPECT_EQ(rig.tx->queueLength(0), 2u);
  auto extra = rig.batch("t1", {datagram(10, 4)});
  EXPECT_FALSE(rig.tx->trySend(0, extra));  // full: refused at once, batch kept
  EXPECT_NE(extra, nullptr);
  EXPECT_FALSE(rig.tx->trySend(7, extra));  // no such worker
  EXPECT_EQ(rig.tx->queueLength(7), 0u);

  // Stop abandons the request in flight and returns the queued batches unsent.
  auto stopped = std::async(std::launch::async, [&] { return rig.tx->Stop(); });
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  ep.release();
  EXPECT_FALSE(rig.tx->isStarted());
  EXPECT_EQ(rig.batchCounters.PktsBatchPuts.load(), 3u);
  EXPECT_EQ(rig.counters.NonAtomic().HttpTxPostsFailed, 1u);
  // The one in flight and the two queued were cut off by the stop: three datagrams.
  EXPECT_EQ(rig.batchCounters.Datagrams.NonAtomic().DroppedStop, 3u);
  EXPECT_EQ(ep.requests().size(), 1u);
  EXPECT_FALSE(rig.tx->trySend(0, extra));  // stopped
  // Counters of the stopped run stay readable until the next start.
  EXPECT_EQ(rig.tx->GetTenantCounters("t1")->HttpTxPosts, 1u);
  EXPECT_EQ(rig.tx->GetTenantCounters("t1")->PktsDroppedStop, 3u);

  // A new run has new workers; the tenant's counts carry on from the stopped run (they
  // never go back), and delivery works.
  ASSERT_TRUE(rig.tx->Start());
  ASSERT_TRUE(rig.tx->GetTenantCounters("t1"));
  EXPECT_EQ(rig.tx->GetTenantCounters("t1")->HttpTxPosts, 1u);
  rig.send(std::move(extra));
  ASSERT_TRUE(rig.waitPuts(4));
  EXPECT_EQ(rig.tx->GetTenantCounters("t1")->HttpTxStatus2xx, 1u);
  EXPECT_EQ(rig.tx->GetTenantCounters("t1")->HttpTxPosts, 2u);
  EXPECT_TRUE(rig.tx->Stop());
  EXPECT_TRUE(rig.tx->Stop());  // twice is harmless
}

std::string tempDir(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  ZEL_CHECK(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  return tmpl;
}

// Drain posts what is queued when the endpoint answers before the deadline, and cuts
// off (and counts) what it holds when it does not; with a spool, what is cut off is
// spooled instead of dropped.
TEST(Transmitter, DrainPostsTheQueueWithinItsDeadline) {
  struct Case {
    const char* name;
    bool answers;
    bool spool;
  };
  for (const Case& tc : {Case{"endpoint answers", true, false}, Case{"endpoint hangs", false, false},
                         Case{"endpoint hangs, spool on", false, true}}) {
    SCOPED_TRACE(tc.name);
    const bool answers = tc.answers;
    DataEndpoint ep;
    HttpTransmitterSettings s = Rig::base();
    s.httpTxChanSize = 4;
    const std::string dir = tc.spool ? tempDir("zel-drain-spool") : std::string();
    s.spool.dir = dir;
    Rig rig(s);
    rig.dir.set("t1", ep.url("/p"));
    ASSERT_TRUE(rig.tx->Start());
    ep.hold();
    rig.send(rig.batch("t1", {datagram(10, 1), datagram(10, 2)}));
    ASSERT_TRUE(ep.waitForRequests(1));
    rig.send(rig.batch("t1", {datagram(10, 3)}));
    rig.send(rig.batch("t1", {datagram(10, 4)}));
    std::thread releaser;
    if (answers) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ep.release();
      });
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          (answers ? std::chrono::seconds(20) : std::chrono::milliseconds(300));
    EXPECT_EQ(rig.tx->Drain(deadline), answers);
    if (releaser.joinable()) releaser.join();
    ep.release();
    EXPECT_FALSE(rig.tx->isStarted());
    EXPECT_EQ(rig.batchCounters.PktsBatchPuts.load(), 3u);
    const auto c = rig.counters.NonAtomic();
    EXPECT_EQ(c.HttpTxStatus2xx, answers ? 3u : 0u);
    const DatagramCounters fates = rig.batchCounters.Datagrams.NonAtomic();
    EXPECT_EQ(fates.DroppedStop, answers || tc.spool ? 0u : 4u);
    EXPECT_EQ(fates.Spooled, tc.spool ? 4u : 0u);
    EXPECT_EQ(c.SpoolBatchesSpooled, tc.spool ? 3u : 0u);
    EXPECT_EQ(fates.Delivered, answers ? 4u : 0u);
    EXPECT_EQ(c.HttpTxPostsFailedRetries, 0u) << "the deadline ends the retries too";
    if (tc.spool) std::filesystem::remove_all(dir);
  }
}

TEST(Transmitter, StartFailsOnAnUnloadableClientCertificate) {
  HttpTransmitterSettings s = Rig::base();
  s.httpTxParallel = 2;
  s.client.tlsCertFile = "/nonexistent/client.pem";
  s.client.tlsKeyFile = "/nonexistent/client.key";
  Rig rig(s);
  auto r = rig.tx->Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text().starts_with("could not init worker 0, err: could not create client, err: "))
      << r.error().text();
  EXPECT_FALSE(rig.tx->isStarted());
  auto b = rig.batch("t1", {datagram(10, 1)});
  EXPECT_FALSE(rig.tx->trySend(0, b));
}

// Per-tenant counters summed over workers, merged into an existing statistics map;
// the walk runs while the workers add tenants (the thread sanitizer checks the guard).
TEST(Transmitter, TenantStatisticsAcrossWorkers) {
  DataEndpoint ep;
  HttpTransmitterSettings s = Rig::base();
  s.httpTxParallel = 4;
  s.httpTxChanSize = 64;
  Rig rig(s);
  constexpr int kTenants = 12;
  for (int t = 0; t < kTenants; ++t) rig.dir.set("t" + std::to_string(t), ep.url("/p"));
  ASSERT_TRUE(rig.tx->Start());
  int sent = 0;
  for (int t = 0; t < kTenants; ++t) {
    for (std::size_t w = 0; w < 4; ++w) {
      rig.send(rig.batch("t" + std::to_string(t), {datagram(10, t)}), w);
      ++sent;
    }
    TenantTxCountersMap walk;
    rig.tx->AddTenantsStats(walk);  // concurrent with the workers
  }
  ASSERT_TRUE(rig.waitPuts(sent));
  TenantTxCountersMap stats;
  stats["t0"].HttpTxPosts = 100;  // an entry already there is added to
  rig.tx->AddTenantsStats(stats);
  ASSERT_EQ(stats.size(), static_cast<std::size_t>(kTenants));
  EXPECT_EQ(stats["t0"].HttpTxPosts, 104u);
  EXPECT_EQ(stats["t5"].HttpTxPosts, 4u);
  EXPECT_EQ(stats["t5"].HttpTxStatus2xx, 4u);
  EXPECT_EQ(rig.tx->GetTenantCounters("t7")->HttpTxPosts, 4u);
  EXPECT_FALSE(rig.tx->GetTenantCounters("nobody"));
}

// The CPU limiter is passed at the worker's, the sender's, the compressor's and the
// HTTP client's progress points.
TEST(Transmitter, PassesTheCpuLimiterWithItsLabels) {
  struct Recorder final : CpuLimiterIF {
    void Wait(std::string_view label) override {
      std::lock_guard lk(mu);
      labels.insert(std::string(label));
    }
    std::mutex mu;
    std::set<std::string> labels;
  } rec;
  publishCpuLimiter(&rec);
  {
    DataEndpoint ep;
    HttpTransmitterSettings s = Rig::base();
    s.isCompress = true;
    Rig rig(s);
    rig.dir.set("t1", ep.url("/p"));
    ASSERT_TRUE(rig.tx->Start());
    rig.send(rig.batch("t1", {datagram(10, 1)}));
    ASSERT_TRUE(rig.waitPuts(1));
    ASSERT_TRUE(rig.tx->Stop());
  }
  publishCpuLimiter(nullptr);
  std::lock_guard lk(rec.mu);
  for (const char* l : {"Handle Rx Batch", "Send Packets Batch", "Packets Batch Compression",
                        "HTTP Client Post", "HTTP Client Dial"}) {
    EXPECT_TRUE(rec.labels.contains(l)) << l;
  }
}

// --- isolation, back-off, circuit and spool ------------------------------------------

// Which of `want` (datagram seeds, one per batch) each answered request carries, in the
// order the endpoint answered them; -1 for a body matching none.
std::vector<int> answeredSeeds(const std::vector<DataEndpoint::Request>& reqs, std::size_t from,
                               const std::vector<uint32_t>& want) {
  std::vector<int> out;
  for (std::size_t i = from; i < reqs.size(); ++i) {
    int found = -1;
    for (uint32_t seed : want) {
      const auto d = datagram(40, seed);
      if (reqs[i].body.find(std::string(d.begin(), d.end())) != std::string::npos)
        found = static_cast<int>(seed);
    }
    out.push_back(found);
  }
  return out;
}

TEST(Delivery, SlowTenantKeepsToItsShare) {
  DataEndpoint slow, fast;
  HttpTransmitterSettings s = Rig::base();
  s.httpTxParallel = 2;
  s.httpTxChanSize = 4;  // 8 batches in all, 4 per tenant
  s.tenantSharePercent = 50;
  Rig rig(s);
  rig.dir.set("a", slow.url("/a"));
  rig.dir.set("b", fast.url("/b"));
  ASSERT_TRUE(rig.tx->Start());
  slow.hold();
  // Two lanes of tenant a: only one batch of a is with a worker (its share of two).
  rig.send(rig.batch("a", {datagram(40, 1)}));
  ASSERT_TRUE(slow.waitForRequests(1));
  for (uint32_t i = 0; i < 4; ++i) {
    auto b = rig.batch("a", {datagram(40, 10 + i)});
    b->lane = 1;
    rig.send(std::move(b));
  }
  auto over = rig.batch("a", {datagram(40, 20)});
  EXPECT_FALSE(rig.tx->trySend(0, over));  // a's part of the queue is full
  // Tenant b is served by the other worker meanwhile, in order.
  for (uint32_t i = 0; i < 4; ++i) rig.send(rig.batch("b", {datagram(40, 100 + i)}));
  ASSERT_TRUE(fast.waitForRequests(4));
  EXPECT_EQ(answeredSeeds(fast.requests(), 0, {100, 101, 102, 103}),
            (std::vector<int>{100, 101, 102, 103}));
  EXPECT_EQ(slow.requests().size(), 1u);
  slow.release();
  ASSERT_TRUE(slow.waitForRequests(5));
  EXPECT_EQ(answeredSeeds(slow.requests(), 0, {1, 10, 11, 12, 13}),
            (std::vector<int>{1, 10, 11, 12, 13}));
}

TEST(Delivery, CircuitOpensAndDropsAreCountedInDatagrams) {
  HttpTransmitterSettings s = Rig::base();
  s.httpTxMaxPostFailRetries = 2;
  s.httpTxMaxPost5xxRetries = 0;
  s.backoff = {20ms, 80ms, 2};
  Rig rig(s);
  rig.dir.set("a", "http://127.0.0.1:" + std::to_string(closedPort()) + "/a");
  ASSERT_TRUE(rig.tx->Start());
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 4; ++i) rig.send(rig.batch("a", {datagram(40, i), datagram(40, 50 + i)}));
  ASSERT_TRUE(rig.waitPuts(4));
  // Two batches used their budgets, spaced by back-off; the other two found the circuit
  // open and were not posted.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2 * (10ms + 20ms));
  // The two that were posted are failed posts; the two the open circuit held back (no
  // spool) are undelivered: each datagram in one counter, per tenant and proxy-wide.
  const auto c = *rig.tx->GetTenantCounters("a");
  EXPECT_EQ(c.PktsDroppedPostFailed, 4u);
  EXPECT_EQ(c.PktsDropped, 4u);
  const DatagramCounters fates = rig.batchCounters.Datagrams.NonAtomic();
  EXPECT_EQ(fates.DroppedPostFailed, 4u);
  EXPECT_EQ(fates.DroppedUndelivered, 4u);
  EXPECT_EQ(fates.Spooled, 0u);
  EXPECT_EQ(c.CircuitOpens, 1u);
  EXPECT_EQ(c.CircuitOpen, 1u);
  EXPECT_EQ(rig.counters.NonAtomic().HttpTxPostsFailedRetries, 4u);

  // A new run starts with the circuit closed; the count of openings carries on (a
  // statistics difference across the restart must not run backwards).
  ASSERT_TRUE(rig.tx->Stop());
  ASSERT_TRUE(rig.tx->Start());
  const auto after = *rig.tx->GetTenantCounters("a");
  EXPECT_EQ(after.CircuitOpens, 1u);
  EXPECT_EQ(after.CircuitOpen, 0u);
}

TEST(Delivery, SpoolCarriesAnOutageInOrderAndAcrossRestart) {
  const std::string dir = tempDir("zel-spool");
  HttpTransmitterSettings s = Rig::base();
  s.httpTxMaxPostFailRetries = 0;
  s.httpTxMaxPost5xxRetries = 0;
  s.httpTxChanSize = 8;
  s.backoff = {10ms, 50ms, 1};
  s.spool.dir = dir;
  std::vector<uint32_t> seeds;
  {
    // The endpoint is down: everything goes to the spool, then the agent stops.
    Rig rig(s);
    rig.dir.set("a", "http://127.0.0.1:" + std::to_string(closedPort()) + "/a");
    ASSERT_TRUE(rig.tx->Start());
    for (uint32_t i = 0; i < 6; ++i) {
      seeds.push_back(i);
      rig.send(rig.batch("a", {datagram(40, i)}));
    }
    ASSERT_TRUE(rig.waitPuts(6));
    EXPECT_EQ(rig.counters.NonAtomic().SpoolBatchesSpooled, 6u);
    EXPECT_EQ(rig.tx->GetTenantCounters("a")->PktsSpooled, 6u);
    EXPECT_EQ(rig.tx->GetTenantCounters("a")->PktsDropped, 0u);
    // Spooled is the datagrams' fate in this run: none is left in flight or dropped.
    const DatagramCounters fates = rig.batchCounters.Datagrams.NonAtomic();
    EXPECT_EQ(fates.Spooled, 6u);
    EXPECT_EQ(fates.Delivered + fates.DroppedPostFailed + fates.DroppedStop, 0u);
  }
  // What an interrupted write and a damaged file leave behind.
  {
    std::ofstream(std::filesystem::path(dir) / ".00000000000000000099.tmp") << "partial";
    std::ofstream(std::filesystem::path(dir) / "00000000000000000098.batch") << "ZELSPL01 broken";
  }
  DataEndpoint ep;
  ep.script({503, 503});  // the endpoint comes back with a hiccup
  Rig rig(s);
  rig.dir.set("a", ep.url("/a"));
  ASSERT_TRUE(rig.tx->Start());
  // A new batch queues behind the spooled ones.
  seeds.push_back(6);
  rig.send(rig.batch("a", {datagram(40, 6)}));
  ASSERT_TRUE(eventually([&] { return rig.counters.NonAtomic().SpoolBatchesReplayed == 7; }, kWait));
  const auto reqs = ep.requests();
  ASSERT_EQ(reqs.size(), 9u);
  std::vector<int> want(seeds.begin(), seeds.end());
  EXPECT_EQ(answeredSeeds(reqs, 2, seeds), want);
  // A batch posted again keeps its file name: the 503'd one is answered under it.
  EXPECT_EQ(reqs[0].header("X-Exporter-Filename"), reqs[2].header("X-Exporter-Filename"));
  const auto c = rig.counters.NonAtomic();
  EXPECT_EQ(c.SpoolFilesCorrupt, 1u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "corrupt" /
                                      "00000000000000000098.batch"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / ".00000000000000000099.tmp"));
  rig.tx->refreshGauges();
  EXPECT_EQ(rig.counters.NonAtomic().SpoolBatchesHeld, 0u);
  EXPECT_EQ(rig.tx->GetTenantCounters("a")->CircuitOpen, 0u);
  // The new batch was spooled behind the others; the replayed deliveries are counted
  // apart, never as deliveries a second time.
  const DatagramCounters fates = rig.batchCounters.Datagrams.NonAtomic();
  EXPECT_EQ(fates.Spooled, 1u);
  EXPECT_EQ(fates.Delivered, 0u);
  EXPECT_EQ(fates.DeliveredFromSpool, 7u);
  EXPECT_EQ(rig.tx->GetTenantCounters("a")->PktsDelivered, 0u);
  std::filesystem::remove_all(dir);
}

// Tenant "a" of a transmitter whose endpoint refuses connections: one batch of one
// datagram per seed is sent to it, and all of them end in the spool (`s.spool.dir`).
void spoolWhileEndpointDown(const HttpTransmitterSettings& s,
                            const std::vector<std::vector<uint32_t>>& batches) {
  Rig rig(s);
  rig.dir.set("a", "http://127.0.0.1:" + std::to_string(closedPort()) + "/a");
  ASSERT_TRUE(rig.tx->Start());
  for (const auto& seeds : batches) {
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t seed : seeds) datagrams.push_back(datagram(40, seed));
    rig.send(rig.batch("a", datagrams));
  }
  ASSERT_TRUE(rig.waitPuts(batches.size()));
  ASSERT_EQ(rig.counters.NonAtomic().SpoolBatchesSpooled, batches.size());
}

// While a tenant's spooled batches are replayed its new ones wait in memory behind them,
// posted once the spool is empty; only those past the spill mark (half its part of the
// queue, here 4 of 8) go to the spool to make room. Each exporter's order holds throughout.
TEST(Delivery, NewBatchesWaitInMemoryBehindTheSpoolUpToTheSpillMark) {
  const std::string dir = tempDir("zel-spool-hold");
  HttpTransmitterSettings s = Rig::base();
  s.httpTxParallel = 2;
  s.httpTxChanSize = 4;
  s.httpTxMaxPostFailRetries = 0;
  s.spool.dir = dir;
  std::vector<uint32_t> seeds = {0, 1, 2};
  ASSERT_NO_FATAL_FAILURE(spoolWhileEndpointDown(s, {{0}, {1}, {2}}));
  DataEndpoint ep;
  ep.hold();  // the first replay waits for its answer while the new batches arrive
  Rig rig(s);
  rig.dir.set("a", ep.url("/a"));
  ASSERT_TRUE(rig.tx->Start());
  ASSERT_TRUE(ep.waitForRequests(1));
  for (uint32_t i = 3; i < 9; ++i) {
    seeds.push_back(i);
    rig.send(rig.batch("a", {datagram(40, i)}));
  }
  // The idle worker spills the three oldest and keeps three; released only then, so that
  // what is spilled does not depend on when the replay ends.
  ASSERT_TRUE(eventually([&] { return rig.counters.NonAtomic().SpoolBatchesSpooled == 3; }, kWait));
  ep.release();
  ASSERT_TRUE(ep.waitForRequests(9));
  ASSERT_TRUE(rig.waitPuts(6));  // the new batches: three spooled, three posted
  std::vector<int> want(seeds.begin(), seeds.end());
  EXPECT_EQ(answeredSeeds(ep.requests(), 0, seeds), want);
  const DatagramCounters fates = rig.batchCounters.Datagrams.NonAtomic();
  EXPECT_EQ(fates.Spooled, 3u);
  EXPECT_EQ(fates.DeliveredFromSpool, 6u);
  EXPECT_EQ(fates.Delivered, 3u);
  std::filesystem::remove_all(dir);
}

// A spooled batch whose endpoint answers it with a refusal is the endpoint's last word: it
// leaves the spool, is not posted again, and its datagrams are counted as refused.
TEST(Delivery, AReplayedBatchRefusedByTheEndpointIsCountedAndNotSentAgain) {
  const std::string dir = tempDir("zel-spool-refused");
  HttpTransmitterSettings s = Rig::base();
  s.httpTxMaxPostFailRetries = 0;
  s.backoff = {10ms, 50ms, 1};
  s.spool.dir = dir;
  ASSERT_NO_FATAL_FAILURE(spoolWhileEndpointDown(s, {{1, 2, 3}}));
  DataEndpoint ep;
  ep.script({403});
  Rig rig(s);
  rig.dir.set("a", ep.url("/a"));
  ASSERT_TRUE(rig.tx->Start());
  ASSERT_TRUE(eventually([&] { return rig.counters.NonAtomic().SpoolBatchesReplayed == 1; }, kWait));
  const DatagramCounters fates = rig.batchCounters.Datagrams.NonAtomic();
  EXPECT_EQ(fates.RefusedFromSpool, 3u);
  EXPECT_EQ(fates.DeliveredFromSpool, 0u);
  rig.tx->refreshGauges();
  EXPECT_EQ(rig.counters.NonAtomic().SpoolBatchesHeld, 0u);  // nothing left to post again
  EXPECT_EQ(ep.requests().size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(Spool, CapEvictsOldestAndChecksumCatchesDamage) {
  const std::string dir = tempDir("zel-spool-cap");
  HttpTxCounters counters;
  SpoolRecord r{"a", "f0", true, 3, 1, std::string(1000, 'x')};
  const std::size_t one = encodeSpoolRecord(r).size();
  auto sp = Spool::Open({dir, 4 * one, {}}, counters, {});
  ASSERT_TRUE(sp);
  for (int i = 0; i < 10; ++i) {
    r.fileName = "f" + std::to_string(i);
    ASSERT_TRUE((*sp)->put(r));
  }
  const auto c = counters.NonAtomic();
  EXPECT_EQ(c.SpoolBatchesEvicted, 6u);
  EXPECT_EQ(c.SpoolPktsEvicted, 18u);
  // The newest four are kept, oldest first.
  for (int i = 6; i < 10; ++i) {
    auto id = (*sp)->take("a");
    ASSERT_TRUE(id);
    auto rec = (*sp)->load(*id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->fileName, "f" + std::to_string(i));
    EXPECT_TRUE(rec->compressed);
    (*sp)->remove(*id);
  }
  EXPECT_FALSE((*sp)->has("a"));

  std::string bytes = encodeSpoolRecord(r);
  ASSERT_TRUE(decodeSpoolRecord(bytes));
  for (std::size_t at : {std::size_t{9}, std::size_t{20}, bytes.size() - 1}) {
    std::string bad = bytes;
    bad[at] ^= 0x01;
    EXPECT_FALSE(decodeSpoolRecord(bad)) << at;
  }
  EXPECT_FALSE(decodeSpoolRecord(bytes.substr(0, bytes.size() - 1)));
  std::filesystem::remove_all(dir);
}

// Records leave one at a time per lane, oldest first, and lanes side by side; a later
// run's records (its lanes numbered afresh) wait until the earlier run's have left, also
// across a restart of the spool.
TEST(Spool, LanesReplaySideBySideEachInOrder) {
  const std::string dir = tempDir("zel-spool-lanes");
  HttpTxCounters counters;
  auto record = [](uint32_t run, uint32_t lane, const std::string& name) {
    SpoolRecord r{"a", name, false, 1, 1, "body " + name};
    r.run = run;
    r.lane = lane;
    return r;
  };
  {
    auto sp = Spool::Open({dir, uint64_t{1} << 30, {}}, counters, {});
    ASSERT_TRUE(sp);
    for (const SpoolRecord& r : {record(7, 0, "a0"), record(7, 1, "a1"), record(7, 0, "b0"),
                                 record(7, 1, "b1"), record(9, 1, "later")}) {
      ASSERT_TRUE((*sp)->put(r));
    }
  }
  auto sp = Spool::Open({dir, uint64_t{1} << 30, {}}, counters, {});  // as after a restart
  ASSERT_TRUE(sp);
  auto name = [&](std::optional<uint64_t> id) {
    if (!id) return std::string("-");
    auto rec = (*sp)->load(*id);
    return rec ? rec->fileName : std::string("?");
  };
  const auto first = (*sp)->take("a");
  const auto second = (*sp)->take("a");
  EXPECT_EQ(name(first), "a0");
  EXPECT_EQ(name(second), "a1");
  EXPECT_EQ((*sp)->take("a"), std::nullopt) << "each lane has its oldest out";
  (*sp)->release(*first);  // not delivered: it stays first in its lane
  const auto again = (*sp)->take("a");
  EXPECT_EQ(name(again), "a0");
  (*sp)->remove(*again);
  const auto third = (*sp)->take("a");
  EXPECT_EQ(name(third), "b0");
  (*sp)->remove(*second);
  const auto fourth = (*sp)->take("a");
  EXPECT_EQ(name(fourth), "b1");
  EXPECT_EQ((*sp)->take("a"), std::nullopt) << "the later run waits for the earlier one";
  (*sp)->remove(*third);
  (*sp)->remove(*fourth);
  EXPECT_EQ(name((*sp)->take("a")), "later");
  std::filesystem::remove_all(dir);
}

TEST(Spool, FullDiskIsCountedAndWritingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string dir = tempDir("zel-spool-full");
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + dir + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  {
    HttpTxCounters counters;
    auto sp = Spool::Open({dir, uint64_t{1} << 30, {}}, counters, {});
    ASSERT_TRUE(sp);
    SpoolRecord r{"a", "f", false, 1, 1, std::string(20000, 'x')};
    int ok = 0;
    for (int i = 0; i < 6; ++i) ok += (*sp)->put(r) ? 1 : 0;
    const auto c = counters.NonAtomic();
    EXPECT_GE(ok, 1);
    EXPECT_EQ(c.SpoolWriteErrors, static_cast<uint64_t>(6 - ok));
    EXPECT_GE(c.SpoolWriteErrors, 1u);
    // Space freed by a delivery is used again.
    auto id = (*sp)->take("a");
    ASSERT_TRUE(id);
    (*sp)->remove(*id);
    EXPECT_TRUE((*sp)->put(r));
  }
  (void)std::system(("umount " + dir).c_str());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zel::proxy
