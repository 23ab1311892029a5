// Asking the kernel whether this process may do a privileged thing, rather than whether
// it runs as root: a service user granted a capability (ambient capabilities under
// systemd, setpriv, file capabilities) may do what root may for that capability, and a
// root process stripped of one may not.
//
// Thread-safe: reads the calling thread's effective set (the process's threads share it
// unless one changes its own).
#pragma once

namespace zel {

// True when `cap` (a CAP_* number from <linux/capability.h>) is in the calling thread's
// effective capability set. False when the kernel cannot be asked.
bool HasEffectiveCapability(int cap) noexcept;

}  // namespace zel
