#include "core/client.h"

#include <fmt/format.h>

#include <cstring>

#include "core/ns_ctx.h"
#include "core/thread_ctx.h"

namespace zel {

CClient::CClient(CNSCtx* ns, const MACKey& mac, const Ipv4Key& ipv4, const Ipv4Key& dgIpv4,
                 const Ipv6Key& ipv6)
    : Ns(ns),
      Ipv4(ipv4),
      DgIpv4(dgIpv4),
      Mac(mac),
      Ipv6(ipv6),
      PlugCtx(ns != nullptr ? ns->ThreadCtx : nullptr, ns, this, PluginLevelType::Client) {
  Maskv4.SetUint32(0xFFFFFFFFu);
  timer_.SetCB(this, nullptr, nullptr);
}

std::unique_ptr<CClient> CClient::NewClientCmd(CNSCtx* ns, const CClientCmd& cmd) {
  auto c = std::make_unique<CClient>(ns, cmd.Mac, cmd.Ipv4, cmd.DgIpv4, cmd.Ipv6);
  if (cmd.Ipv4Mtu != 0) c->MTU = cmd.Ipv4Mtu;
  c->DgIpv6 = cmd.DgIpv6;
  c->Ipv6ForceDGW = cmd.Ipv6ForceDGW;
  c->Ipv6ForcedgMac = cmd.Ipv6ForcedgMac;
  c->ForceDGW = cmd.Ipv4ForceDGW;
  c->Ipv4ForcedgMac = cmd.Ipv4ForcedgMac;
  return c;
}

CClient::~CClient() {
  // A timer must not outlive its owner while armed.
  if (timer_.IsRunning()) {
    if (CThreadCtx* t = tctx()) t->GetTimerCtx().Stop(&timer_);
  }
}

CThreadCtx* CClient::tctx() const noexcept {
  return Ns != nullptr ? Ns->ThreadCtx : nullptr;
}

void CClient::AttemptResolve() {
  maxResolveAttempts_ = kMaxResolveAttempts;
  timerBound_ = tctx() != nullptr;
  OnEvent(nullptr, nullptr);
}

void CClient::OnEvent(void*, void*) {
  bool changed = false;
  if ((bitMask_ & kIpv4Resolved) == 0) {
    if (ForceDGW || (DGW && DGW->Resolve)) {
      bitMask_ |= kIpv4Resolved;
      changed = true;
    }
  }
  if ((bitMask_ & kIpv6Resolved) == 0) {
    if (Ipv6ForceDGW || (Ipv6DGW && Ipv6DGW->Resolve) || Ipv6Router) {
      bitMask_ |= kIpv6Resolved;
      changed = true;
    }
  }
  if (changed) {
    uint8_t mask = bitMask_;
    PlugCtx.BroadcastMsg(nullptr, "dg_mac_resolved", &mask, nullptr);
  }
  const bool both = (bitMask_ & (kIpv4Resolved | kIpv6Resolved)) == (kIpv4Resolved | kIpv6Resolved);
  if (both || resolveAttempts_ >= maxResolveAttempts_ || !timerBound_) return;
  ++resolveAttempts_;
  TimerCtx& tc = tctx()->GetTimerCtx();
  tc.Stop(&timer_);
  tc.StartTicks(&timer_, kResolveIntervalTicks);
}

void CClient::OnRemove() {
  if (timer_.IsRunning()) {
    if (CThreadCtx* t = tctx()) t->GetTimerCtx().Stop(&timer_);
  }
  PlugCtx.OnRemove();
}

void CClient::setInterfaceId(Ipv6Key& out) const noexcept {
  out.b[8] = Mac.b[0] ^ 0x02;
  out.b[9] = Mac.b[1];
  out.b[10] = Mac.b[2];
  out.b[11] = 0xFF;
  out.b[12] = 0xFE;
  out.b[13] = Mac.b[3];
  out.b[14] = Mac.b[4];
  out.b[15] = Mac.b[5];
}

Ipv6Key CClient::GetIpv6LocalLink() const noexcept {
  Ipv6Key k;
  k.b[0] = 0xFE;
  k.b[1] = 0x80;
  setInterfaceId(k);
  return k;
}

std::optional<Ipv6Key> CClient::GetIpv6Slaac() const noexcept {
  if (!routerHas64Prefix() || Ipv6Router->Prefix.IsZero()) return std::nullopt;
  Ipv6Key k;
  std::memcpy(k.b.data(), Ipv6Router->Prefix.b.data(), 8);
  setInterfaceId(k);
  return k;
}

bool CClient::IsValidPrefix(const Ipv6Key& addr) const noexcept {
  static constexpr uint8_t kLinkLocal[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(addr.b.data(), kLinkLocal, 8) == 0) return true;
  return routerHas64Prefix() && std::memcmp(addr.b.data(), Ipv6Router->Prefix.b.data(), 8) == 0;
}

bool CClient::OwnsIPv6(const Ipv6Key& addr) const noexcept {
  return addr == Dhcpv6 || addr == Ipv6 || addr == GetIpv6Slaac().value_or(Ipv6Key{}) ||
         addr == GetIpv6LocalLink();
}

Result<Ipv6Key> CClient::GetSourceIPv6() const {
  if (!Dhcpv6.IsZero()) return Dhcpv6;
  if (!Ipv6.IsZero()) return Ipv6;
  if (auto s = GetIpv6Slaac()) return *s;
  return unexpected(fmt::format(" No IPv6 found for this client! client {} ", Mac.String()));
}

Ipv6Key CClient::ResolveSourceIPv6() const noexcept {
  if (!Dhcpv6.IsZero()) return Dhcpv6;
  if (!Ipv6.IsZero()) return Ipv6;
  return GetIpv6Slaac().value_or(Ipv6Key{});
}

std::optional<MACKey> CClient::ResolveIPv4DGMac() const noexcept {
  if (ForceDGW) return Ipv4ForcedgMac;
  if (DGW && DGW->Resolve) return DGW->Rmac;
  return std::nullopt;
}

std::optional<MACKey> CClient::ResolveIPv6DGMac() const noexcept {
  if (Ipv6ForceDGW) return Ipv6ForcedgMac;
  if (Ipv6DGW && Ipv6DGW->Resolve) return Ipv6DGW->Rmac;
  if (Ipv6Router) return Ipv6Router->Dgmac;
  return std::nullopt;
}

std::optional<Ipv6Key> CClient::ResolveDGIPv6() const noexcept {
  if (Ipv6Router) return Ipv6Router->Ipv6;
  if (!DgIpv6.IsZero()) return DgIpv6;
  return std::nullopt;
}

std::optional<std::pair<Ipv6Key, MACKey>> CClient::ResolveDGv6() const noexcept {
  if (!DgIpv6.IsZero()) {
    if (Ipv6ForceDGW) return std::pair{DgIpv6, Ipv6ForcedgMac};
    if (Ipv6DGW && Ipv6DGW->Resolve) return std::pair{DgIpv6, Ipv6DGW->Rmac};
    return std::nullopt;
  }
  if (Ipv6Router) return std::pair{Ipv6Router->Ipv6, Ipv6Router->Dgmac};
  return std::nullopt;
}

bool CClient::IsDGIpv6(const Ipv6Key& addr) const noexcept {
  return addr == DgIpv6 || (Ipv6Router && addr == Ipv6Router->Ipv6);
}

uint16_t CClient::GetIPv6MTU() const noexcept {
  if (Ipv6Router && Ipv6Router->Mtu != 0) return Ipv6Router->Mtu;
  return kDefaultMtu;
}

Result<void> CClient::UpdateIPv4(const Ipv4Key& v) {
  return Ns->UpdateClientIpv4(this, v);
}
Result<void> CClient::UpdateIPv6(const Ipv6Key& v) {
  return Ns->UpdateClientIpv6(this, v);
}
Result<void> CClient::UpdateDIPv6(const Ipv6Key& v) {
  return Ns->UpdateClientDIpv6(this, v);
}

void CClient::UpdateDgIpv4(const Ipv4Key& v) {
  Ipv4Key old = DgIpv4;
  DgIpv4 = v;
  Ipv4Key now = v;
  PlugCtx.BroadcastMsg(nullptr, "update_dgipv4", &old, &now);
}

bool CClient::IsUnicastToMe(std::span<const uint8_t> frame) const noexcept {
  return frame.size() > 6 && std::memcmp(frame.data(), Mac.b.data(), 6) == 0;
}

L2Header CClient::GetL2Header(bool broadcast, uint16_t ethertype) const noexcept {
  static const CTunnelKey kNoTunnel{};
  return makeL2Header(broadcast, Mac, Ns != nullptr ? Ns->Key : kNoTunnel, ethertype);
}

CClientInfo CClient::GetInfo() const {
  CClientInfo i;
  i.Mac = Mac;
  i.Ipv4 = Ipv4;
  i.DgIpv4 = DgIpv4;
  i.Ipv4Mtu = MTU;
  i.Ipv6Local = GetIpv6LocalLink();
  i.Ipv6Slaac = GetIpv6Slaac().value_or(Ipv6Key{});
  i.Ipv6 = Ipv6;
  i.DgIpv6 = DgIpv6;
  i.DhcpIpv6 = Dhcpv6;
  i.Ipv6ForceDGW = Ipv6ForceDGW;
  i.Ipv6ForcedgMac = Ipv6ForcedgMac;
  i.Ipv4ForceDGW = ForceDGW;
  i.Ipv4ForcedgMac = Ipv4ForcedgMac;
  i.DGW = DGW;
  i.Ipv6Router = Ipv6Router;
  i.Ipv6DGW = Ipv6DGW;
  i.PlugNames = PlugCtx.GetAllPlugNames();
  return i;
}

}  // namespace zel
