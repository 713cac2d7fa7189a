#pragma once
// A batch of IPv4 packets for a TUN device opened with IFF_VNET_HDR: each is
// written behind the 10-byte virtio header. Consecutive full-sized segments of
// one TCP stream are joined into one large segment that the kernel takes as a
// whole, as if a network card had coalesced them: the node then makes one
// write and one pass through the stack for up to 64 KB of a bulk transfer,
// instead of one per packet. Joining follows the kernel's own rules for
// receive coalescing: same addresses, ports, header fields and options,
// contiguous sequence numbers, segments of one size with only the last one
// shorter, and nothing but ACK (PSH on the last) among the flags.
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tunbench {

// The Internet checksum of n bytes, starting from sum: the complemented
// one's-complement sum of the 16-bit big-endian words.
inline uint16_t InternetChecksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// The virtio header in front of every packet (the kernel's virtio_net_hdr,
// whose own header C++ cannot include), in the machine's byte order.
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr uint8_t kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kVnetGsoTcp4 = 1;    // VIRTIO_NET_HDR_GSO_TCPV4

class TunBatch {
 public:
  static constexpr size_t kVnetHeader = sizeof(VnetHeader);

  bool empty() const { return bytes_.empty(); }

  // Appends a copy of one IPv4 packet.
  void Add(const uint8_t* p, size_t n) {
    if (last_ != kNone && Join(p, n)) return;
    last_ = bytes_.size();
    Entry e{uint32_t(n), 1, 0, 0};
    if (size_t pay = Payload(p, n); pay > 0 && (p[33] & ~kAck) == 0 && n + pay <= kMaxIp) {
      e.mss = uint16_t(pay);
      e.open = 1;
      next_ = Seq(p) + uint32_t(pay);
    }
    Put(&e, sizeof e);
    bytes_.resize(bytes_.size() + kVnetHeader, 0);
    Put(p, n);
  }

  // Writes every packet of the batch to fd and empties it. A packet the stack
  // refuses is lost, as on a real link.
  void WriteTo(int fd) {
    for (size_t at = 0; at < bytes_.size();) {
      Entry e;
      std::memcpy(&e, bytes_.data() + at, sizeof e);
      uint8_t* v = bytes_.data() + at + sizeof e;
      if (e.segs > 1) Finish(e, v);
      [[maybe_unused]] ssize_t w = ::write(fd, v, kVnetHeader + e.len);
      at += sizeof e + kVnetHeader + e.len;
    }
    bytes_.clear();
    last_ = kNone;
  }

 private:
  struct Entry {
    uint32_t len;   // bytes of the (joined) packet
    uint16_t segs;  // segments joined into it
    uint16_t mss;   // payload bytes of each segment but the last
    uint32_t open;  // another segment may still join
  };
  static constexpr size_t kNone = ~size_t(0);
  static constexpr size_t kMaxIp = 65535;
  static constexpr uint8_t kAck = 0x10, kPsh = 0x08;

  static uint32_t Seq(const uint8_t* p) {
    return uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27];
  }
  // The TCP payload of a packet that may start or join a run: IPv4 without
  // options or fragments, TCP with ACK set; 0 for any other packet.
  static size_t Payload(const uint8_t* p, size_t n) {
    if (n < 40 || p[0] != 0x45 || p[9] != 6 || (p[6] & 0x3f) != 0 || p[7] != 0) return 0;
    if ((size_t(p[2]) << 8 | p[3]) != n || (p[33] & kAck) == 0) return 0;
    size_t hl = 20 + size_t(p[32] >> 4) * 4;
    return hl >= 40 && hl < n ? n - hl : 0;
  }

  void Put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }

  bool Join(const uint8_t* p, size_t n) {
    Entry e;
    std::memcpy(&e, bytes_.data() + last_, sizeof e);
    const uint8_t* q = bytes_.data() + last_ + sizeof e + kVnetHeader;
    const size_t pay = Payload(p, n);
    const size_t hl = n - pay;
    if (!e.open || pay == 0 || pay > e.mss || e.len + pay > kMaxIp) return false;
    // Version, ToS, identification aside; fragment field, TTL, protocol, addresses.
    if (p[1] != q[1] || std::memcmp(p + 6, q + 6, 4) != 0 || std::memcmp(p + 12, q + 12, 8) != 0) return false;
    // Ports, acknowledgement, header length, window and options alike; flags ACK, or ACK and PSH.
    if (std::memcmp(p + 20, q + 20, 4) != 0 || Seq(p) != next_ || std::memcmp(p + 28, q + 28, 5) != 0) return false;
    if ((p[33] & ~kPsh) != kAck || std::memcmp(p + 34, q + 34, 2) != 0 || std::memcmp(p + 40, q + 40, hl - 40) != 0)
      return false;
    Put(p + hl, pay);
    uint8_t* head = bytes_.data() + last_ + sizeof e + kVnetHeader;
    e.len += uint32_t(pay);
    ++e.segs;
    next_ += uint32_t(pay);
    if (p[33] & kPsh) head[33] |= kPsh;
    if ((p[33] & kPsh) || pay < e.mss || e.len + e.mss > kMaxIp) e.open = 0;
    std::memcpy(bytes_.data() + last_, &e, sizeof e);
    return true;
  }

  // Makes a joined packet whole: its length, header checksum and the TCP
  // checksum left for the kernel to finish, described in the virtio header.
  static void Finish(const Entry& e, uint8_t* v) {
    uint8_t* p = v + kVnetHeader;
    p[2] = uint8_t(e.len >> 8), p[3] = uint8_t(e.len);
    p[10] = p[11] = 0;
    const uint16_t ipSum = InternetChecksum(p, 20);
    p[10] = uint8_t(ipSum >> 8), p[11] = uint8_t(ipSum);
    // The pseudo-header sum, not complemented: the kernel adds the segment.
    const uint16_t pseudo = uint16_t(~InternetChecksum(p + 12, 8, IPPROTO_TCP + (e.len - 20)));
    p[36] = uint8_t(pseudo >> 8), p[37] = uint8_t(pseudo);
    VnetHeader h{};
    h.flags = kVnetNeedsCsum;
    h.gso_type = kVnetGsoTcp4;
    h.hdr_len = uint16_t(20 + (p[32] >> 4) * 4);
    h.gso_size = e.mss;
    h.csum_start = 20;
    h.csum_offset = 16;
    std::memcpy(v, &h, sizeof h);
  }

  std::vector<uint8_t> bytes_;
  size_t last_ = kNone;  // where the last entry starts
  uint32_t next_ = 0;    // the sequence number that may join it
};

}  // namespace tunbench
