#include "platform/tun/offload.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace platform::tun {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kCwr = 0x80;

// Adds the bytes as 16-bit words in the machine's order. Summing in either
// byte order gives the same one's-complement sum, byte-swapped, so the folded
// result can be stored as it is.
//
// Every segment cut from a super-packet is summed whole, so this is a good part
// of the device reader's time. Blocks of 32 bytes go through vector lanes of
// 32 bits that take the low and the high halves of each 32-bit word apart:
// adding 16-bit values to 32-bit lanes needs no carry handling, and a lane
// cannot overflow within kLaneBlocks blocks (each adds at most 2 * 0xffff;
// 2048 blocks are 64 KiB, the largest super-packet in one pass).
uint64_t addWords(const uint8_t* p, size_t n, uint64_t acc) {
  typedef uint32_t Lanes __attribute__((vector_size(16)));
  constexpr size_t kLaneBlocks = 2048;
  while (n >= 32) {
    Lanes lo = {}, hi = {};
    const size_t blocks = std::min(n / 32, kLaneBlocks);
    for (size_t i = 0; i < blocks; i++, p += 32) {
      Lanes a, b;
      std::memcpy(&a, p, 16);
      std::memcpy(&b, p + 16, 16);
      lo += (a & 0xffff) + (b & 0xffff);
      hi += (a >> 16) + (b >> 16);
    }
    n -= blocks * 32;
    for (int i = 0; i < 4; i++) acc += uint64_t{lo[i]} + (uint64_t{hi[i]} << 16);
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += uint64_t{a} + b;
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t a;
    std::memcpy(&a, p, 2);
    acc += a;
  }
  if (n == 1) {
    uint16_t a = 0;
    std::memcpy(&a, p, 1);  // the odd byte is the high half of a word padded with zero
    acc += a;
  }
  return acc;
}

uint16_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }  // v already in packet order
void putBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
uint16_t getBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t getBE32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void putBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The pseudo-header sum of a transport segment of `len` bytes.
uint64_t pseudo(const uint8_t* ip, bool v6, uint8_t proto, size_t len) {
  uint64_t acc = v6 ? addWords(ip + 8, 32, 0) : addWords(ip + 12, 8, 0);
  return acc + htons(proto) + htons(static_cast<uint16_t>(len)) + (v6 ? htons(static_cast<uint16_t>(len >> 16)) : 0);
}

}  // namespace

uint16_t Checksum(std::span<const uint8_t> bytes, uint64_t seed) {
  return static_cast<uint16_t>(~fold(addWords(bytes.data(), bytes.size(), seed)));
}

bool CompleteChecksum(const virtio_net_hdr& h, std::span<uint8_t> pkt) {
  if (!(h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) return true;
  const size_t start = h.csum_start, at = size_t{h.csum_start} + h.csum_offset;
  if (start >= pkt.size() || at + 2 > pkt.size()) return false;
  // The field holds the pseudo-header sum already; the rest is summed over it.
  put16(pkt.data() + at, Checksum(pkt.subspan(start)));
  return true;
}

bool Splitter::Load(const virtio_net_hdr& h, std::span<const uint8_t> pkt) {
  Clear();
  const uint8_t kind = h.gso_type & static_cast<uint8_t>(~VIRTIO_NET_HDR_GSO_ECN);
  if (pkt.empty() || h.gso_size == 0) return false;
  v6_ = (pkt[0] >> 4) == 6;
  if (!v6_ && (pkt[0] >> 4) != 4) return false;
  size_t ipLen;
  uint8_t proto;
  if (v6_) {
    if (pkt.size() < 40) return false;
    ipLen = 40;
    proto = pkt[6];
  } else {
    if (pkt.size() < 20) return false;
    ipLen = size_t{pkt[0] & 0x0fu} * 4;
    proto = pkt[9];
  }
  // Extension headers or IP options: the kernel says where the transport starts.
  l4_ = (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) ? h.csum_start : ipLen;
  if (l4_ < ipLen) return false;
  if (kind == VIRTIO_NET_HDR_GSO_TCPV4 || kind == VIRTIO_NET_HDR_GSO_TCPV6) {
    if (proto != kTcp && !v6_) return false;
    tcp_ = true;
    if (pkt.size() < l4_ + 20) return false;
    hlen_ = l4_ + size_t{pkt[l4_ + 12]} / 16 * 4;
    if (hlen_ < l4_ + 20) return false;
  } else if (kind == VIRTIO_NET_HDR_GSO_UDP_L4) {
    if (proto != kUdp && !v6_) return false;
    tcp_ = false;
    hlen_ = l4_ + 8;
  } else {
    return false;
  }
  if (hlen_ > pkt.size()) return false;
  pkt_ = pkt;
  mss_ = h.gso_size;
  payload_ = pkt.size() - hlen_;
  off_ = 0;
  index_ = 0;
  seq_ = tcp_ ? getBE32(pkt.data() + l4_ + 4) : 0;
  id_ = v6_ ? 0 : getBE16(pkt.data() + 4);
  return payload_ > 0;
}

size_t Splitter::Next(std::span<uint8_t> out) {
  if (!Pending()) return 0;
  const size_t len = std::min(mss_, payload_ - off_);
  const size_t total = hlen_ + len;
  if (total > out.size()) {
    Clear();
    return 0;
  }
  uint8_t* p = out.data();
  std::memcpy(p, pkt_.data(), hlen_);
  std::memcpy(p + hlen_, pkt_.data() + hlen_ + off_, len);
  const bool last = off_ + len == payload_;
  if (v6_) {
    putBE16(p + 4, static_cast<uint16_t>(total - 40));
  } else {
    putBE16(p + 2, static_cast<uint16_t>(total));
    putBE16(p + 4, static_cast<uint16_t>(id_ + index_));
    p[10] = p[11] = 0;
    put16(p + 10, Checksum({p, l4_}));
  }
  uint8_t* t = p + l4_;
  const size_t l4len = total - l4_;
  size_t csumAt;
  if (tcp_) {
    putBE32(t + 4, seq_ + static_cast<uint32_t>(off_));
    if (!last) t[13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (index_ > 0) t[13] &= static_cast<uint8_t>(~kCwr);
    csumAt = 16;
  } else {
    putBE16(t + 4, static_cast<uint16_t>(l4len));
    csumAt = 6;
  }
  t[csumAt] = t[csumAt + 1] = 0;
  uint16_t sum = Checksum({t, l4len}, pseudo(p, v6_, tcp_ ? kTcp : kUdp, l4len));
  if (!tcp_ && sum == 0) sum = 0xffff;  // zero means "no checksum" in UDP
  put16(t + csumAt, sum);
  off_ += len;
  ++index_;
  return total;
}

}  // namespace platform::tun

namespace platform::tun {
namespace {

constexpr uint8_t kAck = 0x10;
constexpr size_t kMaxIp = 65535;

// The TCP payload of a plain IPv4 TCP packet (no IP options, not a fragment,
// lengths that agree, its TCP checksum right), or 0 when it is not one. A
// joined packet reaches the stack with its checksum marked as ours to
// complete, so the stack no longer checks what each segment carried: a
// damaged segment is therefore never joined and goes in alone, to be dropped.
size_t tcpPayload(std::span<const uint8_t> p, size_t* hlen) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != kTcp) return 0;
  if ((p[6] & 0x3f) != 0 || p[7] != 0 || getBE16(p.data() + 2) != p.size()) return 0;
  const size_t h = 20 + size_t{p[32]} / 16 * 4;
  if (h < 40 || h >= p.size()) return 0;
  if (Checksum(p.subspan(20), pseudo(p.data(), false, kTcp, p.size() - 20)) != 0) return 0;
  *hlen = h;
  return p.size() - h;
}

// The payload of a plain IPv4 UDP datagram (no IP options, not a fragment,
// lengths that agree, its checksum right or absent), or 0 when it is not one.
// As for TCP, a damaged datagram is never joined: it goes in alone.
size_t udpPayload(std::span<const uint8_t> p) {
  if (p.size() <= 28 || p[0] != 0x45 || p[9] != kUdp) return 0;
  if ((p[6] & 0x3f) != 0 || p[7] != 0 || getBE16(p.data() + 2) != p.size()) return 0;
  if (getBE16(p.data() + 24) != p.size() - 20) return 0;
  if ((p[26] != 0 || p[27] != 0) && Checksum(p.subspan(20), pseudo(p.data(), false, kUdp, p.size() - 20)) != 0)
    return 0;
  return p.size() - 28;
}

}  // namespace

// Each output goes into the interface in one gathering write.
static_assert(Coalescer::kMaxPieces <= IOV_MAX);

void Coalescer::Add(std::span<const uint8_t> pkt) {
  if (!outs_.empty() && (outs_.back().udp ? joinUdp(outs_.back(), pkt) : join(outs_.back(), pkt))) return;
  // A packet alone goes in as it is, behind an all-zero offload header; one
  // that others may join keeps a copy of its headers for rewriting, which
  // takes the place of the zero header once a second packet joins.
  Out o{buf_.size(), iovs_.size(), 2, pkt.size(), 0, 0, 1, 0, true, false};
  size_t hlen = 0;
  if (size_t pay = tcpPayload(pkt, &hlen); pay > 0 && (pkt[33] & ~kAck) == 0) {
    o.hlen = hlen;
    o.mss = pay;
    o.nextSeq = getBE32(pkt.data() + 24) + static_cast<uint32_t>(pay);
    o.closed = false;
  } else if (size_t upay = udp_ ? udpPayload(pkt) : 0; upay > 0) {
    o.hlen = 28;
    o.mss = upay;
    o.closed = false;
    o.udp = true;
  }
  if (!o.closed) {
    buf_.resize(buf_.size() + kVnetHdrSize, 0);
    buf_.insert(buf_.end(), pkt.begin(), pkt.begin() + static_cast<ptrdiff_t>(o.hlen));
  }
  iovs_.push_back({const_cast<virtio_net_hdr*>(&kNone), kVnetHdrSize});
  iovs_.push_back({const_cast<uint8_t*>(pkt.data()), pkt.size()});
  outs_.push_back(o);
}

void Coalescer::append(Out& o, std::span<const uint8_t> payload) {
  if (o.segs == 1) {
    // The first packet becomes headers (in buf_, placed at drain) and payload.
    iovec& first = iovs_[o.iov + 1];
    first.iov_base = static_cast<uint8_t*>(first.iov_base) + o.hlen;
    first.iov_len -= o.hlen;
  }
  iovs_.push_back({const_cast<uint8_t*>(payload.data()), payload.size()});
  o.iovs++;
  o.len += payload.size();
  o.segs++;
}

bool Coalescer::join(Out& o, std::span<const uint8_t> pkt) {
  if (o.closed || o.segs >= kMaxJoined) return false;
  size_t hlen = 0;
  const size_t pay = tcpPayload(pkt, &hlen);
  if (pay == 0 || pay > o.mss || hlen != o.hlen || o.len + pay > kMaxIp) return false;
  uint8_t* h = headers(o);
  const uint8_t* p = pkt.data();
  // Same version/length-free IP fields (TOS, DF, TTL, protocol), addresses,
  // ports, acknowledgement, window, flags apart from PSH and FIN, options.
  if (h[1] != p[1] || h[6] != p[6] || h[8] != p[8]) return false;
  if (std::memcmp(h + 12, p + 12, 12) != 0) return false;  // addresses and ports
  if (std::memcmp(h + 28, p + 28, 4) != 0) return false;   // acknowledgement
  if ((p[33] & static_cast<uint8_t>(~(kPsh | kFin))) != kAck) return false;
  if (std::memcmp(h + 34, p + 34, 2) != 0) return false;          // window
  if (std::memcmp(h + 40, p + 40, hlen - 40) != 0) return false;  // options
  if (getBE32(p + 24) != o.nextSeq) return false;
  append(o, pkt.subspan(hlen));
  o.nextSeq += static_cast<uint32_t>(pay);
  if (pay < o.mss || (p[33] & (kPsh | kFin)) != 0) {
    h[33] |= p[33] & (kPsh | kFin);
    o.closed = true;
  }
  return true;
}

bool Coalescer::joinUdp(Out& o, std::span<const uint8_t> pkt) {
  if (o.closed || o.segs >= kMaxJoined) return false;
  const size_t pay = udpPayload(pkt);
  if (pay == 0 || pay > o.mss || o.len + pay > kMaxIp) return false;
  const uint8_t* h = headers(o);
  const uint8_t* p = pkt.data();
  // Same TOS, DF, TTL, addresses and ports.
  if (h[1] != p[1] || h[6] != p[6] || h[8] != p[8]) return false;
  if (std::memcmp(h + 12, p + 12, 12) != 0) return false;
  append(o, pkt.subspan(28));
  // A shorter datagram can only be the last: the kernel cuts at whole sizes.
  if (pay < o.mss) o.closed = true;
  return true;
}

void Coalescer::finish(const Out& o) {
  uint8_t* v = buf_.data() + o.at;
  uint8_t* p = v + kVnetHdrSize;
  putBE16(p + 2, static_cast<uint16_t>(o.len));
  p[10] = p[11] = 0;
  put16(p + 10, Checksum({p, 20}));
  // The checksum is left to the kernel: the field holds the pseudo-header sum.
  const size_t l4len = o.len - 20;
  if (o.udp) putBE16(p + 24, static_cast<uint16_t>(l4len));
  put16(p + (o.udp ? 26 : 36), fold(pseudo(p, false, o.udp ? kUdp : kTcp, l4len)));
  virtio_net_hdr h{};
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = o.udp ? VIRTIO_NET_HDR_GSO_UDP_L4 : VIRTIO_NET_HDR_GSO_TCPV4;
  h.hdr_len = static_cast<uint16_t>(o.hlen);
  h.gso_size = static_cast<uint16_t>(o.mss);
  h.csum_start = 20;
  h.csum_offset = o.udp ? 6 : 16;
  std::memcpy(v, &h, kVnetHdrSize);
}

}  // namespace platform::tun
