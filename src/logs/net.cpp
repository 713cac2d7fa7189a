/*
 * Connects sockets for the network writers and holds two small things they share: the
 * date-and-time text they print and the process-wide CA file path. Dial sends "unix" to a path
 * connect; every TCP or UDP name goes to a lookup whose addresses are tried in order, and the
 * first socket that connects is returned. The CA path is one string guarded by one mutex, so
 * SetCAFile and CAFile may be called from any thread.
 */
#include "logs/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/addrinfo.h"
#include "base/errno_text.h"
#include "base/path.h"
#include "logs/logger.h"

namespace logs {

namespace {

// Used only in error text. An IPv6 address is bracketed, as in "[::1]:25", so the port's colon
// stays apart from the address's own colons.
std::string addrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &s6->sin6_addr, ip, sizeof ip);
    return std::string("[") + ip + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &s4->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(s4->sin_port));
}

base::Result<int> dialUnix(const std::string& path) {
  if (path.empty()) return {-1, base::Error("dial unix: missing address")};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path plus a terminating zero must fit in sun_path; sa was zeroed, so a path one byte
  // shorter than the array still ends in zero. A longer path is refused rather than cut.
  if (path.size() >= sizeof sa.sun_path) return {-1, base::Error("dial unix " + path + ": invalid argument")};
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, base::Error("dial unix " + path + ": socket: " + base::ErrnoText(errno))};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    return {-1, base::Error("dial unix " + path + ": connect: " + base::ErrnoText(e))};
  }
  return {fd, {}};
}

}  // namespace

base::Result<int> Dial(const std::string& network, const std::string& address) {
  if (network == "unix") return dialUnix(address);
  int family = AF_UNSPEC;
  int type = SOCK_STREAM;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    type = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    type = SOCK_DGRAM;
  } else {
    return {-1, base::Error("dial " + network + ": unknown network " + network)};
  }
  // The last character picks the family: "tcp4" gives AF_INET, "udp6" gives AF_INET6, and a bare
  // "tcp" or "udp" leaves AF_UNSPEC so the lookup may return either. network cannot be empty here,
  // because it matched a name above.
  if (network.back() == '4') family = AF_INET;
  if (network.back() == '6') family = AF_INET6;
  if (address.empty()) return {-1, base::Error("dial " + network + ": missing address")};

  auto [hp, err] = base::SplitHostPort(address);
  if (err) return {-1, base::Error("dial " + network + ": " + err.message())};
  const std::string& host = hp.host;
  const std::string& port = hp.port;

  // An empty host is this machine.
  const auto [list, rc] = base::LookupAddr(host, port.c_str(), family, type);
  if (rc != 0) {
    if (rc == EAI_SERVICE)
      return {-1, base::Error("dial " + network + ": lookup " + network + "/" + port + ": unknown port")};
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return {-1, base::Error("dial " + network + ": lookup " + host + ": no such host")};
    }
    return {-1, base::Error("dial " + network + ": lookup " + host + ": " + gai_strerror(rc))};
  }

  // Every address in turn; the first failure is the one reported.
  base::Error first;
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (!first)
        first = base::Error("dial " + network + " " + addrText(a->ai_addr) + ": socket: " + base::ErrnoText(errno));
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      const int e = errno;
      ::close(fd);
      if (!first)
        first = base::Error("dial " + network + " " + addrText(a->ai_addr) + ": connect: " + base::ErrnoText(e));
      continue;
    }
    if (type == SOCK_STREAM) {
      const int on = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    return {fd, {}};
  }
  // Reached when the lookup succeeded but returned no addresses.
  if (!first) first = base::Error("dial " + network + ": lookup " + host + ": no such host");
  return {-1, first};
}

// 15:04:05 local time on 2 January 2006 gives "2006-01-02 15:04:05". The localTime call inside
// formatDate is for the same second, so this one is answered from the per-thread cache.
std::string formatDateTime(Time when) {
  const LocalTime t = localTime(when);
  std::string out = formatDate(when);
  out.push_back(' ');
  itoa(out, t.hour, 2);
  out.push_back(':');
  itoa(out, t.minute, 2);
  out.push_back(':');
  itoa(out, t.second, 2);
  return out;
}

namespace {
std::mutex caMu;
std::string& caFile() {
  // Allocated once and never freed, so the string stays valid for a caller during process exit.
  static std::string* path = new std::string();
  return *path;
}
}  // namespace

void SetCAFile(std::string path) {
  std::lock_guard<std::mutex> lk(caMu);
  caFile() = std::move(path);
}

std::string CAFile() {
  std::lock_guard<std::mutex> lk(caMu);
  // Returns a copy made under the lock, so a later SetCAFile cannot change what the caller holds.
  return caFile();
}

}  // namespace logs
