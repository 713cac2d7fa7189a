#pragma once
// The control server: the desktop application's API ("/active", "/deactive",
// "/state", "/reset_token") and the activation state it guards, with the tunnel
// set-up that "/active" runs and the packet relay that an activation installs.
//
//   core::IPCServer server(settings);
//   server.Register();             // the four control routes on the shared table
//   server.ServerHTTP();           // serves until the listener fails
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/settings.h"
#include "client/core/conf_agent.h"
#include "client/core/peer.h"
#include "common/cipher.h"
#include "common/device.h"
#include "platform/http/server.h"

namespace core {

// The body of "/active".
struct ActivateRequest {
  std::optional<Node> node;               // the main tunnel node; may be absent
  std::map<std::string, Node> directNode;  // CIDR prefix text -> node

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Node", "node", &ActivateRequest::node),
                           base::Field("DirectNode", "direct_node", &ActivateRequest::directNode));
  }
  static constexpr std::string_view kTypeName = "ActivateRequest";
};

// The data key of one node connection: the first five bytes of the cipher, the
// cluster id, the access token and the tunnel address, joined by the three
// separator characters, cut or zero-filled to 32 bytes.
std::vector<uint8_t> dataKey(const std::string& cipher, uint32_t clusterID, const std::string& token,
                             const std::string& ip, const std::string& separators);

// The prefix of a direct node. A destination belongs to it when the
// destination with the prefix's length names the same network; a prefix text
// that does not parse as CIDR never matches, and host bits in it are ignored.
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

// What the control server needs besides the build settings; tests replace the
// device options and the peer timings.
struct IPCOptions {
  common::DeviceOptions device;
  PeerOptions peer;
  ConfAgent::Timing agent;
  std::string machineID;
  // Which loopback callers may use the local-only routes (none set: all).
  platform::http::CallerCheck callerCheck;
};

class IPCServer {
 public:
  struct directConn {
    std::shared_ptr<const common::ChaCha20Poly1305> chacha20Key;
    std::shared_ptr<PeerConn> conn;
    DirectPrefix prefix;  // parsed once at activation
  };

  IPCServer(const base::Settings& settings, IPCOptions options);
  ~IPCServer();
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;

  // Registers "/active", "/deactive", "/state" and "/reset_token", in that
  // order, as loopback-only routes of `mux`.
  void Register(platform::http::ServeMux& mux = platform::http::DefaultServeMux());
  // Registers the routes and serves HTTP on the listen address with the
  // process-wide route table; returns only with the listener's error.
  base::Error ServerHTTP();

  // The deactivation: closes the device, the connections and the agent.
  void Close();

  void handleActive(platform::http::Request& req, platform::http::ResponseWriter& w);
  void handleDeActive(platform::http::Request& req, platform::http::ResponseWriter& w);
  void handleState(platform::http::Request& req, platform::http::ResponseWriter& w);
  void handleResetToken(platform::http::Request& req, platform::http::ResponseWriter& w);

  // The set-up of one activation; called with the activation lock held.
  base::Error activeConnect(Node node, const std::map<std::string, Node>& direct, const std::string& token,
                            const std::string& email);

 private:
  // What the relay reads outside the activation lock. A snapshot is never
  // changed once published: the relay takes a counted copy per packet, so a
  // deactivation can replace it while a packet is on its way without freeing
  // anything that packet still uses.
  struct State {
    uint64_t generation = 0;
    common::DevicePtr dev;
    std::shared_ptr<PeerConn> lconn;
    std::shared_ptr<ConfAgent> confAgent;
    std::map<std::string, directConn> direct;
    std::shared_ptr<const common::ChaCha20Poly1305> chachaKey;
    std::vector<std::string> nodeAddrs;
    // The first node address as IPv4 bytes, compared with each packet's
    // destination; unset when that address is IPv6 (it never matches then).
    std::optional<std::array<uint8_t, 4>> firstNodeAddr;
  };

  std::shared_ptr<const State> snapshot() const;
  void publish(std::shared_ptr<const State> s);

  void onData(uint64_t generation, std::span<const uint8_t> packet, const base::Error& err);
  void onDeviceData(const std::vector<uint8_t>& packet, const base::Error& err);
  const directConn* routeDirect(const State& s, const uint8_t dst[4], base::Error* err) const;

  const base::Settings settings_;
  const IPCOptions options_;

  std::mutex activeMu_;  // the activation lock
  bool active_ = false;
  uint64_t generation_ = 0;
  std::vector<std::thread> peerThreads_;  // the connect loops; joined at deactivation

  mutable std::mutex stateMu_;  // guards state_ only for the copy of the reference
  std::shared_ptr<const State> state_ = std::make_shared<State>();
};

}  // namespace core
