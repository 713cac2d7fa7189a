/*
 * Reads a socket's own or peer name into an IpPort with the port in host order. Both lookups share
 * NameOf, which fills a sockaddr_storage big enough for either family, and FromStorage, which
 * converts it.
 */
#include "platform/net/sockaddr.h"

#include <netinet/in.h>

#include <cstring>

namespace platform::net {
namespace {

std::optional<IpPort> FromStorage(const sockaddr_storage& ss) {
  IpPort out;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    out.family = AF_INET;
    std::memcpy(out.addr.data(), &a.sin_addr, 4);
    out.port = ntohs(a.sin_port);
    return out;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    out.port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(out.addr.data(), &a.sin6_addr.s6_addr[12], 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.addr.data(), &a.sin6_addr, 16);
    }
    return out;
  }
  // Any other family, such as AF_UNIX, has no IP address.
  return std::nullopt;
}

template <class GetName>
std::optional<IpPort> NameOf(int fd, GetName get) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return FromStorage(ss);
}

}  // namespace

std::optional<IpPort> LocalOf(int fd) { return NameOf(fd, ::getsockname); }
std::optional<IpPort> PeerOf(int fd) { return NameOf(fd, ::getpeername); }

}  // namespace platform::net
