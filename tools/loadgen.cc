/*
 * Sends NetFlow v9 datagrams over UDP from a set of exporter addresses to one target and reports
 * what was sent. parseLoadGenArgs fills the options; RunLoadGen binds one socket per exporter,
 * prepares datagrams in memory and then loops: it works out how many are due, picks the next
 * exporter in turn, patches the headers and sends a batch. Sequence numbers, template spacing and
 * statistics are kept per exporter, while the rate applies to all together. SendRecord can log
 * each datagram sent and is closed before the report is built, which reportText and reportJson
 * render.
 */
#include "tools/loadgen.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tools/cli.h"
#include "tools/netflow_v9.h"

namespace zel::tools {
namespace {

// The most datagrams handed to one sendmmsg call, and the number of prepared slots per exporter;
// the message arrays in RunLoadGen have the same size.
constexpr std::size_t kBatch = 64;

// Returns the length of the structure for the address family, which the socket calls need along
// with the address. Any length other than 4 is treated as IPv6.
socklen_t toSockaddr(const IpPort& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.len == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.addr, 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  std::memcpy(&s->sin6_addr, a.addr, 16);
  return sizeof(sockaddr_in6);
}

IpPort addToAddress(IpPort a, uint32_t n) {
  // Add n to the address as a big-endian number.
  uint64_t carry = n;
  for (int i = a.len - 1; i >= 0 && carry != 0; --i) {
    carry += a.addr[i];
    a.addr[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  return a;
}

// IPv6 addresses get brackets, so that the port stays distinguishable from the address.
std::string endpointText(const IpPort& a) {
  return a.len == 16 ? fmt::format("[{}]:{}", formatIp(a), a.port)
                     : fmt::format("{}:{}", formatIp(a), a.port);
}

// The optional record of what was sent: one JSON line per datagram.
class SendRecord {
 public:
  ~SendRecord() {
    if (f_ != nullptr) std::fclose(f_);
  }
  Result<void> open(const std::string& path, std::size_t maxLen) {
    // Without a path f_ stays null, and add() and close() then do nothing, so callers need not ask
    // whether recording is on.
    if (path.empty()) return {};
    f_ = std::fopen(path.c_str(), "w");
    if (f_ == nullptr) return unexpected(Error::fromErrno("open " + path, errno));
    // The buffer is sized once and reused for each line, so add() must not be given more than
    // maxLen bytes.
    hex_.resize(2 * maxLen + 1);
    return {};
  }
  void add(const std::string& src, uint16_t port, uint32_t seq, const uint8_t* p, std::size_t len) {
    if (f_ == nullptr) return;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < len; ++i) {
      // The high half of the byte comes first: 0xa7 is written as "a7".
      hex_[2 * i] = kDigits[p[i] >> 4];
      hex_[2 * i + 1] = kDigits[p[i] & 15];
    }
    std::fprintf(f_,
                 "{\"src\":\"%s\",\"port\":%u,\"seq\":%u,\"len\":%zu,\"payload_hex\":\"%.*s\"}\n",
                 src.c_str(), port, seq, len, static_cast<int>(2 * len), hex_.data());
  }
  Result<void> close() {
    if (f_ == nullptr) return {};
    // fprintf results are not checked in add(). The flush writes out what is still buffered and
    // ferror remembers earlier failures, so this one test covers the whole file.
    const bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
    std::fclose(f_);
    // Keeps the destructor from closing the file a second time.
    f_ = nullptr;
    if (!ok) return unexpected("writing the send record failed");
    return {};
  }

 private:
  std::FILE* f_ = nullptr;
  std::string hex_;
};

// State of one simulated exporter. It owns its socket, so it is held by unique_ptr and an early
// return from RunLoadGen closes the sockets opened so far.
struct Exporter {
  int fd = -1;
  IpPort addr;
  uint32_t index = 0;
  uint64_t sent = 0;  // datagrams handled (sent or refused); also the next sequence number
  // Data datagrams since the last template. Compared with templateEvery to decide when the
  // template is repeated.
  uint32_t dataSinceTemplate = 0;
  ExporterSendStats stats;
  std::vector<uint8_t> data;       // kBatch data datagrams of `size` bytes
  std::vector<uint8_t> templates;  // kBatch template datagrams
  ~Exporter() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<LoadGenOptions> parseLoadGenArgs(int argc, const char* const* argv, bool* helpAsked) {
  LoadGenOptions o;
  // The default first address; dereferencing without a check is fine because the literal is a
  // valid address.
  o.srcBase = *parseIp("127.0.0.10");
  bool haveTarget = false;
  ArgParser p("zel-loadgen");
  p.option("target", "IP:PORT", "where to send (required), e.g. 127.0.0.1:4511",
           [&](std::string_view v) -> Result<void> {
             auto r = parseIpPort(v, true);
             if (!r) return unexpected(r.error());
             o.target = *r;
             haveTarget = true;
             return {};
           });
  p.option("exporters", "N", "exporters counted up from --src-base (default 1)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseUnsigned(v, 65536, "exporters");
             if (!r) return unexpected(r.error());
             if (*r == 0) return unexpected("need at least one exporter");
             o.exporters = static_cast<uint32_t>(*r);
             return {};
           });
  p.option("src-base", "IP", "first exporter address (default 127.0.0.10)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseIp(v);
             if (!r) return unexpected(r.error());
             o.srcBase = *r;
             return {};
           });
  // Each use adds one address. Once the list is not empty, RunLoadGen ignores --exporters and
  // --src-base.
  p.option("src", "IP", "an exporter address (repeatable; replaces --exporters)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseIp(v);
             if (!r) return unexpected(r.error());
             o.sources.push_back(*r);
             return {};
           });
  p.option("src-port", "N", "source port of every exporter (default: any)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseUnsigned(v, 65535, "port");
             if (!r) return unexpected(r.error());
             o.srcPort = static_cast<uint16_t>(*r);
             return {};
           });
  p.option("rate", "PPS", "datagrams per second over all exporters (default: unlimited)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseNonNegativeDouble(v, "rate");
             if (!r) return unexpected(r.error());
             o.rate = *r;
             return {};
           });
  p.option("count", "N", "datagrams per exporter, template included (default: no limit)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseUnsigned(v, UINT64_MAX, "count");
             if (!r) return unexpected(r.error());
             o.count = *r;
             return {};
           });
  p.option("duration", "SEC", "stop after SEC seconds (default: no limit)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseNonNegativeDouble(v, "duration");
             if (!r) return unexpected(r.error());
             o.durationSec = *r;
             return {};
           });
  p.option(
      "size", "BYTES",
      fmt::format("data datagram size, {} to {} (default 1400)", kV9MinDataSize, kV9MaxDataSize),
      [&](std::string_view v) -> Result<void> {
        // parseUnsigned enforces only the upper bound, so the minimum gets its own test below.
        auto r = parseUnsigned(v, kV9MaxDataSize, "size");
        if (!r) return unexpected(r.error());
        if (*r < kV9MinDataSize) {
          return unexpected(fmt::format("size: at least {}", kV9MinDataSize));
        }
        o.size = *r;
        return {};
      });
  p.option("template-every", "N", "repeat the template every N data datagrams (default 1000)",
           [&](std::string_view v) -> Result<void> {
             auto r = parseUnsigned(v, UINT32_MAX, "template-every");
             if (!r) return unexpected(r.error());
             o.templateEvery = static_cast<uint32_t>(*r);
             return {};
           });
  p.flag("json", "print the report as JSON", [&] { o.json = true; });
  p.option("record", "FILE", "write every datagram sent to FILE as a JSON line (slow)",
           [&](std::string_view v) -> Result<void> {
             if (v.empty()) return unexpected("record: empty file name");
             o.recordPath = std::string(v);
             return {};
           });
  if (auto r = p.parse(argc, argv); !r) return unexpected(r.error());
  *helpAsked = p.helpAsked();
  // Help is answered before the check for --target, so --help works on its own.
  if (*helpAsked) return o;
  if (!haveTarget) return unexpected("--target is required");
  return o;
}

// Blocks until `stop` is set, the duration is over or every exporter has handled its count.
// Refused datagrams do not end the run; they are counted in the report. Setup problems and a
// failed send record are returned as errors.
Result<LoadGenReport> RunLoadGen(const LoadGenOptions& o, const std::atomic<bool>& stop) {
  std::vector<IpPort> sources = o.sources;
  if (sources.empty()) {
    for (uint32_t i = 0; i < o.exporters; ++i) sources.push_back(addToAddress(o.srcBase, i));
  }
  // Checked here as well as in the parser because the options can be filled in directly, and the
  // buffers below are laid out from this size.
  if (o.size < kV9MinDataSize || o.size > kV9MaxDataSize) {
    return unexpected(fmt::format("datagram size {} is outside {} to {}", o.size, kV9MinDataSize,
                                  kV9MaxDataSize));
  }
  sockaddr_storage target{};
  const socklen_t targetLen = toSockaddr(o.target, target);

  std::vector<std::unique_ptr<Exporter>> exps;
  uint64_t rng = 0x5eed;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto e = std::make_unique<Exporter>();
    e->addr = sources[i];
    e->addr.port = o.srcPort;
    e->index = static_cast<uint32_t>(i);
    // One target address serves all sockets, so an IPv4 exporter cannot send to an IPv6 target or
    // the other way round.
    if (e->addr.len != o.target.len) {
      return unexpected(fmt::format("exporter {} and target {} are of different families",
                                    formatIp(e->addr), formatIp(o.target)));
    }
    e->fd = ::socket(e->addr.len == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (e->fd < 0) return unexpected(Error::fromErrno("socket", errno));
    // Asks for a 4 MiB send buffer. The results of both setsockopt calls are ignored, so a refusal
    // does not stop the run.
    int one = 1, buf = 4 << 20;
    ::setsockopt(e->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(e->fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_storage ss{};
    socklen_t len = toSockaddr(e->addr, ss);
    if (::bind(e->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return unexpected(Error::fromErrno("bind " + endpointText(e->addr), errno));
    }
    len = sizeof ss;
    ::getsockname(e->fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // With source port 0 the kernel picks one during bind; reading it back lets the report and the
    // record show the real port.
    e->addr.port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    e->stats.address = formatIp(e->addr);
    e->stats.port = e->addr.port;
    // Every slot is a complete datagram, so the send loop only has to patch headers. At the
    // default size of 1400 the data takes 64 * 1400 = 89600 bytes per exporter.
    e->data.resize(kBatch * o.size);
    e->templates.resize(kBatch * kV9TemplateDatagramSize);
    V9Header h{0, 0, 0, e->index};
    for (std::size_t s = 0; s < kBatch; ++s) {
      buildV9Data({e->data.data() + s * o.size, o.size}, h, rng);
      buildV9Template({e->templates.data() + s * kV9TemplateDatagramSize, kV9TemplateDatagramSize},
                      h);
    }
    exps.push_back(std::move(e));
  }

  SendRecord record;
  // The larger of the two sizes, because templates are recorded too. Opening before the clock
  // starts keeps a bad path from failing in the middle of a run.
  if (auto r = record.open(o.recordPath, std::max(o.size, kV9TemplateDatagramSize)); !r) {
    return unexpected(r.error());
  }
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  bool isTemplate[kBatch];
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last = start;
  uint64_t attempts = 0;
  std::size_t turn = 0;
  // A count of 0 means no limit; the largest value lets the loop use the same comparison in both
  // cases.
  const uint64_t limit = o.count == 0 ? UINT64_MAX : o.count;

  while (!stop.load(std::memory_order_relaxed)) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (o.durationSec > 0 && elapsed >= o.durationSec) break;
    // How many datagrams are due now (rate limit), decided before an exporter is chosen
    // so that waiting does not skip anyone's turn.
    std::size_t allowed = kBatch;
    if (o.rate > 0) {
      // The 1 makes the first datagram due at time 0. At 100 per second, after 0.05 s and 3
      // attempts, 5 + 1 - 3 = 3 are due. After a delay the missed ones are caught up, at most
      // kBatch per round.
      const auto due = static_cast<int64_t>(elapsed * o.rate) + 1 - static_cast<int64_t>(attempts);
      if (due <= 0) {
        // Sleep until the next datagram is due, at most 50 ms, to notice stop and duration.
        const double wait = std::min(0.05, static_cast<double>(attempts) / o.rate - elapsed);
        // The lower bound keeps the time positive when rounding makes the wait zero or negative;
        // the 50 ms cap keeps the nanoseconds below one second, as timespec requires.
        timespec ts{0, static_cast<long>(std::max(wait, 1e-6) * 1e9)};
        ::nanosleep(&ts, nullptr);
        continue;
      }
      allowed = std::min<std::size_t>(allowed, static_cast<std::size_t>(due));
    }
    // Next exporter with something left to send.
    Exporter* e = nullptr;
    // Looks at each exporter at most once, beginning at `turn`, and passes over those that reached
    // their limit. With three exporters and turn 2, exporter 2 is used and the next round begins
    // at 0. If none is left, the run is over.
    for (std::size_t k = 0; k < exps.size() && e == nullptr; ++k) {
      Exporter* c = exps[(turn + k) % exps.size()].get();
      if (c->sent < limit) {
        e = c;
        turn = (turn + k + 1) % exps.size();
      }
    }
    if (e == nullptr) break;
    // Not more than the exporter still has to send: with a limit of 100 and 64 already handled,
    // the second batch is 36.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(allowed, limit - e->sent));
    const auto wallNow = std::chrono::system_clock::now();
    V9Header h;
    h.uptimeMs = static_cast<uint32_t>(60000 + elapsed * 1000);
    h.unixSecs = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch()).count());
    h.sourceId = e->index;
    for (std::size_t j = 0; j < n; ++j) {
      // Counts datagrams, templates included. It is cut to 32 bits and so wraps to 0 after
      // 4294967295.
      h.sequence = static_cast<uint32_t>(e->sent + j);
      // Each exporter begins with a template. With templateEvery 2 the order is template, data,
      // data, template; with 0 only the first datagram is a template.
      const bool tmpl =
          e->sent + j == 0 || (o.templateEvery != 0 && e->dataSinceTemplate >= o.templateEvery);
      isTemplate[j] = tmpl;
      e->dataSinceTemplate = tmpl ? 0 : e->dataSinceTemplate + 1;
      // Slot j is taken from one of the two buffers. Every message of a batch needs its own slot,
      // since all headers are patched before any of them is sent.
      uint8_t* p =
          tmpl ? e->templates.data() + j * kV9TemplateDatagramSize : e->data.data() + j * o.size;
      const std::size_t len = tmpl ? kV9TemplateDatagramSize : o.size;
      patchV9Header({p, len}, h);
      iovs[j] = {p, len};
      std::memset(&msgs[j], 0, sizeof msgs[j]);
      // The sockets are not connected, so each message carries the target address itself.
      msgs[j].msg_hdr.msg_name = &target;
      msgs[j].msg_hdr.msg_namelen = targetLen;
      msgs[j].msg_hdr.msg_iov = &iovs[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < n) {
      // May send fewer than asked, and returns an error only if the first message fails. If 2 of 5
      // go out and the third is refused, the next call returns -1, the third is counted as an
      // error and sending resumes with the fourth.
      const int r = ::sendmmsg(e->fd, msgs + done, static_cast<unsigned>(n - done), 0);
      if (r < 0) {
        // An interrupted call sent nothing, so the same messages are tried again and no error is
        // counted.
        if (errno == EINTR) continue;
        ++e->stats.errors;  // the first message is refused; go on with the next
        ++done;
        continue;
      }
      for (int k = 0; k < r; ++k) {
        const std::size_t m = done + static_cast<std::size_t>(k);
        ++e->stats.datagrams;
        e->stats.bytes += iovs[m].iov_len;
        if (isTemplate[m]) ++e->stats.templates;
        // e->sent does not change until the batch is finished, so e->sent + m is the sequence
        // number patched into message m.
        record.add(e->stats.address, e->addr.port, static_cast<uint32_t>(e->sent + m),
                   static_cast<const uint8_t*>(iovs[m].iov_base), iovs[m].iov_len);
      }
      done += static_cast<std::size_t>(r);
    }
    // Refused datagrams count as well: they use up sequence numbers, --count and the rate, so a
    // failing target cannot make the loop spin past its limits.
    e->sent += n;
    attempts += n;
    // The end of the last batch. Measuring up to here leaves a final wait out of the reported
    // time; if nothing was sent, it stays equal to `start`.
    last = Clock::now();
  }

  // Write errors come to light here, and the run then returns an error instead of a report,
  // because the record would be incomplete.
  if (auto r = record.close(); !r) return unexpected(r.error());
  LoadGenReport rep;
  rep.target = endpointText(o.target);
  rep.size = o.size;
  rep.elapsedSec = std::chrono::duration<double>(last - start).count();
  for (const auto& e : exps) {
    rep.exporters.push_back(e->stats);
    rep.datagrams += e->stats.datagrams;
    rep.bytes += e->stats.bytes;
    rep.errors += e->stats.errors;
  }
  return rep;
}

std::string reportText(const LoadGenReport& r) {
  std::string out;
  for (const auto& e : r.exporters) {
    out += fmt::format("exporter {}:{} datagrams={} templates={} bytes={} errors={}\n", e.address,
                       e.port, e.datagrams, e.templates, e.bytes, e.errors);
  }
  // An elapsed time of 0, as when nothing was sent, gives a rate of 0 and avoids the division. The
  // rate counts only datagrams that were accepted, not the refused ones.
  const double rate = r.elapsedSec > 0 ? static_cast<double>(r.datagrams) / r.elapsedSec : 0;
  out +=
      fmt::format("total target={} datagrams={} bytes={} errors={} elapsed={:.3f}s rate={:.0f}/s\n",
                  r.target, r.datagrams, r.bytes, r.errors, r.elapsedSec, rate);
  return out;
}

// One JSON document on a single line, with the keys in the order they are added here because
// ordered_json keeps it.
std::string reportJson(const LoadGenReport& r) {
  nlohmann::ordered_json j;
  j["target"] = r.target;
  j["size"] = r.size;
  j["elapsed_sec"] = r.elapsedSec;
  j["datagrams"] = r.datagrams;
  j["bytes"] = r.bytes;
  j["errors"] = r.errors;
  j["rate_pps"] = r.elapsedSec > 0 ? static_cast<double>(r.datagrams) / r.elapsedSec : 0.0;
  auto& arr = j["exporters"] = nlohmann::ordered_json::array();
  for (const auto& e : r.exporters) {
    arr.push_back({{"address", e.address},
                   {"port", e.port},
                   {"datagrams", e.datagrams},
                   {"templates", e.templates},
                   {"bytes", e.bytes},
                   {"errors", e.errors}});
  }
  return j.dump() + "\n";
}

}  // namespace zel::tools
