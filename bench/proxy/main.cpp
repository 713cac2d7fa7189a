// Port forwarding measured beside socat forwarding the same way, in one run:
//   throughput of one forwarded connection (1 GiB, client to target)
//   forwarded connections per second (connect, one byte each way, close)
// Usage: bench_proxy <path of socat>
// Environment: PROXY_BENCH_ROUNDS (rounds per case, 5 unless set),
// PROXY_BENCH_CASES ("throughput", "rate" or both, the default),
// PROXY_BENCH_CLIENTS (client threads of the rate case, 32 unless set).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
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
// Each client thread waits for its connection's answer before the next
// connection, so the threads must be many for the rate to be the servers'
// and not the client's: with 8 the forwarder waited idle between connections.
int rateWorkers = 32;
constexpr int kRateMax = 20000;  // keeps the loopback ports in TIME_WAIT within bounds

int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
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
  uint16_t port;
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
  uint16_t port_;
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

// The target of the connection-rate case: one thread answering every
// connection's byte from an epoll loop, so that the target is never the
// slower side of the measurement.
class EchoTarget {
 public:
  EchoTarget() {
    fd_ = listenLoopback(port_);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    add(fd_);
    add(stop_);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "target");
      loop();
    });
  }
  ~EchoTarget() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(ep_);
    ::close(stop_);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void loop() {
    epoll_event evs[256];
    char buf[4096];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == stop_) return;
        if (fd == fd_) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) add(c);
          continue;
        }
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0 || !sendAll(fd, buf, size_t(got))) ::close(fd);  // also leaves the epoll set
      }
    }
  }
  int fd_, ep_, stop_;
  uint16_t port_;
  std::thread thread_;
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
double connectionRate(uint16_t port) {
  std::atomic<int> done{0}, failed{0};
  auto start = Clock::now();
  auto end = start + kRateTime;
  std::vector<std::thread> workers;
  for (int w = 0; w < rateWorkers; ++w) {
    workers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "client");
      while (Clock::now() < end && done + failed < kRateMax) {
        int fd = connectLoopback(port);
        char b = 'x';
        bool ok = fd >= 0 && sendAll(fd, &b, 1) && ::recv(fd, &b, 1, 0) == 1;
        if (fd >= 0) ::close(fd);
        ++(ok ? done : failed);
      }
    });
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "connection rate: %d connections failed\n", failed.load());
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
    if (const char* w = std::getenv("PROXY_BENCH_CLIENTS")) rateWorkers = std::max(1, std::atoi(w));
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
    if (cases.find("rate") != std::string::npos) {
      best("connections per second", "conn/s", connectionRate, oursEcho, peerEcho.port());
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
