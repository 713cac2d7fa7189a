#pragma once
// Connections this process dials itself (port forwarding). Such a connection
// can reach the process's own server on a loopback address while carrying a
// caller from the network, so the server must be able to tell it apart from a
// local program:
//
//   int fd = ...connected...;
//   platform::net::OwnDialMark mark(fd);   // while the forwarding lasts
//   ...
//   // in the server, for an accepted socket:
//   if (platform::net::IsOwnDial(accepted_fd)) ...   // not a local caller
#include <memory>

namespace platform::net {

// Marks a connected socket this process dialed itself, for the mark's
// lifetime. The mark remembers the socket's two addresses, so it must end
// before the socket is closed (a later socket may reuse them).
class OwnDialMark {
 public:
  explicit OwnDialMark(int fd);
  ~OwnDialMark();
  OwnDialMark(OwnDialMark&&) noexcept;
  OwnDialMark& operator=(OwnDialMark&&) noexcept;
  OwnDialMark(const OwnDialMark&) = delete;
  OwnDialMark& operator=(const OwnDialMark&) = delete;

  struct Key;  // the two addresses of a marked socket

 private:
  std::unique_ptr<Key> key_;  // null when the socket had no two addresses
};

// True when the accepted socket's peer is a socket marked above: its peer
// address is the marked socket's local address and its own address is the
// one the marked socket dialed. A dial is marked only once its connect has
// returned, which may be after the server accepted it: ask when the first
// request arrives on the connection (the dialer sends nothing before its
// mark is made), never at accept time.
bool IsOwnDial(int accepted_fd);

}  // namespace platform::net
