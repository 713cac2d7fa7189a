// Packets per second through the TUN backend, at 64 and 1400 bytes:
//   write: bare IPv4/UDP packets written into the interface, taken by the kernel;
//   read: datagrams a local socket sends into the tunnel, read into one
//         reused 2048-byte buffer, as the device's reader does once the relay
//         hands its buffers back.
// Runs in a private network namespace; nothing leaves it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/tun/tun.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(1);

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet of `size` bytes from 10.9.0.7 to 10.9.0.1 port 9 (no listener).
std::vector<uint8_t> UdpPacket(size_t size) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8), p[3] = uint8_t(size);
  p[8] = 64, p[9] = 17;
  uint8_t src[] = {10, 9, 0, 7}, dst[] = {10, 9, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint16_t cs = Checksum(p.data(), 20);
  p[10] = uint8_t(cs >> 8), p[11] = uint8_t(cs);
  p[20] = 0x30, p[21] = 0x39;  // source port 12345
  p[23] = 9;                   // destination port 9
  size_t ulen = size - 20;
  p[24] = uint8_t(ulen >> 8), p[25] = uint8_t(ulen);  // checksum 0: none
  return p;
}

double WriteRate(platform::tun::Interface& tun, size_t size) {
  auto p = UdpPacket(size);
  uint64_t n = 0;
  auto start = Clock::now(), end = start + kRun;
  while (Clock::now() < end) {
    for (int i = 0; i < 256; ++i) {
      if (tun.Write(p).err) return 0;
      ++n;
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

double ReadRate(platform::tun::Interface& tun, size_t size) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.9.0.7", &to.sin_addr);
  std::vector<char> payload(size - 28, 'x');
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      ::sendto(s, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  uint64_t n = 0;
  auto start = Clock::now(), end = start + kRun;
  std::vector<uint8_t> buf(2048);
  while (Clock::now() < end) {
    auto r = tun.Read(buf);
    if (r.err) break;
    if (r.value == size) ++n;
  }
  double rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  sender.join();
  ::close(s);
  return rate;
}

}  // namespace

int main() {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::printf("tun: skipped (needs /dev/net/tun and a network namespace)\n");
    return 0;
  }
  auto [tun, err] = platform::tun::Open("utun0");
  if (err) {
    std::fprintf(stderr, "open: %s\n", err.message().c_str());
    return 1;
  }
  if (std::system("ip addr add 10.9.0.1/24 dev utun0 && ip link set utun0 up && ip link set utun0 txqueuelen 10000") !=
      0) {
    std::fprintf(stderr, "cannot configure utun0\n");
    return 1;
  }
  for (size_t size : {size_t(64), size_t(1400)}) {
    std::printf("tun write %zuB: ours %.0f pkt/s\n", size, WriteRate(*tun, size));
    std::fflush(stdout);
  }
  for (size_t size : {size_t(64), size_t(1400)}) {
    std::printf("tun read %zuB: ours %.0f pkt/s\n", size, ReadRate(*tun, size));
    std::fflush(stdout);
  }
  tun->Close();
  return 0;
}
