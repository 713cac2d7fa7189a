// The device for real: a TUN interface in a private network namespace,
// configured by the Linux stand-ins of ifconfig, route and networksetup.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../platform/tun_netns.h"
#include "common/device.h"
#include "device_fakes.h"
#include "platform/netcfg/command.h"

namespace {

using namespace std::chrono_literals;
using tctest::LogCapture;
using tctest::NetnsScope;
using tctest::ScopedEnv;
using tctest::ShOut;
using testutil::TempDir;

// Packets handed to the callback, for a test to wait on.
class PacketQueue {
 public:
  common::PacketFunc Callback() {
    return [this](std::vector<uint8_t> p, base::Error err) {
      std::lock_guard lk(mu_);
      if (err) {
        errors_++;
        return;
      }
      packets_.push_back(std::move(p));
      cv_.notify_all();
    };
  }
  // The next ICMP packet of the given type (8 request, 0 reply), or nothing within 5 s.
  std::optional<std::vector<uint8_t>> NextIcmp(uint8_t type) {
    std::unique_lock lk(mu_);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      while (!packets_.empty()) {
        auto p = std::move(packets_.front());
        packets_.pop_front();
        if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[(p[0] & 0x0f) * 4] == type) return p;
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  int Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;
  int errors_ = 0;
};

// The namespace's machine side: a veth pair with 192.0.2.1/24 and a default
// route through 192.0.2.254; the stand-ins first on PATH; DNS written to a
// temporary file instead of any real resolver file.
struct Machine {
  TempDir dir{"netns"};
  ScopedEnv path{
      "PATH", std::string(TC_SOURCE_DIR) + "/tools/linux:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  ScopedEnv dnsOut{"TUNNEL_RESOLV_CONF_OUT", dir.file("out.conf")};
  int pauses = 0;

  bool Setup() {
    dir.write("resolv.conf", "nameserver 192.0.2.53\n");
    return tctest::Sh(
        "ip link add tcv0 type veth peer name tcv1 && ip addr add 192.0.2.1/24 dev tcv0 && "
        "ip link set tcv0 up && ip link set tcv1 up && ip link set lo up && ip route add default via 192.0.2.254");
  }
  common::DeviceOptions Options() {
    common::DeviceOptions o;
    o.pause = [this] { pauses++; };
    o.resolv_conf = dir.file("resolv.conf");
    return o;
  }
  static std::shared_ptr<common::NetworkInfo> Lease() {
    return tctest::TestLease({"198.51.100.0/24", "0.0.0.0/0"}, {"10.8.0.1"});
  }
};

// Pings addr from the machine with `size` bytes of data; the test answers in
// place of the far end.
std::future<base::Error> Ping(const std::string& addr, int size = 56, int wait = 5) {
  return std::async(std::launch::async, [addr, size, wait] {
    return platform::netcfg::RunCommand("ping",
                                        {"-n", "-c", "1", "-s", std::to_string(size), "-W", std::to_string(wait), addr},
                                        platform::netcfg::Output::kCombined)
        .err;
  });
}

void ExpectConfigured(const std::string& ifname) {
  EXPECT_NE(ShOut("ip -o -4 addr show dev " + ifname).find("inet 10.8.0.2/16"), std::string::npos);
  EXPECT_NE(ShOut("ip -o link show dev " + ifname).find("mtu 1400"), std::string::npos);
  auto routes = ShOut("ip route");
  for (const std::string& want :
       {"0.0.0.0/1 dev " + ifname, "128.0.0.0/1 dev " + ifname, "198.51.100.0/24 dev " + ifname,
        "10.8.0.0/16 dev " + ifname, std::string("203.0.113.7 via 192.0.2.254 dev tcv0"),
        std::string("default via 192.0.2.254 dev tcv0")}) {
    EXPECT_NE(routes.find(want), std::string::npos) << want << " not in:\n" << routes;
  }
}

bool WaitForLog(const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& l : LogCapture::Get().Snapshot()) {
      if (l.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DeviceNetns, ConfiguresInterfaceAndCarriesPackets) {
  ENTER_NETNS(ns);
  Machine m;
  ASSERT_TRUE(m.Setup());
  LogCapture::Get().Take();
  auto [dev, err] = common::NewDevice({"203.0.113.7"}, Machine::Lease(), m.Options());
  ASSERT_FALSE(err) << err.message();
  ExpectConfigured("utun0");
  EXPECT_EQ(tctest::ReadFile(m.dir.file("out.conf")),
            "# DNS servers of network service tcv0\nnameserver 10.8.0.1\nnameserver 192.0.2.53\n");

  PacketQueue q;
  dev->OnData(q.Callback());

  // A ping into the tunnel reaches the callback as a bare IPv4 packet in a
  // 2048-byte buffer; the reply given to Write reaches the pinging program.
  auto ping = Ping("10.8.0.5");
  auto req = q.NextIcmp(8);
  ASSERT_TRUE(req) << "no echo request reached the callback";
  EXPECT_EQ(tctest::Dotted(&(*req)[16]), "10.8.0.5");
  EXPECT_EQ(tctest::Dotted(&(*req)[12]), "10.8.0.2");
  EXPECT_EQ(req->capacity(), 2048u);
  auto reply = tctest::EchoReplyTo(*req);
  auto [n, werr] = dev->Write(reply);
  EXPECT_FALSE(werr) << werr.message();
  EXPECT_EQ(n, reply.size());
  EXPECT_EQ(ping.get().message(), "");

  // A request written into the interface is answered by the kernel.
  ASSERT_FALSE(dev->Write(tctest::IcmpEcho("10.8.0.9", "10.8.0.2", 8, 7, 1)).err);
  auto answer = q.NextIcmp(0);
  ASSERT_TRUE(answer) << "the kernel did not answer";
  EXPECT_EQ(tctest::Dotted(&(*answer)[12]), "10.8.0.2");
  EXPECT_EQ(tctest::Dotted(&(*answer)[16]), "10.8.0.9");

  LogCapture::Get().Take();
  dev->Close();
  EXPECT_TRUE(WaitForLog("[W] read device fail: read utun0: file already closed"));
  auto log = LogCapture::Get().Take();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "[W] device utun0 close");
  EXPECT_EQ(q.Errors(), 0) << "a read error reached the callback";
  EXPECT_EQ(ShOut("ip -o link show dev utun0 2>/dev/null"), "");
}

TEST(DeviceNetns, FirstFreeNumberAndReset) {
  ENTER_NETNS(ns);
  Machine m;
  ASSERT_TRUE(m.Setup());
  auto held0 = platform::tun::Open("utun0");
  auto held1 = platform::tun::Open("utun1");
  ASSERT_FALSE(held0.err || held1.err);
  LogCapture::Get().Take();

  auto [dev, err] = common::NewDevice({"203.0.113.7"}, Machine::Lease(), m.Options());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(m.pauses, 2);
  ExpectConfigured("utun2");
  PacketQueue q;
  dev->OnData(q.Callback());

  // The reset takes the first free number again, now 0, and configures it anew.
  held0.iface->Close();
  LogCapture::Get().Take();
  EXPECT_FALSE(dev->Reset(dev->Generation()));
  EXPECT_EQ(ShOut("ip -o link show dev utun2 2>/dev/null"), "");
  ExpectConfigured("utun0");
  EXPECT_TRUE(WaitForLog("[W] read device fail: read utun2: file already closed"));

  auto ping = Ping("198.51.100.9");
  auto req = q.NextIcmp(8);
  ASSERT_TRUE(req) << "the callback got no packet of the new interface";
  EXPECT_FALSE(dev->Write(tctest::EchoReplyTo(*req)).err);
  EXPECT_EQ(ping.get().message(), "");

  LogCapture::Get().Take();
  dev->Close();
  EXPECT_TRUE(WaitForLog("[W] read device fail: read utun0: file already closed"));
  EXPECT_EQ(LogCapture::Get().Snapshot().front(), "[W] device utun0 close");
}

// Packets longer than 2048 bytes: a lease with a large MTU gets buffers that
// hold its packets whole, and a packet that still does not fit (the MTU raised
// on the interface behind the device's back) is dropped, never passed on cut.
TEST(DeviceNetns, PacketsLongerThanTheSmallestBuffer) {
  ENTER_NETNS(ns);
  Machine m;
  ASSERT_TRUE(m.Setup());
  auto lease = Machine::Lease();
  lease->MTU = 4000;
  auto [dev, err] = common::NewDevice({"203.0.113.7"}, lease, m.Options());
  ASSERT_FALSE(err) << err.message();
  PacketQueue q;
  dev->OnData(q.Callback());

  auto ping = Ping("10.8.0.5", 3000);
  auto req = q.NextIcmp(8);
  ASSERT_TRUE(req) << "no echo request reached the callback";
  ASSERT_EQ(req->size(), 3028u);
  EXPECT_EQ(size_t{(*req)[2]} << 8 | (*req)[3], 3028u);
  EXPECT_FALSE(dev->Write(tctest::EchoReplyTo(*req)).err);
  EXPECT_EQ(ping.get().message(), "");
  dev->Close();
}

// Datagrams of many flows into the tunnel: every one reaches the callback,
// each flow in order from one reader thread, the flows spread over several
// readers; the close ends them all with one line.
TEST(DeviceNetns, EveryQueueIsReadAndEachFlowKeepsItsOrder) {
  ENTER_NETNS(ns);
  Machine m;
  ASSERT_TRUE(m.Setup());
  auto [dev, err] = common::NewDevice({"203.0.113.7"}, Machine::Lease(), m.Options());
  ASSERT_FALSE(err) << err.message();
  tctest::Flows::Log log;
  std::mutex mu;
  std::map<std::thread::id, size_t> threads;
  dev->OnData([&](std::vector<uint8_t> p, base::Error e) {
    if (e) return;
    size_t reader;
    {
      std::lock_guard l(mu);
      reader = threads.emplace(std::this_thread::get_id(), threads.size()).first->second;
    }
    log.Add(p, reader);
  });
  constexpr int kFlows = 16;
  constexpr uint32_t kPerFlow = 200;
  tctest::Flows flows("10.8.0.5", kFlows);
  flows.SendAll(kPerFlow, log);
  EXPECT_GT(log.ExpectWholeInOrder(flows, kPerFlow).size(), 1u) << "all flows came from one reader";

  LogCapture::Get().Take();
  dev->Close();
  dev.reset();  // waits for the readers
  int ends = 0;
  for (const auto& l : LogCapture::Get().Take()) ends += l == "[W] read device fail: read utun0: file already closed";
  EXPECT_EQ(ends, 1);
}

TEST(DeviceNetns, PacketCutShortByTheReadIsDropped) {
  ENTER_NETNS(ns);
  Machine m;
  ASSERT_TRUE(m.Setup());
  auto [dev, err] = common::NewDevice({"203.0.113.7"}, Machine::Lease(), m.Options());  // MTU 1400
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(tctest::Sh("ip link set dev utun0 mtu 4000"));
  PacketQueue q;
  dev->OnData(q.Callback());

  auto big = Ping("10.8.0.5", 3000, 1);
  big.wait();
  auto small = Ping("10.8.0.5", 100);
  auto req = q.NextIcmp(8);
  ASSERT_TRUE(req) << "no echo request reached the callback";
  // The first request that arrives is the small one, whole.
  EXPECT_EQ(req->size(), 128u);
  EXPECT_FALSE(dev->Write(tctest::EchoReplyTo(*req)).err);
  EXPECT_EQ(small.get().message(), "");
  dev->Close();
}

}  // namespace
