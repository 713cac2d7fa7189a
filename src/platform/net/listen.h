#pragma once
// Opening a TCP listener on a resolved socket address: the one sequence every
// server of this process uses (socket, address reuse, the IPv6-only choice,
// bind, listen). Callers resolve the address and word the failures their own way.
#include <sys/socket.h>

#include "base/fd.h"

namespace platform::net {

// The step of opening a listener that failed.
enum class ListenStep { kNone, kSocket, kBind, kListen };

// "socket", "bind" or "listen": the word the failure texts name the step with.
inline const char* StepName(ListenStep step) {
  switch (step) {
    case ListenStep::kSocket: return "socket";
    case ListenStep::kBind: return "bind";
    case ListenStep::kListen: return "listen";
    default: return "";
  }
}

struct Listener {
  base::Fd fd;  // the listening socket; empty on failure
  ListenStep failed = ListenStep::kNone;
  int err = 0;  // the errno value of the failing step
};

// Listens on `addr` (AF_INET or AF_INET6, `len` bytes) with a backlog of
// SOMAXCONN, the address reusable at once after a restart. An IPv6 listener
// takes IPv4 callers too when `dual` is set, and only IPv6 callers otherwise.
Listener ListenTCP(const sockaddr_storage& addr, socklen_t len, bool dual);

}  // namespace platform::net
