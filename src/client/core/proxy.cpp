#include "client/core/proxy.h"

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

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "logs/log.h"
#include "platform/net/own_dials.h"
#include "platform/sys/errno_text.h"

namespace core {

namespace {

using platform::sys::ErrnoText;

base::Error opError(std::string_view op, std::string_view path, int e) {
  return base::Error(platform::sys::OpError(op, path, e));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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
base::Error resolve(const std::string& host, uint16_t port, Family fam,
                    std::vector<Endpoint>& out) {
  addrinfo hints{};
  hints.ai_family = fam.v4 && fam.v6 ? AF_UNSPEC : fam.v4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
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
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    out.push_back(e);
  }
  freeaddrinfo(res);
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
  Fd fd(::socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd && dual && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: the wildcard is IPv4 only.
    ep = wildcard(AF_INET, port);
    dual = false;
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd) {
    r.err = base::Errorf("listen %s %s: socket: %s", network, addr, ErrnoText(errno));
    return r;
  }
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ep.family() == AF_INET6) {
    int v6only = dual ? 0 : 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    r.err = base::Errorf("listen %s %s: bind: %s", network, addr, ErrnoText(errno));
    return r;
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    r.err = base::Errorf("listen %s %s: listen: %s", network, addr, ErrnoText(errno));
    return r;
  }
  r.value = fd.release();
  return r;
}

}  // namespace

namespace proxy_detail {

// The forwarded connections of one manager. Each connection counts from its
// accept to the close of both of its sockets; their sockets are listed so that
// Stop can end them all and wait for their threads.
struct Forwards {
  Forwards() : stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Forwards() {
    if (stopFd >= 0) ::close(stopFd);
  }

  bool Begin() {
    std::lock_guard lock(mu);
    if (stopping) return false;
    ++live;
    return true;
  }
  void End() {
    std::lock_guard lock(mu);
    if (--live == 0) cv.notify_all();
  }
  // Lists a socket to be shut down by Stop; false once stopping.
  bool Track(int fd) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    sockets.insert(fd);
    return true;
  }
  // Unlists a socket before it is closed, so Stop never touches a reused number.
  void Untrack(int fd) {
    std::lock_guard lock(mu);
    sockets.erase(fd);
  }
  void Stop() {
    std::unique_lock lock(mu);
    stopping = true;
    uint64_t one = 1;
    if (stopFd >= 0) [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
    for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
    cv.wait(lock, [&] { return live == 0; });
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t live = 0;
  bool stopping = false;
  std::set<int> sockets;
  const int stopFd;  // readable once stopping: ends connects in progress
};

}  // namespace proxy_detail

namespace {

using proxy_detail::Forwards;

// Connects to "host:port" over `network`, trying every address in order and
// returning the first error when none answers. No time-out of its own: the
// attempt lasts as long as the system's, or until the manager stops.
base::Result<int> dialTCP(const std::string& network, const std::string& addr, int stopFd) {
  base::Result<int> r{-1, {}};
  Family fam;
  std::string host;
  uint16_t port = 0;
  if ((r.err = parseAddress("dial", network, addr, fam, host, port))) return r;
  std::vector<Endpoint> eps;
  if (host.empty()) {
    eps.push_back(loopback(fam.v4 ? AF_INET : AF_INET6, port));
  } else if (auto err = resolve(host, port, fam, eps)) {
    r.err = base::Errorf("dial %s: %v", network, err);
    return r;
  }
  base::Error first;
  for (const auto& ep : eps) {
    Fd fd(::socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int e = 0;
    if (!fd) {
      e = errno;
    } else if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
      e = errno;
      if (e == EINPROGRESS) {
        pollfd pf[2] = {{fd.get(), POLLOUT, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
          int n = ::poll(pf, stopFd >= 0 ? 2 : 1, -1);
          if (n < 0 && errno == EINTR) continue;
          break;
        }
        if (pf[1].revents & POLLIN) {
          r.err = base::Errorf("dial %s %s: operation was canceled", network, ep.String());
          return r;
        }
        socklen_t len = sizeof e;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      }
    }
    if (e == 0) {
      int flags = fcntl(fd.get(), F_GETFL);
      fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      setConnOptions(fd.get());
      r.value = fd.release();
      return r;
    }
    if (!first) first = base::Errorf("dial %s %s: connect: %s", network, ep.String(), ErrnoText(e));
  }
  r.err = first;
  return r;
}

// The forwarding threads run a short, known call chain around one copy
// buffer. Small stacks stay in the C library's stack cache, so the many
// short-lived threads of a busy rule neither map nor unmap memory (each unmap
// interrupts every processor running the process).
constexpr size_t kCopyBuffer = 64 * 1024;
constexpr size_t kForwardStack = 512 * 1024;

// Starts `fn` on a thread with the small stack; a detached one when `joinable`
// is null. False when no thread could be made.
bool startForwardThread(std::function<void()> fn, pthread_t* joinable) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kForwardStack);
  if (!joinable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id;
  int rc = pthread_create(
      joinable ? joinable : &id, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  task.release();  // owned by the new thread
  return true;
}

enum class PumpEnd { kEof, kFailed };

// Moves bytes from src to dst until src's sender ends (kEof) or either socket
// fails. A plain copy through a buffer: measured on loopback, splice(2)
// through a pipe moved no more bytes per second than this and costs two pipe
// descriptors per direction.
PumpEnd pump(int src, int dst) {
  char buf[kCopyBuffer];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n == 0) return PumpEnd::kEof;
    if (n < 0) {
      if (errno == EINTR) continue;
      return PumpEnd::kFailed;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t m = ::send(dst, buf + off, size_t(n - off), MSG_NOSIGNAL);
      if (m < 0) {
        if (errno == EINTR) continue;
        return PumpEnd::kFailed;
      }
      off += m;
    }
  }
}

// Joins two connections. The end of one side's sending is passed on to the
// other side as a half-close, so protocols that end a request by closing their
// sending half still get their answer; the sockets are closed once both
// directions have ended. A failure on either side ends both directions at once.
void forward(int client, int target) {
  auto fail = [&] {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(target, SHUT_RDWR);
  };
  auto run = [&](int src, int dst) {
    if (pump(src, dst) == PumpEnd::kEof) {
      ::shutdown(dst, SHUT_WR);
    } else {
      fail();
    }
  };
  pthread_t up;
  if (!startForwardThread([&] { run(client, target); }, &up)) {
    return;  // no thread for the second direction: give up on this connection
  }
  run(target, client);
  pthread_join(up, nullptr);
}

}  // namespace

// ---- ProxyMeta ----

std::string ProxyMeta::Key() const {
  return base::Sprintf("%s://%s:%d=>%s:%d", Protocol, FromIP, FromPort, ToIP, ToPort);
}

// ---- Proxy ----

Proxy::Proxy(std::shared_ptr<const ProxyMeta> meta, int listener, std::shared_ptr<Forwards> forwards)
    : meta_(std::move(meta)), forwards_(std::move(forwards)), listener_(listener) {}

Proxy::~Proxy() {
  Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::lock_guard lock(listenerMu_);
  if (listener_ >= 0) ::close(listener_);  // never started
  listener_ = -1;
}

void Proxy::Start() {
  acceptThread_ = std::thread([this] { Serve(); });
}

void Proxy::Close() {
  // Shutting the listener down wakes the accepting thread, which closes it:
  // closing it here would leave that thread accepting on a number the process
  // may already have given to another file.
  std::lock_guard lock(listenerMu_);
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

void Proxy::Serve() {
  int listener;
  {
    std::lock_guard lock(listenerMu_);
    listener = listener_;
  }
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    setConnOptions(conn);
    if (!forwards_->Begin()) {
      ::close(conn);
      continue;
    }
    if (!startForwardThread([meta = meta_, forwards = forwards_, conn] { handleConn(meta, forwards, conn); },
                            nullptr)) {
      ::close(conn);
      forwards_->End();
    }
  }
  // The first accept failure ends the rule's accepting; the entry stays in the
  // table and is listed and saved as before.
  std::lock_guard lock(listenerMu_);
  ::close(listener_);
  listener_ = -1;
}

void Proxy::handleConn(std::shared_ptr<const ProxyMeta> meta, std::shared_ptr<Forwards> forwards, int conn) {
  Fd client(conn);
  if (forwards->Track(client.get())) {
    auto [target, err] = dialTCP(meta->Protocol, base::Sprintf("%s:%d", meta->ToIP, meta->ToPort), forwards->stopFd);
    if (err) {
      logs::Error("dial remote address fail: %v", err);
    } else {
      Fd remote(target);
      // The target may be our own server: it must not take the connection
      // for a local caller's, whoever is at its far end.
      const platform::net::OwnDialMark mark(remote.get());
      if (forwards->Track(remote.get())) {
        forward(client.get(), remote.get());
        forwards->Untrack(remote.get());
      }
    }
    forwards->Untrack(client.get());
  }
  client.reset();
  forwards->End();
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
  mux.HandleFunc("/proxy/add", [this](auto& req, auto& w) { HandleAddProxy(req, w); }, true);
  mux.HandleFunc("/proxy/list", [this](auto& req, auto& w) { HandleListProxy(req, w); }, true);
  mux.HandleFunc("/proxy/del", [this](auto& req, auto& w) { HandleDelProxy(req, w); }, true);
}

base::Error ProxyManager::AddProxy(std::shared_ptr<const ProxyMeta> meta) {
  auto [fd, err] = listenTCP(meta->Protocol, base::Sprintf("%s:%d", meta->FromIP, meta->FromPort));
  if (err) {
    // Whatever the cause, the user is told to pick another port.
    return base::Errorf("端口%d已被占用，请更换端口", meta->FromPort);
  }
  auto proxy = std::make_unique<Proxy>(meta, fd, forwards_);
  try {
    proxy->Start();
  } catch (const std::system_error& e) {
    return base::Errorf("start accepting for %s: %s", meta->Key(), e.what());
  }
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

// Replaces the file at `path` with `text`: written to a temporary file beside
// it and renamed over it, so the file always holds one whole document.
// `createFailed` tells a failure to create the temporary file from the later ones.
base::Error replaceFile(const std::string& path, const std::string& text, bool& createFailed) {
  createFailed = true;
  if (path.empty()) return opError("open", path, ENOENT);
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return opError("open", tmp, errno);
  createFailed = false;
  base::Error err;
  for (size_t off = 0; off < text.size() && !err;) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = opError("write", tmp, errno);
    else off += size_t(n);
  }
  if (!err && ::fsync(fd.get()) != 0) err = opError("sync", tmp, errno);
  if (::close(fd.release()) != 0 && !err) err = opError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = base::Errorf("rename %s %s: %s", tmp, path, ErrnoText(errno));
  }
  if (err) ::unlink(tmp.c_str());
  return err;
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

}  // namespace core
