// Super-packets from the TUN device: cutting them into packets of the MTU,
// and a real TCP transfer between two namespaces through devices with offloads.
#include "platform/tun/offload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/tun/tun.h"
#include "tun_netns.h"

namespace {

using platform::tun::virtio_net_hdr;
using Bytes = std::vector<uint8_t>;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The transport checksum of a packet checked from scratch: the sum over the
// pseudo-header and the segment, checksum included, must be all ones.
bool transportSumOk(const Bytes& p, bool v6, size_t l4, uint8_t proto) {
  Bytes ph;
  if (v6) {
    ph.assign(p.begin() + 8, p.begin() + 40);
  } else {
    ph.assign(p.begin() + 12, p.begin() + 20);
  }
  const size_t len = p.size() - l4;
  Bytes all = ph;
  if (v6)
    all.insert(all.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, proto});
  else all.insert(all.end(), {0, proto, uint8_t(len >> 8), uint8_t(len)});
  all.insert(all.end(), p.begin() + l4, p.end());
  return tctest::Checksum(all.data(), all.size()) == 0;
}

struct Case {
  const char* name;
  bool v6;
  uint8_t proto;
  size_t tcpOptions;  // bytes of TCP options
  size_t payload;
  uint16_t mss;
  uint8_t flags;  // TCP flags of the super-packet
};

// A super-packet as the kernel hands it over: headers once, the payload whole,
// the transport checksum field holding only the pseudo-header sum.
Bytes superPacket(const Case& c, virtio_net_hdr* h) {
  const size_t ip = c.v6 ? 40 : 20;
  const size_t l4h = c.proto == 6 ? 20 + c.tcpOptions : 8;
  Bytes p(ip + l4h + c.payload, 0);
  if (c.v6) {
    p[0] = 0x60;
    p[6] = c.proto;
    p[7] = 64;
    for (int i = 0; i < 16; i++) p[8 + i] = uint8_t(0xfd), p[24 + i] = uint8_t(i);
    p[23] = 1;
  } else {
    p[0] = 0x45;
    p[4] = 0x12, p[5] = 0x34;  // IPv4 id
    p[6] = 0x40;               // DF
    p[8] = 64;
    p[9] = c.proto;
    tctest::PutAddr(&p[12], "10.9.0.1");
    tctest::PutAddr(&p[16], "10.9.0.2");
  }
  uint8_t* t = &p[ip];
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x00, t[3] = 0x50;
  if (c.proto == 6) {
    t[4] = 0xff, t[5] = 0xff, t[6] = 0xf0, t[7] = 0x00;  // the sequence number wraps inside
    t[8] = 0, t[9] = 0, t[10] = 0x12, t[11] = 0x34;
    t[12] = uint8_t((l4h / 4) << 4);
    t[13] = c.flags;
    t[14] = 0xff, t[15] = 0xff;
    for (size_t i = 0; i < c.tcpOptions; i++) t[20 + i] = i % 4 == 0 ? 1 : uint8_t(i);  // NOPs and bytes
  }
  for (size_t i = 0; i < c.payload; i++) t[l4h + i] = uint8_t(i * 7 + i / 251);
  *h = {};
  h->flags = platform::tun::VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h->gso_type = c.proto == 17
                    ? platform::tun::VIRTIO_NET_HDR_GSO_UDP_L4
                    : (c.v6 ? platform::tun::VIRTIO_NET_HDR_GSO_TCPV6 : platform::tun::VIRTIO_NET_HDR_GSO_TCPV4);
  h->gso_size = c.mss;
  h->hdr_len = uint16_t(ip + l4h);
  h->csum_start = uint16_t(ip);
  h->csum_offset = c.proto == 6 ? 16 : 6;
  return p;
}

class SplitterTest : public ::testing::TestWithParam<Case> {};

TEST_P(SplitterTest, CutsIntoWholePacketsWithTheirOwnHeaders) {
  const Case& c = GetParam();
  virtio_net_hdr h;
  const Bytes sp = superPacket(c, &h);
  const size_t ip = c.v6 ? 40 : 20;
  const size_t hlen = h.hdr_len;
  platform::tun::Splitter s;
  ASSERT_TRUE(s.Load(h, sp));
  Bytes joined;
  size_t count = 0;
  const size_t want = (c.payload + c.mss - 1) / c.mss;
  while (s.Pending()) {
    Bytes out(2048);
    const size_t n = s.Next(out);
    ASSERT_GT(n, 0u);
    out.resize(n);
    const bool last = count + 1 == want;
    const size_t len = n - hlen;
    EXPECT_EQ(len, last ? c.payload - (want - 1) * c.mss : c.mss) << "segment " << count;
    if (c.v6) {
      EXPECT_EQ(be16(&out[4]), n - 40);
    } else {
      EXPECT_EQ(be16(&out[2]), n);
      EXPECT_EQ(be16(&out[4]), uint16_t(0x1234 + count));
      EXPECT_EQ(tctest::Checksum(out.data(), 20), 0) << "IPv4 header checksum of segment " << count;
    }
    // Everything but the per-segment fields is the super-packet's.
    EXPECT_EQ(0, std::memcmp(&out[ip], &sp[ip], 4));
    if (c.proto == 6) {
      EXPECT_EQ(be32(&out[ip + 4]), 0xfffff000u + uint32_t(count * c.mss));
      const uint8_t keep = last ? c.flags : uint8_t(c.flags & ~0x09);
      EXPECT_EQ(out[ip + 13], count == 0 ? keep : uint8_t(keep & ~0x80)) << "flags of segment " << count;
      EXPECT_EQ(0, std::memcmp(&out[ip + 20], &sp[ip + 20], c.tcpOptions));
    } else {
      EXPECT_EQ(be16(&out[ip + 4]), len + 8);
    }
    EXPECT_TRUE(transportSumOk(out, c.v6, ip, c.proto)) << "transport checksum of segment " << count;
    joined.insert(joined.end(), out.begin() + hlen, out.end());
    ++count;
  }
  EXPECT_EQ(count, want);
  EXPECT_EQ(joined, Bytes(sp.begin() + hlen, sp.end()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SplitterTest,
                         ::testing::Values(Case{"TcpWithOptionsOddTail", false, 6, 12, 3 * 1348 + 333, 1348,
                                                0x18 | 0x01 | 0x80},
                                           Case{"TcpExactMultiple", false, 6, 0, 4 * 1360, 1360, 0x10},
                                           Case{"TcpOddSegmentSize", false, 6, 12, 10001, 1347, 0x18},
                                           Case{"Udp", false, 17, 0, 5 * 1000 + 1, 1000, 0},
                                           Case{"TcpOverIpv6", true, 6, 12, 3 * 1200 + 7, 1200, 0x18}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Splitter, RefusesWhatItCannotCut) {
  Case c{"", false, 6, 0, 3000, 1000, 0x10};
  virtio_net_hdr h;
  Bytes sp = superPacket(c, &h);
  platform::tun::Splitter s;
  virtio_net_hdr bad = h;
  bad.gso_size = 0;
  EXPECT_FALSE(s.Load(bad, sp));
  bad = h;
  bad.gso_type = 3;  // the old UDP fragmentation offload, never asked for
  EXPECT_FALSE(s.Load(bad, sp));
  EXPECT_FALSE(s.Load(h, std::span(sp).first(30)));  // TCP header cut off
  // A segment that does not fit the reader's buffer drops the rest.
  ASSERT_TRUE(s.Load(h, sp));
  Bytes small(500);
  EXPECT_EQ(s.Next(small), 0u);
  EXPECT_FALSE(s.Pending());
}

TEST(CompleteChecksum, FinishesAPartialSum) {
  // A UDP datagram whose checksum field holds the pseudo-header sum only.
  Case c{"", false, 17, 0, 1001, 2000, 0};
  virtio_net_hdr h;
  Bytes p = superPacket(c, &h);
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[24] = uint8_t((p.size() - 20) >> 8), p[25] = uint8_t(p.size() - 20);
  Bytes ph(p.begin() + 12, p.begin() + 20);
  ph.insert(ph.end(), {0, 17, p[24], p[25]});
  const uint16_t partial = uint16_t(~tctest::Checksum(ph.data(), ph.size()));
  p[26] = uint8_t(partial >> 8), p[27] = uint8_t(partial);
  h.gso_type = platform::tun::VIRTIO_NET_HDR_GSO_NONE;
  ASSERT_TRUE(platform::tun::CompleteChecksum(h, p));
  EXPECT_TRUE(transportSumOk(p, false, 20, 17));
  h.csum_offset = 2000;
  EXPECT_FALSE(platform::tun::CompleteChecksum(h, p));
}

// The fast sum against the plain one, over lengths around its block size and
// beyond a lane's limit, at every alignment, with odd tails, on random bytes and
// on all ones (the most carries); and a seed carrying the sum of a prefix.
TEST(Checksum, MatchesThePlainSumAtEveryLengthAndAlignment) {
  auto plain = [](const uint8_t* p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  };
  Bytes rnd(3 * 65536 + 64);
  uint32_t x = 12345;
  for (auto& b : rnd) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  const Bytes ones(rnd.size(), 0xff);
  const Bytes* inputs[] = {&rnd, &ones};
  const size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 95, 96, 97, 1447, 1448, 1460, 65535, 3 * 65536};
  for (const Bytes* data : inputs) {
    for (size_t n : lengths) {
      for (size_t align = 0; align < 8; align++) {
        const uint8_t* p = data->data() + align;
        uint16_t got;
        const uint16_t sum = platform::tun::Checksum({p, n});
        std::memcpy(&got, &sum, 2);
        const uint8_t* g = reinterpret_cast<const uint8_t*>(&got);
        EXPECT_EQ(be16(g), plain(p, n)) << "length " << n << " at offset " << align;
        if (n < 10) continue;
        const uint16_t prefix = uint16_t(~platform::tun::Checksum({p, 10}));
        EXPECT_EQ(platform::tun::Checksum({p + 10, n - 10}, prefix), sum) << "seeded, length " << n;
      }
    }
  }
}

// A plain IPv4 TCP segment of flow `port` (to port `to`) with sequence number
// seq, its payload bytes numbered by sequence.
Bytes segment(uint16_t port, uint32_t seq, size_t payload, uint8_t flags = 0x10, size_t options = 12, uint16_t to = 80,
              uint32_t ack = 7) {
  Bytes p(40 + options + payload, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[6] = 0x40, p[8] = 64, p[9] = 6;
  tctest::PutAddr(&p[12], "10.9.0.2");
  tctest::PutAddr(&p[16], "10.9.0.1");
  p[20] = uint8_t(port >> 8), p[21] = uint8_t(port), p[22] = uint8_t(to >> 8), p[23] = uint8_t(to);
  p[24] = uint8_t(seq >> 24), p[25] = uint8_t(seq >> 16), p[26] = uint8_t(seq >> 8), p[27] = uint8_t(seq);
  p[28] = uint8_t(ack >> 24), p[29] = uint8_t(ack >> 16), p[30] = uint8_t(ack >> 8), p[31] = uint8_t(ack);
  p[32] = uint8_t((20 + options) / 4 << 4);
  p[33] = flags;
  p[34] = 0x10;
  for (size_t i = 0; i < options; i++) p[40 + i] = 1;
  for (size_t i = 0; i < payload; i++) p[40 + options + i] = uint8_t(seq + i);
  const uint16_t ipSum = tctest::Checksum(p.data(), 20);
  p[10] = uint8_t(ipSum >> 8), p[11] = uint8_t(ipSum);
  Bytes ph(p.begin() + 12, p.begin() + 20);
  const size_t len = p.size() - 20;
  ph.insert(ph.end(), {0, 6, uint8_t(len >> 8), uint8_t(len)});
  ph.insert(ph.end(), p.begin() + 20, p.end());
  const uint16_t sum = tctest::Checksum(ph.data(), ph.size());
  p[36] = uint8_t(sum >> 8), p[37] = uint8_t(sum);
  return p;
}

// The same segment with one payload byte damaged after its checksum was made.
Bytes damaged(Bytes p) {
  p.back() ^= 0x40;
  return p;
}

// A plain IPv4 UDP datagram of flow `port` from 10.9.0.1 to 10.9.0.2:7000,
// its payload bytes from `fill`; with sum false its checksum is left at zero
// (none), as a sender may.
Bytes datagram(uint16_t port, size_t payload, uint8_t fill, bool sum = true) {
  Bytes p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[6] = 0x40, p[8] = 64, p[9] = 17;
  tctest::PutAddr(&p[12], "10.9.0.1");
  tctest::PutAddr(&p[16], "10.9.0.2");
  p[20] = uint8_t(port >> 8), p[21] = uint8_t(port), p[22] = 0x1b, p[23] = 0x58;  // to port 7000
  p[24] = uint8_t((p.size() - 20) >> 8), p[25] = uint8_t(p.size() - 20);
  for (size_t i = 0; i < payload; i++) p[28 + i] = uint8_t(fill + i * 3);
  const uint16_t ipSum = tctest::Checksum(p.data(), 20);
  p[10] = uint8_t(ipSum >> 8), p[11] = uint8_t(ipSum);
  if (sum) {
    Bytes ph(p.begin() + 12, p.begin() + 20);
    const size_t len = p.size() - 20;
    ph.insert(ph.end(), {0, 17, uint8_t(len >> 8), uint8_t(len)});
    ph.insert(ph.end(), p.begin() + 20, p.end());
    uint16_t c = tctest::Checksum(ph.data(), ph.size());
    if (c == 0) c = 0xffff;
    p[26] = uint8_t(c >> 8), p[27] = uint8_t(c);
  }
  return p;
}

std::vector<Bytes> datagrams(size_t n, size_t payload) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++) out.push_back(datagram(1, payload, uint8_t(i)));
  return out;
}

// n in-order segments of one flow, each of `payload` bytes.
std::vector<Bytes> segments(size_t n, size_t payload) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++) out.push_back(segment(1, uint32_t(100 + i * payload), payload));
  return out;
}

// n packets joined by at most `most` at a time: the sizes of the joins.
std::vector<size_t> joinsOf(size_t n, size_t most) {
  std::vector<size_t> out(n / most, most);
  if (n % most != 0) out.push_back(n % most);
  return out;
}

std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct JoinCase {
  const char* name;
  std::vector<Bytes> in;
  std::vector<size_t> joined;  // packets in each write, in order
  bool udp = true;             // the device takes UDP super-packets
};

class CoalescerTest : public ::testing::TestWithParam<JoinCase> {};

// Joined datagrams must come out of the kernel's cutting exactly as they went
// in: one size for all but a shorter last, each datagram's bytes in place.
TEST_P(CoalescerTest, JoinsOnlyWhatContinuesTheHeldPacket) {
  const JoinCase& c = GetParam();
  platform::tun::Coalescer j(c.udp);
  for (const auto& p : c.in) j.Add(p);
  std::vector<size_t> joined;
  size_t next = 0;
  j.DrainPieces([&](std::span<const iovec> pieces, size_t packets) {
    // Each output goes into the interface in one gathering write.
    EXPECT_LE(pieces.size(), size_t{IOV_MAX});
    Bytes bytes;
    for (const iovec& v : pieces) {
      const auto* b = static_cast<const uint8_t*>(v.iov_base);
      bytes.insert(bytes.end(), b, b + v.iov_len);
    }
    joined.push_back(packets);
    virtio_net_hdr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    Bytes pkt(bytes.begin() + sizeof h, bytes.end());
    if (packets == 1) {
      EXPECT_EQ(h.gso_type, 0);
      EXPECT_EQ(pkt, c.in[next]);
    } else {
      // One super-packet: the first header with the whole length, each
      // segment's payload behind it, and what the kernel needs to cut it again.
      const Bytes& first = c.in[next];
      const bool udp = first[9] == 17;
      const size_t hl = udp ? 28 : 40 + (first[32] >> 4) * 4 - 20;
      EXPECT_EQ(h.gso_type, udp ? platform::tun::VIRTIO_NET_HDR_GSO_UDP_L4 : platform::tun::VIRTIO_NET_HDR_GSO_TCPV4);
      EXPECT_EQ(h.flags, platform::tun::VIRTIO_NET_HDR_F_NEEDS_CSUM);
      EXPECT_EQ(h.gso_size, first.size() - hl);
      EXPECT_EQ(h.hdr_len, hl);
      EXPECT_EQ(h.csum_start, 20);
      EXPECT_EQ(h.csum_offset, udp ? 6 : 16);
      EXPECT_EQ(be16(&pkt[2]), pkt.size());
      EXPECT_EQ(tctest::Checksum(pkt.data(), 20), 0);
      Bytes payload;
      uint8_t flags = 0;
      for (size_t i = next; i < next + packets; i++) {
        // Every segment but the last has the first one's size.
        if (i + 1 < next + packets) {
          EXPECT_EQ(c.in[i].size(), first.size());
        }
        payload.insert(payload.end(), c.in[i].begin() + hl, c.in[i].end());
        if (!udp) flags |= c.in[i][33];
      }
      EXPECT_EQ(Bytes(pkt.begin() + hl, pkt.end()), payload);
      if (udp) {
        EXPECT_EQ(be16(&pkt[24]), pkt.size() - 20);
      } else {
        EXPECT_EQ(pkt[33], flags);
      }
      // The checksum field holds the pseudo-header sum: with the segment summed
      // in, the kernel's completion gives a valid checksum.
      Bytes check = pkt;
      platform::tun::CompleteChecksum(h, check);
      EXPECT_TRUE(transportSumOk(check, false, 20, udp ? 17 : 6));
    }
    next += packets;
    return true;
  });
  EXPECT_EQ(next, c.in.size());
  EXPECT_EQ(joined, c.joined);
  EXPECT_TRUE(j.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoalescerTest,
    ::testing::Values(
        JoinCase{"InOrder", {segment(1, 100, 1000), segment(1, 1100, 1000), segment(1, 2100, 1000)}, {3}},
        JoinCase{"ShortLastEndsIt", {segment(1, 100, 1000), segment(1, 1100, 500), segment(1, 1600, 1000)}, {2, 1}},
        JoinCase{
            "PshOnLastEndsIt", {segment(1, 100, 1000), segment(1, 1100, 1000, 0x18), segment(1, 2100, 1000)}, {2, 1}},
        JoinCase{"PshFirstIsAlone", {segment(1, 100, 1000, 0x18), segment(1, 1100, 1000)}, {1, 1}},
        JoinCase{"OutOfOrder", {segment(1, 100, 1000), segment(1, 2100, 1000), segment(1, 1100, 1000)}, {1, 1, 1}},
        JoinCase{"DifferentFlows", {segment(1, 100, 1000), segment(2, 1100, 1000), segment(1, 1100, 1000)}, {1, 1, 1}},
        JoinCase{"LongerAfterShorter", {segment(1, 100, 500), segment(1, 600, 1000)}, {1, 1}},
        JoinCase{"OptionsDiffer", {segment(1, 100, 1000), segment(1, 1100, 1000, 0x10, 8)}, {1, 1}},
        JoinCase{"SynRstUrgNeverJoin",
                 {segment(1, 100, 1000), segment(1, 1100, 1000, 0x14), segment(1, 2100, 1000, 0x30)},
                 {1, 1, 1}},
        JoinCase{"DamagedNeverJoins",
                 {segment(1, 100, 1000), damaged(segment(1, 1100, 1000)), segment(1, 2100, 1000)},
                 {1, 1, 1}},
        JoinCase{"PureAckAlone", {segment(1, 100, 0), segment(1, 100, 0)}, {1, 1}},
        JoinCase{"NotTcp", {tctest::IcmpEcho("10.9.0.2", "10.9.0.1", 8, 1, 1), segment(1, 100, 1000)}, {1, 1}},
        JoinCase{"UdpOneSize", datagrams(3, 1000), {3}},
        JoinCase{"UdpNotWithoutUdpOffload", datagrams(3, 1000), {1, 1, 1}, false},
        JoinCase{"UdpShorterLastEndsIt", datagrams(2, 1000) + datagrams(1, 400) + datagrams(2, 1000), {3, 2}},
        JoinCase{"UdpLongerAfterShorter", datagrams(1, 400) + datagrams(1, 1000), {1, 1}},
        JoinCase{
            "UdpNoChecksumJoins", {datagram(1, 500, 1, false), datagram(1, 500, 2), datagram(1, 500, 3, false)}, {3}},
        JoinCase{"UdpDifferentFlows", {datagram(1, 500, 1), datagram(2, 500, 2), datagram(1, 500, 3)}, {1, 1, 1}},
        JoinCase{"UdpDamagedNeverJoins",
                 {datagram(1, 500, 1), damaged(datagram(1, 500, 2)), datagram(1, 500, 3)},
                 {1, 1, 1}},
        JoinCase{"UdpEmptyNeverJoins", datagrams(2, 0), {1, 1}},
        JoinCase{"AtMostSixtyFour", segments(70, 30), {64, 6}},
        JoinCase{"ThousandsOfTinySegments", segments(3000, 8), joinsOf(3000, 64)},
        JoinCase{"UdpAtMostSixtyFour", datagrams(70, 30), {64, 6}},
        JoinCase{"UdpThousandsOfTinyDatagrams", datagrams(3000, 1), joinsOf(3000, 64)},
        JoinCase{"UdpNoMoreThanAnIpPacket", datagrams(50, 1372), {47, 3}},
        JoinCase{"UdpTcpAndUdpApart",
                 datagrams(2, 500) + std::vector<Bytes>{segment(1, 100, 500)} + datagrams(2, 500),
                 {2, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// The relay writes batches of full-size packets through the joiner: their
// payloads must go to the write from where they lie, not through a copy, and
// only a joined packet's rewritten headers may come from elsewhere.
TEST(Coalescer, HandsPayloadsOverWhereTheyLie) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    std::vector<Bytes> in;
    for (uint32_t i = 0; i < 4; i++) in.push_back(udp ? datagram(1, 1000, uint8_t(i)) : segment(1, 100 + i * 1000, 1000));
    in.push_back(udp ? datagram(2, 10, 7) : segment(2, 100, 10, 0x18));  // another flow: alone
    platform::tun::Coalescer j(true);
    for (const auto& p : in) j.Add(p);
    std::vector<std::vector<iovec>> outs;
    j.DrainPieces([&](std::span<const iovec> pieces, size_t packets) {
      outs.emplace_back(pieces.begin(), pieces.end());
      EXPECT_EQ(packets, outs.size() == 1 ? 4u : 1u);
      return true;
    });
    ASSERT_EQ(outs.size(), 2u);
    const size_t hl = udp ? 28 : 52;
    ASSERT_EQ(outs[0].size(), 5u);  // the headers, then each payload
    EXPECT_EQ(outs[0][0].iov_len, platform::tun::kVnetHdrSize + hl);
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(outs[0][i + 1].iov_base, in[i].data() + hl) << i;
      EXPECT_EQ(outs[0][i + 1].iov_len, in[i].size() - hl) << i;
    }
    ASSERT_EQ(outs[1].size(), 2u);  // an all-zero offload header, then the packet itself
    EXPECT_EQ(outs[1][0].iov_len, platform::tun::kVnetHdrSize);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(outs[1][0].iov_base), static_cast<uint8_t*>(outs[1][0].iov_base) + 10),
              Bytes(10, 0));
    EXPECT_EQ(outs[1][1].iov_base, in[4].data());
    EXPECT_EQ(outs[1][1].iov_len, in[4].size());
  }
}

// A join that does not go in is written again a packet at a time, each as it
// came behind an all-zero offload header; a packet whose own write fails is
// the only one lost, and the outputs after it go in as ever.
TEST(Coalescer, AFailedJoinCostsOnlyThePacketsThatFailAlone) {
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    std::vector<Bytes> in = udp ? datagrams(5, 300) : segments(5, 300);
    in.push_back(udp ? datagram(2, 10, 7) : segment(2, 100, 10, 0x18));  // another flow: alone
    platform::tun::Coalescer j(true);
    for (const auto& p : in) j.Add(p);
    std::vector<size_t> writes;  // packets of each write, in order
    std::vector<Bytes> went;     // the packets that went in
    j.DrainPieces([&](std::span<const iovec> pieces, size_t packets) {
      writes.push_back(packets);
      if (packets > 1) return false;  // the kernel refuses the join
      EXPECT_EQ(pieces.size(), 2u);
      EXPECT_EQ(Bytes(static_cast<uint8_t*>(pieces[0].iov_base), static_cast<uint8_t*>(pieces[0].iov_base) + 10),
                Bytes(10, 0));
      const auto* b = static_cast<const uint8_t*>(pieces[1].iov_base);
      Bytes pkt(b, b + pieces[1].iov_len);
      if (pkt == in[2]) return false;  // and this one packet alone
      went.push_back(pkt);
      return true;
    });
    EXPECT_EQ(writes, (std::vector<size_t>{5, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(went, (std::vector<Bytes>{in[0], in[1], in[3], in[4], in[5]}));
    EXPECT_TRUE(j.Empty());
  }
}

// The checksum errors that a namespace's TCP or UDP counted, read from its
// statistics file (opened inside that namespace).
long csumErrors(int snmpFd, const std::string& proto) {
  std::string text(1 << 16, '\0');
  ssize_t n = ::pread(snmpFd, text.data(), text.size(), 0);
  if (n <= 0) return -1;
  text.resize(size_t(n));
  const std::string tag = proto + ":";
  size_t head = text.find(tag);
  size_t vals = head == std::string::npos ? head : text.find(tag, head + 1);
  if (vals == std::string::npos) return -1;
  std::istringstream names(text.substr(head, text.find('\n', head) - head));
  std::istringstream values(text.substr(vals, text.find('\n', vals) - vals));
  for (std::string name, value; names >> name && values >> value;)
    if (name == "InCsumErrors") return std::stol(value);
  return -1;
}

// Two namespaces joined by two TUN devices and a pump that reads packets from
// each device and writes them into the other, as the relay does.
class Wire {
 public:
  explicit Wire(bool offload) : offload_(offload) {}
  ~Wire() {
    for (int fd : {listener_, udp_, snmpA_, snmpB_})
      if (fd >= 0) ::close(fd);
    for (auto& t : {a_, b_})
      if (t) t->Close();
    for (auto& p : pumps_)
      if (p.joinable()) p.join();
  }
  // Side A is the caller's namespace (10.9.0.1), side B a new one (10.9.0.2).
  std::string Setup() {
    auto [a, err] = platform::tun::OpenWith("utun0", offload_);
    if (err) return err.message();
    a_ = a;
    if (!tctest::Sh("ip addr add 10.9.0.1/24 dev utun0 && ip link set utun0 mtu 1400 up")) return "ip on A";
    snmpA_ = ::open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC);
    auto fut = std::async(std::launch::async, [this]() -> std::string {
      tctest::NetnsScope ns;
      if (!ns.SkipReason().empty()) return ns.SkipReason();
      auto [b, berr] = platform::tun::OpenWith("utun1", offload_);
      if (berr) return berr.message();
      b_ = b;
      snmpB_ = ::open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC);
      if (!tctest::Sh("ip addr add 10.9.0.2/24 dev utun1 && ip link set utun1 mtu 1400 up")) return "ip on B";
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(7000);
      inet_pton(AF_INET, "10.9.0.2", &sa.sin_addr);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 1) != 0)
        return "listen";
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "udp bind";
      return "";
    });
    if (auto e = fut.get(); !e.empty()) return e;
    pumps_.emplace_back([a = a_, b = b_] { pump(a, b); });
    pumps_.emplace_back([a = a_, b = b_] { pump(b, a); });
    return "";
  }
  platform::tun::InterfacePtr a_, b_;
  int listener_ = -1, udp_ = -1;
  int snmpA_ = -1, snmpB_ = -1;
  // Checksum errors counted on both sides: none when every segment was whole.
  long CsumErrors(const std::string& proto) const { return csumErrors(snmpA_, proto) + csumErrors(snmpB_, proto); }

 private:
  // Reads packets from one device and writes them into the other in batches of
  // whatever arrived meanwhile, as the relay's downlink writer does.
  static void pump(platform::tun::InterfacePtr from, platform::tun::InterfacePtr to) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> queue;
    bool done = false;
    std::thread writer([&] {
      std::vector<Bytes> batch;
      for (;;) {
        {
          std::unique_lock l(mu);
          cv.wait(l, [&] { return done || !queue.empty(); });
          if (queue.empty()) return;
          batch.swap(queue);
        }
        std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
        to->WriteBatch(spans, [](const base::Error&) {});
        batch.clear();
      }
    });
    Bytes buf(2048);
    for (;;) {
      auto [n, err] = from->Read(buf);
      if (err) break;
      if (n == 0 || (buf[0] >> 4) != 4) continue;
      std::lock_guard l(mu);
      queue.emplace_back(buf.begin(), buf.begin() + n);
      cv.notify_one();
    }
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_one();
    writer.join();
  }
  const bool offload_;
  std::vector<std::thread> pumps_;
};

void setTimeout(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class TunOffloadNetns : public ::testing::TestWithParam<bool> {};

TEST_P(TunOffloadNetns, TcpTransferBothWaysArrivesByteExact) {
  tctest::NetnsScope ns;
  if (!ns.SkipReason().empty()) GTEST_SKIP() << ns.SkipReason();
  Wire w(GetParam());
  ASSERT_EQ(w.Setup(), "");
  EXPECT_EQ(w.a_->Offloading(), GetParam());

  // B echoes everything back; A sends 8 MB in large writes (super-packets on
  // A's device one way, on B's device the other way).
  const size_t total = 8 << 20;
  auto echo = std::async(std::launch::async, [&]() -> size_t {
    int c = ::accept(w.listener_, nullptr, nullptr);
    if (c < 0) return 0;
    setTimeout(c);
    Bytes buf(256 << 10);
    size_t done = 0;
    for (ssize_t n; done < total && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        ssize_t m = ::send(c, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
        if (m <= 0) return done;
        off += m;
      }
      done += size_t(n);
    }
    ::close(c);
    return done;
  });
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeout(s);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7000);
  inet_pton(AF_INET, "10.9.0.2", &sa.sin_addr);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  Bytes data(total);
  for (size_t i = 0; i < total; i++) data[i] = uint8_t((i * 2654435761u) >> 13);
  auto sender = std::async(std::launch::async, [&] {
    for (size_t off = 0; off < total;) {
      ssize_t m = ::send(s, data.data() + off, std::min<size_t>(total - off, 1 << 20), MSG_NOSIGNAL);
      if (m <= 0) return false;
      off += size_t(m);
    }
    return true;
  });
  Bytes back;
  back.reserve(total);
  Bytes buf(256 << 10);
  for (ssize_t n; back.size() < total && (n = ::recv(s, buf.data(), buf.size(), 0)) > 0;)
    back.insert(back.end(), buf.begin(), buf.begin() + n);
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(echo.get(), total);
  ::close(s);
  ASSERT_EQ(back.size(), total);
  EXPECT_TRUE(back == data) << "bytes differ";
  EXPECT_EQ(w.CsumErrors("Tcp"), 0);
}

TEST_P(TunOffloadNetns, UdpSegmentsArriveAsDatagrams) {
  tctest::NetnsScope ns;
  if (!ns.SkipReason().empty()) GTEST_SKIP() << ns.SkipReason();
  Wire w(GetParam());
  ASSERT_EQ(w.Setup(), "");
  setTimeout(w.udp_);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int seg = 1000;
  ASSERT_EQ(::setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7000);
  inet_pton(AF_INET, "10.9.0.2", &sa.sin_addr);
  Bytes data(7 * 1000 + 123);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 5);
  ASSERT_EQ(::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), ssize_t(data.size()))
      << std::strerror(errno);
  Bytes got;
  for (int i = 0; i < 8; i++) {
    Bytes buf(4096);
    ssize_t n = ::recv(w.udp_, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "datagram " << i;
    EXPECT_EQ(size_t(n), i < 7 ? 1000u : 123u);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  ::close(s);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(w.CsumErrors("Udp"), 0);
}

// Datagrams written into the device in one batch reach a socket one by one,
// each with its own size and bytes, whether they were joined or not.
TEST_P(TunOffloadNetns, BatchOfDatagramsArrivesWithItsBoundaries) {
  tctest::NetnsScope ns;
  if (!ns.SkipReason().empty()) GTEST_SKIP() << ns.SkipReason();
  Wire w(GetParam());
  ASSERT_EQ(w.Setup(), "");
  setTimeout(w.udp_);
  const std::vector<size_t> sizes = {1000, 1000, 1000, 400, 1000, 1000, 1, 1372, 1372, 0, 700, 700, 700};
  std::vector<Bytes> in;
  for (size_t i = 0; i < sizes.size(); i++) in.push_back(datagram(1, sizes[i], uint8_t(i * 17), i % 3 != 1));
  for (size_t i = 0; i < 70; i++) in.push_back(datagram(1, 30, uint8_t(i)));
  std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
  size_t failed = 0;
  w.b_->WriteBatch(spans, [&](const base::Error&) { failed++; });
  EXPECT_EQ(failed, 0u);
  for (size_t i = 0; i < in.size(); i++) {
    Bytes buf(4096);
    ssize_t n = ::recv(w.udp_, buf.data(), buf.size(), 0);
    ASSERT_GE(n, 0) << "datagram " << i << ": " << std::strerror(errno);
    buf.resize(size_t(n));
    EXPECT_EQ(buf, Bytes(in[i].begin() + 28, in[i].end())) << "datagram " << i;
  }
  EXPECT_EQ(w.CsumErrors("Udp"), 0);
}

// A run of tiny in-order segments that a node sent in one stream write is
// written into the device in one batch: every byte reaches the socket. The
// segments are joined where the device takes super-packets, and no join may
// be more than one write can carry.
TEST_P(TunOffloadNetns, RunOfTinySegmentsReachesTheSocketWhole) {
  tctest::NetnsScope ns;
  if (!ns.SkipReason().empty()) GTEST_SKIP() << ns.SkipReason();
  auto [tun, err] = platform::tun::OpenWith("utun0", GetParam());
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(tun->Offloading(), GetParam());
  ASSERT_TRUE(tctest::Sh("sysctl -qw net.ipv6.conf.utun0.disable_ipv6=1 && ip addr add 10.9.0.1/24 dev utun0 && "
                         "ip link set utun0 mtu 1400 up"));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Room for every segment even if the kernel keeps them one by one: the
  // sender here is written by hand and sends nothing again.
  const int room = 8 << 20;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  setTimeout(listener);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7000);
  inet_pton(AF_INET, "10.9.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The peer 10.9.0.2:40000 is only the packets written here: a handshake by
  // hand, the listener's answer read from the device.
  constexpr uint16_t kPort = 40000;
  constexpr uint32_t kIsn = 1000;
  ASSERT_FALSE(tun->Write(segment(kPort, kIsn, 0, 0x02, 0, 7000, 0)).err);
  auto synAck = std::async(std::launch::async, [&]() -> std::optional<uint32_t> {
    Bytes buf(2048);
    for (;;) {
      auto [n, rerr] = tun->Read(buf);
      if (rerr) return std::nullopt;
      if (n >= 40 && buf[0] == 0x45 && buf[9] == 6 && be16(&buf[22]) == kPort && buf[33] == 0x12) return be32(&buf[24]);
    }
  });
  if (synAck.wait_for(std::chrono::seconds(5)) != std::future_status::ready) tun->Close();
  const std::optional<uint32_t> theirs = synAck.get();
  ASSERT_TRUE(theirs) << "no answer to the SYN";
  const uint32_t ack = *theirs + 1;
  ASSERT_FALSE(tun->Write(segment(kPort, kIsn + 1, 0, 0x10, 0, 7000, ack)).err);
  int conn = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(conn, 0) << std::strerror(errno);
  timeval tv{3, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  constexpr size_t kSegments = 3000, kPayload = 8;
  std::vector<Bytes> run;
  for (size_t i = 0; i < kSegments; i++)
    run.push_back(
        segment(kPort, uint32_t(kIsn + 1 + i * kPayload), kPayload, i + 1 == kSegments ? 0x18 : 0x10, 0, 7000, ack));
  std::vector<std::span<const uint8_t>> spans(run.begin(), run.end());
  size_t failed = 0;
  tun->WriteBatch(spans, [&](const base::Error&) { failed++; });
  EXPECT_EQ(failed, 0u);

  Bytes want(kSegments * kPayload);
  for (size_t i = 0; i < want.size(); i++) want[i] = uint8_t(kIsn + 1 + i);
  Bytes got;
  Bytes buf(64 << 10);
  for (ssize_t n; got.size() < want.size() && (n = ::recv(conn, buf.data(), buf.size(), 0)) > 0;)
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  ::close(conn);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Modes, TunOffloadNetns, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

}  // namespace

// The reader learns which packets were cut from a super-packet: every segment
// of a UDP super-packet is, a datagram sent whole is not, and without offloads
// nothing is. Its hook runs before every read that is not of a super-packet
// already begun, and when a close cuts one short.
TEST_P(TunOffloadNetns, ReadTellsWhichPacketsWereCut) {
  tctest::NetnsScope ns;
  if (!ns.SkipReason().empty()) GTEST_SKIP() << ns.SkipReason();
  auto [tun, err] = platform::tun::OpenWith("utun0", GetParam());
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(tctest::Sh("ip addr add 10.9.0.1/24 dev utun0 && ip link set utun0 mtu 1400 up"));
  int hooks = 0;
  platform::tun::OnReadWait([&] { hooks++; });
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7000);
  inet_pton(AF_INET, "10.9.0.2", &sa.sin_addr);
  const Bytes whole(300, 7);
  Bytes burst(4 * 1000 + 10, 9);
  int seg = 1000;
  auto send = [&](const Bytes& b) {
    return ::sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == ssize_t(b.size());
  };
  ASSERT_TRUE(send(whole));
  ASSERT_EQ(::setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
  ASSERT_TRUE(send(burst));
  ASSERT_TRUE(send(burst));
  ::close(s);
  // Each datagram's payload size, whether its read said it was cut and
  // whether the hook ran for its read.
  struct Got {
    size_t size;
    bool cut, hooked;
    bool operator==(const Got&) const = default;
  };
  std::vector<Got> got;
  Bytes buf(2048);
  while (got.size() < 7) {
    const int before = hooks;
    auto [n, rerr] = tun->Read(buf);
    ASSERT_FALSE(rerr) << rerr.message();
    // Only our UDP datagrams; the kernel may send others (IPv6 neighbour talk).
    if (n < 28 || (buf[0] >> 4) != 4 || buf[9] != 17) continue;
    got.push_back({n - 28, platform::tun::LastReadWasCut(), hooks > before});
  }
  const bool cut = tun->Offloading();
  const std::vector<Got> want = {{300, false, true}, {1000, cut, true}, {1000, cut, !cut}, {1000, cut, !cut},
                                 {1000, cut, !cut},  {10, cut, !cut},   {1000, cut, true}};
  EXPECT_EQ(got, want);
  // The second burst was read only in part (with offloads): the read after
  // the close drops the rest and runs the hook.
  tun->Close();
  const int before = hooks;
  EXPECT_TRUE(tun->Read(buf).err);
  EXPECT_EQ(hooks, before + 1);
  platform::tun::OnReadWait({});
}

// A reader that gathers packets read back to back learns when its queue is
// empty: the hook runs once in a read that finds nothing waiting, before it
// waits, never while packets wait, and again when a read fails.
TEST_P(TunOffloadNetns, ReadRunsTheEmptyHookOnlyBeforeItWaits) {
  tctest::NetnsScope ns;
  if (!ns.SkipReason().empty()) GTEST_SKIP() << ns.SkipReason();
  auto [tun, err] = platform::tun::OpenWith("utun0", GetParam());
  ASSERT_FALSE(err) << err.message();
  // No IPv6 talk of the kernel's own: every packet read is one of ours.
  ASSERT_TRUE(tctest::Sh("sysctl -qw net.ipv6.conf.utun0.disable_ipv6=1 && ip addr add 10.9.0.1/24 dev utun0 && "
                         "ip link set utun0 mtu 1400 up"));
  tctest::Flows flow("10.9.0.2", 1);
  // Three wait before the reader starts.
  for (uint32_t seq = 0; seq < 3; seq++) flow.Send(seq);
  std::atomic<int> hooks{0};
  std::promise<void> idle;
  std::vector<int> seen;  // the hooks run up to each read's end
  std::thread reader([&] {
    platform::tun::OnReadEmpty([&] {
      if (hooks.fetch_add(1) == 0) idle.set_value();
    });
    Bytes buf(2048);
    for (int i = 0; i < 5; i++) {
      auto [n, rerr] = tun->Read(buf);
      seen.push_back(hooks.load());
      if (rerr) break;
      EXPECT_EQ(n, 28 + sizeof(uint32_t));
      EXPECT_TRUE(platform::tun::ReadsTellEmpty());
    }
    platform::tun::OnReadEmpty({});
  });
  // The fourth read finds nothing and runs the hook before it waits.
  ASSERT_EQ(idle.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  flow.Send(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tun->Close();
  reader.join();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[2], 0);
  EXPECT_EQ(seen[3], 1);
  // The read that waits when the close comes fails and runs it once more at least.
  EXPECT_GE(seen[4], 2);
}
