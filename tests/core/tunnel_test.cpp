#include "client/core/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../platform/tun_netns.h"
#include "conf_agent_test_util.h"
#include "platform/tun/tun.h"
#include "tunnel_fakes.h"

namespace {

TEST(DataKey, JoinsCutsAndFills) {
  struct Case {
    std::string cipher;
    uint32_t cluster;
    std::string token, ip, seps, want;
  };
  const std::vector<Case> cases = {
      {"abcdefgh", 7, "tok", "10.0.0.2", "|||", std::string("abcde|7|tok|10.0.0.2") + std::string(12, '\0')},
      {"abcdefgh", 4294967295u, "a-long-access-token-value", "10.0.0.2", "#:;", "abcde#4294967295:a-long-access-t"},
      {"ab", 0, "", "", "|||", std::string("ab|0||") + std::string(26, '\0')},
  };
  for (const auto& c : cases) {
    const auto key = core::dataKey(c.cipher, c.cluster, c.token, c.ip, c.seps);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(std::string(key.begin(), key.end()), c.want);
  }
}

// A prefix is read exactly as the platform's CIDR parser reads it.
TEST(DirectPrefix, Matching) {
  struct Case {
    std::string prefix, dst;
    bool match;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.1.0.0/16", "10.1.2.3", true},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits in the prefix do not matter
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.8", false},
      // The length is decimal digits; leading zeros do not change it.
      {"10.0.0.0/08", "10.1.2.3", true},
      {"10.0.0.0/0008", "10.200.0.1", true},
      {"10.0.0.0/08", "11.0.0.1", false},
      {"192.0.2.7/032", "192.0.2.7", true},
      {"0.0.0.0/00", "192.0.2.1", true},
      {"10.0.0.0/000000000000000000000008", "10.9.9.9", true},
      {"10.0.0.0/033", "10.0.0.1", false},
      {"10.0.0.0/4294967304", "10.0.0.1", false},  // 2^32 + 8 must not wrap to 8
      {"10.0.0.0/", "10.0.0.1", false},
      {"10.0.0.0/+8", "10.0.0.1", false},
      {"10.0.0.0/-8", "10.0.0.1", false},
      {"10.0.0.0/ 8", "10.0.0.1", false},
      {"10.0.0.0/8 ", "10.0.0.1", false},
      {"10.0.0.0/0x8", "10.0.0.1", false},
      // The address is a plain dotted quad.
      {"010.0.0.0/8", "10.0.0.1", false},
      {"10.0.0/8", "10.0.0.1", false},
      {"10.0.0.256/8", "10.0.0.1", false},
      {"10.0.0.0", "10.0.0.1", false},  // no length: does not parse
      {"10.0.0.0/33", "10.0.0.1", false},
      {"not-a-prefix/8", "10.0.0.1", false},
      {"10.0.0.0/8/8", "10.0.0.1", false},
      // An IPv6 prefix never holds an IPv4 destination.
      {"fd00::/8", "10.0.0.1", false},
      {"fd00::/08", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::DirectPrefix::Parse(c.prefix).Matches(c.dst), c.match) << c.prefix << " " << c.dst;
  }
  // An IPv6 prefix with leading zeros in its length parses too.
  const auto v6 = core::DirectPrefix::Parse("fd00::/0064");
  EXPECT_TRUE(v6.valid);
  EXPECT_EQ(v6.bits, 64);
}

// ---- the relay, on a device over an in-memory interface and node links in memory ----

using conf_agent_test::LogLines;
using namespace tunnel_test;

constexpr char kToken[] = "relay-token";
constexpr char kMainCipher[] = "0123456789abcdef0123456789abcdef";
constexpr char kDirect8Cipher[] = "direct-8-cipher-0123456789abcdef";
constexpr char kDirect12Cipher[] = "direct-12-cipher-0123456789abcde";

// An echo request from the tunnel address to dst, told apart by its ICMP id.
Bytes Echo(const char* dst, uint16_t id) { return tctest::IcmpEcho("10.8.0.2", dst, 8, id, 1); }
uint16_t IdOf(const Bytes& p) { return p.size() >= 28 ? uint16_t(p[24] << 8 | p[25]) : 0; }

class RelayConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.default_cipher = "7e3a9c1f5b2d8a4e6c0f3b7d9e1a5c2f";
    settings_.key_separators = "|||";
    tunnel_ = std::make_unique<core::Tunnel>(settings_, devices_.Factory(), peers_.Factory(), sealers_);
    auto lease = std::make_shared<common::NetworkInfo>();
    lease->Ip = "10.8.0.2";
    lease->Mask = 16;
    lease->MTU = 1400;
    lease->ClusterID = 7;
    const std::map<std::string, core::Node> direct = {
        {"10.0.0.0/8", {"198.51.100.8", 7008, kDirect8Cipher}},
        {"172.16.0.0/012", {"198.51.100.12", 7012, kDirect12Cipher}},
    };
    ASSERT_FALSE(tunnel_->Start({"192.0.2.10", 7000, kMainCipher}, {"192.0.2.10", "192.0.2.11"}, lease, direct, kToken,
                                "me@example.com", nullptr));
    iface_ = devices_.opener.Last();
    main_ = peers_.Last("192.0.2.10");
    direct8_ = peers_.Last("198.51.100.8");
    direct12_ = peers_.Last("198.51.100.12");
    ASSERT_TRUE(iface_ && main_ && direct8_ && direct12_);
    devices_.tools.ClearCalls();
    mark_ = LogLines::Get().Mark();
  }
  void TearDown() override { tunnel_->Close(); }

  // The machine sends `packets` into the tunnel, then one more to the main
  // node; returns once that last one has been relayed (with one sealing
  // thread, everything before it has been relayed then too).
  void FromMachine(const std::vector<Bytes>& packets) {
    for (const auto& p : packets) iface_->Inject(p);
    iface_->Inject(Echo("8.8.4.4", kLast));
    for (int i = 0; i < 500; i++) {
      for (const auto& p : main_->Packets()) {
        if (IdOf(p) == kLast) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the last packet never reached the main node";
  }
  bool Logged(const std::string& line) {
    const auto lines = LogLines::Get().Since(mark_);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static constexpr uint16_t kLast = 0xffff;
  size_t sealers_ = 1;
  base::Settings settings_;
  FakeDevices devices_;
  FakePeers peers_;
  std::unique_ptr<core::Tunnel> tunnel_;
  std::shared_ptr<tctest::FakeInterface> iface_;
  std::shared_ptr<FakePeer> main_, direct8_, direct12_;
  size_t mark_ = 0;
};

// Where each packet from the machine goes, by its destination.
TEST_F(RelayConcurrency, MachineToNodeByDestination) {
  struct Case {
    const char* dst;
    std::string to;  // "main", "direct8", "direct12" or "" (dropped)
  };
  const std::vector<Case> cases = {
      {"169.254.1.1", ""},  // link-local unicast
      {"169.254.255.255", ""},     {"169.253.0.1", "main"},
      {"224.0.0.251", ""},  // multicast
      {"239.255.255.250", ""},     {"240.0.0.1", "main"},
      {"255.255.255.255", "main"},  // the limited broadcast is not dropped
      {"8.8.8.8", "main"},         {"10.1.2.3", "direct8"},
      {"172.31.0.1", "direct12"},                           // its prefix text is "172.16.0.0/012"
      {"172.32.0.1", "main"},      {"192.0.2.11", "main"},  // the node's second address is an ordinary destination
      {"192.0.2.10", ""},  // the node's first address: routes refreshed, packet dropped
  };
  std::vector<Bytes> packets;
  for (size_t i = 0; i < cases.size(); i++) packets.push_back(Echo(cases[i].dst, uint16_t(i + 1)));
  Bytes v6(60, 0);
  v6[0] = 0x60;
  packets.push_back(v6);
  packets.push_back(Bytes(19, 0x45));
  FromMachine(packets);

  const std::map<std::string, std::shared_ptr<FakePeer>> peers = {
      {"main", main_}, {"direct8", direct8_}, {"direct12", direct12_}};
  std::map<uint16_t, std::string> got;
  size_t total = 0;
  for (const auto& [name, peer] : peers) {
    for (const auto& p : peer->Packets()) {
      ASSERT_FALSE(p.empty()) << name << " got a frame that its data key does not open";
      got[IdOf(p)] = name;
      total++;
    }
  }
  size_t relayed = 1;  // the last packet
  for (size_t i = 0; i < cases.size(); i++) {
    const auto it = got.find(uint16_t(i + 1));
    EXPECT_EQ(it == got.end() ? "" : it->second, cases[i].to) << cases[i].dst;
    relayed += !cases[i].to.empty();
  }
  EXPECT_EQ(total, relayed) << "a dropped packet reached a node";

  // The node's own address put the host routes of all its addresses back on
  // the physical gateway.
  EXPECT_TRUE(Logged("[W] refresh default router"));
  const auto calls = devices_.tools.Calls();
  for (const char* want : {"route add 192.0.2.10 192.0.2.1", "route add 192.0.2.11 192.0.2.1"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want;
  }
}

TEST_F(RelayConcurrency, FailingDirectNodeFallsBackToTheMainNode) {
  direct8_->FailWrites("broken pipe");
  FromMachine({Echo("10.1.2.3", 1)});
  const auto packets = main_->Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(IdOf(packets[0]), 1);
  EXPECT_TRUE(Logged("[D] write direct via ipv6 to dst 10.1.2.3"));
  EXPECT_TRUE(Logged("[E] write direct to peer fail: broken pipe"));
}

// Writes to the main node that fail reset the device once for each failure
// of the link, however many packets fail: the packets of the interface that
// was replaced, and those of the new one until the link has tried again,
// are dropped without another reset.
TEST_F(RelayConcurrency, FailedWritesResetTheDeviceOncePerLinkFailure) {
  main_->FailWrites("broken pipe");
  auto opened = [&] { return devices_.opener.All().size(); };
  const size_t first = opened();
  uint16_t id = 1;
  // Packets for the main node into the current interface, then one for a
  // direct node behind them: once that one arrived, the sealer is done with
  // the others.
  auto failing = [&](int n) {
    for (int i = 0; i < n; i++) devices_.opener.Last()->Inject(Echo("8.8.8.8", id++));
  };
  auto settled = [&] {
    const uint16_t mark = id++;
    devices_.opener.Last()->Inject(Echo("10.1.2.3", mark));
    for (int i = 0; i < 500; i++) {
      for (const auto& p : direct8_->Packets()) {
        if (IdOf(p) == mark) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto waitOpened = [&](size_t n) {
    for (int i = 0; i < 500 && opened() < n; i++) std::this_thread::sleep_for(10ms);
    return opened() >= n;
  };
  struct Step {
    const char* what;
    int linkFailures;  // failures of the link before the packets
    size_t resets;     // resets so far, after the packets
  };
  const std::vector<Step> steps = {
      {"the link has not failed yet", 0, 0},
      {"the link failed", 1, 1},
      {"the new interface, the link not tried again", 0, 1},
      {"the link failed again", 1, 2},
      {"the link failed twice more", 2, 3},
  };
  for (const auto& step : steps) {
    for (int i = 0; i < step.linkFailures; i++) main_->Fail();
    failing(40);
    ASSERT_TRUE(waitOpened(first + step.resets)) << step.what;
    ASSERT_TRUE(settled()) << step.what;
    EXPECT_EQ(opened(), first + step.resets) << step.what;
  }
  EXPECT_EQ(devices_.opener.live.load(), 1);
  EXPECT_TRUE(Logged("[E] write to udp broken pipe"));
}

// Packets from the nodes, from their own threads at once: IPv4 packets reach
// the interface whole, anything else is dropped.
TEST_F(RelayConcurrency, NodeToMachine) {
  Bytes v6(60, 0);
  v6[0] = 0x60;
  const std::vector<Bytes> sent = {Echo("10.8.0.2", 1), Bytes(19, 0x45), v6, Echo("10.8.0.2", 2)};
  std::vector<std::thread> nodes;
  for (const auto& peer : {main_, direct8_}) {
    nodes.emplace_back([&sent, peer] {
      for (const auto& p : sent) peer->Deliver(p);
    });
  }
  for (auto& t : nodes) t.join();
  std::vector<Bytes> want = {sent[0], sent[0], sent[3], sent[3]};
  auto written = iface_->WrittenPackets();
  std::sort(written.begin(), written.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(written, want);
}

// Several sealing threads: packets of one flow keep their order, whichever
// thread seals them; a flow is its addresses, protocol and ports.
class RelayOrderConcurrency : public RelayConcurrency {
 protected:
  void SetUp() override {
    sealers_ = 4;
    RelayConcurrency::SetUp();
  }
};

TEST_F(RelayOrderConcurrency, PacketsOfOneFlowKeepTheirOrder) {
  constexpr int kFlows = 5, kPerFlow = 400;
  // UDP flows to one address that differ by source port only.
  auto udp = [](uint16_t port, uint16_t seq) {
    Bytes p(60, 0);
    p[0] = 0x45, p[3] = 60, p[8] = 64, p[9] = 17;
    tctest::PutAddr(&p[12], "10.8.0.2");
    tctest::PutAddr(&p[16], "8.8.8.8");
    p[20] = uint8_t(port >> 8), p[21] = uint8_t(port), p[23] = 53;
    p[28] = uint8_t(seq >> 8), p[29] = uint8_t(seq);
    return p;
  };
  for (int seq = 0; seq < kPerFlow; seq++) {
    for (int f = 0; f < kFlows; f++) iface_->Inject(udp(uint16_t(40000 + f), uint16_t(seq)));
  }
  ASSERT_TRUE(main_->WaitFrames(kFlows * kPerFlow));
  std::map<int, std::vector<int>> seen;
  for (const auto& p : main_->Packets()) seen[p[20] << 8 | p[21]].push_back(p[28] << 8 | p[29]);
  ASSERT_EQ(seen.size(), size_t{kFlows});
  for (const auto& [port, seqs] : seen) {
    ASSERT_EQ(seqs.size(), size_t{kPerFlow}) << port;
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "flow " << port << " reordered";
  }
}

}  // namespace

namespace {

// The relay on a real interface with offloads, in a network namespace of the
// test's own, to node links in memory: the machine sends UDP super-packets of
// several flows at once, which the device reader cuts into segments and either
// seals itself or hands to the sealers a whole super-packet at a time. Every
// segment reaches the main node once, and those of each flow in order.
// UDP flows from the machine to 10.8.0.99 port 9, one socket each, that send
// packets of `segment` bytes: several at once as one super-packet, each
// payload starting with its flow and its number in the flow.
class SegmentFlows {
 public:
  SegmentFlows(int flows, int segment) : segment_(size_t(segment)), next_(size_t(flows)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(9);
    inet_pton(AF_INET, "10.8.0.99", &to_.sin_addr);
    for (int f = 0; f < flows; f++) {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::setsockopt(s, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
      socks_.push_back(s);
    }
  }
  ~SegmentFlows() {
    for (int s : socks_) ::close(s);
  }
  // count packets on flow f, in one send.
  bool Send(int f, int count) {
    Bytes data(size_t(count) * segment_);
    for (size_t i = 0; i < size_t(count); i++, next_[f]++) {
      data[i * segment_] = uint8_t(f);
      data[i * segment_ + 1] = uint8_t(next_[f] >> 8), data[i * segment_ + 2] = uint8_t(next_[f]);
    }
    sent_ += size_t(count);
    return ::sendto(socks_[f], data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_) ==
           ssize_t(data.size());
  }
  size_t Sent() const { return sent_; }
  // Every packet sent reached the node once, those of each flow in order.
  void ExpectWholeAndInOrder(FakePeer& node) const {
    std::map<int, std::vector<int>> seen;
    for (const auto& p : node.Packets()) {
      if (p.size() != 28 + segment_ || p[9] != 17 || p[23] != 9) continue;
      seen[p[28]].push_back(p[29] << 8 | p[30]);
    }
    ASSERT_EQ(seen.size(), socks_.size());
    for (const auto& [flow, seqs] : seen) {
      std::vector<int> want(next_[flow]);
      std::iota(want.begin(), want.end(), 0);
      EXPECT_EQ(seqs, want) << "flow " << flow;
    }
  }

 private:
  const size_t segment_;
  sockaddr_in to_{};
  std::vector<int> socks_;
  std::vector<int> next_;
  size_t sent_ = 0;
};

// A relay with four sealers whose device opens a real interface (set up by
// hand: the network commands are stand-ins here) in a network namespace of
// the test's own, to a main node link in memory.
class RelayOffloadNetns : public ::testing::Test {
 protected:
  void Start(platform::tun::Opener open) {
    ASSERT_TRUE(ns_.SkipReason().empty());
    base::Settings settings;
    settings.default_cipher = "7e3a9c1f5b2d8a4e6c0f3b7d9e1a5c2f";
    settings.key_separators = "|||";
    tunnel_ = std::make_unique<core::Tunnel>(
        settings,
        [o = devices_.Options(), open](std::vector<std::string> excludeRoute,
                                       std::shared_ptr<const common::NetworkInfo> lease) mutable {
          o.open = open;
          return common::NewDevice(std::move(excludeRoute), std::move(lease), o);
        },
        peers_.Factory(), 4);
    auto lease = tctest::TestLease();
    lease->ClusterID = 7;
    ASSERT_FALSE(tunnel_->Start({"192.0.2.10", 7000, kMainCipher}, {"192.0.2.10"}, lease, {}, kToken, "", nullptr));
    main_ = peers_.Last("192.0.2.10");
    ASSERT_TRUE(main_);
    ASSERT_TRUE(tctest::Sh(
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip addr add 10.8.0.2/16 dev utun0 && ip link set utun0 mtu 1400 up"));
  }
  void TearDown() override {
    if (tunnel_) tunnel_->Close();
  }

  tctest::NetnsScope ns_;
  FakeDevices devices_;
  FakePeers peers_;
  std::unique_ptr<core::Tunnel> tunnel_;
  std::shared_ptr<FakePeer> main_;
};


// How the machine sends in RelayOffloadFlows: flows at once, and segments per
// super-packet.
struct OffloadCase {
  const char* name;
  int flows;
  int segments;
};

class RelayOffloadFlows : public RelayOffloadNetns, public ::testing::WithParamInterface<OffloadCase> {};

// Several flows at once make the reader hand their segments to the sealers;
// one flow alone, with super-packets larger than one write to the link, has
// the reader seal them itself into the link, a few at a time.
TEST_P(RelayOffloadFlows, SegmentsOfEachFlowArriveWholeAndInOrder) {
  if (!ns_.SkipReason().empty()) GTEST_SKIP() << ns_.SkipReason();
  ASSERT_NO_FATAL_FAILURE(Start([](const std::string& name) { return platform::tun::OpenWith(name, true); }));

  const OffloadCase c = GetParam();
  constexpr int kRounds = 20, kBursts = 4, kSegment = 1000;
  SegmentFlows flows(c.flows, kSegment);
  for (int r = 0; r < kRounds; r++) {
    for (int b = 0; b < kBursts; b++) {
      for (int f = 0; f < c.flows; f++) ASSERT_TRUE(flows.Send(f, c.segments));
    }
    // A round at a time, so the interface's queue never overflows.
    ASSERT_TRUE(main_->WaitFrames(flows.Sent())) << "round " << r;
  }
  flows.ExpectWholeAndInOrder(*main_);
}

INSTANTIATE_TEST_SUITE_P(Flows, RelayOffloadFlows,
                         ::testing::Values(OffloadCase{"SeveralFlows", 5, 8}, OffloadCase{"OneFlowLongBursts", 1, 48}),
                         [](const auto& info) { return std::string(info.param.name); });


// The same relay with several receive queues, for datagrams sent whole and
// back to back, which each reader holds for their sealers until its queue is
// empty: every datagram of several flows reaches the main node once and in
// its flow's order, the last ones of a burst too, also where super-packets
// of the same flow come between them.
TEST_F(RelayOffloadNetns, DatagramsReadBackToBackArriveWholeAndInOrder) {
  if (!ns_.SkipReason().empty()) GTEST_SKIP() << ns_.SkipReason();
  ASSERT_NO_FATAL_FAILURE(Start([](const std::string& name) { return platform::tun::OpenQueues(name, true, 4); }));

  constexpr int kFlows = 8, kRounds = 30, kSegment = 1000;
  SegmentFlows flows(kFlows, kSegment);
  for (int r = 0; r < kRounds; r++) {
    for (int i = 0; i < 6; i++) {
      for (int f = 0; f < kFlows; f++) ASSERT_TRUE(flows.Send(f, 1));
    }
    if (r % 3 == 2) {
      for (int f = 0; f < kFlows; f++) ASSERT_TRUE(flows.Send(f, 4) && flows.Send(f, 1));
    }
    // A round at a time, so the interface's queues never overflow; the
    // round's last datagrams come only once the readers find them empty.
    ASSERT_TRUE(main_->WaitFrames(flows.Sent())) << "round " << r;
  }
  flows.ExpectWholeAndInOrder(*main_);
}

}  // namespace
