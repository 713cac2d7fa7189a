// Floods against the local HTTP server and port forwarding, inside a network
// namespace made here (it goes away with the process):
//   - 20 000 half-sent requests from one network address, then 20 000 over 20
//     addresses: "/state" from loopback and a page from a fresh network address
//     keep answering, memory and threads stay bounded; once more with the
//     server's open-file limit at 1024 soft / 4096 hard;
//   - another local account (helper processes that become "nobody"): 70
//     requests to a JSON route that announce a body and never send it, then
//     21 000 idle connections, more than the server's open-file limit (the
//     machine's hard limit, to which the server raises its own); the trusted
//     caller (root) keeps its answers from a route that runs on a worker and
//     from "/state";
//   - slow request bodies (a byte a second) from 200 IPv4 and 200 IPv6
//     network addresses, 8 requests each, every one opened again as soon as
//     the server has answered and closed it: a page from a fresh address of
//     either family keeps answering;
//   - 10 000 concurrent forwarded connections through one rule, each carrying
//     data both ways: all complete with equal checksums, memory and threads
//     stay bounded.
// Each figure is printed beside the same server's without the flood (the
// peer), as "<case>: ours X unit | peer Y unit | ratio R" (above 1 is better);
// a bound that does not hold prints "flood: FAIL ..." and the exit status is 1.
// Usage: flood_bench [path of flood_bench_server]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServerAddr = "10.77.0.100";
constexpr const char* kTargetAddr = "10.77.0.200";
constexpr const char* kFreshAddr = "10.77.0.50";
constexpr const char* kServerAddr6 = "fd77::100";
constexpr const char* kFreshAddr6 = "fd77::50";
constexpr uid_t kOtherAccount = 65534;  // nobody
constexpr int kSlowSources = 200;       // per address family
constexpr int kSlowPerSource = 8;       // the server's share of workers for one address
constexpr int kSources = 20;
constexpr uint16_t kHttpPort = 18080;
constexpr uint16_t kProxyPort = 18081;
constexpr uint16_t kTargetPort = 18082;
// The bounds the server must keep under the floods.
constexpr double kStateP99Ms = 50, kPageMs = 200, kHttpRssMb = 150, kForwardRssMb = 250;
constexpr int kMaxThreads = 100, kMaxFds = 10000;

int failures = 0;

std::string Source(int i) { return "10.77.0." + std::to_string(1 + i % kSources); }
// The sources of the slow bodies: 10.78.0.1... and fd77::1:1...
std::string SlowSource(int i) {
  char buf[32];
  if (i < kSlowSources) {
    std::snprintf(buf, sizeof buf, "10.78.%d.%d", (1 + i) / 256, (1 + i) % 256);
  } else {
    std::snprintf(buf, sizeof buf, "fd77::1:%x", 1 + i - kSlowSources);
  }
  return buf;
}

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "flood: '%s' failed\n", cmd.c_str());
    std::exit(1);
  }
}

void WriteProc(const char* path, const char* value) {
  std::ofstream f(path);
  f << value;
}

bool IsV6(const char* ip) { return std::strchr(ip, ':') != nullptr; }

// An IPv4 or IPv6 socket address.
sockaddr_storage Addr(const char* ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (IsV6(ip)) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    len = sizeof a;
  }
  return ss;
}

// A blocking socket from `source` (nullptr: the system's choice) to ip:port,
// every wait bounded by `timeout_ms`; -1 on failure.
int Dial(const char* source, const char* ip, uint16_t port, int timeout_ms, bool nonblock = false) {
  int fd = ::socket(IsV6(ip) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  socklen_t len = 0;
  if (source != nullptr) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_storage s = Addr(source, 0, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_storage a = Addr(ip, port, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's address for a caller from `source` (nullptr: loopback).
const char* ServerFor(const char* source) {
  if (source == nullptr) return "127.0.0.1";
  return IsV6(source) ? kServerAddr6 : kServerAddr;
}

// One request on a fresh connection; the milliseconds until its whole reply,
// or a large figure when it did not come.
double RequestMs(const char* source, const char* path) {
  const auto start = Clock::now();
  int fd = Dial(source, ServerFor(source), kHttpPort, 5000);
  if (fd < 0) return 1e6;
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 200")) return 1e6;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Proc {
  double rss_mb = 0;
  int threads = 0;
};

Proc Status(pid_t pid) {
  Proc p;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) p.rss_mb = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) p.threads = std::stoi(line.substr(8));
  }
  return p;
}

int OpenFds(pid_t pid) {
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 2;
}

struct Child {
  pid_t pid = -1;
  ~Child() { Stop(); }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// Starts the server with `args`, with the open-file limit soft/hard when
// given, and waits for its "ready".
void Start(Child& c, const std::vector<std::string>& args, rlim_t soft = 0, rlim_t hard = 0) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  c.pid = ::fork();
  if (c.pid == 0) {
    if (soft > 0) {
      rlimit lim{soft, hard};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char ch;
  pollfd p{out[0], POLLIN, 0};
  while (got.find("ready") == std::string::npos && ::poll(&p, 1, 10000) == 1 && ::read(out[0], &ch, 1) == 1) got += ch;
  ::close(out[0]);
  if (got.find("ready") == std::string::npos) {
    std::fprintf(stderr, "flood: the server did not start\n");
    std::exit(1);
  }
}

// Prints one comparison; `lower_is_better` turns the ratio so that above 1
// is better either way.
void Line(const std::string& name, double ours, double peer, const char* unit, bool lower_is_better = true) {
  double ratio = lower_is_better ? (ours > 0 ? peer / ours : 0) : (peer > 0 ? ours / peer : 0);
  std::printf("%s: ours %.1f %s | peer %.1f %s | ratio %.2f\n", name.c_str(), ours, unit, peer, unit, ratio);
  std::fflush(stdout);
}

void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::printf("flood: FAIL %s\n", what.c_str());
  ++failures;
}

struct HttpFigures {
  double state_p99 = 0, page_max = 0;
  Proc proc;
};

HttpFigures MeasureHttp(pid_t pid) {
  HttpFigures f;
  std::vector<double> state;
  for (int i = 0; i < 200; ++i) state.push_back(RequestMs(nullptr, "/state"));
  std::sort(state.begin(), state.end());
  f.state_p99 = state[state.size() * 99 / 100];
  for (int i = 0; i < 20; ++i) f.page_max = std::max(f.page_max, RequestMs(kFreshAddr, "/page"));
  f.proc = Status(pid);
  return f;
}

// Opens `count` connections from `sources` addresses, each sending the start
// of a request that never ends. Helper processes hold them (one process may
// not open that many), until Release.
struct Flood {
  std::vector<pid_t> helpers;
  std::vector<int> release;  // closing one ends its helper, and its connections
  void Release() {
    for (int fd : release) ::close(fd);
    for (pid_t p : helpers) ::waitpid(p, nullptr, 0);
    helpers.clear();
    release.clear();
  }
  ~Flood() { Release(); }
};

// What the helpers of a flood open and send.
struct Senders {
  int count = 0;
  std::string (*source)(int i) = nullptr;  // the i-th connection's address; none: loopback
  std::string opening;                     // sent once on each connection
  uid_t uid = 0;                           // the account the helpers become (0: stay root)
  // Then a byte every second on each connection, and one that the server
  // has closed is opened again (and `opening` sent) at the next second.
  bool trickle = false;
};

void HalfSend(Flood& flood, const Senders& s) {
  constexpr int kPerHelper = 5000;
  for (int first = 0; first < s.count; first += kPerHelper) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (s.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(s.uid, s.uid, s.uid) != 0 ||
                         ::setresuid(s.uid, s.uid, s.uid) != 0)) {
        ::_exit(1);
      }
      struct Slot {
        std::string from;
        int fd;
      };
      std::vector<Slot> held;
      auto open = [&](Slot& slot) {
        slot.fd = Dial(slot.from.empty() ? nullptr : slot.from.c_str(),
                       ServerFor(slot.from.empty() ? nullptr : slot.from.c_str()), kHttpPort, 2000);
        if (slot.fd >= 0) (void)::send(slot.fd, s.opening.data(), s.opening.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      };
      for (int i = first; i < std::min(s.count, first + kPerHelper); ++i) {
        held.push_back({s.source ? s.source(i) : std::string(), -1});
        open(held.back());
      }
      char c = 'x';
      (void)!::write(ready[1], &c, 1);
      pollfd released{hold[0], POLLIN, 0};
      while (::poll(&released, 1, s.trickle ? 1000 : -1) == 0) {
        for (Slot& slot : held) {
          char buf[4096];
          bool gone = slot.fd < 0;
          while (!gone) {  // what the server answered is read and dropped
            ssize_t n = ::recv(slot.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
          }
          if (!gone && ::send(slot.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) gone = true;
          if (!gone) continue;
          if (slot.fd >= 0) ::close(slot.fd);
          open(slot);
        }
      }
      ::_exit(0);  // released
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    flood.helpers.push_back(pid);
    flood.release.push_back(hold[1]);
  }
}

void HttpFlood(const std::string& server, const std::string& tag, rlim_t soft, rlim_t hard) {
  Child child;
  Start(child, {server, "http", std::to_string(kHttpPort)}, soft, hard);
  const HttpFigures quiet = MeasureHttp(child.pid);
  const struct {
    const char* name;
    int sources;
  } phases[] = {{"one_address", 1}, {"twenty_addresses", kSources}};
  for (const auto& phase : phases) {
    Flood held;
    HalfSend(held, {.count = 20000,
                    .source = phase.sources == 1 ? +[](int) { return Source(0); } : +[](int i) { return Source(i); },
                    .opening = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "});
    const HttpFigures flood = MeasureHttp(child.pid);
    const std::string name = "flood_20000_" + std::string(phase.name) + tag;
    Line(name + "_state_p99", flood.state_p99, quiet.state_p99, "ms");
    Line(name + "_fresh_page", flood.page_max, quiet.page_max, "ms");
    Line(name + "_rss", flood.proc.rss_mb, quiet.proc.rss_mb, "MB");
    Line(name + "_threads", flood.proc.threads, quiet.proc.threads, "threads");
    Check(flood.state_p99 < kStateP99Ms, name + ": /state p99 " + std::to_string(flood.state_p99) + " ms");
    Check(flood.page_max < kPageMs, name + ": fresh page " + std::to_string(flood.page_max) + " ms");
    Check(flood.proc.rss_mb < kHttpRssMb, name + ": RSS " + std::to_string(flood.proc.rss_mb) + " MB");
    Check(flood.proc.threads < kMaxThreads, name + ": " + std::to_string(flood.proc.threads) + " threads");
    held.Release();
    // Let the server see the closes before the next phase.
    for (int i = 0; i < 100 && Status(child.pid).rss_mb > 0 && RequestMs(nullptr, "/state") > 5; ++i) {
    }
  }
}

// ---- another account, slow bodies ----

// The p99 of the trusted caller's (root's, on loopback) requests of `path`;
// a request with no answer within its 5 s counts as 5 s, and after three of
// them the rest are not tried.
double TrustedP99(const char* path, int n = 200) {
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < n && lost < 3; ++i) {
    ms.push_back(std::min(RequestMs(nullptr, path), 5000.0));
    if (ms.back() >= 5000) ++lost;
  }
  if (lost >= 3) return 5000;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() * 99 / 100];
}

// The slowest of 20 pages asked from the fresh address `source`, counted
// as TrustedP99 counts.
double PageMax(const char* source) {
  double worst = 0;
  int lost = 0;
  for (int i = 0; i < 20 && lost < 3; ++i) {
    worst = std::max(worst, std::min(RequestMs(source, "/page"), 5000.0));
    if (worst >= 5000) ++lost;
  }
  return worst;
}

struct Figures {
  double list_p99 = 0, state_p99 = 0, page_max = 0, page6_max = 0;
  Proc proc;
  int fds = 0;
};

// The trusted caller's figures (a JSON route on a worker and "/state"), and
// with `pages` the fresh pages of each address family.
Figures Measure(pid_t pid, bool pages) {
  Figures f;
  f.list_p99 = TrustedP99("/proxy/list");
  f.state_p99 = TrustedP99("/state");
  if (pages) {
    f.page_max = PageMax(kFreshAddr);
    f.page6_max = PageMax(kFreshAddr6);
  }
  f.proc = Status(pid);
  f.fds = OpenFds(pid);
  return f;
}

void Report(const std::string& name, const Figures& flood, const Figures& quiet, bool pages) {
  Line(name + "_trusted_list_p99", flood.list_p99, quiet.list_p99, "ms");
  Line(name + "_trusted_state_p99", flood.state_p99, quiet.state_p99, "ms");
  Check(flood.list_p99 < kStateP99Ms, name + ": trusted /proxy/list p99 " + std::to_string(flood.list_p99) + " ms");
  Check(flood.state_p99 < kStateP99Ms, name + ": trusted /state p99 " + std::to_string(flood.state_p99) + " ms");
  if (pages) {
    Line(name + "_fresh_page_v4", flood.page_max, quiet.page_max, "ms");
    Line(name + "_fresh_page_v6", flood.page6_max, quiet.page6_max, "ms");
    Check(flood.page_max < kPageMs, name + ": fresh IPv4 page " + std::to_string(flood.page_max) + " ms");
    Check(flood.page6_max < kPageMs, name + ": fresh IPv6 page " + std::to_string(flood.page6_max) + " ms");
  }
  Line(name + "_threads", flood.proc.threads, quiet.proc.threads, "threads");
  Line(name + "_fds", flood.fds, quiet.fds, "fds");
  Line(name + "_rss", flood.proc.rss_mb, quiet.proc.rss_mb, "MB");
  Check(flood.proc.threads < kMaxThreads, name + ": " + std::to_string(flood.proc.threads) + " threads");
  Check(flood.fds < kMaxFds, name + ": " + std::to_string(flood.fds) + " descriptors");
  Check(flood.proc.rss_mb < kHttpRssMb, name + ": RSS " + std::to_string(flood.proc.rss_mb) + " MB");
}

// Another local account against the server, whose open-file limit is the
// machine's hard limit (it raises its own, as the client does).
void OtherAccountFlood(const std::string& server) {
  Child child;
  Start(child, {server, "http", std::to_string(kHttpPort)});
  const Figures quiet = Measure(child.pid, false);
  {
    Flood held;
    HalfSend(held, {.count = 70,
                    .opening = "POST /proxy/list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
                    .uid = kOtherAccount});
    ::usleep(300'000);
    Report("other_account_unsent_bodies_70", Measure(child.pid, false), quiet, false);
  }
  {
    Flood held;
    HalfSend(held, {.count = 21000, .opening = "", .uid = kOtherAccount});
    ::usleep(300'000);
    Report("other_account_idle_21000", Measure(child.pid, false), quiet, false);
  }
}

// Slow bodies from many network addresses of both families, each holding
// as many requests as the server lets one address have on its workers.
void SlowBodiesFlood(const std::string& server) {
  Child child;
  Start(child, {server, "http", std::to_string(kHttpPort)});
  const Figures quiet = Measure(child.pid, true);
  Flood held;
  HalfSend(held, {.count = 2 * kSlowSources * kSlowPerSource,
                  .source = +[](int i) { return SlowSource(i / kSlowPerSource); },
                  .opening = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nx",
                  .trickle = true});
  ::usleep(1'500'000);  // past a round of trickled bytes and reopened requests
  Report("slow_bodies_" + std::to_string(2 * kSlowSources) + "_addresses", Measure(child.pid, true), quiet, true);
}

// ---- forwarding ----

// The target: echoes what each connection sends and closes it after the
// sender's end, in a process of its own (one process may not hold both ends
// of 10 000 connections). Runs until ended.
void EchoTarget(int listener) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto watch = [&](int fd, uint32_t events) {
    epoll_event e{events, {}};
    e.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  };
  watch(listener, EPOLLIN);
  struct Held {
    std::string out;
    bool eof = false;
  };
  std::vector<Held> held(65536);
  for (;;) {
    epoll_event evs[512];
    int n = ::epoll_wait(ep, evs, 512, -1);
    for (int k = 0; k < n; ++k) {
      int fd = evs[k].data.fd;
      if (fd == listener) {
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          if (size_t(c) >= held.size()) {
            ::close(c);
            continue;
          }
          held[size_t(c)] = Held{};
          watch(c, EPOLLIN | EPOLLOUT | EPOLLET);
        }
        continue;
      }
      Held& h = held[size_t(fd)];
      char buf[65536];
      while (!h.eof) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          h.out.append(buf, size_t(r));
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        h.eof = true;
      }
      while (!h.out.empty()) {
        ssize_t w = ::send(fd, h.out.data(), h.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        h.out.erase(0, size_t(w));
      }
      if (h.eof && h.out.empty()) {
        ::close(fd);  // the target ends, and with it the forwarded connection
        h = Held{};
      }
    }
  }
}

uint64_t Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string Payload(int i) {
  std::string s(16 * 1024, '\0');
  uint32_t x = uint32_t(i) * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

void ForwardFlood(const std::string& server) {
  // Each forwarded connection holds two descriptors of the server, whose
  // open-file limit this machine's hard limit caps.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const int kConns = int(std::min<rlim_t>(10000, (lim.rlim_max - 64) / 2));
  if (kConns < 10000) {
    std::printf("flood: the hard open-file limit %llu allows %d forwarded connections at once, not 10000\n",
                static_cast<unsigned long long>(lim.rlim_max), kConns);
  }
  const std::string fname = "forward_" + std::to_string(kConns);
  int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(target, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t talen = 0;
  sockaddr_storage ta = Addr(kTargetAddr, kTargetPort, talen);
  if (::bind(target, reinterpret_cast<sockaddr*>(&ta), talen) != 0 || ::listen(target, 65535) != 0) {
    std::fprintf(stderr, "flood: target listen failed\n");
    std::exit(1);
  }
  Child echo;
  echo.pid = ::fork();
  if (echo.pid == 0) {
    EchoTarget(target);
    ::_exit(0);
  }
  ::close(target);
  char dir[] = "/tmp/flood_bench_XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::exit(1);
  Child child;
  Start(child, {server, "proxy", std::to_string(kProxyPort), std::to_string(kTargetPort), dir});
  const Proc quiet = Status(child.pid);
  const int quietFds = OpenFds(child.pid);

  struct End {
    std::string in, out;
    size_t sent = 0;
  };
  std::vector<End> ends(65536);
  std::vector<int> clients;
  for (int i = 0; i < kConns; ++i) {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 50; ++attempt) {
      fd = Dial(Source(i).c_str(), kServerAddr, kProxyPort, 2000, /*nonblock=*/true);
      if (fd < 0) {
        if (attempt == 0) std::fprintf(stderr, "flood: connect: %s; trying again\n", std::strerror(errno));
        ::usleep(10000);
      }
    }
    if (fd < 0 || size_t(fd) >= ends.size()) continue;
    ends[size_t(fd)] = End{{}, Payload(i), 0};
    clients.push_back(fd);
    if (clients.size() % 1000 == 0) {
      // Paced, so that the rule's accept queue holds the burst.
      const auto by = Clock::now() + std::chrono::seconds(5);
      while (OpenFds(child.pid) < quietFds + 2 * int(clients.size()) && Clock::now() < by) ::usleep(5000);
    }
  }
  // Every forwarded connection open at once (two sockets each) before any data.
  const auto open_by = Clock::now() + std::chrono::seconds(30);
  while (OpenFds(child.pid) < quietFds + 2 * int(clients.size()) && Clock::now() < open_by) {
    ::usleep(20000);
  }
  Proc peak = Status(child.pid);
  const int opened = (OpenFds(child.pid) - quietFds) / 2;

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto flush = [&](int fd, End& e) {
    while (e.sent < e.out.size()) {
      ssize_t n = ::send(fd, e.out.data() + e.sent, e.out.size() - e.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return;
      e.sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);  // the request is whole
  };
  for (int fd : clients) {
    epoll_event e{EPOLLIN | EPOLLOUT | EPOLLET, {}};
    e.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    flush(fd, ends[size_t(fd)]);
  }
  int done = 0, good = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  auto sampled = Clock::now();
  while (done < int(clients.size()) && Clock::now() < deadline) {
    epoll_event evs[512];
    int n = ::epoll_wait(ep, evs, 512, 200);
    for (int k = 0; k < n; ++k) {
      int fd = evs[k].data.fd;
      End& e = ends[size_t(fd)];
      if (e.sent < e.out.size()) flush(fd, e);
      char buf[65536];
      bool eof = false;
      for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          e.in.append(buf, size_t(r));
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        eof = true;
        break;
      }
      if (!eof) continue;
      ++done;
      if (e.sent == e.out.size() && Fnv(e.in) == Fnv(e.out)) ++good;
      ::close(fd);
      e = End{};
    }
    if (Clock::now() - sampled > std::chrono::milliseconds(100)) {
      sampled = Clock::now();
      Proc now = Status(child.pid);
      peak.rss_mb = std::max(peak.rss_mb, now.rss_mb);
      peak.threads = std::max(peak.threads, now.threads);
    }
  }
  for (int fd : clients) {
    if (!ends[size_t(fd)].out.empty()) ::close(fd);
  }
  Line(fname + "_open_at_once", opened, kConns, "conns", /*lower_is_better=*/false);
  Line(fname + "_completed", good, kConns, "conns", /*lower_is_better=*/false);
  Line(fname + "_rss", peak.rss_mb, quiet.rss_mb, "MB");
  Line(fname + "_threads", peak.threads, quiet.threads, "threads");
  Check(good == kConns,
        "forward: " + std::to_string(good) + " of " + std::to_string(kConns) + " completed with equal checksums");
  Check(peak.rss_mb < kForwardRssMb, "forward: RSS " + std::to_string(peak.rss_mb) + " MB");
  Check(peak.threads < kMaxThreads, "forward: " + std::to_string(peak.threads) + " threads");
  child.Stop();
  echo.Stop();
  ::close(ep);
  Sh(std::string("rm -rf ") + dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string server = argc > 1 ? argv[1] : self.substr(0, self.rfind('/') + 1) + "flood_bench_server";
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "flood: cannot make a network namespace (needs root)\n");
    return 1;
  }
  std::string addrs = "ip link set lo up";
  for (int i = 0; i < kSources; ++i) addrs += " && ip addr add " + Source(i) + "/32 dev lo";
  for (const char* a : {kFreshAddr, kServerAddr, kTargetAddr})
    addrs += std::string(" && ip addr add ") + a + "/32 dev lo";
  Sh(addrs);
  // The slow senders' addresses, in one batch.
  std::string batch;
  for (int i = 0; i < 2 * kSlowSources; ++i) {
    const std::string a = SlowSource(i);
    batch += IsV6(a.c_str()) ? "addr add " + a + "/128 dev lo nodad\n" : "addr add " + a + "/32 dev lo\n";
  }
  for (const char* a : {kServerAddr6, kFreshAddr6}) batch += std::string("addr add ") + a + "/128 dev lo nodad\n";
  FILE* ip = ::popen("ip -batch -", "w");
  if (ip == nullptr || std::fputs(batch.c_str(), ip) < 0 || ::pclose(ip) != 0) {
    std::fprintf(stderr, "flood: adding the slow senders' addresses failed\n");
    return 1;
  }
  WriteProc("/proc/sys/net/ipv4/ip_local_port_range", "1024 65000");
  WriteProc("/proc/sys/net/core/somaxconn", "65535");
  WriteProc("/proc/sys/net/ipv4/tcp_max_syn_backlog", "65535");
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::fprintf(stderr, "flood: cannot raise the open-file limit\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  HttpFlood(server, "", 0, 0);
  HttpFlood(server, "_nofile_1024_4096", 1024, 4096);
  OtherAccountFlood(server);
  SlowBodiesFlood(server);
  ForwardFlood(server);
  return failures == 0 ? 0 : 1;
}
