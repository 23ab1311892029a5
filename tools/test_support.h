// Test helpers shared by the tools' tests: request bodies built with the agent's own
// batch writer (accumulator, metadata table, metadata block), and a child process with
// its standard output read line by line under bounded waits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zel_proxy/accumulator.h"
#include "plugins/zel_proxy/batch_format.h"

namespace zel::tools::testing {

// ---- bodies ---------------------------------------------------------------------------

struct TestExporter {
  std::string uuid, name, ip;
};

struct TestDatagram {
  std::size_t exporter;  // index into the exporters
  std::vector<uint8_t> bytes;
};

struct BuiltBody {
  std::vector<uint8_t> body;
  std::string fileName;
  std::size_t contentSize = 0;
};

class NoTimer final : public zel::proxy::BatchTimerIF {
 public:
  void SetHandler(zel::proxy::BatchTimerHandler*) override {}
  void StartTicks(uint32_t) override { running_ = true; }
  void Stop() override { running_ = false; }
  bool IsRunning() const override { return running_; }

 private:
  bool running_ = false;
};

class KeepSink final : public zel::proxy::BatchSink {
 public:
  std::size_t queueLength(std::size_t) const override { return batches.size(); }
  bool trySend(std::size_t, zel::proxy::PktsBatchPtr& b) override {
    batches.push_back(std::move(b));
    return true;
  }
  std::deque<zel::proxy::PktsBatchPtr> batches;
};

// Feeds the datagrams through an accumulator (small chunks, so a batch has several) and
// returns the POST body a worker would send: metadata block, then the content, one
// Zstandard frame of it when `compressed`.
inline BuiltBody buildBody(const std::vector<TestExporter>& exporters,
                           const std::vector<TestDatagram>& datagrams, bool compressed,
                           uint32_t seq = 1) {
  using namespace zel::proxy;
  NetfolwUdpReceiverConfig cfg{4096, 1000, std::chrono::seconds(120)};
  PktsBatchCounters counters;
  counters.HttpTxWorkerCalls.resize(1);
  PktsBatchPool pool;
  pool.SetNew(poolNewPktsBatch(counters, int64_t{1} << 24, int64_t{1} << 30));
  NetflowExporterMetadata meta;
  meta.Init();
  for (const auto& e : exporters) {
    meta.UpdateMetadata(e.uuid, "{\"name\":\"" + e.name + "\",\"ip\":\"" + e.ip + "\"}");
  }
  KeepSink sink;
  NetflowPktsBatchAccumulator acc(counters, pool, sink, meta, cfg, std::make_unique<NoTimer>(), 0,
                                  "t1");
  const uint8_t ip[4] = {127, 0, 0, 9};
  for (const auto& d : datagrams) {
    acc.HandleRxPacket({ip, 2055, d.bytes}, exporters.at(d.exporter).uuid);
  }
  acc.sendCurrPktsBatch();
  const pktsBatch& batch = *sink.batches.at(0);
  BuiltBody out;
  appendMetadataBlock(batch, out.body);
  const auto content = batch.buffer.bytes();
  out.contentSize = content.size();
  if (compressed) {
    std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
    const std::size_t n =
        ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
    frame.resize(n);
    out.body.insert(out.body.end(), frame.begin(), frame.end());
  } else {
    out.body.insert(out.body.end(), content.begin(), content.end());
  }
  out.fileName = "fnf_agg_" + std::to_string(seq) + ".20240305140709-20240305140712.ipfix" +
                 (compressed ? ".gz" : "");
  return out;
}

// Datagrams with distinct, recognisable bytes: datagram i is `size` bytes of a pattern
// seeded by i, from exporter i % exporters.
inline std::vector<TestDatagram> makeDatagrams(std::size_t n, std::size_t exporters,
                                               std::size_t size) {
  std::vector<TestDatagram> out;
  for (std::size_t i = 0; i < n; ++i) {
    TestDatagram d{i % exporters, std::vector<uint8_t>(size)};
    for (std::size_t k = 0; k < size; ++k)
      d.bytes[k] = static_cast<uint8_t>((i * 31 + k / 8) & 0xff);
    d.bytes[0] = static_cast<uint8_t>(i);
    d.bytes[1] = static_cast<uint8_t>(i >> 8);
    out.push_back(std::move(d));
  }
  return out;
}

inline std::vector<TestExporter> threeExporters() {
  return {{"uuid-a", "router-a", "127.0.0.21"},
          {"uuid-b", "router-b", "127.0.0.22"},
          {"uuid-c", "router-c", "2001:db8::5"}};
}

// ---- child processes ------------------------------------------------------------------

class Subprocess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] with stdout piped to us; stderr is inherited (shows in test logs).
  explicit Subprocess(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Subprocess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool running() const { return pid_ > 0 && !exited_; }

  // The first line (new or already read) that satisfies `pred`, or none by the deadline.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t i = 0;
    for (;;) {
      for (; i < lines_.size(); ++i) {
        if (pred(lines_[i])) return lines_[i];
      }
      if (!readSome(deadline)) return std::nullopt;
    }
  }

  // SIGTERM, then the exit status (or -1 when it had to be killed after `timeout`).
  int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (running()) ::kill(pid_, SIGTERM);
    return wait(timeout);
  }

  // Waits for the exit, reading all output; exit status, or -1 after a kill.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (readSome(deadline)) {
    }
    if (exited_) return status_;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exited_ = true;
        status_ = -1;
        return -1;
      }
      ::usleep(2000);
    }
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Reads what is available (waiting until the deadline); false at EOF or deadline.
  bool readSome(Clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace zel::tools::testing
