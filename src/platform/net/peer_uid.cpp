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
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "platform/net/sockaddr.h"

namespace platform::net {
namespace {

// What a table lookup gives: an owner, or no owner (the socket is unknown or
// closed), or no answer at all (the table cannot be asked).
struct Lookup {
  bool answered = false;
  std::optional<uid_t> uid;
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

// Asks the kernel's socket table for the one socket whose own address is
// `src` and whose peer is `dst`. An error reply counts as no answer: a kernel
// without the TCP part of the table says "no such entry" too.
Lookup FromSocketTable(const IpPort& src, const IpPort& dst) {
  Lookup out;
  base::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return out;
  timeval tv{1, 0};  // the kernel answers at once; never hang a request on it
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg{};
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, no dump
  msg.hdr.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(src.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  PutId(msg.req.id, src, dst);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return out;

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return out;
  int len = static_cast<int>(n);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, len) || h->nlmsg_seq != msg.hdr.nlmsg_seq || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return out;
  }
  out.answered = true;
  const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // A socket whose program closed it (or one the kernel keeps only for its
  // last packets) has no inode and may read as root's: it proves nothing.
  if (d->idiag_inode == 0 || d->idiag_state == TCP_LISTEN || d->idiag_state == TCP_TIME_WAIT) return out;
  if (d->id.idiag_sport != msg.req.id.idiag_sport || d->id.idiag_dport != msg.req.id.idiag_dport) return out;
  out.uid = static_cast<uid_t>(d->idiag_uid);
  return out;
}

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits and a port (IPv6): each
// group of 8 digits is 4 address bytes as the kernel's memory holds them.
std::optional<IpPort> ParseTableAddress(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon != 8 && colon != 32) return std::nullopt;
  IpPort out;
  out.family = colon == 8 ? AF_INET : AF_INET6;
  for (size_t i = 0; i < colon; i += 8) {
    uint32_t word = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 8, word, 16);
    if (ec != std::errc() || p != text.data() + i + 8) return std::nullopt;
    std::memcpy(out.addr.data() + i / 2, &word, 4);
  }
  auto [p, ec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), out.port, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // A mapped IPv4 address reads as IPv4, as the socket names do.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (out.family == AF_INET6 && std::memcmp(out.addr.data(), kMapped, 12) == 0) {
    std::memmove(out.addr.data(), out.addr.data() + 12, 4);
    std::memset(out.addr.data() + 4, 0, 12);
    out.family = AF_INET;
  }
  return out;
}

// The same question put to the text tables, line by line.
Lookup FromTextTables(const IpPort& src, const IpPort& dst) {
  Lookup out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    out.answered = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local remote st queues timer retransmits uid timeout inode ...
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (ParseTableAddress(local) != src || ParseTableAddress(remote) != dst) continue;
      // No inode: closed by its program; 0A and 06: listening, time-wait.
      if (inode == "0" || st == "0A" || st == "06") return out;
      uid_t owner = 0;
      auto [p, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
      if (ec == std::errc() && p == uid.data() + uid.size()) out.uid = owner;
      return out;
    }
  }
  return out;
}

// The connecting socket has the peer's address as its own and ours as its peer.
template <class Ask>
std::optional<uid_t> AskAbout(int accepted_fd, Ask ask) {
  auto peer = PeerOf(accepted_fd);
  auto local = LocalOf(accepted_fd);
  if (!peer || !local || peer->family != local->family) return std::nullopt;
  return ask(*peer, *local);
}

}  // namespace

std::optional<uid_t> PeerUid(int accepted_fd) {
  return AskAbout(accepted_fd, [](const IpPort& src, const IpPort& dst) {
    Lookup found = FromSocketTable(src, dst);
    if (!found.answered) found = FromTextTables(src, dst);
    return found.uid;
  });
}

namespace detail {

std::optional<uid_t> PeerUidFromTables(int accepted_fd) {
  return AskAbout(accepted_fd, [](const IpPort& src, const IpPort& dst) { return FromTextTables(src, dst).uid; });
}

}  // namespace detail
}  // namespace platform::net
