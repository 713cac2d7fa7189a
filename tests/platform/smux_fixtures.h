#pragma once
// Peers for the smux tests: the Go tunnel node as a child process, and a raw
// loopback TCP server the test drives byte by byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/smux/smux.h"

extern char** environ;

namespace smux_test {

using namespace std::chrono_literals;

inline std::string NodePath() { return std::string(TC_BINARY_DIR) + "/tests/node/tunnel-node"; }

// Fixed socket buffers (no growth) of the given size.
inline void FixBuffers(int fd, int size) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A connected loopback socket to port; buffers > 0 fixes its socket buffers.
inline int Dial(uint16_t port, int buffers = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (buffers > 0) FixBuffers(fd, buffers);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Runs a command (found on PATH) to its end; its exit status, or -1.
inline int Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The Go node, started with the given flags (behind prefix, e.g. a namespace
// runner, when given); it exits when we close its stdin.
class Node {
 public:
  explicit Node(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), {NodePath(), "-exit-on-stdin-eof"});
    args.insert(args.begin(), prefix.begin(), prefix.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string first = ReadLine(10s);
    const std::string listening = "listening on 127.0.0.1:";
    if (first.rfind(listening, 0) == 0) port_ = static_cast<uint16_t>(std::stoi(first.substr(listening.size())));
  }
  ~Node() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  uint16_t port() const { return port_; }
  bool ok() const { return port_ != 0; }

  // One line of the node's stdout, or "" when none comes in time.
  std::string ReadLine(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(stdout_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // A client session on a new connection to the node.
  std::shared_ptr<platform::smux::Session> Connect(const platform::smux::Config& config = {}) {
    int fd = Dial(port_);
    if (fd < 0) return nullptr;
    base::Error err;
    auto s = platform::smux::Session::Client(fd, config, &err);
    EXPECT_FALSE(err) << err.message();
    return s;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  uint16_t port_ = 0;
  std::string buf_;
};

// A loopback listener whose accepted socket the test reads and writes itself.
class RawServer {
 public:
  // small_buffers: fixed small socket buffers on both ends, so a peer that does
  // not read stalls the client's writes at once and for good.
  explicit RawServer(bool small_buffers = false) : small_(small_buffers ? 65536 : 0) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (small_ > 0) FixBuffers(lfd_, small_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 4) == 0 &&
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RawServer() {
    if (peer_ >= 0) ::close(peer_);
    if (lfd_ >= 0) ::close(lfd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Connects a client session (with config) and accepts its socket here.
  std::shared_ptr<platform::smux::Session> Connect(const platform::smux::Config& config = {}) {
    int fd = Dial(port_, small_);
    if (fd < 0) return nullptr;
    peer_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    base::Error err;
    auto s = platform::smux::Session::Client(fd, config, &err);
    EXPECT_FALSE(err) << err.message();
    return s;
  }

  int peer() const { return peer_; }

  void Send(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(peer_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void SendFrame(platform::smux::Cmd cmd, uint32_t sid, const std::vector<uint8_t>& payload = {}) {
    uint8_t h[platform::smux::kHeaderSize];
    platform::smux::Header{1, cmd, static_cast<uint16_t>(payload.size()), sid}.Encode(h);
    std::vector<uint8_t> bytes(h, h + sizeof h);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    Send(bytes);
  }

  // Exactly n bytes, or fewer when the connection ends or the wait runs out.
  std::vector<uint8_t> Receive(size_t n, std::chrono::milliseconds wait = 5s) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + wait;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t r = ::recv(peer_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Closes the accepted socket; with reset, by RST instead of FIN.
  void Drop(bool reset) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(peer_);
    peer_ = -1;
  }

 private:
  int small_ = 0;
  int lfd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// Keep-alive timings for a test; keep_alive false turns it off.
inline platform::smux::Config Timing(std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                                     bool keep_alive = true) {
  platform::smux::Config c;
  c.keep_alive = keep_alive;
  c.keep_alive_interval = interval;
  c.keep_alive_timeout = timeout;
  return c;
}

// A session to a peer (Node or RawServer) and its first stream.
struct Link {
  std::shared_ptr<platform::smux::Session> session;
  std::shared_ptr<platform::smux::Stream> stream;
  explicit operator bool() const { return session && stream; }
};
template <class Peer>
Link OpenLink(Peer& peer, const platform::smux::Config& config = {}) {
  Link l;
  l.session = peer.Connect(config);
  if (l.session) l.stream = l.session->OpenStream();
  return l;
}

// Writes bytes with WriteFilled, copied into room `slack` bytes larger than they need.
inline base::Error WriteFilledCopy(platform::smux::Stream& s, const std::vector<uint8_t>& bytes, size_t slack = 0) {
  return s.WriteFilled(bytes.size() + slack, [&](std::span<uint8_t> room) {
    std::copy(bytes.begin(), bytes.end(), room.begin());
    return bytes.size();
  });
}

// Reads from a stream until n bytes or an error.
inline base::Error ReadExactly(platform::smux::Stream& s, std::vector<uint8_t>& out, size_t n) {
  out.resize(n);
  return base::ReadFull(s, std::span<uint8_t>(out));
}

}  // namespace smux_test
