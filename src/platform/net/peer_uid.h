#pragma once
// Who is at the other end of a TCP connection made on this machine: the user
// that owns the connecting socket, asked of the kernel's socket table
// (NETLINK_SOCK_DIAG) by the connection's two addresses.
#include <sys/types.h>

#include <optional>

namespace platform::net {

// The owner of the socket that connected to the accepted socket `fd`, when
// that socket lives in this network namespace and still belongs to a process
// (a socket its program has already closed has no owner any more). nullopt
// otherwise, or when the kernel cannot be asked.
std::optional<uid_t> PeerUid(int accepted_fd);

}  // namespace platform::net
