// The Linux TUN backend, for real inside a private network namespace.
#include "platform/tun/tun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tun_netns.h"

namespace {

using platform::tun::Open;
using tctest::NetnsScope;
using tctest::Sh;

TEST(TunLinux, CarriesBareIpv4PacketsBothWays) {
  ENTER_NETNS(ns);
  auto [tun, err] = Open("utun0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(tun->Name(), "utun0");
  ASSERT_TRUE(Sh("ip addr add 10.9.0.1/24 dev utun0 && ip link set utun0 up"));

  // An echo request from a peer on the tunnel subnet: the kernel's reply comes
  // back out of the interface as a bare IPv4 packet (no 4-byte header).
  auto req = tctest::IcmpEcho("10.9.0.7", "10.9.0.1", 8, 0x1234, 1);
  auto [n, werr] = tun->Write(req);
  ASSERT_FALSE(werr) << werr.message();
  EXPECT_EQ(n, req.size());

  std::vector<uint8_t> buf(2048);
  for (int i = 0; i < 20; ++i) {  // skip anything else the kernel sends (e.g. router solicitations)
    auto [got, rerr] = tun->Read(buf);
    ASSERT_FALSE(rerr) << rerr.message();
    if (got >= 28 && buf[0] == 0x45 && buf[9] == 1 && buf[20] == 0) {
      EXPECT_EQ(got, req.size());
      EXPECT_EQ(tctest::Dotted(&buf[12]), "10.9.0.1");
      EXPECT_EQ(tctest::Dotted(&buf[16]), "10.9.0.7");
      return;
    }
  }
  FAIL() << "no echo reply read";
}

TEST(TunLinux, RefusesEmptyAndNonIpPackets) {
  ENTER_NETNS(ns);
  auto [tun, err] = Open("utun0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(tun->Write({}).err.message(), "write utun0: invalid argument");
  std::vector<uint8_t> v5(40, 0x55);
  EXPECT_EQ(tun->Write(v5).err.message(), "write utun0: invalid argument");
}

TEST(TunLinux, NameInUseFailsToOpen) {
  ENTER_NETNS(ns);
  auto first = Open("utun0");
  ASSERT_FALSE(first.err) << first.err.message();
  // The same unit again, and a name held by an interface of another kind.
  auto again = Open("utun0");
  EXPECT_EQ(again.iface, nullptr);
  EXPECT_EQ(again.err.message(), "create utun0: device or resource busy");
  ASSERT_TRUE(Sh("ip link add utun1 type veth peer name tcpeer1"));
  EXPECT_EQ(Open("utun1").err.message(), "create utun1: device or resource busy");
  // The next free unit opens.
  auto next = Open("utun2");
  EXPECT_FALSE(next.err) << next.err.message();
}

TEST(TunLinuxConcurrency, CloseWakesPendingReadAndRemovesInterface) {
  ENTER_NETNS(ns);
  auto [tun, err] = Open("utun0");
  ASSERT_FALSE(err) << err.message();
  auto reader = std::async(std::launch::async, [t = tun] {
    std::vector<uint8_t> buf(2048);
    return t->Read(buf).err;
  });
  // Give the read time to block; Close must wake it whenever it comes.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(tun->Close());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get().message(), "read utun0: file already closed");

  EXPECT_FALSE(Sh("ip link show utun0 >/dev/null 2>&1")) << "interface still present after Close";
  auto req = tctest::IcmpEcho("10.9.0.7", "10.9.0.1", 8, 1, 1);
  EXPECT_EQ(tun->Write(req).err.message(), "write utun0: file already closed");
  EXPECT_EQ(tun->Close().message(), "close utun0: file already closed");
  // The unit is free again.
  EXPECT_FALSE(Open("utun0").err);
}

TEST(TunLinuxConcurrency, ReadsAndWritesRunTogether) {
  ENTER_NETNS(ns);
  auto [tun, err] = Open("utun0");
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(Sh("ip addr add 10.9.0.1/24 dev utun0 && ip link set utun0 up"));
  constexpr int kPackets = 50;
  std::atomic<int> replies{0};
  std::thread reader([&, t = tun] {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto [n, e] = t->Read(buf);
      if (e) return;
      if (n >= 28 && buf[9] == 1 && buf[20] == 0) replies++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPackets / 2; ++i) {
        auto p = tctest::IcmpEcho("10.9.0.7", "10.9.0.1", 8, uint16_t(w), uint16_t(i));
        EXPECT_FALSE(tun->Write(p).err);
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int i = 0; i < 200 && replies < kPackets; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tun->Close();
  reader.join();
  EXPECT_EQ(replies.load(), kPackets);
}

}  // namespace
