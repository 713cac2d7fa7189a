#pragma once
// The control server: the desktop application's API ("/active", "/deactive",
// "/state", "/reset_token") and the activation state it guards. "/active" takes
// the lease and resolves the node; the tunnel (tunnel.h) does the rest and
// carries the packets.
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
#include "client/core/tunnel.h"
#include "common/cipher.h"
#include "common/device.h"
#include "platform/http/server.h"

namespace core {

// The body of "/active".
struct ActivateRequest {
  std::optional<Node> node;                // the main tunnel node; may be absent
  std::map<std::string, Node> directNode;  // CIDR prefix text -> node

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Node", "node", &ActivateRequest::node),
                           base::Field("DirectNode", "direct_node", &ActivateRequest::directNode));
  }
  static constexpr std::string_view kTypeName = "ActivateRequest";
};

// What the control server needs besides the build settings; tests replace the
// device options and the peer timings, or the device and peer factories whole.
struct IPCOptions {
  common::DeviceOptions device;
  PeerOptions peer;
  ConfAgent::Timing agent;
  std::string machineID;
  // Which loopback callers may use the local-only routes, by the account
  // that owns their socket (none set: all).
  platform::http::CallerCheck callerCheck;
  DeviceFactory newDevice;  // empty: common::NewDevice with `device`
  PeerFactory newPeer;      // empty: NewPeerConnTCP with `peer`
};

class IPCServer {
 public:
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

 private:
  using ActiveLock = std::lock_guard<std::mutex>;

  void handleActive(platform::http::Request& req, platform::http::ResponseWriter& w);
  void handleDeActive(platform::http::Request& req, platform::http::ResponseWriter& w);
  // Without `wait` it answers only when the activation lock is free at once,
  // and says whether it did.
  bool handleState(platform::http::Request& req, platform::http::ResponseWriter& w, bool wait);
  void handleResetToken(platform::http::Request& req, platform::http::ResponseWriter& w);

  // The set-up of one activation. It runs under the activation lock: the
  // caller hands over its guard of activeMu_ as the proof.
  base::Error activeConnect(const ActiveLock& held, Node node, const std::map<std::string, Node>& direct,
                            const std::string& token, const std::string& email);

  const base::Settings settings_;
  const IPCOptions options_;

  std::mutex activeMu_;  // the activation lock
  bool active_ = false;
  Tunnel tunnel_;  // the data plane; started and closed under activeMu_
};

}  // namespace core
