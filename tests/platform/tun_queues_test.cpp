// An interface with several receive queues, for real inside a private network
// namespace: a busy name still fails, every queue is read and keeps each flow
// whole and in order, the flows are shared evenly over the queues (by a hash
// of each where the kernel keeps no table), a close ends every reader, and a
// kernel that will not steer flows gives one queue.
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "../testutil/seccomp.h"
#include "platform/tun/tun.h"
#include "tun_netns.h"

namespace {

using namespace std::chrono_literals;
using platform::tun::OpenQueues;
using tctest::NetnsScope;
using tctest::Sh;

constexpr size_t kQueues = 4;

class TunQueues : public ::testing::TestWithParam<bool> {};  // with offloads or not

TEST_P(TunQueues, BusyNameStillFails) {
  ENTER_NETNS(ns);
  auto [tun, err] = OpenQueues("utun0", GetParam(), kQueues);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(tun->Queues(), kQueues);
  for (size_t want : {size_t{1}, kQueues}) {
    auto again = OpenQueues("utun0", GetParam(), want);
    EXPECT_EQ(again.iface, nullptr);
    EXPECT_EQ(again.err.message(), "create utun0: device or resource busy");
  }
  EXPECT_FALSE(tun->Close());
  EXPECT_FALSE(Sh("ip link show utun0 >/dev/null 2>&1")) << "interface still present after Close";
  auto next = OpenQueues("utun0", GetParam(), kQueues);
  EXPECT_FALSE(next.err) << next.err.message();
}

// A datagram from 10.9.0.2 port 9 to 10.9.0.1 port `port`, as a peer's answer.
std::vector<uint8_t> udpReply(uint16_t port) {
  std::vector<uint8_t> p(32, 0);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  tctest::PutAddr(&p[12], "10.9.0.2");
  tctest::PutAddr(&p[16], "10.9.0.1");
  const uint16_t hs = tctest::Checksum(p.data(), 20);
  p[10] = uint8_t(hs >> 8), p[11] = uint8_t(hs);
  p[21] = 9;
  p[22] = uint8_t(port >> 8), p[23] = uint8_t(port);
  p[25] = 12;  // UDP length; checksum 0: none
  return p;
}

constexpr int kFlows = 16;

// Sends numbered datagrams of kFlows flows (source ports) out of a fresh
// interface of kQueues queues, read by a thread per queue: every flow must
// come whole from one queue, in order. Gives how many flows each queue gave.
std::map<size_t, size_t> flowsThroughQueues(bool offload) {
  auto [tun, err] = OpenQueues("utun0", offload, kQueues);
  EXPECT_FALSE(err) << err.message();
  if (err) return {};
  EXPECT_EQ(tun->Queues(), kQueues);
  EXPECT_TRUE(Sh("ip addr add 10.9.0.1/24 dev utun0 && ip link set utun0 up"));

  constexpr uint32_t kPerFlow = 200;
  tctest::Flows::Log log;
  std::vector<std::thread> readers;
  for (size_t q = 0; q < tun->Queues(); ++q) {
    readers.emplace_back([&, q, t = tun] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        auto [n, e] = t->ReadQueue(q, buf);
        if (e) return;
        log.Add(std::span(buf).first(n), q);
      }
    });
  }
  tctest::Flows flows("10.9.0.2", kFlows);
  flows.SendAll(kPerFlow, log, [&](uint32_t seq) {
    // Halfway, each flow's peer answers through the interface (whose writes
    // all go through one queue): the flows stay where they were.
    if (seq == kPerFlow / 2) {
      for (uint16_t port : flows.Ports()) EXPECT_FALSE(tun->Write(udpReply(port)).err);
    }
  });
  tun->Close();
  for (auto& r : readers) r.join();
  log.ExpectWholeInOrder(flows, kPerFlow);
  return log.FlowsPerReader(flows);
}

// The flows are shared out evenly over the queues: a hash of each flow would
// load one queue with more than others nearly every time.
TEST_P(TunQueues, EachFlowComesFromOneQueueInOrderAndTheQueuesShareThemEvenly) {
  ENTER_NETNS(ns);
  const auto per = flowsThroughQueues(GetParam());
  EXPECT_EQ(per.size(), kQueues) << "some queue carried none of the flows";
  for (auto [queue, count] : per) EXPECT_EQ(count, kFlows / kQueues) << "flows on queue " << queue;
}

TEST_P(TunQueues, CloseEndsEveryReader) {
  ENTER_NETNS(ns);
  auto [tun, err] = OpenQueues("utun0", GetParam(), kQueues);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(tun->Queues(), kQueues);
  std::vector<std::future<base::Error>> readers;
  for (size_t q = 0; q < tun->Queues(); ++q) {
    readers.push_back(std::async(std::launch::async, [q, t = tun] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        if (auto r = t->ReadQueue(q, buf); r.err) return r.err;
      }
    }));
  }
  // Give the reads time to block; Close must wake them whenever it comes.
  EXPECT_EQ(readers[0].wait_for(100ms), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tun->Close());
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(r.get().message(), "read utun0: file already closed");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(Sh("ip link show utun0 >/dev/null 2>&1")) << "interface still present after Close";
}

INSTANTIATE_TEST_SUITE_P(Offload, TunQueues, ::testing::Bool());

// Refuses the bpf system call to the calling thread (and what it starts) for
// good: all of it (a kernel or sandbox that runs no steering programs), or
// only the command `only` (BPF_MAP_CREATE: a kernel that runs steering
// programs but keeps no tables for them).
bool refuseBpf(int only = -1) { return testutil::RefuseSyscall(__NR_bpf, only); }

// Without a table the queue of a flow is a hash of it: still one queue per
// flow, in order, and the flows on more than one queue.
TEST(TunQueuesFallback, WithoutFlowTableEachFlowStillComesFromOneQueue) {
  std::thread([] {
    ENTER_NETNS(ns);
    ASSERT_TRUE(refuseBpf(BPF_MAP_CREATE));
    bpf_attr attr{};
    attr.map_type = BPF_MAP_TYPE_ARRAY;
    attr.key_size = attr.value_size = attr.max_entries = 4;
    ASSERT_EQ(::syscall(__NR_bpf, BPF_MAP_CREATE, &attr, sizeof attr), -1) << "a map was made";
    EXPECT_GT(flowsThroughQueues(true).size(), 1u) << "all flows came from one queue";
  }).join();
}

TEST(TunQueuesFallback, WithoutFlowSteeringOneQueueCarriesEverything) {
  // On a thread of its own: the refusal stays with that thread.
  std::thread([] {
    ENTER_NETNS(ns);
    ASSERT_TRUE(refuseBpf());
    auto [tun, err] = OpenQueues("utun0", true, kQueues);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(tun->Queues(), 1u);
    ASSERT_TRUE(Sh("ip addr add 10.9.0.1/24 dev utun0 && ip link set utun0 up"));
    // Echo requests from peers on several addresses: every reply comes from the one queue.
    for (uint8_t peer = 2; peer < 10; ++peer) {
      const std::string from = "10.9.0." + std::to_string(peer);
      auto req = tctest::IcmpEcho(from.c_str(), "10.9.0.1", 8, 0x77, peer);
      ASSERT_FALSE(tun->Write(req).err);
      std::vector<uint8_t> buf(2048);
      bool replied = false;
      for (int i = 0; i < 20 && !replied; ++i) {
        auto [n, rerr] = tun->ReadQueue(0, buf);
        ASSERT_FALSE(rerr) << rerr.message();
        replied = n >= 28 && buf[9] == 1 && buf[20] == 0 && tctest::Dotted(&buf[16]) == from;
      }
      EXPECT_TRUE(replied) << "no reply to " << from;
    }
    auto reader = std::async(std::launch::async, [t = tun] {
      std::vector<uint8_t> buf(2048);
      return t->ReadQueue(0, buf).err;
    });
    EXPECT_FALSE(tun->Close());
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get().message(), "read utun0: file already closed");
  }).join();
}

}  // namespace
