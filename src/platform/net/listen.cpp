/*
 * Opens a TCP listening socket in order (socket, address reuse, the IPv6-only choice, bind,
 * listen) and returns either the open socket or the step that failed. Every failure goes through
 * one lambda, so the fd is empty exactly when failed is set.
 */
#include "platform/net/listen.h"

#include <netinet/in.h>

#include <cerrno>

namespace platform::net {

Listener ListenTCP(const sockaddr_storage& addr, socklen_t len, bool dual) {
  Listener l;
  l.fd.reset(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Copies errno before resetting the descriptor, because closing it could overwrite the failing
  // call's errno.
  auto fail = [&l](ListenStep step) {
    l.failed = step;
    l.err = errno;
    l.fd.reset();
    return std::move(l);
  };
  if (!l.fd) return fail(ListenStep::kSocket);
  const int on = 1;
  ::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (addr.ss_family == AF_INET6) {
    const int v6only = dual ? 0 : 1;
    ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(l.fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return fail(ListenStep::kBind);
  if (::listen(l.fd.get(), SOMAXCONN) != 0) return fail(ListenStep::kListen);
  return l;
}

}  // namespace platform::net
