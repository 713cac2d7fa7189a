#pragma once
// Test helpers: a private network namespace for the calling thread, and small
// IPv4/ICMP packet builders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/errno_text.h"

namespace tctest {

// Moves the calling thread (and the threads and processes it starts from then
// on) into a fresh, unnamed network namespace, and back when it goes out of
// scope. The namespace and everything in it disappear with the last thread,
// process or descriptor that uses it, so nothing is left on the machine.
class NetnsScope {
 public:
  NetnsScope() {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      skip_ = std::string("/dev/net/tun is not usable here: ") + base::ErrnoText(errno);
      return;
    }
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (orig_ < 0) {
      skip_ = std::string("cannot open this thread's network namespace: ") + base::ErrnoText(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      skip_ = std::string("cannot create a network namespace: ") + base::ErrnoText(errno);
      ::close(orig_);
      orig_ = -1;
      return;
    }
    inside_ = true;
  }
  ~NetnsScope() {
    if (orig_ >= 0) {
      if (inside_) (void)::setns(orig_, CLONE_NEWNET);
      ::close(orig_);
    }
  }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  // Empty when the namespace is in place; otherwise why a test must skip.
  const std::string& SkipReason() const { return skip_; }

 private:
  int orig_ = -1;
  bool inside_ = false;
  std::string skip_;
};

// Enters a fresh namespace for the rest of a test, or skips the test where
// none can be made (a gtest test body, or a function returning void).
#define ENTER_NETNS(scope)     \
  ::tctest::NetnsScope scope; \
  if (!scope.SkipReason().empty()) GTEST_SKIP() << scope.SkipReason()

// Runs a shell command line (inside the caller's namespace); true on status 0.
inline bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Output of a shell command line.
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline void PutAddr(uint8_t* p, const char* dotted) {
  unsigned a, b, c, d;
  std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  p[0] = uint8_t(a), p[1] = uint8_t(b), p[2] = uint8_t(c), p[3] = uint8_t(d);
}

// An IPv4 ICMP echo packet (type 8 request, 0 reply) of `size` bytes in all.
inline std::vector<uint8_t> IcmpEcho(const char* src, const char* dst, uint8_t type, uint16_t id, uint16_t seq,
                                     size_t size = 84) {
  std::vector<uint8_t> p(size < 28 ? 28 : size, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  PutAddr(&p[12], src);
  PutAddr(&p[16], dst);
  uint16_t hs = Checksum(p.data(), 20);
  p[10] = uint8_t(hs >> 8), p[11] = uint8_t(hs);
  p[20] = type;
  p[24] = uint8_t(id >> 8), p[25] = uint8_t(id);
  p[26] = uint8_t(seq >> 8), p[27] = uint8_t(seq);
  for (size_t i = 28; i < p.size(); ++i) p[i] = uint8_t(i);
  uint16_t cs = Checksum(&p[20], p.size() - 20);
  p[22] = uint8_t(cs >> 8), p[23] = uint8_t(cs);
  return p;
}

// Turns an echo request as read from the interface into its reply.
inline std::vector<uint8_t> EchoReplyTo(std::vector<uint8_t> p) {
  uint8_t tmp[4];
  std::memcpy(tmp, &p[12], 4);
  std::memcpy(&p[12], &p[16], 4);
  std::memcpy(&p[16], tmp, 4);
  p[10] = p[11] = 0;
  uint16_t hs = Checksum(p.data(), 20);
  p[10] = uint8_t(hs >> 8), p[11] = uint8_t(hs);
  size_t ihl = size_t(p[0] & 0x0f) * 4;
  p[ihl] = 0;  // echo reply
  p[ihl + 2] = p[ihl + 3] = 0;
  uint16_t cs = Checksum(&p[ihl], p.size() - ihl);
  p[ihl + 2] = uint8_t(cs >> 8), p[ihl + 3] = uint8_t(cs);
  return p;
}

inline std::string Dotted(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// Numbered UDP datagrams to `addr` port 9 from `count` sockets, one flow
// (source port) each.
class Flows {
 public:
  Flows(const char* addr, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, addr, &to.sin_addr);
    for (int f = 0; f < count; ++f) {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "cannot open a flow to " << addr << ": " << base::ErrnoText(errno);
        if (s >= 0) ::close(s);
        continue;
      }
      sockaddr_in me{};
      socklen_t len = sizeof me;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
      socks_.push_back(s);
      ports_.push_back(ntohs(me.sin_port));
    }
  }
  ~Flows() {
    for (int s : socks_) ::close(s);
  }
  Flows(const Flows&) = delete;
  Flows& operator=(const Flows&) = delete;

  const std::vector<uint16_t>& Ports() const { return ports_; }
  // One datagram numbered seq from each flow.
  void Send(uint32_t seq) {
    for (int s : socks_) EXPECT_EQ(::send(s, &seq, sizeof seq, 0), ssize_t(sizeof seq));
  }

  class Log;
  // Sends perFlow datagrams from each flow, numbered from 0, a few rounds at a
  // time: the next few only once the readers have taken all before (the
  // interface's queues hold a few hundred packets each), and waits for the
  // last (up to 5 s). after(seq) runs once datagram seq went from each flow.
  void SendAll(uint32_t perFlow, Log& log, const std::function<void(uint32_t)>& after = {});

  // What readers saw of the flows: which reader (queue or thread) gave each
  // flow's datagrams, and their numbers in the order read.
  class Log {
   public:
    // Notes packet p if it is one of the flows' datagrams.
    void Add(std::span<const uint8_t> p, size_t reader) {
      if (p.size() < 32 || p[0] != 0x45 || p[9] != 17) return;
      const uint16_t port = uint16_t(p[20] << 8 | p[21]);
      uint32_t seq;
      std::memcpy(&seq, &p[28], 4);
      std::lock_guard l(mu_);
      seen_[port].readers.insert(reader);
      seen_[port].seqs.push_back(seq);
      ++count_;
    }
    size_t Count() {
      std::lock_guard l(mu_);
      return count_;
    }
    // Expects every flow whole (perFlow datagrams), in order, from one reader;
    // gives the readers used.
    std::set<size_t> ExpectWholeInOrder(const Flows& flows, uint32_t perFlow) {
      std::lock_guard l(mu_);
      std::set<size_t> used;
      for (uint16_t port : flows.Ports()) {
        const Seen& f = seen_[port];
        EXPECT_EQ(f.readers.size(), 1u) << "flow from port " << port << " came from several readers";
        used.insert(f.readers.begin(), f.readers.end());
        EXPECT_EQ(f.seqs.size(), size_t{perFlow}) << "flow from port " << port;
        for (uint32_t i = 0; i < f.seqs.size(); ++i) {
          if (f.seqs[i] != i) {
            ADD_FAILURE() << "flow from port " << port << " out of order at " << i;
            break;
          }
        }
      }
      return used;
    }

    // How many of the flows each reader gave (a flow counted for each of its readers).
    std::map<size_t, size_t> FlowsPerReader(const Flows& flows) {
      std::lock_guard l(mu_);
      std::map<size_t, size_t> per;
      for (uint16_t port : flows.Ports())
        for (size_t r : seen_[port].readers) ++per[r];
      return per;
    }

   private:
    struct Seen {
      std::set<size_t> readers;
      std::vector<uint32_t> seqs;
    };
    std::mutex mu_;
    std::map<uint16_t, Seen> seen_;
    size_t count_ = 0;
  };

 private:
  std::vector<int> socks_;
  std::vector<uint16_t> ports_;
};

inline void Flows::SendAll(uint32_t perFlow, Log& log, const std::function<void(uint32_t)>& after) {
  constexpr uint32_t kRounds = 10;
  auto caughtUp = [&](uint32_t rounds) {
    for (int i = 0; i < 500 && log.Count() < size_t{rounds} * socks_.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  for (uint32_t seq = 0; seq < perFlow; ++seq) {
    Send(seq);
    if (after) after(seq);
    if (seq % kRounds == kRounds - 1) caughtUp(seq + 1);
  }
  caughtUp(perFlow);
}

}  // namespace tctest
