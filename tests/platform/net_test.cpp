// The peer-owner lookup and the own-dial registry, on real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/fd.h"
#include "platform/net/listen.h"
#include "platform/net/own_dials.h"
#include "platform/net/peer_uid.h"

namespace {

using platform::net::IsOwnDial;
using platform::net::OwnDialMark;
using platform::net::PeerUid;

using base::Fd;

// A listener on a loopback address of `family` (AF_INET6 with `dual` takes
// IPv4 callers too, shown in their mapped form).
struct Listener {
  Fd fd;
  int family;
  uint16_t port = 0;
  Listener(int fam, bool dual = false) : family(fam) {
    sockaddr_storage ss{};
    socklen_t len;
    if (fam == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = dual ? in6addr_any : in6addr_loopback;
      len = sizeof a;
    }
    platform::net::Listener l = platform::net::ListenTCP(ss, len, dual);
    EXPECT_EQ(l.failed, platform::net::ListenStep::kNone) << l.err;
    fd = std::move(l.fd);
    len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(fam == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    self = ss;
    selfLen = len;
  }
  sockaddr_storage self{};
  socklen_t selfLen = 0;
  Fd Accept() { return Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A socket of `family` made while this thread's file-system user is `uid`
// (the kernel records that user as the socket's owner), connected to port;
// an IPv6 socket with `mapped` dials IPv4's loopback in its mapped form.
Fd Dial(int family, uint16_t port, uid_t uid = 0, bool mapped = false) {
  int fd = -1;
  std::thread([&] {
    // The raw call changes this thread alone.
    const long old = ::syscall(SYS_setfsuid, uid);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::syscall(SYS_setfsuid, old);
  }).join();
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    if (mapped) inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    len = sizeof a;
  }
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  return Fd(fd);
}

bool Root() { return ::geteuid() == 0; }

// The lookup, and the text-table one it falls back to, give the same answers.
struct Lookup {
  const char* name;
  std::optional<uid_t> (*fn)(int);
};
const Lookup kLookups[] = {{"socket table", PeerUid}, {"text tables", platform::net::detail::PeerUidFromTables}};

// A dual listener takes IPv4 callers; a second listener on a taken address
// says that binding failed, and why.
TEST(ListenTCP, DualStackAndATakenAddress) {
  Listener dual(AF_INET6, true);
  Fd v4 = Dial(AF_INET, dual.port);
  EXPECT_TRUE(dual.Accept());
  Listener v4only(AF_INET);
  const platform::net::Listener again = platform::net::ListenTCP(v4only.self, v4only.selfLen, false);
  EXPECT_FALSE(again.fd);
  EXPECT_EQ(again.failed, platform::net::ListenStep::kBind);
  EXPECT_EQ(again.err, EADDRINUSE);
  EXPECT_STREQ(platform::net::StepName(again.failed), "bind");
}

TEST(PeerUid, OwnerOfTheConnectingSocket) {
  if (!Root()) GTEST_SKIP() << "needs root to own sockets as other users";
  struct Case {
    const char* name;
    int listen_family;
    bool dual;
    int dial_family;
    bool mapped;
    uid_t owner;
  };
  const Case cases[] = {
      {"IPv4", AF_INET, false, AF_INET, false, 0},
      {"IPv4, another user", AF_INET, false, AF_INET, false, 10001},
      {"IPv6", AF_INET6, false, AF_INET6, false, 10002},
      {"IPv4 to a dual-stack listener", AF_INET6, true, AF_INET, false, 10003},
      {"IPv4 from an IPv6 socket", AF_INET, false, AF_INET6, true, 10004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l(c.listen_family, c.dual);
    Fd client = Dial(c.dial_family, l.port, c.owner, c.mapped);
    Fd accepted = l.Accept();
    ASSERT_GE(accepted.get(), 0);
    for (const auto& lookup : kLookups) {
      EXPECT_EQ(lookup.fn(accepted.get()), std::optional<uid_t>(c.owner)) << lookup.name;
    }
  }
}

TEST(PeerUid, NoOwnerOnceTheCallerClosedItsSocket) {
  if (!Root()) GTEST_SKIP() << "needs root to own sockets as other users";
  // Once closed, the caller's socket lingers in the kernel's table without an
  // owner and would read as root's.
  Listener l(AF_INET);
  Fd client = Dial(AF_INET, l.port, 10001);
  Fd accepted = l.Accept();
  client.reset();
  char c;
  EXPECT_EQ(::recv(accepted.get(), &c, 1, 0), 0);  // its end has arrived
  for (const auto& lookup : kLookups) EXPECT_EQ(lookup.fn(accepted.get()), std::nullopt) << lookup.name;
}

TEST(PeerUid, NotAConnectedIpSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  Listener l(AF_INET);
  for (const auto& lookup : kLookups) {
    EXPECT_EQ(lookup.fn(a.get()), std::nullopt) << lookup.name;
    EXPECT_EQ(lookup.fn(l.fd.get()), std::nullopt) << lookup.name;
    EXPECT_EQ(lookup.fn(-1), std::nullopt) << lookup.name;
  }
}

TEST(OwnDials, MarkedDialsOnlyWhileMarked) {
  for (bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "dual-stack listener" : "IPv4 listener");
    Listener l(dual ? AF_INET6 : AF_INET, dual);
    Fd mine = Dial(AF_INET, l.port);
    Fd other = Dial(AF_INET, l.port);
    Fd mine_in = l.Accept();
    Fd other_in = l.Accept();
    EXPECT_FALSE(IsOwnDial(mine_in.get()));
    {
      OwnDialMark mark(mine.get());
      EXPECT_TRUE(IsOwnDial(mine_in.get()));
      EXPECT_FALSE(IsOwnDial(other_in.get()));
      // A moved mark still holds; the one it left holds nothing.
      OwnDialMark moved(std::move(mark));
      { OwnDialMark gone(std::move(moved)); }
      EXPECT_FALSE(IsOwnDial(mine_in.get()));
      OwnDialMark again(mine.get());
      OwnDialMark twice(mine.get());
      { OwnDialMark ends(std::move(twice)); }
      EXPECT_TRUE(IsOwnDial(mine_in.get()));
    }
    EXPECT_FALSE(IsOwnDial(mine_in.get()));
    // The dialing socket itself is no accepted own dial.
    OwnDialMark mark(mine.get());
    EXPECT_FALSE(IsOwnDial(mine.get()));
  }
}

TEST(OwnDials, UnconnectedSocketsAreNeverMarked) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  OwnDialMark mark(s.get());
  EXPECT_FALSE(IsOwnDial(s.get()));
  EXPECT_FALSE(IsOwnDial(-1));
}

}  // namespace
