#pragma once
// A batch of IPv4 packets for a TUN device opened with IFF_VNET_HDR: each goes
// out behind the 10-byte offload header, and consecutive segments of one TCP
// stream are joined into one large segment that the kernel takes as a whole,
// by the client's own coalescer (platform/tun/offload.h). The node then makes
// one write and one pass through the stack for up to 64 KB of a bulk
// transfer, instead of one per packet.
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/tun/offload.h"

namespace tunbench {

// The Internet checksum of n bytes, as a number to store big-endian.
inline uint16_t InternetChecksum(const uint8_t* p, size_t n) {
  const uint16_t stored = platform::tun::Checksum(std::span<const uint8_t>(p, n));
  uint8_t b[2];
  std::memcpy(b, &stored, 2);
  return uint16_t(b[0] << 8 | b[1]);
}

class TunBatch {
 public:
  static constexpr size_t kVnetHeader = platform::tun::kVnetHdrSize;

  bool empty() const { return joined_.Empty(); }

  // Appends a copy of one IPv4 packet.
  void Add(const uint8_t* p, size_t n) {
    // The joiner takes packets where they lie: each copy keeps its own
    // memory, reused by later batches, which moving the batch leaves in place.
    if (held_ == copies_.size()) copies_.emplace_back();
    copies_[held_].assign(p, p + n);
    joined_.Add(copies_[held_++]);
  }

  // Writes every packet of the batch to fd and empties it. A packet the stack
  // refuses is lost, as on a real link: nothing is written again.
  void WriteTo(int fd) {
    joined_.DrainPieces([fd](std::span<const iovec> pieces, size_t) {
      [[maybe_unused]] ssize_t w = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
      return true;
    });
    held_ = 0;
  }

 private:
  platform::tun::Coalescer joined_;
  std::vector<std::vector<uint8_t>> copies_;
  size_t held_ = 0;
};

}  // namespace tunbench
