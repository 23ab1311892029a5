#include "test_support/fault_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "plugins/zel_proxy/batch/batch_decoder.h"
#include "test_support/sequence.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kPollMs = 20;
constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of header `name` (lower case) in the request head, or none.
std::optional<std::string> header(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line =
        head.substr(at + 2, (end == std::string_view::npos ? head.size() : end) - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
    at = end;
  }
  return std::nullopt;
}

std::string tenantOfPath(std::string_view path) {
  constexpr std::string_view prefix = "/zel/public/data/";
  if (!path.starts_with(prefix)) return "";
  path.remove_prefix(prefix.size());
  return std::string(path.substr(0, path.find('/')));
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FaultEndpoint::FaultEndpoint(std::string ip, int port, Rule rule)
    : ip_(std::move(ip)), port_(port), rule_(std::move(rule)) {
  listenFd_ = openListener();
  if (listenFd_ < 0) throw std::runtime_error("FaultEndpoint: cannot listen on " + ip_);
  listening_ = true;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultEndpoint::~FaultEndpoint() {
  stopping_ = true;
  acceptor_.join();
  std::lock_guard lk(connMu_);
  for (auto& c : conns_) c->thread.join();
}

int FaultEndpoint::openListener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return fd;
}

void FaultEndpoint::setRule(Rule rule) {
  std::lock_guard lk(mu_);
  rule_ = std::move(rule);
}

bool FaultEndpoint::setRefusing(bool refusing) {
  refusing_ = refusing;
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, 5s, [&] { return listening_ == !refusing; });
}

void FaultEndpoint::acceptLoop() {
  while (!stopping_) {
    const bool refusing = refusing_.load();
    if (refusing == (listenFd_ >= 0)) {
      if (refusing) {
        ::close(listenFd_);
        listenFd_ = -1;
      } else {
        listenFd_ = openListener();  // the same port; retried until it binds
      }
      if (refusing || listenFd_ >= 0) {
        {
          std::lock_guard lk(mu_);
          listening_ = !refusing;
        }
        cv_.notify_all();
      }
    }
    {
      // Reap the connections that ended.
      std::lock_guard lk(connMu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (listenFd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    pollfd pf{listenFd_, POLLIN, 0};
    if (::poll(&pf, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_unique<Conn>();
    Conn* c = conn.get();
    std::lock_guard lk(connMu_);
    conn->thread = std::thread([this, fd, c] {
      serve(fd);
      ::close(fd);
      c->done = true;
    });
    conns_.push_back(std::move(conn));
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

FaultEndpoint::Answer FaultEndpoint::answerFor(const std::string& tenant) {
  const int n = requests_.fetch_add(1);
  std::lock_guard lk(mu_);
  return rule_(tenant, n);
}

void FaultEndpoint::serve(int fd) {
  std::string buf;
  char chunk[64 * 1024];
  // Reads more into buf; false when the peer closed, the endpoint stops, or (while
  // refusing) the connection is dropped.
  auto readMore = [&]() {
    for (;;) {
      if (stopping_ || refusing_) return false;
      pollfd pf{fd, POLLIN, 0};
      const int r = ::poll(&pf, 1, kPollMs);
      if (r < 0) return false;
      if (r == 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !readMore()) return;
    }
    const std::string head = buf.substr(0, headEnd);
    std::size_t length = 0;
    if (auto cl = header(head, "content-length")) length = std::stoul(*cl);
    while (buf.size() < headEnd + 4 + length) {
      if (!readMore()) return;
    }
    const std::string body = buf.substr(headEnd + 4, length);
    buf.erase(0, headEnd + 4 + length);

    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string tenant = tenantOfPath(path);
    const Answer a = answerFor(tenant);
    const bool compressed = header(head, "content-encoding").has_value();
    const std::string fileName = header(head, "x-exporter-filename").value_or("");
    switch (a) {
      case Answer::Ok:
        store(tenant, fileName, compressed, body, false);
        writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        break;
      case Answer::Unavailable:
        writeAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        break;
      case Answer::Hang:
        // Never answers: waits for the client to give up (or the endpoint to stop).
        while (readMore()) {
        }
        return;
      case Answer::Close:
        return;
      case Answer::StoreAndClose:
        store(tenant, fileName, compressed, body, true);
        return;
    }
    if (lower(header(head, "connection").value_or("")) == "close") return;
  }
}

void FaultEndpoint::store(const std::string& tenant, const std::string& fileName, bool compressed,
                          const std::string& body, bool answerLost) {
  auto decoded = proxy::DecodeRequestBody(
      {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, compressed);
  std::lock_guard lk(mu_);
  if (!decoded) {
    ++undecodable_;
    return;
  }
  Post p{tenant, fileName, answerLost, {}, 0};
  for (const auto& chunk : decoded->batch.chunks) {
    for (const auto& m : chunk.messages) {
      const std::string_view d(reinterpret_cast<const char*>(m.datagram.data()), m.datagram.size());
      p.seqs[std::string(m.uuid)].push_back(seqOf(d).value_or(-1));
      ++p.datagrams;
    }
  }
  if (answerLost) ++answersLost_;
  stored_.push_back(std::move(p));
}

std::vector<FaultEndpoint::Post> FaultEndpoint::stored() const {
  std::lock_guard lk(mu_);
  return stored_;
}

std::vector<int> FaultEndpoint::received(const std::string& tenant) const {
  std::lock_guard lk(mu_);
  std::vector<int> out;
  for (const Post& p : stored_) {
    if (p.tenant != tenant) continue;
    for (const auto& [uuid, seqs] : p.seqs) out.insert(out.end(), seqs.begin(), seqs.end());
  }
  return out;
}

std::size_t FaultEndpoint::storedDatagrams(const std::string& tenant) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const Post& p : stored_) n += p.tenant == tenant ? p.datagrams : 0;
  return n;
}

int FaultEndpoint::undecodable() const {
  std::lock_guard lk(mu_);
  return undecodable_;
}

int FaultEndpoint::answersLost() const {
  std::lock_guard lk(mu_);
  return answersLost_;
}

}  // namespace zel::test
