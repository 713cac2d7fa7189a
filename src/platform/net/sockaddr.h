#pragma once
// The two ends of a TCP socket as comparable values. An IPv4 address that a
// dual-stack socket shows in its mapped IPv6 form is given as IPv4, so both
// ends of one connection read alike whatever the family of either socket.
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

namespace platform::net {

struct IpPort {
  int family = 0;                  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};  // 4 bytes used for AF_INET
  uint16_t port = 0;               // host order
  auto operator<=>(const IpPort&) const = default;
};

// The socket's own address (getsockname) and its peer's (getpeername);
// nullopt for a socket that is not an IP socket or not connected.
std::optional<IpPort> LocalOf(int fd);
std::optional<IpPort> PeerOf(int fd);

}  // namespace platform::net
