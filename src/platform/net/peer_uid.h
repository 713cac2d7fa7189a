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

namespace detail {
// The same answer read from the kernel's text tables (/proc/net/tcp and
// tcp6): what PeerUid falls back to where the socket table cannot be asked
// (a kernel without its diagnostics module).
std::optional<uid_t> PeerUidFromTables(int accepted_fd);
}  // namespace detail

}  // namespace platform::net
