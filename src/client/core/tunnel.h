#pragma once
// The data plane of one activation: the virtual interface, the node
// connections and the relay between them. The control server creates the
// tunnel once and starts it for every activation; the relay's two callbacks
// run on the device's reader threads and on each connection's reader thread.
//
//   core::Tunnel tunnel(settings, factories);
//   tunnel.Start(node, nodeAddrs, lease, directNodes, token, email, agent);
//   ...                            // packets flow
//   tunnel.Close();                // closes everything of the activation
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/settings.h"
#include "client/core/conf_agent.h"
#include "client/core/peer.h"
#include "common/cipher.h"
#include "common/device.h"
#include "common/network_info.h"

namespace core {

// The data key of one node connection: the first five bytes of the cipher, the
// cluster id, the access token and the tunnel address, joined by the three
// separator characters, cut or zero-filled to 32 bytes.
std::vector<uint8_t> dataKey(const std::string& cipher, uint32_t clusterID, const std::string& token,
                             const std::string& ip, const std::string& separators);

// The prefix of a direct node. A destination belongs to it when the
// destination with the prefix's length names the same network; a prefix text
// that does not parse as CIDR never matches, and host bits in it are ignored.
// The text is read as the platform's CIDR parser reads it: an IPv4 dotted quad
// (no leading zeros in its numbers) or an IPv6 address, "/", and a prefix
// length of decimal digits, leading zeros allowed, within the address size.
struct DirectPrefix {
  static DirectPrefix Parse(const std::string& text);
  // `dst` is an IPv4 address text; the form with the address bytes serves the relay.
  bool Matches(const std::string& dst) const;
  bool Matches(const uint8_t dst[4]) const;

  bool valid = false;
  int family = 0;
  uint8_t network[16] = {};
  int bits = 0;
};

// Makes the virtual interface of an activation (common::NewDevice in the product).
using DeviceFactory = std::function<base::Result<common::DevicePtr>(std::vector<std::string> excludeRoute,
                                                                    std::shared_ptr<const common::NetworkInfo> lease)>;
// Makes the link to one node; the tunnel starts it and closes it
// (NewPeerConnTCP in the product).
using PeerFactory = std::function<std::shared_ptr<Peer>(
    uint32_t clusterID, Node node, std::string token, std::string internalIP, std::string email,
    std::span<const uint8_t> handshakeKey, std::span<const uint8_t> dataKey)>;

class Tunnel {
 public:
  // Sealing contexts of one data key, one per sealing thread: a context serves
  // one thread at a time, so the threads never wait for each other's.
  using Sealers = common::CipherContexts;

  struct directConn {
    Sealers sealers;
    std::shared_ptr<Peer> conn;
    DirectPrefix prefix;  // parsed once at activation
  };

  // What the relay reads outside the activation lock. A snapshot is never
  // changed once published: the relay takes a counted copy per packet, so a
  // deactivation can replace it while a packet is on its way without freeing
  // anything that packet still uses.
  struct State {
    uint64_t generation = 0;
    common::DevicePtr dev;
    std::shared_ptr<Peer> lconn;
    std::shared_ptr<ConfAgent> confAgent;
    std::map<std::string, directConn> direct;
    Sealers mainSealers;
    std::vector<std::string> nodeAddrs;
    // The first node address as IPv4 bytes, compared with each packet's
    // destination; unset when that address is IPv6 (it never matches then).
    std::optional<std::array<uint8_t, 4>> firstNodeAddr;
    // The main link's failure count (Peer::Failures) when a failed write last
    // reset the device.
    std::shared_ptr<std::atomic<uint64_t>> resetAtFailure = std::make_shared<std::atomic<uint64_t>>(0);
  };

  // `sealers` threads seal the packets from the machine; 0 picks a number
  // from the machine's cores.
  Tunnel(const base::Settings& settings, DeviceFactory newDevice, PeerFactory newPeer, size_t sealers = 0);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The set-up after the lease and the name resolution: the device (every
  // node address routed through the physical gateway), the data keys, the main
  // and the direct connections, then the relay callbacks. `node.IP` is already
  // the first of `nodeAddrs`. On failure nothing of it remains and the agent is
  // left to the caller. Called with the activation lock held.
  base::Error Start(Node node, const std::vector<std::string>& nodeAddrs,
                    std::shared_ptr<const common::NetworkInfo> lease, const std::map<std::string, Node>& direct,
                    const std::string& token, const std::string& email, std::shared_ptr<ConfAgent> agent);
  // Closes the device, the main connection, the agent and the direct
  // connections, and forgets the direct ones; the others stay readable for
  // "/state" and "/reset_token". Called with the activation lock held.
  void Close();

  std::shared_ptr<const State> snapshot() const;

  // The relay: node to machine, and machine to node.
  void onData(uint64_t generation, std::span<const uint8_t> packet, const base::Error& err);
  void onDeviceData(std::vector<uint8_t> packet, const base::Error& err);
  // The first direct entry whose prefix holds dst; null and "no route to host
  // %s" when none does.
  const directConn* routeDirect(const State& s, const uint8_t dst[4], base::Error* err) const;

 private:
  // One packet from the machine on its way to a node.
  struct Job {
    std::vector<uint8_t> packet;
    std::shared_ptr<const State> s;
    const directConn* dc = nullptr;  // in s->direct; null: the main node
    // The generation of the device's interface the packet was read from: a
    // failed write asks for the reset of that interface.
    uint64_t iface = 0;
  };
  class Sealer;
  // The super-packet a device reader is cutting (one per reader thread): its
  // segments go to their sealer several at a time, with one wake-up, or, when
  // own, are sealed by the reader itself into the link a few at a time.
  struct Handover {
    Sealer* sealer = nullptr;
    std::vector<Job> jobs;
    std::shared_ptr<const State> s;  // its activation; null between super-packets
    bool own = false;
    size_t bytes = 0;  // frames of the jobs held
  };
  static Handover& handover();
  // Sends the jobs held on their way: to the sealer, or sealed into the link.
  void handOver(Handover& h);
  // Packets read one per read and back to back, that the device reader holds
  // for their sealers (by sealer index) until its queue is empty, one
  // sealer's share fills a chunk or too many are held (one per reader thread).
  struct Gathered {
    std::vector<std::vector<Job>> jobs;
    size_t count = 0;
  };
  static Gathered& gathered();
  // What a device reader whose interface tells when its queue is empty runs
  // then, and when its read fails: the packets it holds go to their sealers,
  // and its copy of the State is let go. Set once per reader thread.
  void hookReader();
  // snapshot() for such a reader, or for a thread handing over a node's
  // packets, without the lock while nothing was published since its last look.
  std::shared_ptr<const State> readerSnapshot();
  // Holds the job for its sealer; false when the link is quiet and the
  // caller seals it itself.
  bool gather(Job& job, Sealer& sealer);
  void handOverGathered(Gathered& g);

  void publish(std::shared_ptr<const State> s);
  // Seals the packet with sealing context `w` and writes it to its node, with
  // the fallback to the main node and the device reset of a failed write.
  void send(const Job& job, size_t w);

  const base::Settings settings_;
  const DeviceFactory newDevice_;
  const PeerFactory newPeer_;

  uint64_t generation_ = 0;  // activation lock
  // Every device not yet let go (activation lock). Packets on their way hold
  // their activation's device too; holding it here as well means the last
  // reference always goes on a control thread, never on a sealing thread
  // that the device's reader may be waiting for.
  std::vector<common::DevicePtr> devices_;
  void pruneDevices();

  mutable std::mutex stateMu_;  // guards state_ only for the copy of the reference
  std::shared_ptr<const State> state_ = std::make_shared<State>();
  // Counts the publications of state_, so a reader's copy knows when it is stale.
  std::atomic<uint64_t> published_{0};

  // The generation of the running activation; 0 once it is closed. A packet
  // of another generation is not queued.
  std::atomic<uint64_t> live_{0};
  std::vector<std::unique_ptr<Sealer>> sealers_;  // last: its threads use the above
};

}  // namespace core
