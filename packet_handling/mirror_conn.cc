#include "packet_handling/mirror_conn.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zel::mirror_internal {

int openRawSocket(int family, int hdrincl_level, int hdrincl_opt, const char* device) noexcept {
  int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return -1;
  int one = 1;
  if (::setsockopt(fd, hdrincl_level, hdrincl_opt, &one, sizeof(one)) != 0) {
    closeKeepErrno(fd);
    return -1;
  }
  if (device != nullptr && device[0] != '\0') {
    size_t len = ::strnlen(device, IFNAMSIZ);
    if (len >= IFNAMSIZ) {
      closeKeepErrno(fd);
      errno = ENODEV;
      return -1;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(len)) != 0) {
      closeKeepErrno(fd);
      return -1;
    }
  }
  return fd;
}

void closeKeepErrno(int& fd) noexcept {
  if (fd < 0) return;
  int saved = errno;
  ::close(fd);
  fd = -1;
  errno = saved;
}

MirrorSendOutcome sendBatch(int sock, mmsghdr* msgs, uint32_t queued,
                            MirrorConnCounters& c) noexcept {
  MirrorSendOutcome out;
  if (queued == 0) return out;  // an empty sendmmsg would change nothing
  uint64_t bytes = 0;
  uint32_t start = 0;
  while (start < queued) {
    int r = ::sendmmsg(sock, msgs + start, queued - start, 0);
    if (r > 0) {
      for (uint32_t k = start; k < start + static_cast<uint32_t>(r); ++k) {
        const msghdr& h = msgs[k].msg_hdr;
        bytes += h.msg_iov[0].iov_len + h.msg_iov[1].iov_len;
      }
      out.accepted += static_cast<uint32_t>(r);
      start += static_cast<uint32_t>(r);
      // A short count means message `start` failed and its error was lost; the next call
      // begins with it and tells why.
      continue;
    }
    if (r == 0) break;  // nothing taken, nothing reported: give up on the rest
    ++out.failed_calls;
    if (errno == EMSGSIZE) {
      // Raw sockets with header inclusion do not fragment: this datagram can never leave
      // through this interface. Drop it alone and keep going with the others.
      ++start;
      continue;
    }
    break;  // socket or route failure: it would hit every remaining message alike
  }
  bumpCounter(c.packets_sent, out.accepted);
  bumpCounter(c.packets_dropped, queued - out.accepted);
  bumpCounter(c.bytes_sent, bytes);
  bumpCounter(c.send_errors, out.failed_calls);
  return out;
}

}  // namespace zel::mirror_internal
