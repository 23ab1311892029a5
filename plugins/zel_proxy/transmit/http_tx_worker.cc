#include "plugins/zel_proxy/transmit/http_tx_worker.h"

#include <fmt/format.h>
#include <pthread.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "core/cpu_limiter_if.h"
#include "plugins/zel_proxy/batch/batch_format.h"

namespace zel::proxy {
namespace {

constexpr std::string_view kHandleRxBatch = "Handle Rx Batch";
constexpr std::string_view kSendBatch = "Send Packets Batch";
constexpr std::string_view kCompression = "Packets Batch Compression";
// Content compressed between two CPU-limiter waits: a few milliseconds of work. A batch
// that fits in one slice is compressed in one pass straight from the batch into the
// request buffer; in smaller slices the encoder first copies each one into its window.
constexpr std::size_t kCompressSlice = 4 * 1024 * 1024;
constexpr int kWindowLog = 20;  // 1 MiB

// The first 16 bytes of a body in parts, in hex.
std::string hexBeginning(std::span<const std::string_view> parts) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::string_view part : parts) {
    for (char c : part) {
      if (out.size() == 32) return out;
      const auto b = static_cast<uint8_t>(c);
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

void HttpTransmitterWorker::ZstdCCtxDeleter::operator()(void* cctx) const noexcept {
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx));
}

std::string headersForLog(const HttpHeaderList& headers) {
  std::map<std::string, std::vector<std::string_view>> byName;
  for (const auto& [name, value] : headers) {
    const bool secret = canonicalHeaderName(name) == "Authorization";
    byName[name].push_back(secret ? std::string_view("<redacted>") : std::string_view(value));
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : byName) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:[{}]", name, fmt::join(values, " "));
  }
  out += ']';
  return out;
}

HttpTransmitterWorker::HttpTransmitterWorker(std::size_t index,
                                             const HttpTransmitterSettings& settings,
                                             const HttpTransmitterDeps& deps,
                                             const std::atomic<bool>& stop,
                                             TenantQueues& queues, TenantSequences& sequences,
                                             Spool* spool)
    : index_(index),
      settings_(settings),
      deps_(deps),
      stop_(stop),
      queues_(queues),
      sequences_(sequences),
      spool_(spool),
      rng_(static_cast<std::minstd_rand::result_type>(std::random_device{}() + index)) {}

HttpTransmitterWorker::~HttpTransmitterWorker() = default;

Result<std::unique_ptr<HttpTransmitterWorker>> HttpTransmitterWorker::Create(
    std::size_t index, const HttpTransmitterSettings& settings, const HttpTransmitterDeps& deps,
    const std::atomic<bool>& stop, TenantQueues& queues, TenantSequences& sequences,
    Spool* spool) {
  std::unique_ptr<HttpTransmitterWorker> w(
      new HttpTransmitterWorker(index, settings, deps, stop, queues, sequences, spool));
  if (settings.isCompress) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr)
      return std::unexpected(Error("could not create compressor, err: out of memory"));
    w->cctx_.reset(c);
    // One thread per encoder (the default), a 1 MiB window, the default level.
    const size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, kWindowLog);
    if (ZSTD_isError(rc)) {
      return std::unexpected(
          Error(fmt::format("could not create compressor, err: {}", ZSTD_getErrorName(rc))));
    }
  }
  auto client = HttpPostClient::Create(settings.client, stop);
  if (!client) {
    return std::unexpected(
        Error(fmt::format("could not create client, err: {}", client.error().text())));
  }
  w->client_ = std::move(*client);
  // Room for the largest batch (compressed or not) and a metadata block, so steady-state
  // requests do not grow the buffer.
  w->reqBuffer_.reserve(ZSTD_compressBound(settings.maxMsgSize) + 64 * 1024);
  return w;
}

void HttpTransmitterWorker::wake() noexcept {
  { std::lock_guard lk(sleepMu_); }
  sleepCv_.notify_all();
  if (client_) client_->wake();
}

void HttpTransmitterWorker::returnBatch(PktsBatchPtr batch) noexcept {
  putPktsBatch(deps_.pool, deps_.batchCounters, std::move(batch));
}

bool HttpTransmitterWorker::backoff(int step) {
  const auto d = backoffDelay(step, settings_.backoff, rng_);
  std::unique_lock lk(sleepMu_);
  return !sleepCv_.wait_for(lk, d, [&] { return stop_.load(std::memory_order_acquire); });
}

void HttpTransmitterWorker::Run() {
  // The client runs without signals (it is one of many threads); a write to a connection
  // the peer closed must then fail with EPIPE on this thread, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    zel::cpuLimiterWait(kHandleRxBatch);
    std::optional<TxJob> job;
    try {
      job = queues_.pop(stop_);
    } catch (const std::bad_alloc&) {
      (void)backoff(0);  // nothing was taken: try again in a moment
      continue;
    }
    if (!job) break;
    TxOutcome outcome = TxOutcome::None;
    try {
      if (job->kind == TxJob::Kind::Replay || job->kind == TxJob::Kind::ReplayProbe) {
        outcome = replay(*job);
      } else {
        outcome = sendBatch(*job->batch, job->kind);
      }
    } catch (const std::bad_alloc&) {
      outcome = outOfMemory(*job);
    }
    if (job->batch) returnBatch(std::move(job->batch));
    queues_.done(*job, outcome);
  }
  deps_.logger.debug("Shutting down HTTP exporter commands thread");
}

TxOutcome HttpTransmitterWorker::outOfMemory(const TxJob& job) noexcept {
  // Under a memory limit building a body (or a tenant's transmitter, or a file name) can
  // fail: this batch is lost and counted, the worker and the agent go on. A spooled batch
  // stays in the spool and is tried again.
  if (job.batch) {
    bump(deps_.batchCounters.Datagrams.DroppedOutOfMemory, job.batch->numPackets);
  } else if (spool_ != nullptr) {
    spool_->release(job.spoolId);
  }
  try {
    deps_.logger.error("Batch not sent: out of memory");
  } catch (...) {  // the log line could not be had either; the counter says it
  }
  return job.batch ? TxOutcome::None : TxOutcome::Failed;
}

HttpTenantTransmitter* HttpTransmitterWorker::findOrCreateTenant(const std::string& tenant,
                                                                 Error& err) {
  // Lookups need no lock: this thread is the map's only writer.
  if (auto it = tenantTransmitters_.find(tenant); it != tenantTransmitters_.end())
    return it->second.get();
  auto t = HttpTenantTransmitter::Init(tenant, deps_.tenants, sequences_.of(tenant), deps_.logger);
  if (!t) {
    err = t.error();
    return nullptr;
  }
  HttpTenantTransmitter* p = t->get();
  std::lock_guard lk(tenantsMu_);
  tenantTransmitters_.emplace(tenant, std::move(*t));
  return p;
}

void HttpTransmitterWorker::dropAtStop(const pktsBatch& batch) {
  bump(deps_.batchCounters.Datagrams.DroppedStop, batch.numPackets);
  Error err("");
  if (HttpTenantTransmitter* tt = findOrCreateTenant(batch.tenant, err))
    bump(tt->counters().PktsDroppedStop, batch.numPackets);
}

void HttpTransmitterWorker::countNotDelivered(HttpTenantTransmitter& tt) {
  // A batch whose last answer was a 5xx counts in the status counters, as ever.
  if (last5xx_) return;
  bump(deps_.counters.HttpTxPostsFailed);
  bump(tt.counters().HttpTxPostsFailed);
}

void HttpTransmitterWorker::dropPostFailed(HttpTenantTransmitter& tt, const pktsBatch& batch) {
  bump(tt.counters().PktsDroppedPostFailed, batch.numPackets);
  bump(deps_.batchCounters.Datagrams.DroppedPostFailed, batch.numPackets);
}

void HttpTransmitterWorker::setAside(HttpTenantTransmitter& tt, const pktsBatch& batch,
                                     const std::string& fileName, SetAsideCause cause) {
  if (spool_ != nullptr) {
    SpoolRecord rec;
    rec.tenant = batch.tenant;
    rec.fileName = fileName;
    rec.compressed = settings_.isCompress;
    rec.numPackets = batch.numPackets;
    rec.run = spool_->run();
    rec.lane = batch.lane;
    rec.createdNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        batch.creationTime.time_since_epoch())
                        .count();
    rec.body.reserve(bodySize());
    for (std::string_view part : bodyParts()) rec.body.append(part);
    if (spool_->put(rec)) {
      bump(tt.counters().PktsSpooled, batch.numPackets);
      bump(deps_.batchCounters.Datagrams.Spooled, batch.numPackets);
      return;
    }
  }
  countNotDelivered(tt);
  // Neither delivered nor spooled: one drop counter, by what stood in the way.
  if (stopping()) {
    dropAtStop(batch);
  } else if (cause == SetAsideCause::PostFailed) {
    dropPostFailed(tt, batch);
  } else {
    bump(tt.counters().PktsDropped, batch.numPackets);
    bump(deps_.batchCounters.Datagrams.DroppedUndelivered, batch.numPackets);
  }
}

void HttpTransmitterWorker::setAsideBatch(PktsBatchPtr batch) {
  if (!batch) return;
  last5xx_ = false;
  Error err("");
  HttpTenantTransmitter* tt = spool_ != nullptr ? findOrCreateTenant(batch->tenant, err) : nullptr;
  if (tt == nullptr) {
    // No spool (or no tenant transmitter to write the body for): lost to the stop.
    dropAtStop(*batch);
  } else {
    const std::string fileName = getPostFileName(tt->takeSeqNum(), batch->creationTime,
                                                 std::chrono::system_clock::now(),
                                                 settings_.isCompress);
    if (buildBody(*batch, fileName, *tt)) {
      setAside(*tt, *batch, fileName, SetAsideCause::Stop);
    } else {
      dropAtStop(*batch);
    }
  }
  returnBatch(std::move(batch));
}

TxOutcome HttpTransmitterWorker::sendBatch(const pktsBatch& batch, TxJob::Kind kind) {
  last5xx_ = false;
  Error err("");
  HttpTenantTransmitter* tt = findOrCreateTenant(batch.tenant, err);
  bump(deps_.counters.HttpTxPosts);
  if (tt == nullptr) {
    bump(deps_.counters.HttpTxPostsFailed);
    bump(deps_.batchCounters.Datagrams.DroppedNoTenant, batch.numPackets);
    deps_.logger.info(fmt::format("Failed to get tenant transmitter: {}", err.text()));
    return TxOutcome::None;
  }
  bump(tt->counters().HttpTxPosts);

  const auto now = std::chrono::system_clock::now();
  const auto age = now - batch.creationTime;
  if (age > settings_.maxBatchAge) {
    bump(tt->counters().HttpTxPostsFailed);
    bump(deps_.counters.HttpTxPostsFailed);
    bump(tt->counters().PktsDroppedTooOld, batch.numPackets);
    bump(deps_.batchCounters.Datagrams.DroppedTooOld, batch.numPackets);
    deps_.logger.warn("Dropping old batch",
                      {F("age", std::chrono::duration_cast<std::chrono::nanoseconds>(age))});
    return TxOutcome::None;
  }

  const std::string fileName =
      getPostFileName(tt->takeSeqNum(), batch.creationTime, now, settings_.isCompress);
  if (auto r = buildBody(batch, fileName, *tt); !r) {
    countNotDelivered(*tt);
    if (stopping()) {
      dropAtStop(batch);
    } else {
      dropPostFailed(*tt, batch);
    }
    deps_.logger.info(fmt::format("Failed to send packets buffer: {}", r.error().text()));
    return TxOutcome::None;
  }
  if (kind == TxJob::Kind::SetAside) {
    setAside(*tt, batch, fileName, SetAsideCause::CircuitOpen);
    return TxOutcome::None;
  }
  const TxOutcome outcome =
      postBody(fileName, *tt, settings_.isCompress, batch.numPackets, kind == TxJob::Kind::Probe);
  if (outcome == TxOutcome::Answered) {
    if (lastSuccess_) {
      bump(tt->counters().PktsDelivered, batch.numPackets);
      bump(deps_.batchCounters.Datagrams.Delivered, batch.numPackets);
    } else {
      // A final answer that was no 2xx: the endpoint's last word on the batch.
      dropPostFailed(*tt, batch);
    }
  } else if (outcome == TxOutcome::Failed) {
    // A post the stop interrupted is cut off by the drain deadline: setAside counts it as
    // dropped at stop when there is no spool.
    deps_.logger.info("Failed to send packets buffer", {F("filename", fileName)});
    setAside(*tt, batch, fileName, SetAsideCause::PostFailed);
  } else {
    countNotDelivered(*tt);
    if (stopping()) {
      dropAtStop(batch);
    } else {
      dropPostFailed(*tt, batch);
    }
  }
  return outcome;
}

TxOutcome HttpTransmitterWorker::replay(const TxJob& job) {
  auto rec = spool_->load(job.spoolId);
  if (!rec) return TxOutcome::None;  // set aside as corrupt and counted
  Error err("");
  HttpTenantTransmitter* tt = findOrCreateTenant(rec->tenant, err);
  if (tt == nullptr) {
    spool_->release(job.spoolId);
    deps_.logger.info(fmt::format("Failed to get tenant transmitter: {}", err.text()));
    return TxOutcome::Failed;
  }
  reqBuffer_.assign(rec->body);
  bodyContent_ = {};
  const TxOutcome outcome = postBody(rec->fileName, *tt, rec->compressed, rec->numPackets,
                                     job.kind == TxJob::Kind::ReplayProbe);
  if (outcome == TxOutcome::Answered) {
    // Its datagrams were counted once already, as spooled; this says what became of them.
    bump(lastSuccess_ ? deps_.batchCounters.Datagrams.DeliveredFromSpool
                      : deps_.batchCounters.Datagrams.RefusedFromSpool,
         rec->numPackets);
    spool_->remove(job.spoolId);
  } else {
    spool_->release(job.spoolId);
  }
  return outcome;
}

Result<void> HttpTransmitterWorker::compressContent(const pktsBatch& batch) {
  auto* cctx = static_cast<ZSTD_CCtx*>(cctx_.get());
  const std::span<const uint8_t> src = batch.buffer.bytes();
  const std::size_t start = reqBuffer_.size();
  const std::size_t bound = ZSTD_compressBound(src.size());
  const char* zerr = nullptr;
  // The frame is written straight into the request buffer after the metadata block; the
  // content goes through in slices so the CPU limiter can hold the worker between them.
  reqBuffer_.resize_and_overwrite(start + bound, [&](char* buf, std::size_t) -> std::size_t {
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    ZSTD_CCtx_setPledgedSrcSize(cctx, src.size());
    ZSTD_outBuffer out{buf + start, bound, 0};
    std::size_t off = 0;
    do {
      const std::size_t n = std::min(kCompressSlice, src.size() - off);
      const bool last = off + n == src.size();
      ZSTD_inBuffer in{src.data() + off, n, 0};
      for (;;) {
        const std::size_t rem =
            ZSTD_compressStream2(cctx, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(rem)) {
          zerr = ZSTD_getErrorName(rem);
          return start;
        }
        if (last ? rem == 0 : in.pos == in.size) break;
        if (out.pos == out.size) {  // cannot happen with a compressBound-sized output
          zerr = "output buffer too small";
          return start;
        }
      }
      off += n;
      zel::cpuLimiterWait(kCompression);
    } while (off < src.size());
    return start + out.pos;
  });
  if (zerr != nullptr) {
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    return std::unexpected(Error(fmt::format("zstd compression failed: {}", zerr)));
  }
  return {};
}

bool HttpTransmitterWorker::requestBufferIntact() const noexcept {
  // The metadata block opens the body and lies whole in reqBuffer_.
  return bodySize() > 16 && reqBuffer_.size() >= 3 &&
         static_cast<uint8_t>(reqBuffer_[0]) == kMetaLeadByte &&
         static_cast<uint8_t>(reqBuffer_[1]) == (kMetaMagic >> 8) &&
         static_cast<uint8_t>(reqBuffer_[2]) == (kMetaMagic & 0xFF);
}

Result<HttpHeaderList> HttpTransmitterWorker::createHttpPostRequest(HttpTenantTransmitter& tt,
                                                                    const std::string& fileName,
                                                                    bool compressed) {
  HttpHeaderList h;
  h.reserve(5 + settings_.httpHeaders.size());
  if (compressed) h.emplace_back(canonicalHeaderName("content-encoding"), "zstd");
  h.emplace_back(canonicalHeaderName("x-exporter-filename"), fileName);
  h.emplace_back(canonicalHeaderName("x-exporter-type"), "zel-proxy");
  h.emplace_back(canonicalHeaderName("x-exporter-version"), "2");
  for (const auto& [name, value] : settings_.httpHeaders) {
    h.emplace_back(canonicalHeaderName(name), value);
  }
  TenantAuth auth = deps_.tenants.tenantAuth(tt.Tenant());
  if (auth.known) h.emplace_back("Authorization", "Bearer " + auth.token);
  // A value with a line break would end its header early and smuggle in another one.
  for (const auto& [name, value] : h) {
    if (name.empty() || !isValidHeaderValue(name) || name.find(':') != std::string::npos) {
      return std::unexpected(Error(fmt::format("invalid header field name \"{}\"", name)));
    }
    if (!isValidHeaderValue(value)) {
      return std::unexpected(Error(fmt::format("invalid header field value for \"{}\"", name)));
    }
  }
  if (deps_.logger.enabled(LogLevel::Debug)) {
    deps_.logger.debug(fmt::format("Created HTTP post request to URL {} with headers: {}",
                                   tt.dstUrl(), headersForLog(h)));
  }
  return h;
}

Result<void> HttpTransmitterWorker::buildBody(const pktsBatch& batch, const std::string& fileName,
                                              HttpTenantTransmitter& tt) {
  const Logger& log = deps_.logger;
  reqBuffer_.clear();
  bodyContent_ = {};
  zel::cpuLimiterWait(kSendBatch);
  appendMetadataBlock(batch, reqBuffer_);
  const std::size_t contentLen = batch.buffer.size();
  if (settings_.isCompress) {
    const std::size_t before = reqBuffer_.size();
    if (auto r = compressContent(batch); !r) return r;
    if (log.enabled(LogLevel::Debug)) {
      log.debug("Pkts buff compressed successfully",
                {F("from", static_cast<uint64_t>(contentLen)),
                 F("to", static_cast<uint64_t>(reqBuffer_.size() - before))});
    }
  } else {
    // Sent from the batch in place, after the metadata block.
    bodyContent_ = {reinterpret_cast<const char*>(batch.buffer.data()), contentLen};
  }
  if (log.enabled(LogLevel::Info)) {
    log.info("Sending pkts buff",
             {F("length", static_cast<uint64_t>(contentLen)), F("filename", fileName),
              F("URL", tt.dstUrl()), F("compr", settings_.isCompress),
              F("beginning", hexBeginning(bodyParts()))});
  }
  return {};
}

TxOutcome HttpTransmitterWorker::postBody(const std::string& fileName, HttpTenantTransmitter& tt,
                                          bool compressed, uint32_t numPackets, bool probe) {
  const Logger& log = deps_.logger;
  const int maxFailRetries = probe ? 0 : settings_.httpTxMaxPostFailRetries;
  const int max5xxRetries = probe ? 0 : settings_.httpTxMaxPost5xxRetries;
  int numPostFailRetries = 0;
  int numPost5xxRetries = 0;
  last5xx_ = false;
  lastSuccess_ = false;
  for (bool again = false;; again = true) {
    zel::cpuLimiterWait(kSendBatch);
    // The first request's number was taken with the file name; a repeat counts one more.
    if (again) {
      tt.nextSeqNum();
      if (!backoff(numPostFailRetries + numPost5xxRetries - 1)) return TxOutcome::Failed;
    }
    auto headers = createHttpPostRequest(tt, fileName, compressed);
    if (!headers) {
      log.error(fmt::format("Failed to create HTTP post request: {}", headers.error().text()));
      return TxOutcome::None;
    }
    const std::array<std::string_view, 2> parts = bodyParts();
    auto posted = client_->Post(tt.dstUrl(), *headers, parts, response_);
    zel::cpuLimiterWait(kSendBatch);

    if (!requestBufferIntact()) {
      log.error("Corrupted buffer", {F("filename", fileName), F("URL", tt.dstUrl()),
                                     F("beginning", hexBeginning(bodyParts()))});
      return TxOutcome::None;
    }
    if (log.enabled(LogLevel::Debug)) {
      log.debug(
          fmt::format("sendPktsBuff() - httpClient.Do, numPostFailRetries: {}, "
                      "numPost5xxRetries: {}",
                      numPostFailRetries, numPost5xxRetries));
    }

    if (!posted) {
      log.warn(fmt::format("Failed to send HTTP post request, numPostFailRetries: {}, {}",
                           numPostFailRetries, posted.error().text()));
      if (numPostFailRetries < maxFailRetries && !stopping()) {
        log.debug(
            fmt::format("Post fail retry, numPostFailRetries (prev): {}", numPostFailRetries));
        ++numPostFailRetries;
        bump(deps_.counters.HttpTxPostsFailedRetries);
        continue;
      }
      log.debug(
          fmt::format("Too many post fails, numPostFailRetries (prev): {}", numPostFailRetries));
      return TxOutcome::Failed;
    }
    if (numPostFailRetries > 0) bump(deps_.counters.HttpTxPostsFailedRetrySuccess);

    // Every answered attempt counts, the repeated ones too.
    auto& tc = tt.counters();
    bump(tc.HttpTxBytes, bodySize());
    bump(tc.HttpTxPackets, numPackets);
    bump(deps_.counters.HttpTxBytes, bodySize());
    bump(deps_.counters.HttpTxPackets, numPackets);

    const long status = response_.status;
    bool success = false;
    bool repeat = false;
    switch (status / 100) {
      case 2:
        bump(tc.HttpTxStatus2xx);
        bump(deps_.counters.HttpTxStatus2xx);
        success = true;
        break;
      case 3:
        bump(tc.HttpTxStatus3xx);
        bump(deps_.counters.HttpTxStatus3xx);
        break;
      case 4:
        bump(tc.HttpTxStatus4xx);
        bump(deps_.counters.HttpTxStatus4xx);
        break;
      case 5:
        log.debug(fmt::format("Post request 5xx status, numPost5xxRetries: {}", numPost5xxRetries));
        if (numPost5xxRetries < max5xxRetries && !stopping()) {
          log.debug(
              fmt::format("Status 5xx retry, numPost5xxRetries (prev): {}", numPost5xxRetries));
          ++numPost5xxRetries;
          bump(deps_.counters.HttpTxStatus5xxRetries);
          repeat = true;
        } else {
          log.debug(
              fmt::format("Too many status 5xx, numPost5xxRetries (prev): {}", numPost5xxRetries));
          bump(tc.HttpTxStatus5xx);
          bump(deps_.counters.HttpTxStatus5xx);
        }
        break;
      default:
        break;
    }
    if (!repeat) {
      if (numPost5xxRetries > 0 && status / 100 != 5)
        bump(deps_.counters.HttpTxStatus5xxRetrySuccess);
      if (!success) {
        bump(tc.HttpStatusFailed);
        bump(deps_.counters.HttpStatusFailed);
      }
    }

    const LogLevel level = success ? LogLevel::Debug : LogLevel::Warn;
    if (log.enabled(level)) {
      log.log(level, "HTTP response",
              {F("status", response_.statusText), F("msg", response_.body), F("filename", fileName),
               F("URL", tt.dstUrl())});
    }
    if (repeat) continue;
    // A 5xx after the budget is a failure to deliver now; any other final status is the
    // endpoint's last word: a refused batch counts only in the status counters.
    last5xx_ = status / 100 == 5;
    lastSuccess_ = success;
    return last5xx_ ? TxOutcome::Failed : TxOutcome::Answered;
  }
}

void HttpTransmitterWorker::AddTenantsStats(TenantTxCountersMap& tenants) const {
  std::lock_guard lk(tenantsMu_);
  for (const auto& [name, t] : tenantTransmitters_) {
    auto it = tenants.find(name);
    if (it == tenants.end())
      it = tenants.emplace(name, HttpTenantTransmitterCountersNonAtomic{}).first;
    it->second.Add(t->counters().NonAtomic());
  }
}

std::optional<HttpTenantTransmitterCountersNonAtomic> HttpTransmitterWorker::GetTenantCounters(
    std::string_view tenant) const {
  std::lock_guard lk(tenantsMu_);
  auto it = tenantTransmitters_.find(tenant);
  if (it == tenantTransmitters_.end()) return std::nullopt;
  return it->second->counters().NonAtomic();
}

}  // namespace zel::proxy
