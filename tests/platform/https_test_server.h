#pragma once
// Test peers for the HTTPS client and its users: a throw-away CA with server
// certificates (made once per test process by tests/fixtures/https/make_certs.sh),
// a small HTTPS/1.1 server on a loopback address whose answers a test scripts, an
// HTTP CONNECT proxy that notes where it was asked to go, and a port that refuses.
//
// Everything runs in the test process, binds loopback addresses only, and stops
// and joins its threads when it goes out of scope.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../testutil/testutil.h"
#include "base/thread_set.h"

namespace https_test {

struct Certs {
  std::string dir;
  std::string ca;                       // the test CA
  std::string server_cert, server_key;  // conf.test, localhost, 127.0.0.1-127.0.0.20
  std::string other_cert, other_key;    // other.test only
  std::string self_cert, self_key;      // self-signed, same names as the server's
};

namespace detail {
struct CertDir {
  const testutil::TempDir tmp{"https-certs"};
  Certs certs;
  CertDir() {
    certs.dir = tmp.path();
    std::string cmd = std::string("sh '") + TC_SOURCE_DIR + "/tests/fixtures/https/make_certs.sh' '" + certs.dir + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");
    auto p = [this](const char* f) { return certs.dir + "/" + f; };
    certs.ca = p("ca.pem");
    certs.server_cert = p("server.pem");
    certs.server_key = p("server.key");
    certs.other_cert = p("other.pem");
    certs.other_key = p("other.key");
    certs.self_cert = p("self.pem");
    certs.self_key = p("self.key");
  }
};
}  // namespace detail

inline const Certs& TestCerts() {
  static detail::CertDir dir;
  return dir.certs;
}

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name (any letter case); `found` tells an empty one from none.
  std::string Header(std::string_view name, bool* found = nullptr) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        if (found) *found = true;
        return v;
      }
    }
    if (found) *found = false;
    return {};
  }
};

struct Answer {
  enum Action {
    kReply,     // status and body, then close
    kHang,      // read the request, answer nothing until the server stops
    kTruncate,  // announce more body than is sent, then close
    kEndless,   // status 200 and a body that never ends: `body`, then blanks until the
                // client stops reading (or the server stops, or 256 MiB went out)
  };
  Action action = kReply;
  int status = 200;
  std::string body;
};

using Handler = std::function<Answer(const SeenRequest&)>;

inline Answer Json(std::string body, int status = 200) { return Answer{Answer::kReply, status, std::move(body)}; }

namespace detail {

inline void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// A listening TCP socket on addr:port (port 0 picks one); -1 and errno on failure.
inline int Listen(const std::string& addr, uint16_t port, bool listen_too = true) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (listen_too && listen(fd, 16) != 0)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Runs an accept loop on its own thread and one thread per connection; Stop wakes
// every wait and joins them all.
class Acceptor {
 public:
  using ConnFn = std::function<void(int fd)>;

  void Start(int listen_fd, ConnFn fn) {
    IgnoreSigpipe();
    listen_fd_ = listen_fd;
    fn_ = std::move(fn);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { Loop(); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    (void)!write(stop_pipe_[1], "x", 1);
    thread_.join();
    conns_.JoinAll();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }

  // Waits until fd is readable (true) or the acceptor stops or the time runs out (false).
  bool WaitReadable(int fd, int timeout_ms = 15000) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return false;
    return !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
  }
  bool stopping() const { return stopping_; }
  int stop_fd() const { return stop_pipe_[0]; }

 private:
  void Loop() {
    while (!stopping_) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.Start([this, fd] {
        fn_(fd);
        close(fd);
      });
    }
  }

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  ConnFn fn_;
  std::thread thread_;
  base::ThreadSet conns_;
};

inline bool ParseHead(const std::string& head, SeenRequest& req) {
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t a = line.find(' ');
  size_t b = line.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return false;
  req.method = line.substr(0, a);
  req.target = line.substr(a + 1, b - a - 1);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string::npos) return false;
    std::string v = h.substr(colon + 1);
    size_t first = v.find_first_not_of(" \t");
    v = first == std::string::npos ? "" : v.substr(first);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    req.headers.emplace_back(h.substr(0, colon), v);
  }
  return true;
}

}  // namespace detail

// An HTTPS/1.1 server on one loopback address. Each connection carries one request;
// the handler's answer decides the reply. Every request that arrived whole is kept.
class TlsServer {
 public:
  // port 0 picks a free port. Throws when the address cannot be bound.
  TlsServer(const std::string& addr, uint16_t port, const std::string& cert, const std::string& key, Handler handler)
      : addr_(addr), handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx_) SSL_CTX_free(ctx_);
      throw std::runtime_error("cannot load the test certificate " + cert);
    }
    int fd = detail::Listen(addr, port);
    if (fd < 0) {
      SSL_CTX_free(ctx_);
      throw std::runtime_error("cannot listen on " + addr + ":" + std::to_string(port));
    }
    port_ = detail::LocalPort(fd);
    acceptor_.Start(fd, [this](int c) { Serve(c); });
  }
  // Serves with the test CA's certificate for conf.test, localhost and 127.0.0.1-20.
  TlsServer(const std::string& addr, uint16_t port, Handler handler)
      : TlsServer(addr, port, TestCerts().server_cert, TestCerts().server_key, std::move(handler)) {}
  ~TlsServer() {
    acceptor_.Stop();
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& addr() const { return addr_; }
  std::string hostport() const { return addr_ + ":" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // Waits up to `timeout` for at least n requests.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void Serve(int fd) {
    if (!acceptor_.WaitReadable(fd)) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) ServeTls(ssl, fd);
    SSL_free(ssl);
    ERR_clear_error();
  }

  void ServeTls(SSL* ssl, int fd) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, n);
    }
    SeenRequest req;
    if (!detail::ParseHead(data.substr(0, head_end + 2), req)) return;
    size_t want = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    req.body = data.substr(head_end + 4);
    while (req.body.size() < want) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, n);
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    Answer ans = handler_(req);
    if (ans.action == Answer::kHang) {
      pollfd p{acceptor_.stop_fd(), POLLIN, 0};
      poll(&p, 1, 30000);
      return;
    }
    if (ans.action == Answer::kEndless) {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + ans.body;
      const std::string blanks(64 * 1024, ' ');
      for (size_t sent = 0; sent < (size_t{256} << 20) && !acceptor_.stopping(); sent += blanks.size()) {
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
        out = blanks;
      }
      return;
    }
    size_t announced = ans.body.size() + (ans.action == Answer::kTruncate ? 100 : 0);
    std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " " + Reason(ans.status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
                      "\r\nConnection: close\r\n\r\n" + ans.body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    SSL_shutdown(ssl);
    (void)fd;
  }

  static const char* Reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  std::string addr_;
  uint16_t port_ = 0;
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  detail::Acceptor acceptor_;
};

// Servers on several loopback addresses sharing one port, as the addresses of one
// host name do. Retries with another port when one address has it taken.
inline std::vector<std::unique_ptr<TlsServer>> SamePortServers(
    const std::vector<std::string>& addrs,
    const std::function<std::unique_ptr<TlsServer>(const std::string&, uint16_t)>& make) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<TlsServer>> out;
    try {
      out.push_back(make(addrs.at(0), 0));
      for (size_t i = 1; i < addrs.size(); ++i) out.push_back(make(addrs[i], out[0]->port()));
      return out;
    } catch (const std::runtime_error&) {
      if (out.empty()) throw;
    }
  }
  throw std::runtime_error("no common free port");
}

// An HTTP CONNECT proxy on 127.0.0.1 that relays the tunnel and keeps every target asked for.
class ConnectProxy {
 public:
  ConnectProxy() {
    int fd = detail::Listen("127.0.0.1", 0);
    if (fd < 0) throw std::runtime_error("cannot listen for the proxy");
    port_ = detail::LocalPort(fd);
    acceptor_.Start(fd, [this](int c) { Serve(c); });
  }
  ~ConnectProxy() { acceptor_.Stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!acceptor_.WaitReadable(fd, 5000)) return;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, n);
    }
    SeenRequest req;
    if (!detail::ParseHead(head.substr(0, head.find("\r\n\r\n") + 2), req) || req.method != "CONNECT") return;
    {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
    }
    size_t colon = req.target.rfind(':');
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(req.target.c_str() + colon + 1)));
    std::string host = req.target.substr(0, colon);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
        connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      static const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!write(fd, kBad, sizeof kBad - 1);
      close(up);
      return;
    }
    static const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!write(fd, kOk, sizeof kOk - 1);
    for (;;) {
      pollfd p[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {acceptor_.stop_fd(), POLLIN, 0}};
      if (poll(p, 3, 15000) <= 0 || (p[2].revents & POLLIN)) break;
      int from = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? fd : up;
      int to = from == fd ? up : fd;
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0 || send(to, buf, n, MSG_NOSIGNAL) != n) break;
    }
    close(up);
  }

  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  detail::Acceptor acceptor_;
};

// A bound TCP port with no listener: connecting to it is refused for as long as
// this object lives, and no other test can take the port meanwhile.
class RefusingPort {
 public:
  explicit RefusingPort(const std::string& addr = "127.0.0.1", uint16_t port = 0) {
    fd_ = detail::Listen(addr, port, /*listen_too=*/false);
    if (fd_ < 0) throw std::runtime_error("cannot bind " + addr);
    port_ = detail::LocalPort(fd_);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sets (or, with nullptr, removes) environment variables for one scope and puts the
// old values back after. Only for tests that run no other thread meanwhile.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The proxy variables for one test: every one the client could read is removed,
// and HTTPS_PROXY is set when `https_proxy` is given.
inline std::vector<std::pair<const char*, const char*>> ProxyVars(const char* https_proxy = nullptr) {
  return {{"http_proxy", nullptr}, {"HTTP_PROXY", nullptr}, {"https_proxy", nullptr}, {"HTTPS_PROXY", https_proxy},
          {"all_proxy", nullptr},  {"ALL_PROXY", nullptr},  {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
}

}  // namespace https_test
