#include "platform/net/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/sockaddr.h"

namespace platform::net {
namespace {

struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

void PutId(inet_diag_sockid& id, const IpPort& src, const IpPort& dst) {
  std::memcpy(id.idiag_src, src.addr.data(), src.family == AF_INET ? 4 : 16);
  std::memcpy(id.idiag_dst, dst.addr.data(), dst.family == AF_INET ? 4 : 16);
  id.idiag_sport = htons(src.port);
  id.idiag_dport = htons(dst.port);
  id.idiag_if = 0;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

}  // namespace

std::optional<uid_t> PeerUid(int accepted_fd) {
  // The connecting socket has the peer's address as its own and ours as its peer.
  auto peer = PeerOf(accepted_fd);
  auto local = LocalOf(accepted_fd);
  if (!peer || !local || peer->family != local->family) return std::nullopt;

  Socket nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return std::nullopt;
  timeval tv{1, 0};  // the kernel answers at once; never hang a request on it
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg{};
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, no dump
  msg.hdr.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(peer->family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  PutId(msg.req.id, *peer, *local);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != msg.hdr.nlmsg_seq || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A socket whose program closed it (or one the kernel keeps only for its
    // last packets) has no inode and reads as owned by root: it proves nothing.
    if (d->idiag_inode == 0) return std::nullopt;
    if (d->idiag_state == TCP_LISTEN || d->idiag_state == TCP_TIME_WAIT) return std::nullopt;
    if (d->id.idiag_sport != msg.req.id.idiag_sport || d->id.idiag_dport != msg.req.id.idiag_dport) {
      return std::nullopt;
    }
    return static_cast<uid_t>(d->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace platform::net
