#pragma once
// Name look-up for the socket code of every layer (the log writers included,
// which stand on nothing but base): the resolver's list, owned, with its
// result code, so each caller words a failure its own way.
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace base {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct AddrInfoResult {
  AddrInfoList list;  // empty on failure
  int rc = 0;         // getaddrinfo's result: 0, or an EAI_* code
};

// Looks `host` (empty: this machine's loopback, as a null node gives without
// AI_PASSIVE) and `service` (null: none) up with the given family, socket type
// and flags.
inline AddrInfoResult LookupAddr(const std::string& host, const char* service, int family, int socktype,
                                 int flags = 0) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service, &hints, &found);
  return {AddrInfoList(found), rc};
}

}  // namespace base
