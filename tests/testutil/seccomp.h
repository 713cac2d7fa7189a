#pragma once
// Refusing a system call to the calling thread, to see how the code under
// test takes a kernel or sandbox that does not allow it.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace testutil {

// Makes the system call `nr` fail with EPERM for the calling thread (and what
// it starts) for good: every call, or only those whose first argument is
// `only` (one command of a multiplexed call). False when the filter cannot be
// set. Run it on a thread of its own: the refusal cannot be lifted.
inline bool RefuseSyscall(long nr, int only = -1) {
  const bool all = only < 0;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      // Either way to the refusal for every call; past it for another command.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(only), 0, static_cast<uint8_t>(all ? 0 : 1)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace testutil
