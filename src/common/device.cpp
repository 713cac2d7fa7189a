#include "common/device.h"

#include <algorithm>
#include <iterator>

#include "base/format.h"
#include "common/logger.h"
#include "common/packet.h"
#include "logs/log.h"

namespace common {

namespace {
constexpr int kCreateTries = 50;
constexpr int kResetTries = 10;
// The smallest buffer a packet gets; a larger MTU gets a buffer of its size.
constexpr size_t kPacketBuffer = 2048;
constexpr size_t kMaxPacket = 65535;
constexpr size_t kPoolSize = 4096;
// Buffers the reader takes from the pool with one look.
constexpr size_t kTakeAtOnce = 64;
constexpr const char* kDeviceClosed = "device closed";
constexpr const char* kReplaced = "interface already replaced";
// The callback slot whose packet this thread is delivering, if any, and the
// counter the delivery is counted in.
thread_local const void* tlDelivering = nullptr;
thread_local size_t tlCounter = 0;
// Callbacks replaced from inside themselves on this thread: kept until the
// delivery that runs them returns.
thread_local std::vector<std::shared_ptr<const PacketFunc>> tlRetired;
}  // namespace

void Device::CallbackSlot::Enter(size_t c) {
  for (;;) {
    active[c].n.fetch_add(1);
    if (!switching.load()) return;
    Leave(c);
    std::unique_lock l(mu);
    idle.wait(l, [this] { return !switching.load(); });
  }
}

void Device::CallbackSlot::Leave(size_t c) {
  if (active[c].n.fetch_sub(1) == 1 && switching.load()) {
    std::lock_guard l(mu);
    idle.notify_all();
  }
}

bool Device::CallbackSlot::Idle() const {
  return std::all_of(active.begin(), active.end(), [](const Counter& c) { return c.n.load() == 0; });
}

Device::Device(std::vector<std::string> excludeRoute, std::shared_ptr<const NetworkInfo> network, DeviceOptions options)
    : excludeRoute_(std::move(excludeRoute)), network_(std::move(network)), options_(std::move(options)) {}

Device::~Device() {
  platform::tun::InterfacePtr tun;
  std::vector<Reader> readers;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    tun = tun_;
    readers.swap(readers_);
  }
  if (tun) tun->Close();  // already closed after Close(); the error is of no interest
  for (auto& r : readers) {
    if (r.thread.get_id() == std::this_thread::get_id()) {
      // The last reference went inside the packet callback: this reader touches
      // only what it shares with the device and ends by itself.
      r.thread.detach();
    } else if (r.thread.joinable()) {
      r.thread.join();
    }
  }
}

base::Result<DevicePtr> NewDevice(std::vector<std::string> excludeRoute, std::shared_ptr<const NetworkInfo> network,
                                  DeviceOptions options) {
  auto dev = std::make_shared<Device>(std::move(excludeRoute), std::move(network), std::move(options));
  auto iface = dev->openFirst(kCreateTries, true);
  if (!iface) return {nullptr, base::Error("fail to create tun")};
  {
    std::lock_guard lk(dev->mu_);
    dev->tun_ = iface;
  }
  if (auto err = dev->configure(iface, false)) {
    dev->Close();
    return {nullptr, err};
  }
  {
    std::lock_guard lk(dev->mu_);
    dev->startReaderLocked(iface, dev->Generation());
  }
  return {dev, {}};
}

platform::tun::InterfacePtr Device::openFirst(int count, bool logFailures) {
  for (int n = 0; n < count; ++n) {
    {
      // A Close while a reset searches: no point in opening more.
      std::lock_guard lk(mu_);
      if (closed_) return nullptr;
    }
    auto [iface, err] = options_.open(base::Sprintf("utun%d", n));
    if (!err && iface) return iface;
    if (logFailures) logs::Error("%v", err);
    options_.pause();
  }
  return nullptr;
}

base::Error Device::configure(const platform::tun::InterfacePtr& iface, bool reset) {
  const NetworkInfo& net = *network_;
  if (auto err = setIPAddress(iface->Name(), base::Sprintf("%s/%d", net.Ip, net.Mask), net.MTU)) return err;
  LogInfo("set ip address success ", net.Ip, net.Mask);

  if (auto err = AddRouteToDefault(excludeRoute_)) return err;
  LogInfo("add exclude route success ", excludeRoute_);

  AddRoutes(net.Routes);
  LogInfo("add routes success ", net.Routes);

  if (auto err = setDNS(net.DNS)) {
    if (reset) logs::Warn("set dns fail: %v %v", err, net.DNS);
    return err;
  }
  LogInfo("set dns success ", net.DNS);
  return {};
}

void Device::startReaderLocked(platform::tun::InterfacePtr iface, uint64_t generation) {
  // Readers of earlier interfaces end after their interface closed; collect those.
  std::erase_if(readers_, [](Reader& r) {
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  // A buffer that holds any packet the interface carries, read from the lease
  // as it stands now (a reset reads it again).
  const size_t size =
      std::clamp<size_t>(network_->MTU > 0 ? static_cast<size_t>(network_->MTU) : 0, kPacketBuffer, kMaxPacket);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  for (size_t q = 0; q < iface->Queues(); ++q) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t(&Device::read, onRead_, iface, q, generation, ended, done, size);
    readers_.push_back(Reader{std::move(t), std::move(done)});
  }
}

void Device::read(std::shared_ptr<CallbackSlot> slot, platform::tun::InterfacePtr iface, size_t queue,
                  uint64_t generation, std::shared_ptr<std::atomic<bool>> ended,
                  std::shared_ptr<std::atomic<bool>> done, size_t bufferSize) {
  // The callback names this interface when a packet of it asks for a reset.
  tlReaderGeneration_ = generation;
  // Buffers taken from the pool, a few at a time: the threads that hand them
  // back one by one then rarely meet this one at the pool's lock.
  std::vector<std::vector<uint8_t>> spare;
  for (;;) {
    // The callback keeps each packet's buffer; one it handed back is read into again.
    if (spare.empty()) {
      std::lock_guard pl(slot->poolMu);
      const size_t n = std::min(slot->pool.size(), kTakeAtOnce);
      const auto from = slot->pool.end() - static_cast<std::ptrdiff_t>(n);
      std::move(from, slot->pool.end(), std::back_inserter(spare));
      slot->pool.erase(from, slot->pool.end());
    }
    std::vector<uint8_t> buf;
    if (!spare.empty()) {
      buf = std::move(spare.back());
      spare.pop_back();
    }
    buf.resize(bufferSize);
    auto [n, err] = iface->ReadQueue(queue, buf);
    if (err) {
      // A close ends every queue's reader; one line tells of it.
      if (!ended->exchange(true)) logs::Warn("read device fail: %v", err);
      break;
    }
    buf.resize(n);
    // A packet longer than the buffer (the interface's MTU raised behind our
    // back) arrives cut short; passed on, it would travel as a damaged packet.
    if (Packet(buf).Truncated()) continue;
    const size_t counter = queue % CallbackSlot::kCounters;
    slot->Enter(counter);
    tlDelivering = slot.get();
    tlCounter = counter;
    if (const PacketFunc* cb = slot->cb.get()) (*cb)(std::move(buf), {});
    tlDelivering = nullptr;
    slot->Leave(counter);
    if (!tlRetired.empty()) tlRetired.clear();
  }
  done->store(true);
}

void Device::OnData(PacketFunc cb) {
  auto next = std::make_shared<const PacketFunc>(std::move(cb));
  CallbackSlot& slot = *onRead_;
  // From inside the callback: this delivery waits for the switch like any other.
  const bool inside = tlDelivering == &slot;
  const size_t counter = tlCounter;
  if (inside) slot.Leave(counter);
  {
    std::unique_lock l(slot.mu);
    slot.idle.wait(l, [&] { return !slot.switching.load(); });  // one switch at a time
    slot.switching.store(true);
    slot.idle.wait(l, [&] { return slot.Idle(); });
  }
  auto old = slot.cb;
  if (old) (*old)({}, base::Error(std::string(base::kEOF)));
  {
    std::lock_guard l(slot.mu);
    slot.cb = std::move(next);
    slot.switching.store(false);
    slot.idle.notify_all();
  }
  if (inside) {
    slot.Enter(counter);
    tlRetired.push_back(std::move(old));  // it is still running on this thread
  }
}

void Device::Recycle(std::vector<uint8_t> buf) {
  if (buf.capacity() < kPacketBuffer) return;
  std::lock_guard pl(onRead_->poolMu);
  // Enough for every packet the relay holds at once; more are let go.
  if (onRead_->pool.size() < kPoolSize) onRead_->pool.push_back(std::move(buf));
}

platform::tun::InterfacePtr Device::current() const {
  std::lock_guard lk(mu_);
  return tun_;
}

base::Result<size_t> Device::Write(std::span<const uint8_t> buf) { return current()->Write(buf); }

void Device::WriteBatch(std::span<const std::span<const uint8_t>> pkts,
                        const platform::tun::Interface::WriteFailed& failed) {
  current()->WriteBatch(pkts, failed);
}

void Device::Close() {
  platform::tun::InterfacePtr tun;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    tun = tun_;
  }
  logs::Warn("device %s close", tun->Name());
  tun->Close();
}

base::Error Device::Reset(uint64_t generation) {
  // The first request for the interface being served takes it; every other
  // (the same interface's other packets, any of an interface replaced since)
  // goes back at once, without waiting for the reset: a thread that waited
  // would hold up its packets and then repeat the reset on a newer interface.
  uint64_t current = generation;
  if (!generation_.compare_exchange_strong(current, generation + 1, std::memory_order_acq_rel)) {
    return base::Error(kReplaced);
  }
  // Only a caller that named a generation from Generation() can find another
  // reset still running here; readers meet none.
  std::lock_guard serial(resetMu_);
  platform::tun::InterfacePtr old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Error(kDeviceClosed);
    old = tun_;
  }
  old->Close();
  auto iface = openFirst(kResetTries, false);
  if (!iface) {
    std::lock_guard lk(mu_);
    return base::Error(closed_ ? kDeviceClosed : "fail to create tun");
  }
  if (auto err = configure(iface, true)) {
    iface->Close();
    return err;
  }
  std::lock_guard lk(mu_);
  if (closed_) {
    // Closed while this reset ran: the new interface must not outlive the device's close.
    iface->Close();
    return base::Error(kDeviceClosed);
  }
  tun_ = iface;
  startReaderLocked(std::move(iface), generation + 1);
  return {};
}

}  // namespace common
