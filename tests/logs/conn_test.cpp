// The "conn" writer against real listeners on loopback: TCP, UDP and a unix socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "logs/logger.h"
#include "logs/writers.h"
#include "testutil.h"

using logtest::localTime;

namespace {

// A socket on 127.0.0.1 with a free port (bound only, or listening).
class Peer {
 public:
  // The value-initialised sockaddr_in leaves sin_port at zero, so bind lets the kernel pick a free
  // port, which getsockname reads back into port_. A stream socket listens at once unless the
  // caller passes false, so a test can first meet a refused dial and call Listen later.
  explicit Peer(int type, bool listening = true) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (listening && type == SOCK_STREAM) Listen();
  }
  ~Peer() { ::close(fd_); }
  // The kernel completes handshakes for a listening socket before anyone accepts, so a writer's
  // dial succeeds and its lines queue until the test reads them.
  void Listen() { EXPECT_EQ(::listen(fd_, 128), 0); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// poll returns 0 on timeout and -1 on error, and both count as false. End of stream also counts as
// readable, so readers see read return 0. With ms of 0 it only checks and does not wait.
bool readable(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// An accepted connection, or -1 when none comes within `ms`.
int acceptOne(int listenFd, int ms = 5000) {
  // Polling first keeps accept4 from blocking forever when the writer never dials. The caller owns
  // and closes the returned descriptor.
  if (!readable(listenFd, ms)) return -1;
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Everything a stream peer sends until it closes (or nothing more comes for 5 s).
std::string readAll(int fd) {
  // A peer that neither closes nor sends makes this return after a 5 s wait with what it has. A
  // read of 0 means the peer closed.
  std::string out;
  char buf[4096];
  while (readable(fd)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Unlike readAll, this stops once at least n line feeds have arrived, so it suits connections the
// writer keeps open. It can return more than n lines if they arrive in the same read, and it stops
// early at end of stream or after 5 s of silence.
std::string readLines(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) < n && readable(fd)) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// The exact bytes the writer should send for one message: the time header for `when`, then the
// message and a line feed. For example, line(kWhen, "[E] one") is the header followed by "[E]
// one\n".
std::string line(logs::Time when, const std::string& msg) { return logs::formatTimeHeader(when).first + msg + "\n"; }

// Init returns an error that tests false on success. The config is streamed into the failure
// message so that a failing case names itself.
std::unique_ptr<logs::Logger> newConn(const std::string& config) {
  auto w = logs::NewConn();
  EXPECT_FALSE(w->Init(config)) << config;
  return w;
}

// One fixed local time, so every expected line carries the same header as the written one.
const logs::Time kWhen = localTime(2026, 3, 5, 7, 5, 9, 12);

// All three writes happen before the first accept; they rely on the handshake finishing while the
// connection waits in the backlog.
TEST(ConnWriterTest, TcpKeepsOneConnectionForEveryLine) {
  Peer peer(SOCK_STREAM);
  auto w = newConn(R"({"net": "tcp", "addr": ")" + peer.addr() + R"("})");
  for (const char* m : {"[E] one", "[W] two", "[I] three"}) ASSERT_FALSE(w->WriteMsg(kWhen, m, logs::LevelError));
  const int c = acceptOne(peer.fd());
  ASSERT_GE(c, 0);
  EXPECT_EQ(readLines(c, 3), line(kWhen, "[E] one") + line(kWhen, "[W] two") + line(kWhen, "[I] three"));
  // 200 ms without another pending connection shows that every line used the first one.
  EXPECT_EQ(acceptOne(peer.fd(), 200), -1);  // no second connection
  w->Destroy();
  EXPECT_EQ(readAll(c), "");  // Destroy closed it
  ::close(c);
  // After Destroy the writer still refers to the closed connection: the line is lost.
  EXPECT_FALSE(w->WriteMsg(kWhen, "[E] after", logs::LevelError));
  // The write neither errors nor dials again.
  EXPECT_EQ(acceptOne(peer.fd(), 100), -1);
}

// With reconnectOnMsg, each WriteMsg dials anew and closes after its line. That close is what lets
// readAll end at end of stream instead of waiting out its 5 s.
TEST(ConnWriterTest, ReconnectOnMsgGivesEachLineItsOwnConnection) {
  Peer peer(SOCK_STREAM);
  auto w = newConn(R"({"net": "tcp", "addr": ")" + peer.addr() + R"(", "reconnectOnMsg": true})");
  for (const char* m : {"[E] one", "[E] two", "[E] three"}) {
    ASSERT_FALSE(w->WriteMsg(kWhen, m, logs::LevelError));
    const int c = acceptOne(peer.fd());
    ASSERT_GE(c, 0);
    EXPECT_EQ(readAll(c), line(kWhen, m));  // one line, then the writer closed it
    ::close(c);
  }
  EXPECT_EQ(acceptOne(peer.fd(), 100), -1);
}

TEST(ConnWriterTest, UdpSendsOneDatagramPerLine) {
  Peer peer(SOCK_DGRAM);
  // Both settings must behave the same over UDP. The one peer socket serves both passes, so each
  // pass must read all three datagrams of its own.
  for (const char* extra : {"", R"(, "reconnectOnMsg": true)"}) {
    auto w = newConn(R"({"net": "udp", "addr": ")" + peer.addr() + "\"" + extra + "}");
    for (const char* m : {"[E] one", "[E] two", "[E] three"}) ASSERT_FALSE(w->WriteMsg(kWhen, m, logs::LevelError));
    for (const char* m : {"[E] one", "[E] two", "[E] three"}) {
      ASSERT_TRUE(readable(peer.fd()));
      char buf[512];
      const ssize_t n = ::recv(peer.fd(), buf, sizeof buf, 0);
      // A failed recv (n of -1) becomes an empty string, so the comparison fails instead of
      // building a string from a negative length.
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), line(kWhen, m));
    }
  }
}

TEST(ConnWriterTest, UnixSocket) {
  // The process id keeps concurrent runs apart. The unlink removes a socket file left by an
  // earlier run, which would otherwise make bind fail.
  const std::string path = testing::TempDir() + "conn_" + std::to_string(getpid()) + ".sock";
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of overflowing it.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto w = newConn(R"({"net": "unix", "addr": ")" + path + R"("})");
  ASSERT_FALSE(w->WriteMsg(kWhen, "[E] local", logs::LevelError));
  const int c = acceptOne(fd);
  ASSERT_GE(c, 0);
  EXPECT_EQ(readLines(c, 1), line(kWhen, "[E] local"));
  ::close(c);
  ::close(fd);
  ::unlink(path.c_str());
}

// Each case writes one line at the given level and compares the error message. The first case
// shows that an empty network name is formatted into the message as it is.
TEST(ConnWriterTest, DialFailuresAndLevel) {
  Peer closed(SOCK_STREAM, /*listening=*/false);
  struct Case {
    std::string config;
    int level;
    std::string err;  // empty: success without dialling
  };
  // In the last case the level is 3 and the line comes at 4, so it is dropped before any dial and
  // the port that isn't listening is never tried.
  const std::vector<Case> cases = {
      {"{}", 3, "dial : unknown network "},
      {R"({"net": "tcp"})", 3, "dial tcp: missing address"},
      {R"({"net": "tcp", "addr": "127.0.0.1"})", 3, "dial tcp: address 127.0.0.1: missing port in address"},
      {R"({"net": "tcp", "addr": "a[b:80"})", 3, "dial tcp: address a[b:80: unexpected '[' in address"},
      {R"({"net": "tcp", "addr": "127.0.0.1:]80"})", 3, "dial tcp: address 127.0.0.1:]80: unexpected ']' in address"},
      {R"({"net": "sctp", "addr": ")" + closed.addr() + R"("})", 3, "dial sctp: unknown network sctp"},
      {R"({"net": "tcp", "addr": ")" + closed.addr() + R"("})", 3,
       "dial tcp " + closed.addr() + ": connect: connection refused"},
      {R"({"net": "tcp", "addr": ")" + closed.addr() + R"(", "level": 3})", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto w = newConn(c.config);
    EXPECT_EQ(w->WriteMsg(kWhen, "[E] lost", c.level).message(), c.err);
  }
  auto w = logs::NewConn();
  // A string where a boolean belongs makes Init itself fail, not a later write.
  EXPECT_TRUE(w->Init(R"({"reconnect": "yes"})"));
}

TEST(ConnWriterTest, PeerNotListeningThenListening) {
  Peer peer(SOCK_STREAM, /*listening=*/false);
  auto w = newConn(R"({"net": "tcp", "addr": ")" + peer.addr() + R"("})");
  EXPECT_EQ(w->WriteMsg(kWhen, "[E] lost", 3).message(), "dial tcp " + peer.addr() + ": connect: connection refused");
  // The second write fails too: while there is no connection, every write dials again, even
  // without "reconnect".
  EXPECT_TRUE(w->WriteMsg(kWhen, "[E] lost again", 3));
  peer.Listen();
  // Once the port listens, the next write's dial succeeds.
  ASSERT_FALSE(w->WriteMsg(kWhen, "[E] arrives", 3));
  const int c = acceptOne(peer.fd());
  ASSERT_GE(c, 0);
  EXPECT_EQ(readLines(c, 1), line(kWhen, "[E] arrives"));
  ::close(c);
}

TEST(ConnWriterTest, PeerClosingLosesLaterLinesQuietly) {
  Peer peer(SOCK_STREAM);
  auto w = newConn(R"({"net": "tcp", "addr": ")" + peer.addr() + R"("})");
  ASSERT_FALSE(w->WriteMsg(kWhen, "[E] first", 3));
  const int c = acceptOne(peer.fd());
  ASSERT_GE(c, 0);
  EXPECT_EQ(readLines(c, 1), line(kWhen, "[E] first"));
  ::close(c);
  // The first write after the close meets a reset; later ones a broken pipe,
  // which must not raise SIGPIPE. Every call still reports success.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(w->WriteMsg(kWhen, "[E] lost", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(acceptOne(peer.fd(), 100), -1);  // no redial without reconnect
  // "reconnect" dials once more: a fresh writer with it set reconnects at its first line.
  auto w2 = newConn(R"({"net": "tcp", "addr": ")" + peer.addr() + R"(", "reconnect": true})");
  ASSERT_FALSE(w2->WriteMsg(kWhen, "[E] a", 3));
  // Both lines share one connection; "reconnect" alone does not dial once per line.
  ASSERT_FALSE(w2->WriteMsg(kWhen, "[E] b", 3));
  const int c2 = acceptOne(peer.fd());
  ASSERT_GE(c2, 0);
  EXPECT_EQ(readLines(c2, 2), line(kWhen, "[E] a") + line(kWhen, "[E] b"));
  ::close(c2);
}

// Lines of concurrent threads arrive whole, each on a connection of its own or
// all on one, and every call is accounted for.
TEST(ConnWriterConcurrency, LinesStayWhole) {
  // The same scenario runs once with a shared connection and once with a connection per line.
  for (bool perMsg : {false, true}) {
    SCOPED_TRACE(perMsg);
    Peer peer(SOCK_STREAM);
    auto w = newConn(R"({"net": "tcp", "addr": ")" + peer.addr() + R"(", "reconnectOnMsg": )" +
                     (perMsg ? "true" : "false") + "}");
    constexpr int kThreads = 4, kLines = 25;
    std::string received;
    std::atomic<bool> done{false};
    // The reader accepts with a 50 ms wait so it notices `done`. It hands each connection to a
    // thread of its own because readAll blocks until that peer closes. mu guards `received`, which
    // all those threads append to.
    std::thread reader([&] {
      std::vector<std::thread> conns;
      std::mutex mu;
      // After `done` is set, it still takes any connection already pending (a 0 ms poll) before
      // joining its threads.
      while (!done || readable(peer.fd(), 0)) {
        const int c = acceptOne(peer.fd(), 50);
        if (c < 0) continue;
        conns.emplace_back([&, c] {
          std::string got = readAll(c);
          ::close(c);
          std::lock_guard<std::mutex> lk(mu);
          received += got;
        });
      }
      for (auto& t : conns) t.join();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          EXPECT_FALSE(w->WriteMsg(kWhen, "[E] t" + std::to_string(t) + " line " + std::to_string(i), 3));
        }
      });
    }
    for (auto& t : writers) t.join();
    w->Destroy();  // ends the shared connection, so its reader sees the end
    // `done` is set only after Destroy, so the accept loop cannot end while a dial may still be
    // pending.
    done = true;
    reader.join();
    // The set must hold exactly 100 lines, each an expected string. A torn or merged line would
    // match none of them, and a lost one would leave a gap.
    std::set<std::string> lines;
    for (const auto& l : logtest::Lines(received)) lines.insert(l);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::string header = logs::formatTimeHeader(kWhen).first;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(lines.count(header + "[E] t" + std::to_string(t) + " line " + std::to_string(i))) << t << " " << i;
      }
    }
  }
}

}  // namespace
