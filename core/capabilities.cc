/*
 * Reads the calling thread's capability sets with a raw capget system call and tests one bit of
 * the effective set.
 */
#include "core/capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zel {

bool HasEffectiveCapability(int cap) noexcept {
  if (cap < 0 || cap >= 64) return false;
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;  // the calling thread
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The 64 possible bits span two 32-bit words: cap 37 is word 1, bit 5.
  const unsigned word = static_cast<unsigned>(cap) / 32;
  const unsigned bit = static_cast<unsigned>(cap) % 32;
  return (data[word].effective >> bit) & 1U;
}

}  // namespace zel
