#include "core/capabilities.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel {
namespace {

// The check follows the effective set: a root child that drops CAP_NET_RAW from it is
// told no for that capability and the same as before for another.
TEST(Capabilities, FollowsTheEffectiveSet) {
  EXPECT_FALSE(HasEffectiveCapability(-1));
  EXPECT_FALSE(HasEffectiveCapability(64));
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop capabilities in a child";
  }
  ASSERT_TRUE(HasEffectiveCapability(CAP_NET_RAW));
  const bool adminBefore = HasEffectiveCapability(CAP_NET_ADMIN);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Drop CAP_NET_RAW from the effective set only, through capset.
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &h, d) != 0) _exit(2);
    d[CAP_NET_RAW / 32].effective &= ~(1U << (CAP_NET_RAW % 32));
    if (syscall(SYS_capset, &h, d) != 0) _exit(3);
    const bool raw = HasEffectiveCapability(CAP_NET_RAW);
    const bool admin = HasEffectiveCapability(CAP_NET_ADMIN);
    _exit(!raw && admin == adminBefore ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zel
