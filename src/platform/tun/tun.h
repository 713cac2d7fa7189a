#pragma once
// Access to a point-to-point virtual interface that carries bare IP packets.
//
// The Linux backend opens /dev/net/tun as a TUN device without packet
// information, so a read gives one bare IP packet and a write takes one.
// With offloads (the default) the device also hands over TCP and UDP
// super-packets of up to 64 KiB with checksums left to us; Read cuts them into
// packets of the interface's MTU with complete checksums, so callers still see
// one bare IP packet per read. Setting TUNNEL_TUN_OFFLOAD=0 in the environment
// opens plain devices, as does a kernel that refuses the offloads.
// Names follow the utun convention ("utun0", "utun1", ...); a name that is
// already an interface on this machine fails to open, like a busy utun unit.
// An interface may have several receive queues, each read by a thread of its
// own: the kernel puts every packet of one flow (addresses, protocol and
// ports) on the same queue, so a flow's packets still come in order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace platform::tun {

class Interface {
 public:
  virtual ~Interface() = default;
  // The interface's name, e.g. "utun3".
  virtual const std::string& Name() const = 0;
  // Reads one packet into buf and returns its length. Blocks until a packet
  // arrives; returns an error once the interface is closed, also when the
  // read was already waiting. Reads are serialised with each other. Reads
  // the first receive queue.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // The number of receive queues, at least one.
  virtual size_t Queues() const { return 1; }
  // Reads one packet from receive queue q (below Queues()) as Read does: reads
  // of one queue are serialised, reads of different queues run at the same
  // time, and Close ends them all.
  virtual base::Result<size_t> ReadQueue(size_t q, std::span<uint8_t> buf) {
    (void)q;
    return Read(buf);
  }
  // Writes one bare IPv4 or IPv6 packet. An empty packet, or one whose first
  // four bits are neither 4 nor 6, fails. Writes are serialised with each other;
  // a read and a write may run at the same time.
  virtual base::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Closes the interface: pending and later reads and writes fail, and the
  // kernel interface is gone when Close returns. A second Close fails.
  virtual base::Error Close() = 0;
  // Writes the packets in order, as Write does each; failed is called once for
  // every packet that did not go in. A device that takes super-packets gets
  // consecutive segments of one TCP flow joined into one write.
  using WriteFailed = std::function<void(const base::Error&)>;
  virtual void WriteBatch(std::span<const std::span<const uint8_t>> pkts, const WriteFailed& failed) {
    for (auto p : pkts) {
      if (auto r = Write(p); r.err) failed(r.err);
    }
  }
  // True when the kernel hands over super-packets (offloads accepted).
  virtual bool Offloading() const { return false; }
};

using InterfacePtr = std::shared_ptr<Interface>;

// For the thread that reads an interface: whether the packet its last Read
// gave was cut from a super-packet. Such a packet comes in a burst (the rest
// of its super-packet is read without a system call), so whoever handles it
// can plan for the next one at once.
bool LastReadWasCut();
// Whether the system call behind the packet of this thread's last Read (for a
// segment: the read of its super-packet) had to wait for it. False: packets
// come in at least as fast as they are read.
bool LastReadWaited();
// Sets what this thread runs at the start of each of its Reads that has no
// segment of a super-packet left to give, so before every read that may wait
// or fail: the moment to finish what was gathered from the last burst. Empty:
// nothing.
void OnReadWait(std::function<void()> f);
// Sets what this thread runs when one of its Reads finds its queue empty,
// before it waits, and when a Read fails: the moment to pass on what was
// gathered from packets read back to back. It runs outside the interface's
// use, so it may wait for others (a Close does not wait for it). Empty:
// nothing.
void OnReadEmpty(std::function<void()> f);
// Which of its interface's receive queues this thread's last Read read, and
// how many queues that interface has ({0, 0}: the thread read none). The
// kernel reads every packet of a flow from one queue, so the queue stands
// for the flow where work is shared out by flow.
struct QueueRead {
  size_t index = 0;
  size_t count = 0;
};
QueueRead LastReadQueue();
// Whether this thread's last Read came from an interface that runs the hook
// of OnReadEmpty (the Linux backend does): only then may a reader hold
// packets back until it runs.
bool ReadsTellEmpty();

struct OpenResult {
  InterfacePtr iface;
  base::Error err;
};

// Opens the interface of the given name on this machine's TUN driver, with
// offloads unless the environment turns them off, and one receive queue.
OpenResult Open(const std::string& name);
// The same with offloads asked for or not.
OpenResult OpenWith(const std::string& name, bool offload);
// The same with up to `queues` receive queues. A kernel that cannot keep each
// flow on one queue of its own choosing gives one queue, as Open does.
OpenResult OpenQueues(const std::string& name, bool offload, size_t queues);
// What the tunnel's device opens: offloads as Open has them, and a receive
// queue for each of the helper threads the machine's cores allow.
OpenResult OpenDevice(const std::string& name);

// The signature of Open, so callers can take a different opener (tests do).
using Opener = std::function<OpenResult(const std::string& name)>;

}  // namespace platform::tun
