#include "client/share/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>
#include <unordered_map>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "base/cores.h"
#include "base/addrinfo.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "logs/log.h"
#include "platform/net/listen.h"
#include "platform/net/own_dials.h"
#include "platform/sys/state_file.h"
#include "platform/sys/worker_pool.h"

namespace share {

namespace {

using base::ErrnoText;
using base::Fd;

base::Error opError(std::string_view op, std::string_view path, int e) {
  return base::Error(base::OpError(op, path, e));
}

// A decimal port 0..65535; the addresses here are always written with "%d".
bool parsePort(const std::string& s, uint16_t& out) {
  if (s.empty()) {
    out = 0;
    return true;
  }
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
    if (v > 65535) return false;
  }
  out = uint16_t(v);
  return true;
}

struct Family {
  bool v4 = true;
  bool v6 = true;
};

bool networkFamily(const std::string& network, Family& f) {
  if (network == "tcp") {
    f = {true, true};
  } else if (network == "tcp4") {
    f = {true, false};
  } else if (network == "tcp6") {
    f = {false, true};
  } else {
    return false;
  }
  return true;
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
  std::string String() const {
    char buf[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    return base::JoinHostPort(buf, std::to_string(port));
  }
};

Endpoint wildcard(int family, uint16_t port) {
  Endpoint e;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    e.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    e.len = sizeof(sockaddr_in6);
  }
  return e;
}

Endpoint loopback(int family, uint16_t port) {
  Endpoint e = wildcard(family, port);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&e.addr)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_addr = in6addr_loopback;
  }
  return e;
}

bool isUnspecified(const Endpoint& e) {
  if (e.family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&e.addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&e.addr)->sin6_addr);
}

// Resolves a host (address literal, with an IPv6 zone, or name) to the
// addresses of the families the network allows, in the resolver's order.
base::Error resolve(const std::string& host, uint16_t port, Family fam, std::vector<Endpoint>& out) {
  // Never called with an empty host: the callers take that as the wildcard
  // or loopback themselves.
  const std::string service = std::to_string(port);
  const int family = fam.v4 && fam.v6 ? AF_UNSPEC : fam.v4 ? AF_INET : AF_INET6;
  const auto [res, rc] = base::LookupAddr(host, service.c_str(), family, SOCK_STREAM, AI_NUMERICSERV);
  if (rc != 0) {
    // A literal of the other family is "no suitable address", as is a name
    // that has addresses only of the other family.
    if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME || rc == EAI_NODATA) {
      in6_addr a6;
      in_addr a4;
      std::string bare = host.substr(0, host.find('%'));
      if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1 || inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        return base::Errorf("address %s: no suitable address found", host);
      }
      return base::Errorf("lookup %s: no such host", host);
    }
    return base::Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  for (const addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    out.push_back(e);
  }
  if (out.empty()) return base::Errorf("lookup %s: no such host", host);
  return {};
}

void setConnOptions(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int secs = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Checks the network name and splits "host:port"; errors read like
// "listen tcp: address ::1:0: too many colons in address".
base::Error parseAddress(std::string_view op, const std::string& network, const std::string& addr, Family& fam,
                         std::string& host, uint16_t& port) {
  if (!networkFamily(network, fam)) return base::Errorf("%s %s: unknown network %s", op, network, network);
  auto [hp, err] = base::SplitHostPort(addr);
  if (err) return base::Errorf("%s %s: %v", op, network, err);
  host = hp.host;
  if (!parsePort(hp.port, port)) return base::Errorf("%s %s: address %s: invalid port", op, network, hp.port);
  return {};
}

// Opens a listener for `network` ("tcp", "tcp4", "tcp6") on "host:port". An
// empty or unspecified host with "tcp" is the dual-stack wildcard; a name
// binds its first address, IPv4 preferred.
base::Result<int> listenTCP(const std::string& network, const std::string& addr) {
  base::Result<int> r{-1, {}};
  Family fam;
  std::string host;
  uint16_t port = 0;
  if ((r.err = parseAddress("listen", network, addr, fam, host, port))) return r;
  Endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = wildcard(fam.v6 ? AF_INET6 : AF_INET, port);
    dual = fam.v4 && fam.v6;
  } else {
    std::vector<Endpoint> eps;
    if (auto err = resolve(host, port, fam, eps)) {
      r.err = base::Errorf("listen %s: %v", network, err);
      return r;
    }
    ep = eps.front();
    for (const auto& e : eps) {
      if (e.family() == AF_INET) {
        ep = e;
        break;
      }
    }
    if (fam.v4 && fam.v6 && isUnspecified(ep)) {
      ep = wildcard(AF_INET6, port);
      dual = true;
    }
  }
  platform::net::Listener l = platform::net::ListenTCP(ep.addr, ep.len, dual);
  if (l.failed == platform::net::ListenStep::kSocket && dual && (l.err == EAFNOSUPPORT || l.err == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: the wildcard is IPv4 only.
    ep = wildcard(AF_INET, port);
    l = platform::net::ListenTCP(ep.addr, ep.len, false);
  }
  if (l.failed != platform::net::ListenStep::kNone) {
    r.err = base::Errorf("listen %s %s: %s: %s", network, addr, platform::net::StepName(l.failed), ErrnoText(l.err));
    return r;
  }
  r.value = l.fd.release();
  return r;
}

// What one read of a busy direction moves at most. The bytes are copied
// through the loop's buffer in large reads rather than spliced through a
// pipe: measured on loopback, spliced bytes go on in page-sized pieces that
// cost the receiving side twice the work per byte, and one stream moved about
// half again as fast copied.
constexpr size_t kCopyBuffer = 1024 * 1024;
// A direction's first read, and its read again once its receiver fell
// behind: what it holds for a slow receiver stays small unless the receiver
// has just been taking everything.
constexpr size_t kFirstRead = 64 * 1024;
// What a direction moves in one turn before the loop's other connections
// have theirs.
constexpr size_t kTurn = 1024 * 1024;
// Bytes a loop's directions may hold for slow receivers before their reads
// stay at kFirstRead: however many receivers stop taking bytes (a caller on
// the network that never reads, say), what the loop holds for them grows by
// at most kFirstRead each past this.
constexpr size_t kHeldBudget = 2 * 1024 * 1024;

}  // namespace

namespace proxy_detail {

using boost::asio::ip::tcp;
using boost::system::error_code;

struct Pair;

// How a rule's target is dialed, worked out once for the rule. An empty
// host or an address literal has the same addresses (or the same failure)
// for every connection; a literal with a zone names an interface, which may
// come and go, and is resolved for each connection, as is a name (on a
// worker).
struct DialPlan {
  enum Kind { kFixed, kZoned, kName };

  explicit DialPlan(const ProxyMeta& meta) : network(meta.Protocol) {
    const std::string addr = base::Sprintf("%s:%d", meta.ToIP, meta.ToPort);
    if ((err = parseAddress("dial", network, addr, fam, host, port))) return;
    if (host.empty()) {
      eps = {loopback(fam.v4 ? AF_INET : AF_INET6, port)};
      return;
    }
    in_addr a4;
    in6_addr a6;
    const size_t zone = host.find('%');
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      if (auto e = resolve(host, port, fam, eps)) err = base::Errorf("dial %s: %v", network, e);
      return;
    }
    kind = zone != std::string::npos && inet_pton(AF_INET6, host.substr(0, zone).c_str(), &a6) == 1 ? kZoned : kName;
  }

  Kind kind = kFixed;
  std::string network;
  Family fam;
  std::string host;
  uint16_t port = 0;
  std::vector<Endpoint> eps;  // kFixed: the addresses
  base::Error err;            // kFixed: why no connection can be dialed
};

// One event loop and the forwarded connections it moves the bytes of: its
// thread holds them all, whatever their number.
struct Loop {
  explicit Loop(platform::sys::WorkerPool& resolver)
      : guard(boost::asio::make_work_guard(io)), resolver(resolver) {
    // The loop's own descriptors are all made here, not with its first
    // connection.
    boost::asio::steady_timer warm(io);
    loop = std::thread([this] { io.run(); });
  }

  // Runs `fn` on the loop and waits for it.
  void RunOnLoop(std::function<void()> fn) {
    if (!loop.joinable()) return;
    std::promise<void> done;
    boost::asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Ends every forwarded connection; no new one starts here.
  void CloseAll();
  // Ends the loop once the look-ups that report to it are done.
  void Join() {
    if (!loop.joinable()) return;
    RunOnLoop([this] { guard.reset(); });
    loop.join();
  }

  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  platform::sys::WorkerPool& resolver;
  std::atomic<int> load{0};  // connections placed here and not yet closed
  // Loop-thread only from here on.
  bool stopping = false;
  std::unordered_map<Pair*, std::shared_ptr<Pair>> pairs;
  std::array<char, kCopyBuffer> buf;  // every copy passes through here, one at a time
  size_t held = 0;  // bytes the directions hold for their receivers
  std::thread loop;
};

// The forwarded connections of one manager: a few event loops (a fixed
// number, whatever the connections' number) share the connections that the
// rules accept, each going to the loop that forwards the fewest; name
// look-ups of targets run on a few workers.
struct Forwards {
  Forwards() {
    const size_t n = base::HelperThreads();
    for (size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(resolver));
  }
  ~Forwards() { Stop(); }

  // The loop for the next rule, in turn.
  Loop& Next() { return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }

  // The loop for a connection accepted on `here`: the one forwarding the
  // fewest, `here` when it is among them (no hand-over between threads).
  // The connection counts at once, so that a burst of accepts spreads.
  Loop& Place(Loop& here) {
    Loop* best = &here;
    int fewest = here.load.load(std::memory_order_relaxed);
    for (auto& l : loops) {
      const int n = l->load.load(std::memory_order_relaxed);
      if (n < fewest) {
        best = l.get();
        fewest = n;
      }
    }
    best->load.fetch_add(1, std::memory_order_relaxed);
    return *best;
  }

  // Ends every forwarded connection and the loops.
  void Stop() {
    for (auto& l : loops) l->CloseAll();
    resolver.Join();  // look-ups still under way report to their loops, which drop them
    for (auto& l : loops) l->Join();
  }

  platform::sys::WorkerPool resolver{4};
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
};

// One forwarded connection: the accepted client and the target we dialed.
// Bytes move in each direction as they come; a direction holds memory only
// while the other side does not take what was read.
struct Pair : std::enable_shared_from_this<Pair> {
  struct Dir {
    tcp::socket* src;
    tcp::socket* dst;
    bool up;           // client to target
    std::string held;  // read but not yet taken by dst
    size_t read = kFirstRead;  // what the next read asks for
  };

  Pair(Loop& f, std::shared_ptr<const ProxyMeta> meta, std::shared_ptr<const DialPlan> plan, int family, Fd fd)
      : f(f), meta(std::move(meta)), plan(std::move(plan)), client(f.io), target(f.io) {
    error_code ec;
    client.assign(family == AF_INET ? tcp::v4() : tcp::v6(), fd.get(), ec);
    if (!ec) fd.release();
  }

  static int familyOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family;
  }

  void Dial();
  void Dialed(const base::Error& err);
  void Connect(size_t i);
  void Forward();
  void Pump(Dir& d);
  void Hold(Dir& d);
  // Runs next(d) once sock is ready for what (read or write); a failed
  // wait closes the pair.
  void When(tcp::socket& sock, tcp::socket::wait_type what, Dir& d, void (Pair::*next)(Dir&));
  void Ended(Dir& d);
  void Close();

  Loop& f;
  std::shared_ptr<const ProxyMeta> meta;
  std::shared_ptr<const DialPlan> plan;
  tcp::socket client, target;
  // The target may be our own server: it must not take the connection for a
  // local caller's, whoever is at its far end. Made before the first byte is
  // passed on, ended before the socket closes.
  std::optional<platform::net::OwnDialMark> mark;
  std::vector<Endpoint> eps;                         // looked up for this connection
  const std::vector<Endpoint>* addrs = &eps;         // the target's addresses, in order
  base::Error first;  // of the dial attempts
  Dir upDir{&client, &target, true, {}};
  Dir downDir{&target, &client, false, {}};
  bool upEnded = false;
  bool closed = false;
};

void Loop::CloseAll() {
  RunOnLoop([this] {
    stopping = true;
    auto all = pairs;
    for (auto& [p, pair] : all) pair->Close();
  });
}

// The accepting side of one rule, on the loop.
struct Rule : std::enable_shared_from_this<Rule> {
  Rule(Forwards& all, std::shared_ptr<const ProxyMeta> meta, int family)
      : all(all),
        f(all.Next()),
        meta(std::move(meta)),
        plan(std::make_shared<const DialPlan>(*this->meta)),
        family(family),
        acceptor(f.io),
        backoff(f.io) {}

  void AcceptReady();
  void Admit(int fd);
  void End() {
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
  }

  Forwards& all;
  Loop& f;  // where the rule accepts
  std::shared_ptr<const ProxyMeta> meta;
  std::shared_ptr<const DialPlan> plan;
  int family;  // of the listener, and so of every accepted connection
  tcp::acceptor acceptor;
  boost::asio::steady_timer backoff;
  std::chrono::milliseconds delay{0};
  bool closed = false;
};

void Rule::AcceptReady() {
  for (int i = 0;; ++i) {
    if (closed) return;
    if (i == 256) {
      // More may be waiting, and they will not be announced again.
      boost::asio::post(f.io, [self = shared_from_this()] { self->AcceptReady(); });
      return;
    }
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      Admit(fd);
      continue;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
        if (self->closed) return;
        if (ec) return self->End();
        self->AcceptReady();
      });
      return;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM) {
      // Out of descriptors or memory for now: the rule keeps listening and
      // tries again a little later, without spinning on the connection.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      backoff.expires_after(delay);
      backoff.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->AcceptReady();
      });
      return;
    }
    // The listener itself failed: the rule accepts nothing more.
    return End();
  }
}

// The accepted socket has its options from the listener already.
void Rule::Admit(int fd) {
  Loop& to = all.Place(f);
  auto start = [&to, meta = meta, plan = plan, family = family](Fd fd) {
    auto pair = to.stopping ? nullptr : std::make_shared<Pair>(to, meta, plan, family, std::move(fd));
    if (!pair || !pair->client.is_open()) {
      to.load.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    to.pairs.emplace(pair.get(), pair);
    pair->Dial();
  };
  if (&to == &f) return start(Fd(fd));
  // A connection posted to a loop that has ended is closed with the handler.
  boost::asio::post(to.io, [start, fd = std::make_shared<Fd>(fd)] { start(std::move(*fd)); });
}

// Resolves the target (on a worker unless it is an address literal, which
// needs no look-up), then tries its addresses in order.
void Pair::Dial() {
  const DialPlan& p = *plan;
  if (p.kind == DialPlan::kFixed) {
    addrs = &p.eps;
    return Dialed(p.err);
  }
  auto lookup = [&p](std::vector<Endpoint>& eps) {
    auto err = resolve(p.host, p.port, p.fam, eps);
    return err ? base::Errorf("dial %s: %v", p.network, err) : base::Error();
  };
  if (p.kind == DialPlan::kZoned) return Dialed(lookup(eps));
  f.resolver.Post([self = shared_from_this(), lookup]() mutable {
    auto err = lookup(self->eps);
    auto& io = self->f.io;
    boost::asio::post(io, [self = std::move(self), err] {
      if (!self->closed) self->Dialed(err);
    });
  });
}

void Pair::Dialed(const base::Error& err) {
  if (err) {
    logs::Error("dial remote address fail: %v", err);
    return Close();
  }
  Connect(0);
}

void Pair::Connect(size_t i) {
  const std::vector<Endpoint>& eps = *addrs;
  if (i == eps.size()) {
    logs::Error("dial remote address fail: %v", first);
    return Close();
  }
  const Endpoint& ep = eps[i];
  auto failed = [this, i](int e) {
    if (!first) first = base::Errorf("dial %s %s: connect: %s", meta->Protocol, (*addrs)[i].String(), ErrnoText(e));
    error_code ignored;
    target.close(ignored);
    Connect(i + 1);
  };
  int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(errno);
  error_code ec;
  target.assign(ep.family() == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return failed(ec.value());
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return Forward();
  if (errno != EINPROGRESS) return failed(errno);
  target.async_wait(tcp::socket::wait_write, [self = shared_from_this(), failed](error_code ec) {
    if (self->closed) return;
    if (ec) return failed(ec.value());
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(self->target.native_handle(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    if (e != 0) return failed(e);
    self->Forward();
  });
}

void Pair::Forward() {
  mark.emplace(target.native_handle());
  setConnOptions(target.native_handle());
  Pump(upDir);
  if (!closed) Pump(downDir);
}

// Moves what src has to dst until src has nothing more for now; what dst
// does not take at once is held and passed on as dst drains. A direction
// whose receiver takes every read whole reads more at a time, up to the
// loop's buffer; once the receiver falls behind it starts small again.
void Pair::Pump(Dir& d) {
  const int src = d.src->native_handle();
  const int dst = d.dst->native_handle();
  size_t turn = 0;
  for (int round = 0; round < 16 && turn < kTurn; ++round) {
    const size_t want = f.held < kHeldBudget ? d.read : kFirstRead;
    ssize_t n = ::recv(src, f.buf.data(), want, MSG_DONTWAIT);
    if (n == 0) return Ended(d);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return When(*d.src, tcp::socket::wait_read, d, &Pair::Pump);
      return Close();
    }
    ssize_t m = ::send(dst, f.buf.data(), size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (m == n) {
      turn += size_t(n);
      if (size_t(n) == d.read) d.read = std::min(2 * d.read, kCopyBuffer);
      continue;
    }
    if (m < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Close();
    if (m < 0) m = 0;
    d.held.assign(f.buf.data() + m, size_t(n - m));
    f.held += d.held.size();
    d.read = kFirstRead;
    return Hold(d);
  }
  // A busy connection lets the others have their turn.
  boost::asio::post(f.io, [self = shared_from_this(), &d] {
    if (!self->closed) self->Pump(d);
  });
}

// Writes what the direction holds as dst drains, then goes on pumping.
void Pair::Hold(Dir& d) {
  boost::asio::async_write(*d.dst, boost::asio::buffer(d.held), [self = shared_from_this(), &d](error_code ec, size_t) {
    if (self->closed) return;
    if (ec) return self->Close();
    self->f.held -= d.held.size();
    std::string().swap(d.held);
    self->Pump(d);
  });
}

void Pair::When(tcp::socket& sock, tcp::socket::wait_type what, Dir& d, void (Pair::*next)(Dir&)) {
  sock.async_wait(what, [self = shared_from_this(), &d, next](error_code ec) {
    if (self->closed) return;
    if (ec) return self->Close();
    (self.get()->*next)(d);
  });
}

void Pair::Ended(Dir& d) {
  if (d.up) {
    // The client is done sending: the target learns it as a half-close and
    // may still answer.
    upEnded = true;
    ::shutdown(target.native_handle(), SHUT_WR);
    return;
  }
  // The target's side ended: so does the forwarded connection.
  Close();
}

void Pair::Close() {
  if (closed) return;
  closed = true;
  f.held -= upDir.held.size() + downDir.held.size();
  mark.reset();
  error_code ignored;
  target.close(ignored);
  client.close(ignored);
  auto self = shared_from_this();
  f.pairs.erase(this);
  f.load.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace proxy_detail

// ---- ProxyMeta ----

std::string ProxyMeta::Key() const {
  return base::Sprintf("%s://%s:%d=>%s:%d", Protocol, FromIP, FromPort, ToIP, ToPort);
}

// ---- Proxy ----

using proxy_detail::Forwards;
using proxy_detail::Rule;

Proxy::Proxy(std::shared_ptr<const ProxyMeta> meta, int listener, std::shared_ptr<Forwards> forwards)
    : meta_(std::move(meta)), forwards_(std::move(forwards)), listener_(listener) {}

Proxy::~Proxy() {
  Close();
  if (listener_ >= 0) ::close(listener_);  // never started
}

void Proxy::Start() {
  const int family = proxy_detail::Pair::familyOf(listener_);
  auto rule = std::make_shared<Rule>(*forwards_, meta_, family);
  boost::system::error_code ec;
  rule->acceptor.assign(family == AF_INET ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), listener_, ec);
  if (ec) return;
  ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
  setConnOptions(listener_);  // every accepted connection has them from here
  listener_ = -1;             // the rule's acceptor holds it now
  rule_ = rule;
  boost::asio::post(rule->f.io, [rule] { rule->AcceptReady(); });
}

void Proxy::Close() {
  auto rule = std::exchange(rule_, nullptr);
  if (!rule) return;
  // Closed on the loop, and the port is free when this returns.
  rule->f.RunOnLoop([&] { rule->End(); });
}

// ---- ProxyManager ----

ProxyManager::ProxyManager(std::string appDir, base::Error appDirErr)
    : appDir_(std::move(appDir)), appDirErr_(std::move(appDirErr)), forwards_(std::make_shared<Forwards>()) {}

std::unique_ptr<ProxyManager> NewProxyManager(std::string appDir, base::Error appDirErr) {
  return std::make_unique<ProxyManager>(std::move(appDir), std::move(appDirErr));
}

ProxyManager::~ProxyManager() {
  std::map<std::string, std::unique_ptr<Proxy>> proxies;
  {
    std::lock_guard lock(proxiesMu_);
    proxies.swap(proxies_);
  }
  proxies.clear();  // closes every listener and joins its accepting thread
  forwards_->Stop();
}

std::string ProxyManager::proxyFile() const { return proxyFile_; }

void ProxyManager::Run(platform::http::ServeMux& mux) {
  loadFromDisk();
  mux.HandleFunc(
      "/proxy/add", [this](auto& req, auto& w) { HandleAddProxy(req, w); }, true);
  mux.HandleFunc(
      "/proxy/list", [this](auto& req, auto& w) { HandleListProxy(req, w); }, true);
  mux.HandleFunc(
      "/proxy/del", [this](auto& req, auto& w) { HandleDelProxy(req, w); }, true);
}

base::Error ProxyManager::AddProxy(std::shared_ptr<const ProxyMeta> meta) {
  auto [fd, err] = listenTCP(meta->Protocol, base::Sprintf("%s:%d", meta->FromIP, meta->FromPort));
  if (err) {
    // Whatever the cause, the user is told to pick another port.
    return base::Errorf("端口%d已被占用，请更换端口", meta->FromPort);
  }
  auto proxy = std::make_unique<Proxy>(meta, fd, forwards_);
  proxy->Start();
  std::unique_ptr<Proxy> replaced;
  {
    std::lock_guard lock(proxiesMu_);
    auto& slot = proxies_[meta->Key()];
    replaced = std::move(slot);
    slot = std::move(proxy);
  }
  return {};  // `replaced`, a rule of the same key that no longer listened, ends here
}

void ProxyManager::DelProxy(const ProxyMeta& meta) {
  std::unique_ptr<Proxy> removed;
  {
    std::lock_guard lock(proxiesMu_);
    auto it = proxies_.find(meta.Key());
    if (it == proxies_.end()) return;
    it->second->Close();
    removed = std::move(it->second);
    proxies_.erase(it);
  }
  // `removed` joins its accepting thread here, so the port is free on return.
}

std::vector<std::shared_ptr<const ProxyMeta>> ProxyManager::ListProxy() {
  std::lock_guard lock(proxiesMu_);
  std::vector<std::shared_ptr<const ProxyMeta>> list;
  list.reserve(proxies_.size());
  for (const auto& [key, proxy] : proxies_) list.push_back(proxy->meta());
  return list;
}

namespace {

// Replaces the file at `path` with `text` as one whole document (see
// ReplaceStateFile), the failures named after the temporary file.
// `createFailed` tells a failure to create the temporary file from the later ones.
base::Error replaceFile(const std::string& path, const std::string& text, bool& createFailed) {
  using platform::sys::StateFileStep;
  const platform::sys::StateFileError e = platform::sys::ReplaceStateFile(path, text);
  createFailed = e.step == StateFileStep::kCreate;
  switch (e.step) {
    case StateFileStep::kNone: return {};
    case StateFileStep::kCreate: return opError("open", e.tmp, e.err);
    case StateFileStep::kWrite: return opError("write", e.tmp, e.err);
    case StateFileStep::kSync: return opError("sync", e.tmp, e.err);
    case StateFileStep::kClose: return opError("close", e.tmp, e.err);
    case StateFileStep::kRename: return base::Errorf("rename %s %s: %s", e.tmp, path, ErrnoText(e.err));
  }
  return {};
}

}  // namespace

base::Error ProxyManager::save() {
  // One save at a time, from snapshot to rename: the newest table is the one
  // that lands last.
  std::lock_guard lock(saveMu_);
  auto list = ListProxy();
  auto [text, encodeErr] = base::TryEncodeJson(list);
  if (encodeErr) {
    logs::Warn("save to disk fail: %v", encodeErr);
    return encodeErr;
  }
  bool createFailed = false;
  base::Error err = replaceFile(proxyFile_, text, createFailed);
  if (err && createFailed) logs::Warn("create temp file fail: %v", err);
  return err;
}

void ProxyManager::loadFromDisk() {
  std::string dir = appDir_;
  if (appDirErr_) {
    logs::Warn("get quorvane app dir fail: %v", appDirErr_);
    dir = ".";
  }
  std::string path = base::JoinPath({dir, "proxy.json"});
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // First start (or a file that cannot be opened): begin with an empty list.
    // Only a file that cannot be made at all gives the path up; a failed
    // write (a full disk) does not, so the next save writes the file whole.
    bool createFailed = false;
    if (auto err = replaceFile(path, "[]", createFailed); err && createFailed) {
      logs::Warn("create proxy.json fail: %v", err);
      return;
    }
    proxyFile_ = path;
    return;
  }
  proxyFile_ = path;

  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      logs::Warn("read proxy.json fail: %v", opError("read", path, errno));
      return;
    }
    content.append(buf, size_t(n));
  }
  fd.reset();

  // Elements that are not rule objects (null, numbers, texts, lists) are
  // skipped; a rule object that does not decode fails the whole load.
  std::vector<base::RawJson> elements;
  if (auto err = base::DecodeJson(content, elements)) {
    logs::Warn("parse proxy fail: %v", err);
    return;
  }
  std::vector<std::shared_ptr<const ProxyMeta>> rules;
  for (const auto& element : elements) {
    const std::string& t = element.text;
    size_t first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || t[first] != '{') continue;
    auto meta = std::make_shared<ProxyMeta>();
    if (auto err = base::DecodeJson(t, *meta)) {
      logs::Warn("parse proxy fail: %v", err);
      return;
    }
    rules.push_back(std::move(meta));
  }
  for (const auto& meta : rules) {
    if (auto err = AddProxy(meta)) logs::Error("proxy for %s fail: %v", meta->Key(), err);
  }
}

// ---- routes ----

namespace {

base::Result<std::shared_ptr<const ProxyMeta>> readRule(platform::http::Request& req) {
  base::Result<std::shared_ptr<const ProxyMeta>> r;
  auto [body, err] = req.ReadBody();
  if (err) {
    r.err = err;
    return r;
  }
  auto meta = std::make_shared<ProxyMeta>();
  if (auto derr = base::DecodeJson(body, *meta)) {
    r.err = derr;
    return r;
  }
  r.value = std::move(meta);
  return r;
}

}  // namespace

void ProxyManager::HandleAddProxy(platform::http::Request& req, platform::http::ResponseWriter& w) {
  auto [meta, err] = readRule(req);
  if (!err) err = AddProxy(meta);
  if (!err) err = save();
  Response(w, nullptr, err);
}

void ProxyManager::HandleListProxy(platform::http::Request&, platform::http::ResponseWriter& w) {
  Response(w, ListProxy(), {});
}

void ProxyManager::HandleDelProxy(platform::http::Request& req, platform::http::ResponseWriter& w) {
  auto [meta, err] = readRule(req);
  if (!err) {
    DelProxy(*meta);
    err = save();
  }
  Response(w, nullptr, err);
}

}  // namespace share
