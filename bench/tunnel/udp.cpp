// tunbench-udp: the two ends of the tunnel benchmark's packet floods.
//
//   tunbench-udp send ADDR PORT SIZE SECONDS [THREADS [FLOWS [SEGMENTS [RATE]]]]
//     sends IPv4 datagrams of SIZE bytes (IP header included) to ADDR:PORT as
//     fast as the kernel takes them, from THREADS threads (default 2) with
//     sendmmsg, over FLOWS sockets in all (default and at least one per
//     thread; each thread takes its sockets in turn, a batch each); prints
//     "sent N packets in T s". Several flows per thread spread the datagrams
//     over the receive queues of an interface that steers by flow without a
//     sending thread per flow. With SEGMENTS above 1 each send carries that
//     many datagrams at once, cut by the kernel (UDP segmentation offload, as
//     a bulk sender such as a QUIC stack sends), up to 64 KiB a send: one
//     system call and one pass through the stack for them all, so the sender
//     offers far more than one thread could datagram by datagram. With RATE
//     (datagrams a second, all threads together) the sender offers no more
//     than that and sleeps between sends: a flood well past what is measured
//     need not take a core and the memory bus from it.
//   tunbench-udp sink ADDR PORT [gro]
//     receives on ADDR:PORT with recvmmsg and reports every burst as
//     "received N packets B bytes in T s" once it has gone quiet; ends when its
//     standard input ends. With "gro" the socket takes datagrams joined by
//     the kernel (UDP_GRO), as a bulk receiver does, and counts each joined
//     one as the datagrams it holds.
#include <arpa/inet.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errno_text.h"
#include "burst_meter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 64;
constexpr size_t kIpUdpHeaders = 28;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tunbench-udp: %s: %s\n", what.c_str(), base::ErrnoText(errno).c_str());
  std::exit(1);
}

sockaddr_in Address(const char* addr, const char* port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::atoi(port)));
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "tunbench-udp: not an IPv4 address: %s\n", addr);
    std::exit(2);
  }
  return sa;
}

int Send(const sockaddr_in& to, size_t size, double seconds, int threads, int flows, size_t segments, double rate) {
  const size_t payload = size > kIpUdpHeaders ? size - kIpUdpHeaders : 0;
  // The kernel cuts at most 64 segments from one send, of 64 KiB in all.
  segments = std::clamp<size_t>(segments, 1, std::min<size_t>(64, payload ? 65507 / payload : 1));
  std::atomic<uint64_t> total{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::jthread> senders;
  for (int t = 0; t < threads; ++t) {
    // Flows dealt out as evenly as they go.
    const int mine = flows / threads + (t < flows % threads ? 1 : 0);
    senders.emplace_back([&, mine] {
      std::vector<int> fds;
      for (int f = 0; f < mine; ++f) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) Die("socket");
        const int segment = int(payload);
        if (segments > 1 && ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment) < 0) Die("UDP_SEGMENT");
        fds.push_back(fd);
      }
      std::vector<uint8_t> data(std::max<size_t>(payload * segments, 1), 0x5a);
      iovec iov{data.data(), payload * segments};
      mmsghdr msgs[kBatch]{};
      for (auto& m : msgs) m.msg_hdr.msg_iov = &iov, m.msg_hdr.msg_iovlen = 1;
      uint64_t sent = 0, offered = 0;
      // A segmented send is a batch of its own already.
      const size_t batch = segments > 1 ? 4 : kBatch;
      for (size_t next = 0; Clock::now() < end; next = (next + 1) % fds.size()) {
        int n = ::sendmmsg(fds[next], msgs, batch, 0);
        // A full queue or an earlier datagram's refusal only costs that batch.
        if (n > 0) sent += uint64_t(n) * segments;
        offered += batch * segments;
        if (rate > 0)
          std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(double(offered) * threads / rate)));
      }
      for (int fd : fds) ::close(fd);
      total += sent;
    });
  }
  senders.clear();
  std::printf("sent %llu packets in %.3f s\n", static_cast<unsigned long long>(total.load()),
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

int Sink(const sockaddr_in& at, bool gro) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int big = 64 << 20;
  // As root the buffer may pass the system's limit: a flood must not be cut
  // short by the sink's own queue.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const int on = 1;
  if (gro && ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) < 0) Die("UDP_GRO");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) < 0) Die("bind");
  std::printf("ready\n");
  std::fflush(stdout);
  tunbench::BurstMeter meter;
  constexpr size_t kRoom = 65536;
  std::vector<uint8_t> data(kBatch * kRoom);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch]{};
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {data.data() + i * kRoom, kRoom};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) Die("poll");
    if (fds[1].revents) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) return 0;
    }
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      }
      int n = ::recvmmsg(fd, msgs, kBatch, 0, nullptr);
      if (n <= 0) break;
      uint64_t packets = 0, bytes = 0;
      for (int i = 0; i < n; ++i) {
        // A joined datagram tells the size of the ones it joined.
        size_t segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int v;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            segment = size_t(v);
          }
        const size_t len = msgs[i].msg_len;
        const size_t joined = segment > 0 && len > segment ? (len + segment - 1) / segment : 1;
        packets += joined;
        bytes += len + joined * kIpUdpHeaders;
      }
      meter.Add(packets, bytes);
    }
    meter.Poll();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "send") == 0) {
    const int threads = argc > 6 ? std::max(1, std::atoi(argv[6])) : 2;
    const int flows = argc > 7 ? std::max(threads, std::atoi(argv[7])) : threads;
    const int segments = argc > 8 ? std::max(1, std::atoi(argv[8])) : 1;
    const double rate = argc > 9 ? std::atof(argv[9]) : 0;
    return Send(Address(argv[2], argv[3]), size_t(std::atoi(argv[4])), std::atof(argv[5]), threads, flows,
                size_t(segments), rate);
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "sink") == 0)
    return Sink(Address(argv[2], argv[3]), argc == 5 && std::strcmp(argv[4], "gro") == 0);
  std::fprintf(stderr,
               "usage: tunbench-udp send ADDR PORT SIZE SECONDS [THREADS [FLOWS [SEGMENTS [RATE]]]]\n"
               "       tunbench-udp sink ADDR PORT [gro]\n");
  return 2;
}
