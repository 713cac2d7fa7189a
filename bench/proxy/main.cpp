// Port forwarding measured beside socat forwarding the same way, in one run:
//   throughput of one forwarded connection (1 GiB, client to target)
//   forwarded connections per second (connect, one byte each way, close)
// and, asked for, the ceiling of the rate case: the same client straight to
// the same target, no forwarder between.
// Usage: bench_proxy <path of socat>  (as root: it runs in a network
// namespace of its own)
// Environment: PROXY_BENCH_ROUNDS (rounds per case, 5 unless set),
// PROXY_BENCH_CASES ("throughput", "rate", "ceiling", any of them joined by
// commas; "throughput,rate" unless set), PROXY_BENCH_CLIENTS (connections
// under way at once in the rate case, 128 unless set),
// PROXY_BENCH_CLIENT_THREADS (the client threads they are spread over, 4
// unless set).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/share/proxy.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kBytes = 1ull << 30;
constexpr auto kRateTime = 2s;
int rateThreads = 4;    // client threads of the rate case
int rateInFlight = 128;  // connections under way at once, over those threads
// Keeps the loopback ports in TIME_WAIT within bounds: fewer per round than
// the ephemeral port range holds.
constexpr int kRateMax = 20000;

// A listener on 127.0.0.1:port (port 0: a free one, written back). Shared
// listeners of one port split its connections between them.
int listenLoopback(uint16_t& port, bool shared = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

uint16_t freePort() {
  uint16_t port = 0;
  ::close(listenLoopback(port));
  return port;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

void watch(int ep, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t m = ::send(fd, p, n, MSG_NOSIGNAL);
    if (m <= 0) return false;
    p += m;
    n -= size_t(m);
  }
  return true;
}

// A target: each connection is served by `serve` on a thread of its own.
class Target {
 public:
  explicit Target(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          pthread_setname_np(pthread_self(), "target");  // the forwarder's threads keep their name
          serve_(c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads to the end of stream, then answers with the byte count.
void sink(int fd) {
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += uint64_t(n);
  }
  sendAll(fd, reinterpret_cast<const char*>(&total), sizeof total);
}

// The target of the connection-rate case: a few threads, each accepting on
// its own listener of one port (the kernel spreads the connections) and
// answering every connection's byte from an epoll loop, so that the target
// is never the slower side of the measurement.
class EchoTarget {
 public:
  EchoTarget() {
    for (int i = 0; i < kTargetThreads; ++i) {
      Shard& s = shards_[i];
      s.listener = listenLoopback(port_, /*shared=*/true);
      ::fcntl(s.listener, F_SETFL, O_NONBLOCK);  // accepts until none is left
      s.ep = ::epoll_create1(EPOLL_CLOEXEC);
      s.stop = ::eventfd(0, EFD_CLOEXEC);
      watch(s.ep, s.listener, EPOLLIN);
      watch(s.ep, s.stop, EPOLLIN);
      s.thread = std::thread([this, &s] {
        pthread_setname_np(pthread_self(), "target");
        loop(s);
      });
    }
  }
  ~EchoTarget() {
    for (Shard& s : shards_) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(s.stop, &one, sizeof one);
      s.thread.join();
      ::close(s.ep);
      ::close(s.stop);
      ::close(s.listener);
    }
  }
  uint16_t port() const { return port_; }

 private:
  static constexpr int kTargetThreads = 4;
  struct Shard {
    int listener, ep, stop;
    std::thread thread;
  };

  void loop(Shard& s) {
    epoll_event evs[256];
    char buf[4096];
    for (;;) {
      int n = ::epoll_wait(s.ep, evs, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == s.stop) return;
        if (fd == s.listener) {
          int c;
          while ((c = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
            watch(s.ep, c, EPOLLIN);
          }
          continue;
        }
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0 || !sendAll(fd, buf, size_t(got))) ::close(fd);  // also leaves the epoll set
      }
    }
  }
  Shard shards_[kTargetThreads];
  uint16_t port_ = 0;
};

// MiB/s of kBytes sent through `port` and counted by the sink behind it.
double throughput(uint16_t port) {
  std::vector<char> buf(1 << 20, 'x');
  auto start = Clock::now();
  int fd = connectLoopback(port);
  if (fd < 0) return 0;
  for (uint64_t sent = 0; sent < kBytes; sent += buf.size()) {
    if (!sendAll(fd, buf.data(), buf.size())) {
      ::close(fd);
      return 0;
    }
  }
  ::shutdown(fd, SHUT_WR);
  uint64_t got = 0;
  ssize_t n = ::recv(fd, &got, sizeof got, MSG_WAITALL);
  ::close(fd);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (n != sizeof got || got != kBytes) {
    std::fprintf(stderr, "throughput: the target counted %llu bytes\n", static_cast<unsigned long long>(got));
    return 0;
  }
  return double(kBytes) / (1 << 20) / secs;
}

// Forwarded connections per second: connect, one byte each way, close.
// A few client threads keep many connections each under way at once, so
// that the rate is the servers' and not the client's: waiting for one
// answer at a time, even 32 threads left the forwarder idle between
// connections.
double connectionRate(uint16_t port) {
  std::atomic<int> started{0}, done{0}, failed{0};
  const auto start = Clock::now();
  const auto end = start + kRateTime;
  const int threads = std::min(rateThreads, rateInFlight);
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    const int inFlight = rateInFlight / threads + (w < rateInFlight % threads ? 1 : 0);
    workers.emplace_back([&, inFlight] {
      pthread_setname_np(pthread_self(), "client");
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      int open = 0;
      // A new connection while time and the cap allow: its byte goes out at
      // once when the handshake is already done (the usual case on loopback),
      // else once it is writable.
      auto begin = [&] {
        if (Clock::now() >= end || started.fetch_add(1) >= kRateMax) return;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
          if (fd >= 0) ::close(fd);
          ++failed;
          return;
        }
        const char b = 'x';
        const bool sent = ::send(fd, &b, 1, MSG_NOSIGNAL) == 1;
        watch(ep, fd, sent ? EPOLLIN : EPOLLOUT);
        ++open;
      };
      auto finish = [&](int fd, bool ok) {
        ::close(fd);  // also leaves the epoll set
        --open;
        ++(ok ? done : failed);
      };
      for (int i = 0; i < inFlight; ++i) begin();
      epoll_event evs[256];
      while (open > 0) {
        int n = ::epoll_wait(ep, evs, 256, 30000);
        if (n <= 0) break;  // nothing moved for 30 s: the rest count as failed
        for (int i = 0; i < n; ++i) {
          const int fd = evs[i].data.fd;
          char b = 'x';
          if (evs[i].events & EPOLLOUT) {
            if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) {
              finish(fd, false);
              begin();
              continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
            continue;
          }
          ssize_t got = ::recv(fd, &b, 1, 0);
          if (got < 0 && errno == EAGAIN) continue;
          finish(fd, got == 1);
          begin();
        }
      }
      failed += open;
      ::close(ep);
    });
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "connection rate: %d connections failed\n", failed.load());
  // The client's ports of this round are reusable once their TIME_WAIT is a
  // second old (loopback), so the next round finds enough of them.
  std::this_thread::sleep_for(1100ms);
  return done / secs;
}

// socat forwarding 127.0.0.1:<listen> to 127.0.0.1:<target>, a child per
// connection, as it is commonly run (its own default buffer size).
class Socat {
 public:
  Socat(const std::string& exe, uint16_t target) : port_(freePort()) {
    std::string listen = "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=4096";
    std::string connect = "TCP4:127.0.0.1:" + std::to_string(target);
    std::vector<std::string> args = {exe, listen, connect};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      std::perror("socat");
      std::exit(1);
    }
    for (int i = 0; i < 500; ++i) {  // up to 5 s for it to listen
      std::this_thread::sleep_for(10ms);
      int fd = connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
    }
    std::fprintf(stderr, "socat did not start listening\n");
    std::exit(1);
  }
  ~Socat() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

bool writeProc(const char* path, const char* value) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  const bool ok = std::fputs(value, f) >= 0;
  return std::fclose(f) == 0 && ok;
}

void report(const char* name, double ours, double peer, const char* unit) {
  std::printf("%s: ours %.1f %s | peer %.1f %s | ratio %.2f\n", name, ours, unit, peer, unit,
              peer > 0 ? ours / peer : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <socat>\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // A network of our own: the ports and TIME_WAIT table of loopback are ours
  // alone, whatever else the machine runs, and its port range is wide enough
  // for a round of the rate case (the shared one's is not: once connect has
  // to search the range for a free port, the kernel's search is what the
  // rate measures).
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0 ||
      !writeProc("/proc/sys/net/ipv4/ip_local_port_range", "1024 65000")) {
    std::fprintf(stderr, "proxy: cannot make a network namespace of our own (needs root)\n");
    return 1;
  }
  char tmpl[] = "/tmp/bench_proxy_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  int status = 0;
  {
    Target sinkTarget(sink);
    EchoTarget echoTarget;
    auto manager = share::NewProxyManager(dir);
    platform::http::ServeMux unserved;  // the rules are added directly, not over HTTP
    manager->Run(unserved);
    auto addRule = [&](uint16_t target) {
      auto m = std::make_shared<share::ProxyMeta>();
      m->FromIP = "127.0.0.1";
      m->FromPort = freePort();
      m->ToIP = "127.0.0.1";
      m->ToPort = target;
      m->Protocol = "tcp";
      if (auto err = manager->AddProxy(m)) {
        std::fprintf(stderr, "add rule: %s\n", err.message().c_str());
        std::exit(1);
      }
      return uint16_t(m->FromPort);
    };
    uint16_t oursSink = addRule(sinkTarget.port()), oursEcho = addRule(echoTarget.port());
    Socat peerSink(argv[1], sinkTarget.port()), peerEcho(argv[1], echoTarget.port());

    pthread_setname_np(pthread_self(), "client");  // after the forwarder's threads started
    // The machine is shared: each side runs `rounds` times, interleaved, and
    // keeps its best round.
    const char* roundsEnv = std::getenv("PROXY_BENCH_ROUNDS");
    const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 5;
    if (const char* w = std::getenv("PROXY_BENCH_CLIENTS")) rateInFlight = std::max(1, std::atoi(w));
    if (const char* w = std::getenv("PROXY_BENCH_CLIENT_THREADS")) rateThreads = std::max(1, std::atoi(w));
    const char* casesEnv = std::getenv("PROXY_BENCH_CASES");
    const std::string cases = casesEnv ? casesEnv : "throughput,rate";
    auto best = [&](const char* name, const char* unit, auto measure, uint16_t oursPort, uint16_t peerPort) {
      double ours = 0, peer = 0;
      for (int i = 0; i < rounds; ++i) {
        ours = std::max(ours, measure(oursPort));
        peer = std::max(peer, measure(peerPort));
      }
      report(name, ours, peer, unit);
      if (ours < peer) status = 1;
    };
    if (cases.find("throughput") != std::string::npos) {
      best("throughput, one connection, 1 GiB", "MiB/s", throughput, oursSink, peerSink.port());
    }
    if (cases.find("ceiling") != std::string::npos) {
      double direct = 0;
      for (int i = 0; i < rounds; ++i) direct = std::max(direct, connectionRate(echoTarget.port()));
      std::printf("connections per second, client straight to target: %.1f conn/s\n", direct);
      std::fflush(stdout);
    }
    if (cases.find("rate") != std::string::npos) {
      best("connections per second", "conn/s", connectionRate, oursEcho, peerEcho.port());
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
