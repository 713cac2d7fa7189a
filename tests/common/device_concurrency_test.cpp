// Hand-over of the callback and of the interface while packets flow, writes
// run, resets replace the interface and a close meets a running reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/device.h"
#include "device_fakes.h"

namespace {

using namespace std::chrono_literals;

using Env = tctest::FakeEnv;

// One installed callback: counts its packets and its end notice; each
// delivery takes `hold` at least.
struct Receiver {
  std::chrono::microseconds hold{0};
  std::atomic<int> packets{0};
  std::atomic<int> eofs{0};
  std::atomic<int> afterEof{0};
  common::PacketFunc Callback() {
    return [this](std::vector<uint8_t> p, base::Error err) {
      if (err) {
        EXPECT_TRUE(err.Is(base::kEOF)) << err.message();
        EXPECT_TRUE(p.empty());
        eofs++;
        return;
      }
      packets++;
      if (hold.count() > 0) std::this_thread::sleep_for(hold);
      if (eofs.load() > 0) afterEof++;
    };
  }
};

// Callbacks replaced, resets and writes while the readers of `queues`
// receive queues deliver packets, each delivery taking `hold`.
void handOver(size_t queues, std::chrono::microseconds hold) {
  Env env;
  env.opener.queues = queues;
  auto [dev, err] = common::NewDevice({"203.0.113.7"}, tctest::TestLease({"10.1.0.0/16"}), env.Options());
  ASSERT_FALSE(err) << err.message();

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      for (auto& i : env.opener.All()) {
        for (size_t q = 0; q < queues; ++q) i->Inject({0x45, 0, 0, 20});  // work for every reader
      }
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread writer([&] {
    std::vector<uint8_t> p = {0x45, 0, 0, 20};
    while (!stop) {
      dev->Write(p);  // fails while a reset has the interface closed
      std::this_thread::sleep_for(100us);
    }
  });
  constexpr int kReceivers = 40;
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.push_back(std::make_unique<Receiver>());
    receivers.back()->hold = hold;
  }
  std::thread installer([&] {
    for (auto& r : receivers) {
      dev->OnData(r->Callback());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread resetter([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(30ms);  // packets flow between the resets
      EXPECT_FALSE(dev->Reset(dev->Generation()));
    }
  });
  installer.join();
  resetter.join();
  // The last callback receives the packets of the last interface.
  for (int i = 0; i < 500 && receivers.back()->packets == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GT(receivers.back()->packets.load(), 0);

  // A close that meets a running reset: the reset installs nothing and no
  // interface stays open.
  env.tools.dir().write("slow", "0.2");
  std::atomic<bool> resetting{false};
  std::thread late([&] {
    resetting = true;
    EXPECT_EQ(dev->Reset(dev->Generation()).message(), "device closed");
  });
  while (!resetting) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  dev->Close();
  late.join();
  stop = true;
  feeder.join();
  writer.join();
  EXPECT_EQ(env.opener.live.load(), 0);
  dev.reset();  // waits for the readers

  for (int i = 0; i < kReceivers; ++i) {
    auto& r = *receivers[i];
    EXPECT_EQ(r.eofs.load(), i + 1 < kReceivers ? 1 : 0) << "receiver " << i;
    EXPECT_EQ(r.afterEof.load(), 0) << "receiver " << i << " got packets after its end notice";
  }
}

TEST(DeviceConcurrency, CallbackAndInterfaceHandOver) { handOver(1, 0us); }

// Readers that deliver at the same time: a replaced callback still sees no
// packet after its end notice.
TEST(DeviceConcurrency, CallbackHandOverWithSeveralReaders) { handOver(4, 300us); }

TEST(DeviceConcurrency, SwitchFromInsideTheCallback) {
  Env env;
  env.opener.queues = 2;
  auto [dev, err] = common::NewDevice({}, tctest::TestLease({"10.1.0.0/16"}), env.Options());
  ASSERT_FALSE(err) << err.message();
  std::atomic<int> eofs{0}, later{0};
  std::promise<std::string> seen;
  auto own = std::make_shared<std::string>("the first callback's own state");
  dev->OnData([&, d = dev.get(), own](std::vector<uint8_t>, base::Error e) {
    if (e) {
      eofs++;
      return;
    }
    d->OnData([&](std::vector<uint8_t>, base::Error e2) {
      if (!e2) later++;
    });
    // What the replaced callback holds is still there after the switch.
    seen.set_value(*own);
  });
  own.reset();  // the callback holds the only reference
  env.opener.Last()->Inject({0x45});
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "the first callback's own state");
  EXPECT_EQ(eofs.load(), 1);
  env.opener.Last()->Inject({0x45});
  for (int i = 0; i < 500 && later < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(later.load(), 1);
  dev->Close();
}

TEST(DeviceConcurrency, ResetFromInsideTheCallback) {
  Env env;
  auto [dev, err] = common::NewDevice({}, tctest::TestLease({"10.1.0.0/16"}), env.Options());
  ASSERT_FALSE(err) << err.message();
  std::atomic<int> resets{0};
  std::atomic<int> packets{0};
  dev->OnData([&, d = dev.get()](std::vector<uint8_t>, base::Error e) {
    if (e) return;
    // The first packet of each of the first two interfaces resets the device,
    // as a failed write towards the tunnel node does.
    if (++packets <= 2) {
      EXPECT_FALSE(d->Reset(common::Device::ReaderGeneration()));
      resets++;
    }
  });
  env.opener.Last()->Inject({0x45});
  for (int i = 0; i < 500 && resets < 1; ++i) std::this_thread::sleep_for(10ms);
  env.opener.Last()->Inject({0x45});
  for (int i = 0; i < 500 && resets < 2; ++i) std::this_thread::sleep_for(10ms);
  env.opener.Last()->Inject({0x45});
  for (int i = 0; i < 500 && packets < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(resets.load(), 2);
  EXPECT_EQ(packets.load(), 3);
  EXPECT_EQ(env.opener.live.load(), 1);
  dev->Close();
  dev.reset();
  EXPECT_EQ(env.opener.live.load(), 0);
}

// Many threads ask for resets at once while one is under way: of those that
// name the interface being replaced or an older one, none waits and none
// resets again; the interface is replaced once, and the new one's readers
// tell their packets' generation.
TEST(DeviceConcurrency, ResetRequestsForOneInterfaceResetItOnce) {
  Env env;
  env.opener.queues = 4;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gated = false, entered = false, open = false;
  common::DeviceOptions options = env.Options();
  options.open = [&, inner = options.open](const std::string& name) {
    {
      // A reset's opening waits at the gate until the test opens it.
      std::unique_lock l(gateMu);
      if (gated) {
        entered = true;
        gateCv.notify_all();
        gateCv.wait(l, [&] { return open; });
      }
    }
    return inner(name);
  };
  auto [dev, err] = common::NewDevice({}, tctest::TestLease({"10.1.0.0/16"}), options);
  ASSERT_FALSE(err) << err.message();
  const uint64_t first = dev->Generation();
  ASSERT_FALSE(dev->Reset(first));  // one reset done: there is an older interface to name
  const uint64_t current = dev->Generation();
  EXPECT_EQ(current, first + 1);
  EXPECT_EQ(dev->Reset(first).message(), "interface already replaced");

  {
    std::lock_guard l(gateMu);
    gated = true;
  }
  auto owner = std::async(std::launch::async, [&] { return dev->Reset(current); });
  {
    std::unique_lock l(gateMu);
    ASSERT_TRUE(gateCv.wait_for(l, 5s, [&] { return entered; }));
  }
  const size_t opened = env.opener.All().size();
  // While the owner's reset waits at the gate, every other request returns.
  std::vector<std::future<base::Error>> others;
  for (int i = 0; i < 32; ++i) {
    others.push_back(std::async(std::launch::async, [&, i] { return dev->Reset(i % 2 ? current : first); }));
  }
  for (auto& o : others) {
    ASSERT_EQ(o.wait_for(5s), std::future_status::ready) << "a request waited for the reset under way";
    EXPECT_EQ(o.get().message(), "interface already replaced");
  }
  {
    std::lock_guard l(gateMu);
    open = true;
    gateCv.notify_all();
  }
  EXPECT_FALSE(owner.get());
  EXPECT_EQ(env.opener.All().size(), opened + 1);
  EXPECT_EQ(dev->Generation(), current + 1);
  EXPECT_EQ(env.opener.live.load(), 1);

  // The new interface's packets come from readers of its generation.
  std::promise<uint64_t> seen;
  std::atomic<bool> once{false};
  dev->OnData([&](std::vector<uint8_t>, base::Error e) {
    if (!e && !once.exchange(true)) seen.set_value(common::Device::ReaderGeneration());
  });
  env.opener.Last()->Inject({0x45, 0, 0, 20});
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), current + 1);
  EXPECT_EQ(common::Device::ReaderGeneration(), 0u);  // not a reader
  dev->Close();
}

}  // namespace

namespace {

TEST(DeviceBuffers, AHandedBackBufferIsReadIntoAgain) {
  Env env;
  auto [dev, err] = common::NewDevice({}, tctest::TestLease({"10.1.0.0/16"}), env.Options());
  ASSERT_FALSE(err) << err.message();
  std::mutex mu;
  std::vector<const uint8_t*> given;      // storage handed back after each packet
  std::vector<std::vector<uint8_t>> got;  // packets and fillers, kept so their storage is not freed
  dev->OnData([&, d = dev.get()](std::vector<uint8_t> p, base::Error e) {
    if (e) return;
    std::vector<uint8_t> spare;
    spare.reserve(3000);
    std::lock_guard l(mu);
    given.push_back(spare.data());
    got.push_back(std::move(p));
    d->Recycle(std::move(spare));
    // Should the buffer have been freed instead, this takes its place.
    got.emplace_back(3000);
  });
  for (uint8_t i = 0; i < 3; ++i) {
    env.opener.Last()->Inject({0x45, i, 0, 20});
    for (int w = 0; w < 500; ++w) {
      {
        std::lock_guard l(mu);
        if (got.size() > 2u * i) break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  std::lock_guard l(mu);
  ASSERT_EQ(got.size(), 6u);
  // Each packet after the first is read into the buffer handed back before
  // it, whole and of its own length.
  EXPECT_EQ(got[2].data(), given[0]);
  EXPECT_EQ(got[4].data(), given[1]);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(got[2 * i], (std::vector<uint8_t>{0x45, i, 0, 20}));
}

}  // namespace
