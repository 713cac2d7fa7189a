#pragma once
// The Linux TUN device's offload header (virtio_net_hdr) and the work it asks
// of us: the kernel hands over TCP and UDP "super-packets" of up to 64 KiB with
// their checksums left to complete, and takes such packets back from us. The
// relay carries single IP packets of the interface's MTU, so a super-packet is
// cut into segments here, and consecutive segments of one TCP flow that are
// written into the interface together are joined again into one.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::tun {

// The kernel's struct virtio_net_hdr, in the machine's byte order (the TUN
// device's default). Spelled out here because the system headers of older
// distributions lack the newer kinds.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr size_t kVnetHdrSize = sizeof(virtio_net_hdr);
static_assert(kVnetHdrSize == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
// Offload flags of TUNSETOFFLOAD that older headers lack.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

// The Internet checksum of the bytes, as it is stored: the 16-bit value here is
// already in the order the packet holds it (copy it in with memcpy).
uint16_t Checksum(std::span<const uint8_t> bytes, uint64_t seed = 0);

// Completes the checksum that the kernel left partial (flag NEEDS_CSUM) in a
// packet that needs no cutting. False when the header points outside the packet.
bool CompleteChecksum(const virtio_net_hdr& h, std::span<uint8_t> pkt);

// Cuts one super-packet into packets of at most the header's segment size of
// payload, each a whole IPv4 or IPv6 packet with its own lengths, IPv4 id,
// TCP sequence number, flags and checksums.
class Splitter {
 public:
  // Takes a super-packet (gso_type other than NONE). False when it cannot be
  // cut (unknown kind, headers outside the packet): the packet is dropped.
  bool Load(const virtio_net_hdr& h, std::span<const uint8_t> pkt);
  bool Pending() const { return off_ < payload_; }
  // Writes the next segment into out and returns its length; 0 when it does
  // not fit (the rest of the super-packet is dropped then).
  size_t Next(std::span<uint8_t> out);
  // Drops what is left.
  void Clear() { off_ = payload_ = 0; }

 private:
  std::span<const uint8_t> pkt_;
  bool v6_ = false;
  bool tcp_ = false;
  size_t l4_ = 0;    // offset of the transport header
  size_t hlen_ = 0;  // all headers
  size_t mss_ = 0;
  size_t payload_ = 0;
  size_t off_ = 0;
  uint32_t seq_ = 0;
  uint16_t id_ = 0;
  uint16_t index_ = 0;
};

// Joins consecutive in-order TCP segments of one IPv4 flow into super-packets,
// by the kernel's own rules for receive coalescing: same addresses, ports,
// header fields and options, contiguous sequence numbers, segments of one
// size with only the last one shorter, nothing but ACK among the flags (PSH
// or FIN allowed on the last). With udp (a device that takes UDP
// super-packets), consecutive datagrams of one IPv4 flow are joined too: all
// of one size but the last, which may be shorter, so that the kernel cuts
// them again at exactly the same boundaries. Packets are kept in the order
// given; each output is one packet with its offload header in front, ready
// for one write. The packets are not copied: only a joined packet's headers
// are, since joining rewrites them; each output is the pieces of memory that
// make it up, for one gathering write.
class Coalescer {
 public:
  // The most packets joined into one. Bounded by the 64 KiB of an IP packet
  // alone, a join of tiny segments would have thousands of pieces, more than
  // one gathering write may carry (IOV_MAX); and no kernel that takes UDP
  // super-packets cuts one into more datagrams than this.
  static constexpr size_t kMaxJoined = 64;
  // The pieces of one output: the headers, then a payload per packet joined.
  static constexpr size_t kMaxPieces = 1 + kMaxJoined;

  explicit Coalescer(bool udp = false) : udp_(udp) {}
  // Takes one IP packet where it lies: its bytes must stay in place until
  // the next DrainPieces has returned.
  void Add(std::span<const uint8_t> pkt);
  // Calls write(pieces, packets) for each output in order (the pieces, in
  // order, are its bytes, beginning with the offload header; packets is how
  // many were joined in it), then empties. write returns whether the output
  // went in. A joined output that did not is written again a packet at a
  // time, each as it came behind an all-zero offload header (packets 1): a
  // join that the kernel refuses costs no packet, and a packet whose own
  // write fails costs only itself.
  template <typename F>
  void DrainPieces(F&& write) {
    for (const Out& o : outs_) {
      iovec* v = iovs_.data() + o.iov;
      if (o.segs == 1) {
        write(std::span<const iovec>(v, o.iovs), size_t{1});
        continue;
      }
      finish(o);
      v[0] = {buf_.data() + o.at, kVnetHdrSize + o.hlen};
      if (write(std::span<const iovec>(v, o.iovs), o.segs)) continue;
      // Every packet of a join lies whole in place: its payload piece starts
      // right behind its headers, which are as long as the first packet's.
      for (size_t i = 1; i < o.iovs; ++i) {
        const iovec alone[2] = {{const_cast<virtio_net_hdr*>(&kNone), kVnetHdrSize},
                                {static_cast<uint8_t*>(v[i].iov_base) - o.hlen, v[i].iov_len + o.hlen}};
        write(std::span<const iovec>(alone, 2), size_t{1});
      }
    }
    outs_.clear();
    buf_.clear();
    iovs_.clear();
  }
  bool Empty() const { return outs_.empty(); }

 private:
  struct Out {
    size_t at;    // offset in buf_ of the offload header and headers of a joined packet
    size_t iov;   // its first piece in iovs_
    size_t iovs;  // its pieces
    size_t len;   // bytes of the IP packet after the offload header
    size_t hlen;  // its IP and TCP headers
    size_t mss;   // payload of its first segment; 0: cannot take more
    size_t segs;
    uint32_t nextSeq;
    bool closed;  // a short segment, PSH or FIN ended it
    bool udp;     // datagrams, not TCP segments
  };
  bool join(Out& o, std::span<const uint8_t> pkt);
  bool joinUdp(Out& o, std::span<const uint8_t> pkt);
  // The first packet's headers, as a joined packet's, where it can rewrite them.
  uint8_t* headers(const Out& o) { return buf_.data() + o.at + kVnetHdrSize; }
  void append(Out& o, std::span<const uint8_t> payload);
  void finish(const Out& o);
  // The offload header of a packet that goes in as it is.
  static constexpr virtio_net_hdr kNone{};
  bool udp_;
  std::vector<uint8_t> buf_;
  std::vector<iovec> iovs_;
  std::vector<Out> outs_;
};

}  // namespace platform::tun
