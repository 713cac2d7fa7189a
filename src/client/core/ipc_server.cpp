/*
 * Serves the desktop control API that activates, deactivates and reports the tunnel. Register
 * binds the four routes to handlers. "/active", under activeMu_, checks the body, then
 * activeConnect takes the lease through a ConfAgent, resolves the main node with lookupHost and
 * starts tunnel_; active_ turns true only after that succeeds. "/state" reads active_ under the
 * lock but builds its reply from a tunnel snapshot once the lock is released. "/deactive" and the
 * destructor both go through Close, which clears active_ and closes the tunnel under the same
 * lock.
 */
#include "client/core/ipc_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "common/logger.h"
#include "platform/http/response.h"

namespace core {

namespace {

// The shortest cipher a direct node may carry; handleActive refuses the request before any set-up
// when a node's cipher is shorter.
constexpr size_t kCipherPrefix = 5;

struct DidReply {
  std::string did;
  static constexpr auto Fields() { return std::make_tuple(base::Field("Did", "did", &DidReply::did)); }
};

struct StateReply {
  std::optional<std::vector<TrafficRecord>> flow;  // null when no node connection was ever made
  std::string state;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Flow", "flow", &StateReply::flow),
                           base::Field("State", "state", &StateReply::state));
  }
};

// All addresses of a host name in the resolver's order; an address literal gives itself.
base::Result<std::vector<std::string>> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service is given, so only addresses come back. SOCK_STREAM limits the entries to one socket
  // type, yet an address can still repeat.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // For example, an unknown name yields "lookup name: no such host"; other failure codes carry
    // gai_strerror's text.
    const std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return {{}, base::Errorf("lookup %s: %s", host, why)};
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    // Entries of any other family are skipped here, so src is only used for IPv4 or IPv6 entries.
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    if (inet_ntop(p->ai_family, src, text, sizeof text) == nullptr) continue;
    bool seen = false;
    for (const auto& a : out) seen = seen || a == text;
    if (!seen) out.emplace_back(text);
  }
  freeaddrinfo(res);
  // The list can be empty without an error when every entry was skipped; activeConnect checks for
  // that.
  return {out, {}};
}

// Uses the options' factory when one is set; otherwise a lambda holding its own copy of the device
// options calls common::NewDevice.
DeviceFactory deviceFactory(const IPCOptions& o) {
  if (o.newDevice) return o.newDevice;
  return [opts = o.device](std::vector<std::string> excludeRoute, std::shared_ptr<const common::NetworkInfo> lease) {
    return common::NewDevice(std::move(excludeRoute), std::move(lease), opts);
  };
}

// Same choice for peers: the given factory, or NewPeerConnTCP with a captured copy of the peer
// options.
PeerFactory peerFactory(const IPCOptions& o) {
  if (o.newPeer) return o.newPeer;
  return [opts = o.peer](uint32_t clusterID, Node node, std::string token, std::string internalIP, std::string email,
                         std::span<const uint8_t> handshakeKey,
                         std::span<const uint8_t> dataKey) -> std::shared_ptr<Peer> {
    return NewPeerConnTCP(clusterID, std::move(node), std::move(token), std::move(internalIP), std::move(email),
                          handshakeKey, dataKey, opts);
  };
}

}  // namespace

// The factories read options_ rather than the moved-from parameter; settings_ and options_ are
// declared before tunnel_, so both are set up by the time it is built.
IPCServer::IPCServer(const base::Settings& settings, IPCOptions options)
    : settings_(settings),
      options_(std::move(options)),
      tunnel_(settings_, deviceFactory(options_), peerFactory(options_)) {}

IPCServer::~IPCServer() { Close(); }

void IPCServer::Register(platform::http::ServeMux& mux) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  mux.HandleFunc(
      "/active", [this](Request& r, ResponseWriter& w) { handleActive(r, w); }, true);
  mux.HandleFunc(
      "/deactive", [this](Request& r, ResponseWriter& w) { handleDeActive(r, w); }, true);
  // "/state" is asked for often and waits only while an activation holds the
  // lock: it is answered on the event loop when the lock is free.
  mux.HandleFunc(
      "/state", [this](Request& r, ResponseWriter& w) { handleState(r, w, /*wait=*/true); }, true,
      [this](Request& r, ResponseWriter& w) { return handleState(r, w, /*wait=*/false); });
  mux.HandleFunc(
      "/reset_token", [this](Request& r, ResponseWriter& w) { handleResetToken(r, w); }, true);
}

base::Error IPCServer::ServerHTTP() {
  Register();
  platform::http::Server server;
  server.SetCallerCheck(options_.callerCheck);
  if (auto err = server.Listen(settings_.listen_addr)) return err;
  return server.Serve();
}

void IPCServer::handleActive(platform::http::Request& req, platform::http::ResponseWriter& w) {
  // The lock is held for the whole activation, including the lease and the node lookup. Concurrent
  // activations therefore run one after another, and a non-waiting "/state" gives way meanwhile.
  const ActiveLock lk(activeMu_);
  // A repeated activation returns the machine ID again without reading the body.
  if (active_) {
    platform::http::Response(w, DidReply{options_.machineID}, {});
    return;
  }
  auto [body, readErr] = req.ReadBody();
  if (readErr) {
    platform::http::Response(w, nullptr, readErr);
    return;
  }
  ActivateRequest activate;
  if (base::Error err = base::DecodeJson(body, activate)) {
    platform::http::Response(w, nullptr, err);
    return;
  }
  // The set-up needs the main node, and every data key takes five bytes of its
  // node's cipher: refuse what cannot work before anything is acquired.
  if (!activate.node) {
    platform::http::Response(w, nullptr, base::Error("invalid request: no node"));
    return;
  }
  for (const auto& [prefix, node] : activate.directNode) {
    if (node.Cipher.size() < kCipherPrefix) {
      platform::http::Response(
          w, nullptr, base::Errorf("invalid request: cipher of direct node %s is shorter than 5 bytes", prefix));
      return;
    }
  }
  const std::string token = req.Header().Get("Authorization");
  const std::string email = req.Header().Get("X-USER-EMAIL");
  if (base::Error err = activeConnect(lk, *activate.node, activate.directNode, token, email)) {
    platform::http::Response(w, nullptr, err);
    return;
  }
  // Set only after activeConnect succeeded, so a failed activation leaves the server inactive.
  active_ = true;
  platform::http::Response(w, DidReply{options_.machineID}, {});
}

void IPCServer::handleDeActive(platform::http::Request&, platform::http::ResponseWriter& w) {
  // Close takes the activation lock, so a deactivation waits for an activation in progress to
  // finish.
  Close();
  platform::http::Response(w, nullptr, {});
}

bool IPCServer::handleState(platform::http::Request&, platform::http::ResponseWriter& w, bool wait) {
  auto lk = platform::http::TakeLock(activeMu_, wait);
  // Returns false without answering when the lock is busy and wait is false.
  if (!lk) return false;
  const bool active = active_;
  lk.unlock();
  const auto s = tunnel_.snapshot();
  StateReply reply;
  reply.state = "DISCONNECTED";
  // Active with no connection, or with an open one, gives CONNECTED; active with a closed
  // connection logs a warning and stays DISCONNECTED.
  if (active) {
    if (s->lconn && s->lconn->IsClose()) {
      common::LogWarn("connection to remote is close");
    } else {
      reply.state = "CONNECTED";
    }
  }
  // Traffic is reported whenever the snapshot has a connection, even while the server is inactive.
  if (s->lconn) reply.flow = s->lconn->trafficRecorder()->GetRecentRecords();
  platform::http::Response(w, reply, {});
  return true;
}

void IPCServer::handleResetToken(platform::http::Request& req, platform::http::ResponseWriter& w) {
  const auto s = tunnel_.snapshot();
  // Without an agent in the snapshot, the token is discarded and the reply is still an empty
  // success.
  if (s->confAgent) s->confAgent->SetAccessToken(req.Header().Get("Authorization"));
  platform::http::EmptyReply(w);
}

void IPCServer::Close() {
  std::lock_guard<std::mutex> lk(activeMu_);
  active_ = false;
  tunnel_.Close();
}

base::Error IPCServer::activeConnect(const ActiveLock&, Node node, const std::map<std::string, Node>& direct,
                                     const std::string& token, const std::string& email) {
  // The lease.
  auto agent = NewConfAgent(settings_, options_.machineID, options_.agent);
  agent->SetAccessToken(token);
  auto [info, err] = agent->Acquire();
  // The agent is closed on every failure path below; on success it is handed to tunnel_.Start.
  if (err) {
    agent->Close();
    return err;
  }

  // The main node's addresses; the first is dialled.
  auto [addrs, lookupErr] = lookupHost(node.IP);
  if (lookupErr) {
    agent->Close();
    return lookupErr;
  }
  if (addrs.empty()) {
    agent->Close();
    return base::Error("resolve node fail");
  }
  // Only the first resolved address replaces node.IP; the whole list is still passed to Start.
  node.IP = addrs[0];
  common::LogDebug("network info %+v", *info);

  // The device, the keys, the connections and the relay.
  if (base::Error err = tunnel_.Start(std::move(node), addrs, info, direct, token, email, agent)) {
    agent->Close();
    return err;
  }
  return {};
}

}  // namespace core
