/*
 * Opens loopback connections from a chosen source address and pushes a very large request body at
 * a server while watching for an early answer. streamHugeBody() gets its socket from
 * connectFrom(), sends the head, then lets poll() choose between reading and sending. Reading
 * comes first, since a server may answer long before the body ends.
 */
#include "test_support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zel::test {

int connectFrom(const char* source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
  // The source port is left at 0, so the kernel picks one; binding before connecting fixes the
  // source address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string streamHugeBody(uint16_t port, const std::string& path, bool chunked) {
  const int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return "";
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                  : "Content-Length: " + std::to_string(kHugeBodyBytes) + "\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk(1 << 20, '\0');
  // The chunk size is hexadecimal: 100000 is 1048576, the number of zeros in the buffer.
  if (chunked) chunk = "100000\r\n" + chunk + "\r\n";
  std::string answer;
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Once enough is sent, POLLOUT is dropped; a writable socket would otherwise wake poll() at
    // once, over and over.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < kHugeBodyBytes ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      if (answer.find("\r\n") != std::string::npos) break;
      continue;
    }
    if (p.revents & POLLOUT) {
      // MSG_DONTWAIT takes only what fits, so a server that stops reading cannot block the loop;
      // MSG_NOSIGNAL turns a SIGPIPE into an error return.
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) continue;  // reset: the answer may still be readable
      if (n > 0) sent += static_cast<uint64_t>(n);
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace zel::test
