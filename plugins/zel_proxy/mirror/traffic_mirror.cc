/*
 * Installs, replaces and removes the IPv4 and IPv6 mirrors of one UDP proxy and gathers their
 * statistics. Init must come first: it creates and starts the native feature, attaches it to the
 * interface and hands it to the two connections. A setting then passes the capability check, goes
 * to its family's connection, which asks the kernel for the outgoing interface over netlink, and
 * ends in the shared feature. Destroy undoes this in reverse, removing mirrors before the feature
 * is detached and stopped.
 */
#include "plugins/zel_proxy/mirror/traffic_mirror.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/capabilities.h"

namespace zel::proxy {

namespace {

Error sysError(int err) {
  return Error(std::system_category().message(err), err);
}

// Raw sockets need CAP_NET_RAW: root has it, and so has a service user granted it. A
// process with neither is refused with kMirrorNeedsRoot, as it always was.
bool mayOpenRawSockets() {
  return HasEffectiveCapability(CAP_NET_RAW);
}

// Closes a descriptor on every path out.
struct FdGuard {
  // -1 means nothing to close, so a failed socket() result can be put in the guard as it is.
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The interface index of the kernel's route to `addr` (`len` bytes of `family`).
Result<int> queryRoute(int fd, int family, const void* addr, size_t len) {
  struct {
    nlmsghdr nh;
    rtmsg rt;
    std::array<char, 64> attrs;
  } req{};
  // This first length covers only the headers, 16 + 12 = 28 bytes, and serves to find where the
  // attribute starts. It is raised below once the address is in: 36 bytes for IPv4, 48 for IPv6.
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(family);
  // Counted in bits: 32 for an IPv4 address and 128 for IPv6, so the lookup is for one host, not a
  // network.
  req.rt.rtm_dst_len = static_cast<unsigned char>(len * 8);
  auto* rta =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), addr, len);
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);

  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::unexpected(sysError(errno));
  }

  alignas(nlmsghdr) std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A receive time-out set by the caller also ends here, as EAGAIN.
      return std::unexpected(sysError(errno));
    }
    auto remaining = static_cast<unsigned int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, remaining);
         nh = NLMSG_NEXT(nh, remaining)) {
      // Replies are matched by the sequence number given to the request; others are passed over.
      if (nh->nlmsg_seq != 1) continue;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return std::unexpected(Error("malformed routing reply"));
        }
        // The kernel reports a negated errno, so -101 becomes 101. A zero means no error but also
        // no route, and is turned into ENETUNREACH.
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(nh))->error;
        return std::unexpected(sysError(err != 0 ? err : ENETUNREACH));
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
      // These routes match the address yet refuse to carry traffic, so they are reported like a
      // missing route.
      if (rt->rtm_type == RTN_UNREACHABLE || rt->rtm_type == RTN_BLACKHOLE ||
          rt->rtm_type == RTN_PROHIBIT || rt->rtm_type == RTN_THROW) {
        return std::unexpected(sysError(ENETUNREACH));
      }
      int attrLen = static_cast<int>(RTM_PAYLOAD(nh));
      // Attributes follow the rtmsg, and RTA_NEXT lowers attrLen until RTA_OK fails. The first
      // RTA_OIF large enough to hold an int gives the answer.
      for (auto* a = RTM_RTA(rt); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
          int index = 0;
          std::memcpy(&index, RTA_DATA(a), sizeof(index));
          return index;
        }
      }
      return std::unexpected(Error("route has no outgoing interface"));
    }
  }
}

}  // namespace

std::string_view to_string(ConnectionType t) {
  return t == ConnectionType::Ipv4 ? "ipv4" : "ipv6";
}

bool CheckIsRootUser() {
  return ::geteuid() == 0;
}

Result<std::string> RouteInterfaceFor(const std::string& ip) {
  // Reaching the routing table.
  FdGuard sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return std::unexpected(sysError(errno));
  // The kernel answers at once; the time-out only keeps a lost reply from hanging the
  // main thread.
  timeval tv{1, 0};
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  in6_addr a6{};
  in_addr a4{};
  Result<int> index;
  // IPv4 is tried first, then IPv6; text that is neither, a host name for instance, is refused
  // without asking the kernel.
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    index = queryRoute(sock.fd, AF_INET, &a4, sizeof(a4));
  } else if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    index = queryRoute(sock.fd, AF_INET6, &a6, sizeof(a6));
  } else {
    return std::unexpected(Error(std::string(kInvalidMirrorDest)));
  }
  if (!index) return std::unexpected(index.error());
  std::array<char, IF_NAMESIZE> name{};
  // Can fail even after a good lookup, if the interface disappeared in between.
  if (::if_indextoname(static_cast<unsigned>(*index), name.data()) == nullptr) {
    return std::unexpected(sysError(errno));
  }
  return std::string(name.data());
}

// Repeating the state in force returns early and touches no counter. A failed enable does not
// store its destination, so sending the same setting again retries it; each try raises
// config_updates.
Result<void> TrafficMirrorConn::SetConfig(const TrafficMirorDestConfig& dest) {
  if (dest.enabled == isInit && dest.dest_ip == dstIpAddr && dest.dest_port == dstPort) return {};
  ++counters.config_updates;
  if (dest.enabled) return SetConfigEnable(dest);
  SetConfigDisable(dest);
  return {};
}

// Finds the interface before touching the feature, because the feature is told which device to
// send through. The stored state changes only after success, so on any error isInit, address and
// port keep their earlier values.
Result<void> TrafficMirrorConn::SetConfigEnable(const TrafficMirorDestConfig& dest) {
  auto device = RouteInterfaceFor(dest.dest_ip);
  if (!device) {
    ++counters.config_errors;
    return std::unexpected(device.error());
  }
  // Stays null until TrafficMirror::Init has succeeded.
  if (mirrorFeature == nullptr) {
    ++counters.config_errors;
    return std::unexpected(Error("traffic mirror not initialised"));
  }
  // Only the low 16 bits of the configured port are used.
  const int port = static_cast<int>(static_cast<uint16_t>(dest.dest_port));
  const packet_handling::MirrorSetResult r =
      connType == ConnectionType::Ipv6 ? mirrorFeature->SetIpv6Mirror(dest.dest_ip, port, *device)
                                       : mirrorFeature->SetIpv4Mirror(dest.dest_ip, port, *device);
  if (!r.ok) {
    ++counters.config_errors;
    const std::string why =
        r.err != 0 ? std::system_category().message(r.err) : std::string("<nil>");
    return std::unexpected(
        Error(fmt::format("failed to set {} mirror: {}", to_string(connType), why), r.err));
  }
  // Replacing a mirror counts as a start too, without a stop: enabling A, then B, then disabling
  // gives started 2 and stopped 1.
  ++counters.started;
  isInit = true;
  dstIpAddr = dest.dest_ip;
  // Stored at full width, not as the 16-bit port, so that SetConfig compares like with like: 70000
  // is mirrored to port 4464 but must equal 70000 next time.
  dstPort = dest.dest_port;
  return {};
}

// Raises stopped only if a mirror was installed. Destroy calls it directly, so a shutdown does not
// count in config_updates.
void TrafficMirrorConn::SetConfigDisable(const TrafficMirorDestConfig& dest) {
  if (isInit && mirrorFeature != nullptr) {
    if (connType == ConnectionType::Ipv6) {
      (void)mirrorFeature->RemoveIpv6Mirror();
    } else {
      (void)mirrorFeature->RemoveIpv4Mirror();
    }
    ++counters.stopped;
  }
  isInit = false;
  // Remembered so that repeating the same disabled destination is recognised as no change.
  dstIpAddr = dest.dest_ip;
  dstPort = dest.dest_port;
}

// Works on a copy: the control counts come from this object, and the packet counts are overlaid
// from the feature while it exists.
TrafficMirrorConnCounters TrafficMirrorConn::GetCounters() const {
  TrafficMirrorConnCounters c = counters;
  if (mirrorFeature != nullptr && mirrorFeature->created()) {
    const packet_handling::MirrorFamilyCounters n = connType == ConnectionType::Ipv6
                                                        ? mirrorFeature->GetIpv6Counters()
                                                        : mirrorFeature->GetIpv4Counters();
    c.packets_received = n.PacketsReceived;
    c.bytes_received = n.BytesReceived;
    c.packets_dropped = n.PacketsDropped;
    c.packets_sent = n.PacketsSent;
    c.bytes_sent = n.BytesSent;
    c.sent_errors = n.SendErrors;
  }
  return c;
}

TrafficMirror::~TrafficMirror() {
  (void)Destroy();
}

// Each failing step undoes the earlier ones. The connections are bound last, so after a first Init
// that failed they still hold no feature and refuse to enable.
Result<void> TrafficMirror::Init() {
  if (veth == nullptr) return std::unexpected(Error("no UDP interface to mirror from"));
  if (mirrorFeature.created()) return std::unexpected(Error("traffic mirror already initialised"));
  if (auto r =
          mirrorFeature.Create(veth->GetThreadedUdpReader(), kTrafficMirrorSlots, veth->GetMtu());
      !r) {
    return r;
  }
  // The sending thread runs before any mirror task is handed over.
  if (auto r = mirrorFeature.Start(); !r) {
    mirrorFeature.Destroy();
    return r;
  }
  if (auto r = veth->AddPacketHandlingFeature(mirrorFeature); !r) {
    mirrorFeature.Destroy();
    return r;
  }
  attached_ = true;
  ipv4Conn.Init(ConnectionType::Ipv4, &mirrorFeature);
  ipv6Conn.Init(ConnectionType::Ipv6, &mirrorFeature);
  return {};
}

// Records the destination only on success, so GetConfig does not report one that was refused.
Result<void> TrafficMirror::configureOne(TrafficMirrorConn& conn,
                                         const TrafficMirorDestConfig& dest,
                                         TrafficMirorDestConfig& stored) {
  auto r = conn.SetConfig(dest);
  if (r) stored = dest;
  return r;
}

std::pair<Result<void>, Result<void>> TrafficMirror::SetConfig(const TrafficMirrorConfig& cfg) {
  // Checked before either family is touched, so a refusal leaves both as they were. Disabling
  // needs no capability. Past this point the families are independent, and one may fail while the
  // other takes effect.
  if ((cfg.ipv4.enabled || cfg.ipv6.enabled) && !mayOpenRawSockets()) {
    const Error e{std::string(kMirrorNeedsRoot)};
    return {std::unexpected(e), std::unexpected(e)};
  }
  auto r4 = configureOne(ipv4Conn, cfg.ipv4, Config.ipv4);
  auto r6 = configureOne(ipv6Conn, cfg.ipv6, Config.ipv6);
  return {std::move(r4), std::move(r6)};
}

Result<void> TrafficMirror::ConfigureIpv4(const TrafficMirorDestConfig& cfg) {
  if (cfg.enabled && !mayOpenRawSockets())
    return std::unexpected(Error(std::string(kMirrorNeedsRoot)));
  return configureOne(ipv4Conn, cfg, Config.ipv4);
}

Result<void> TrafficMirror::ConfigureIpv6(const TrafficMirorDestConfig& cfg) {
  if (cfg.enabled && !mayOpenRawSockets())
    return std::unexpected(Error(std::string(kMirrorNeedsRoot)));
  return configureOne(ipv6Conn, cfg, Config.ipv6);
}

// Config is kept, while both connections become not installed. After another Init, the same
// enabled setting therefore differs from the state in force and is installed again.
Result<void> TrafficMirror::Destroy() {
  if (!mirrorFeature.created()) return {};
  // The mirrors go first, while the feature's sending thread still takes tasks.
  if (ipv4Conn.installed()) ipv4Conn.SetConfigDisable(Config.ipv4);
  if (ipv6Conn.installed()) ipv6Conn.SetConfigDisable(Config.ipv6);
  // Starts as success, so a feature that was never attached goes straight to being stopped and
  // destroyed.
  Result<void> detached;
  if (attached_ && veth != nullptr) {
    detached = veth->RemovePacketHandlingFeature(mirrorFeature);
    attached_ = false;
  }
  if (!detached) {
    // Still plugged into the reader: freeing it would leave the receive thread calling
    // into freed memory, so it is stopped and left allocated.
    mirrorFeature.Abandon();
    return detached;
  }
  // Reached only once the reader no longer holds the feature, so no receive thread can call into
  // it while it is taken down.
  mirrorFeature.Stop();
  mirrorFeature.Destroy();
  return detached;
}

TrafficMirrorCounters TrafficMirror::GetCounters() const {
  const packet_handling::MirrorGlobalCounters n = mirrorFeature.GetCounters();
  // Filled by position: the order here must follow the field order of TrafficMirrorCounters, or
  // numbers land under the wrong names.
  return {n.Received, n.Sent, n.Errors, n.RingFullDrops, n.BadAddressDrops, n.OversizeDrops};
}

// The three sections are read one after another, so totals may differ slightly from the family
// counts while packets flow.
TrafficMirroringStats TrafficMirror::GetStats() const {
  TrafficMirroringStats s;
  s.global = GetCounters();
  s.ipv4 = ipv4Conn.GetCounters();
  s.ipv6 = ipv6Conn.GetCounters();
  return s;
}

}  // namespace zel::proxy
