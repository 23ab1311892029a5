// The data endpoint of the benches that drive the built agent: a loopback HTTP/1.1 server
// that decodes every batch POSTed to it and counts its datagrams, at as little CPU as it
// can, since it shares the machine with the agent under test.
//
//   zel::bench::DataSink sink;                 // listening on 127.0.0.1, serving
//   zel::bench::DataSink late(port);           // on a port chosen before (an endpoint
//                                              // that comes up after an outage)
//   agentOptions.dataPort = sink.port();
//   ... load ...
//   sink.summary().datagrams;                  // datagrams in accepted batches
//
// Each connection has its own thread that receives a request's body straight into one
// reused buffer in large reads. Every body is decoded strictly (metadata block, then the
// chunks and messages of the content, after Zstandard decompression when the request says
// "Content-Encoding: zstd"); a body that does not decode is answered 400 and counted as
// rejected, with the decoder's text kept. Anything else is answered 200 with no body.
//
// zel-sink (tools/) is the full double: it also checks the headers, tokens and file names
// and logs every batch, but its HTTP library reads a body 4 KiB at a time with a poll per
// read, which at a million datagrams a second costs the harness two CPUs the agent then
// lacks.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "plugins/zel_proxy/batch/batch_decoder.h"

namespace zel::bench {

struct SinkCounts {
  uint64_t batchesOk = 0;
  uint64_t batchesRejected = 0;
  uint64_t datagrams = 0;  // in accepted batches
  std::string lastReject;
};

class DataSink {
 public:
  // Listens on 127.0.0.1:`port` (0: a port from the kernel).
  explicit DataSink(uint16_t port = 0) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listen_, 64) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len)) {
      std::fprintf(stderr, "data sink: cannot listen: %s\n", std::strerror(errno));
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~DataSink() {
    stopping_ = true;
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    close(listen_);
  }
  DataSink(const DataSink&) = delete;
  DataSink& operator=(const DataSink&) = delete;

  uint16_t port() const { return port_; }
  SinkCounts summary() const {
    std::lock_guard lk(mu_);
    return counts_;
  }

 private:
  // One request's head: what the sink needs of it.
  struct Head {
    std::size_t size = 0;  // bytes up to and including the blank line
    std::size_t contentLength = 0;
    bool compressed = false;
    bool close = false;
    bool ok = false;
  };

  static bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }

  static Head parseHead(std::string_view buf) {
    Head h;
    const auto end = buf.find("\r\n\r\n");
    if (end == std::string_view::npos) return h;
    h.size = end + 4;
    std::string_view rest = buf.substr(0, end + 2);
    rest.remove_prefix(rest.find("\r\n") + 2);  // the request line
    while (!rest.empty()) {
      const auto eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (iequals(name, "Content-Length")) {
        h.contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
      } else if (iequals(name, "Content-Encoding")) {
        h.compressed = iequals(value, "zstd");
      } else if (iequals(name, "Connection")) {
        h.close = iequals(value, "close");
      }
    }
    h.ok = true;
    return h;
  }

  void acceptLoop() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard lk(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The datagrams in `body`, or the decoder's complaint.
  static Result<std::size_t> count(std::span<const uint8_t> body, bool compressed, ZSTD_DCtx* dctx,
                                   std::span<uint8_t> plain) {
    auto meta = proxy::DecodeMetadataBlock(body);
    if (!meta) return unexpected(meta.error());
    std::span<const uint8_t> content = body.subspan(meta->blockSize);
    if (compressed) {
      const std::size_t n =
          ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), content.data(), content.size());
      if (ZSTD_isError(n)) return unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
      content = {plain.data(), n};
    }
    auto batch = proxy::DecodeBatchContent(content);
    if (!batch) return unexpected(batch.error());
    return batch->numMessages;
  }

  void serve(int fd) {
    std::vector<char> head(64 * 1024);
    std::size_t have = 0;
    std::vector<uint8_t> body;
    // 32 MiB (batches are 8), left unzeroed: a connection's first batch must not wait for
    // the whole buffer to be cleared, which on a fresh set of connections (an endpoint
    // that just came back) holds up every first answer.
    constexpr std::size_t kPlain = proxy::kDefaultMaxDecodedSize / 8;
    auto plainBuf = std::make_unique_for_overwrite<uint8_t[]>(kPlain);
    const std::span<uint8_t> plain(plainBuf.get(), kPlain);
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    auto reply = [&](std::string_view text) {
      return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    for (;;) {
      Head h = parseHead({head.data(), have});
      if (!h.ok) {
        if (have == head.size()) break;  // a head this long is not from our agent
        const ssize_t n = recv(fd, head.data() + have, head.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        continue;
      }
      // The body: what came with the head, then straight from the socket.
      body.resize(h.contentLength);
      const std::size_t early = std::min(have - h.size, h.contentLength);
      std::memcpy(body.data(), head.data() + h.size, early);
      std::size_t got = early;
      while (got < body.size()) {
        const ssize_t n = recv(fd, body.data() + got, body.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < body.size()) break;
      const std::size_t used = h.size + early;
      std::memmove(head.data(), head.data() + used, have - used);
      have -= used;

      auto n = count(body, h.compressed, dctx.get(), plain);
      {
        std::lock_guard lk(mu_);
        if (n) {
          ++counts_.batchesOk;
          counts_.datagrams += *n;
        } else {
          ++counts_.batchesRejected;
          counts_.lastReject = n.error().text();
        }
      }
      if (!reply(n ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                   : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n") ||
          h.close) {
        break;
      }
    }
    {
      std::lock_guard lk(mu_);
      std::erase(conns_, fd);  // its number may be reused once closed
    }
    close(fd);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  SinkCounts counts_;                 // guarded by mu_
  std::vector<int> conns_;            // open connections; guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace zel::bench
