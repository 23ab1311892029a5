// SeqExporter: an exporter on its own loopback address, sending to the agent's UDP port
// on 127.0.0.1: sequence-numbered datagrams (sequence.h) or any payload. A failed bind or
// send is a test failure (gtest), so this header is for tests only.
//
//   SeqExporter e("127.0.0.2");
//   for (int i = 0; i < n; ++i) e.send(rxPort, i);
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "test_support/sequence.h"

namespace zel::test {

class SeqExporter {
 public:
  explicit SeqExporter(const std::string& ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << ip;
  }
  ~SeqExporter() { close(fd_); }
  SeqExporter(const SeqExporter&) = delete;
  SeqExporter& operator=(const SeqExporter&) = delete;

  // The datagram numbered `seq`.
  void send(int port, int seq) const { send(port, seqDatagram(seq)); }
  void send(int port, const std::string& payload) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(payload.size()));
  }

 private:
  int fd_ = -1;
};

}  // namespace zel::test
