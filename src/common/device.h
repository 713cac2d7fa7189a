#pragma once
// The local end of the tunnel: one utun virtual interface configured from the
// network lease (address, MTU, routes, DNS servers), with a reader thread per
// receive queue of the interface that hands every packet the machine sends
// into it to a callback.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/settings.h"
#include "common/network_info.h"
#include "platform/netcfg/gateway.h"
#include "platform/tun/tun.h"

namespace common {

// What a device takes from its surroundings. The defaults are the real ones;
// tests replace the opener and the pause.
struct DeviceOptions {
  platform::tun::Opener open = platform::tun::OpenDevice;
  // The pause after an interface number that failed to open (1 second).
  std::function<void()> pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  // The resolver file whose name servers are kept behind the leased ones.
  std::string resolv_conf = "/etc/resolv.conf";
  // The kernel's IPv4 routing table, for the default gateway.
  std::string route_table = platform::netcfg::kRouteTable;

  static DeviceOptions FromSettings(const base::Settings& s) {
    DeviceOptions o;
    o.resolv_conf = s.resolv_conf;
    return o;
  }
};

// The packet callback: (packet, no error) for each packet read, on the reader
// thread of its receive queue; the readers of several queues call it at the
// same time, and the packets of one flow come from one reader, in order. The
// packet's storage is a buffer of the lease's MTU (at least 2048 bytes) that
// the callback owns from then on: a fresh one, or one handed back through
// Device::Recycle. A packet cut short by the read is dropped. (empty,
// end-of-stream error) once, on the caller's thread of the OnData call that
// replaces it.
using PacketFunc = std::function<void(std::vector<uint8_t> packet, base::Error err)>;

class Device;
using DevicePtr = std::shared_ptr<Device>;

// Opens the first free interface among utun0 to utun49 (each failure logged,
// 1 second pause), gives it the leased address and MTU, routes excludeRoute
// through the physical default gateway and the leased routes into it, sets the
// DNS servers and starts the reader threads. On failure: no device, the error.
base::Result<DevicePtr> NewDevice(std::vector<std::string> excludeRoute, std::shared_ptr<const NetworkInfo> network,
                                  DeviceOptions options = {});

class Device {
 public:
  Device(std::vector<std::string> excludeRoute, std::shared_ptr<const NetworkInfo> network, DeviceOptions options);
  // Closes the interface (silently when Close was not called) and waits for the
  // reader threads, except one that is destroying the device itself. Do not drop
  // the last reference while holding something the packet callback waits for.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Installs the packet callback. An earlier callback first gets end-of-stream,
  // on this thread, and never sees a packet after that: the switch waits for a
  // packet being delivered to finish (unless it is made from inside the callback).
  void OnData(PacketFunc cb);
  // Hands a packet's buffer back once the callback's owner is done with it:
  // the reader reads into it again instead of allocating one per packet.
  void Recycle(std::vector<uint8_t> buf);
  // Writes one IP packet into the current interface.
  base::Result<size_t> Write(std::span<const uint8_t> buf);
  // Writes the packets in order into the current interface, consecutive
  // segments of one TCP flow joined where the interface takes super-packets;
  // failed is called once for each packet that did not go in.
  void WriteBatch(std::span<const std::span<const uint8_t>> pkts, const platform::tun::Interface::WriteFailed& failed);
  // Each interface the device opens has a generation, counted from 1: the
  // one being served, or the one a running reset is setting up.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // The generation of the interface the calling thread reads, on a reader
  // thread (its packet callback included); 0 on any other thread.
  static uint64_t ReaderGeneration() { return tlReaderGeneration_; }
  // Closes interface `generation` and configures a new one (utun0 to utun9,
  // silent pauses) with the same lease, with new reader threads. Only the
  // first request for the interface being served is carried out, by the
  // calling thread; one that names an interface already replaced, or one
  // whose reset is under way, fails at once with "interface already
  // replaced" and changes nothing, so packets read from one interface that
  // all fail cost one reset. No packet is read while a reset runs: the old
  // interface is closed first and its readers end, the new readers start
  // last. A reset that meets a Close installs nothing and fails with
  // "device closed".
  base::Error Reset(uint64_t generation);
  // Logs "device <name> close" and closes the interface; the reader ends with
  // its warning. The device is not used again.
  void Close();

  // Routes the leased destinations into the tunnel ("0.0.0.0/0" as two halves).
  base::Error AddRoutes(const std::vector<std::string>& cidrs);
  // Routes the given addresses through the machine's default gateway.
  base::Error AddRouteToDefault(const std::vector<std::string>& cidrs);

  // Steps of the creation and the reset.
  // Address and MTU of the interface `ifname`, and the route of its subnet.
  base::Error setIPAddress(const std::string& ifname, const std::string& localIP, int64_t mtu);
  // The DNS servers of the machine's network services: `servers`, then those of the resolver file.
  base::Error setDNS(const std::vector<std::string>& servers);
  // `servers` followed by the IPv4 name servers of the resolver file not yet in the list.
  base::Result<std::vector<std::string>> getNameservers(std::vector<std::string> servers);

 private:
  friend base::Result<DevicePtr> NewDevice(std::vector<std::string>, std::shared_ptr<const NetworkInfo>, DeviceOptions);

  // The callback, shared with the reader threads so that they never need the device itself.
  // Readers deliver packets at the same time; a switch of the callback waits
  // for the deliveries under way and holds back new ones until it is done.
  struct CallbackSlot {
    // Deliveries under way: each counts itself while it uses cb, in the
    // counter of its reader (kept apart, so that readers delivering at the
    // same time do not pass one counter's memory between their cores).
    struct alignas(64) Counter {
      std::atomic<int> n{0};
    };
    static constexpr size_t kCounters = 8;
    std::array<Counter, kCounters> active;
    // A switch is under way: a delivery that comes waits for its end.
    std::atomic<bool> switching{false};
    std::mutex mu;  // for the waits on idle
    std::condition_variable idle;
    std::shared_ptr<const PacketFunc> cb;  // replaced only while switching with no delivery counted
    std::mutex poolMu;
    std::vector<std::vector<uint8_t>> pool;  // buffers handed back, for the readers

    // The start and the end of one delivery, counted in counter c.
    void Enter(size_t c);
    void Leave(size_t c);
    bool Idle() const;
  };
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Tries "utun%d" for N in [0, count); nullptr when none opened.
  platform::tun::InterfacePtr openFirst(int count, bool logFailures);
  // Address, excluded routes, leased routes and DNS on iface, with their log lines.
  base::Error configure(const platform::tun::InterfacePtr& iface, bool reset);
  // Starts a reader for each receive queue of iface, interface `generation`; mu_ is held.
  void startReaderLocked(platform::tun::InterfacePtr iface, uint64_t generation);
  // Reads queue `queue` of iface until it fails; the first reader of the
  // interface to end (ended: shared by its readers) logs why.
  static void read(std::shared_ptr<CallbackSlot> slot, platform::tun::InterfacePtr iface, size_t queue,
                   uint64_t generation, std::shared_ptr<std::atomic<bool>> ended,
                   std::shared_ptr<std::atomic<bool>> done, size_t bufferSize);
  platform::tun::InterfacePtr current() const;

  // Set once by each reader thread; read for every packet, so kept inline.
  static inline thread_local uint64_t tlReaderGeneration_ = 0;

  const std::vector<std::string> excludeRoute_;
  const std::shared_ptr<const NetworkInfo> network_;
  const DeviceOptions options_;
  const std::shared_ptr<CallbackSlot> onRead_ = std::make_shared<CallbackSlot>();

  mutable std::mutex mu_;  // guards tun_, closed_ and readers_
  platform::tun::InterfacePtr tun_;
  bool closed_ = false;
  std::vector<Reader> readers_;
  // Raised by the reset that takes the interface of the generation before:
  // taking it is what makes a request the reset's owner.
  std::atomic<uint64_t> generation_{1};
  std::mutex resetMu_;  // one reset at a time
};

}  // namespace common
