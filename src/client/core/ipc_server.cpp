#include "client/core/ipc_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "common/logger.h"
#include "common/packet.h"
#include "common/protocol.h"
#include "platform/http/response.h"

namespace core {

namespace {

constexpr size_t kDataKeySize = 32;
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

// A CIDR text parsed as the platform's parser does: an IPv4 or IPv6 address,
// "/", and a prefix length within the address size.
bool parseCIDR(const std::string& text, int* family, uint8_t network[16], int* bits) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = text.substr(0, slash);
  const std::string len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (len.size() > 1 && len[0] == '0') return false;
  uint8_t buf[16] = {};
  int size = 0;
  if (addr.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, addr.c_str(), buf) != 1) return false;
    *family = AF_INET;
    size = 4;
  } else {
    if (inet_pton(AF_INET6, addr.c_str(), buf) != 1) return false;
    *family = AF_INET6;
    size = 16;
  }
  if (n > size * 8) return false;
  for (int i = 0; i < size; i++) {
    const int keep = std::min(8, std::max(0, n - i * 8));
    buf[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  std::memset(network, 0, 16);
  std::memcpy(network, buf, size);
  *bits = n;
  return true;
}

// All addresses of a host name in the resolver's order; an address literal gives itself.
base::Result<std::vector<std::string>> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return {{}, base::Errorf("lookup %s: %s", host, why)};
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    if (inet_ntop(p->ai_family, src, text, sizeof text) == nullptr) continue;
    bool seen = false;
    for (const auto& a : out) seen = seen || a == text;
    if (!seen) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return {out, {}};
}

}  // namespace

DirectPrefix DirectPrefix::Parse(const std::string& text) {
  DirectPrefix p;
  const auto slash = text.find('/');
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return p;
  p.valid = parseCIDR(text, &p.family, p.network, &p.bits);
  return p;
}

bool DirectPrefix::Matches(const std::string& dst) const {
  uint8_t addr[4];
  return inet_pton(AF_INET, dst.c_str(), addr) == 1 && Matches(addr);
}

bool DirectPrefix::Matches(const uint8_t dst[4]) const {
  // The destination with this prefix's length names the same network: only an
  // IPv4 prefix can hold an IPv4 destination.
  if (!valid || family != AF_INET) return false;
  for (int i = 0; i < 4; i++) {
    const int keep = std::min(8, std::max(0, bits - i * 8));
    const uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    if ((dst[i] & mask) != network[i]) return false;
  }
  return true;
}

std::vector<uint8_t> dataKey(const std::string& cipher, uint32_t clusterID, const std::string& token,
                             const std::string& ip, const std::string& separators) {
  const char sep0 = separators.size() > 0 ? separators[0] : '|';
  const char sep1 = separators.size() > 1 ? separators[1] : sep0;
  const char sep2 = separators.size() > 2 ? separators[2] : sep1;
  std::string text = cipher.substr(0, kCipherPrefix);
  text += sep0;
  text += std::to_string(clusterID);
  text += sep1;
  text += token;
  text += sep2;
  text += ip;
  std::vector<uint8_t> key(kDataKeySize, 0);
  std::memcpy(key.data(), text.data(), std::min(text.size(), kDataKeySize));
  return key;
}

IPCServer::IPCServer(const base::Settings& settings, IPCOptions options)
    : settings_(settings), options_(std::move(options)) {}

IPCServer::~IPCServer() {
  Close();
}

std::shared_ptr<const IPCServer::State> IPCServer::snapshot() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return state_;
}

void IPCServer::publish(std::shared_ptr<const State> s) {
  std::lock_guard<std::mutex> lk(stateMu_);
  state_ = std::move(s);
}

void IPCServer::Register(platform::http::ServeMux& mux) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  mux.HandleFunc("/active", [this](Request& r, ResponseWriter& w) { handleActive(r, w); }, true);
  mux.HandleFunc("/deactive", [this](Request& r, ResponseWriter& w) { handleDeActive(r, w); }, true);
  mux.HandleFunc("/state", [this](Request& r, ResponseWriter& w) { handleState(r, w); }, true);
  mux.HandleFunc("/reset_token", [this](Request& r, ResponseWriter& w) { handleResetToken(r, w); }, true);
}

base::Error IPCServer::ServerHTTP() {
  Register();
  platform::http::Server server;
  server.SetCallerCheck(options_.callerCheck);
  if (auto err = server.Listen(settings_.listen_addr)) return err;
  return server.Serve();
}

void IPCServer::handleActive(platform::http::Request& req, platform::http::ResponseWriter& w) {
  std::lock_guard<std::mutex> lk(activeMu_);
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
  if (base::Error err = activeConnect(*activate.node, activate.directNode, token, email)) {
    platform::http::Response(w, nullptr, err);
    return;
  }
  active_ = true;
  platform::http::Response(w, DidReply{options_.machineID}, {});
}

void IPCServer::handleDeActive(platform::http::Request&, platform::http::ResponseWriter& w) {
  Close();
  platform::http::Response(w, nullptr, {});
}

void IPCServer::handleState(platform::http::Request&, platform::http::ResponseWriter& w) {
  bool active;
  {
    std::lock_guard<std::mutex> lk(activeMu_);
    active = active_;
  }
  const auto s = snapshot();
  StateReply reply;
  reply.state = "DISCONNECTED";
  if (active) {
    if (s->lconn && s->lconn->IsClose()) {
      common::LogWarn("connection to remote is close");
    } else {
      reply.state = "CONNECTED";
    }
  }
  if (s->lconn) reply.flow = s->lconn->trafficRecorder()->GetRecentRecords();
  platform::http::Response(w, reply, {});
}

void IPCServer::handleResetToken(platform::http::Request& req, platform::http::ResponseWriter& w) {
  const auto s = snapshot();
  if (s->confAgent) s->confAgent->SetAccessToken(req.Header().Get("Authorization"));
  platform::http::EmptyReply(w);
}

void IPCServer::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(activeMu_);
    active_ = false;
    const auto s = snapshot();
    if (s->dev) s->dev->Close();
    if (s->lconn) s->lconn->Close();
    if (s->confAgent) s->confAgent->Close();
    for (const auto& [prefix, dc] : s->direct) dc.conn->Close();
    // The last objects stay for "/state" and "/reset_token"; the direct peers go.
    if (!s->direct.empty()) {
      auto next = std::make_shared<State>(*s);
      next->direct.clear();
      publish(std::move(next));
    }
    threads.swap(peerThreads_);
  }
  // The connect loops end promptly once their connection is closed.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

base::Error IPCServer::activeConnect(Node node, const std::map<std::string, Node>& direct, const std::string& token,
                                     const std::string& email) {
  // 1-2. The lease.
  auto agent = NewConfAgent(settings_, options_.machineID, options_.agent);
  agent->SetAccessToken(token);
  auto [info, err] = agent->Acquire();
  if (err) {
    agent->Close();
    return err;
  }

  // 3-4. The main node's addresses; the first is dialled.
  auto [addrs, lookupErr] = lookupHost(node.IP);
  if (lookupErr) {
    agent->Close();
    return lookupErr;
  }
  if (addrs.empty()) {
    agent->Close();
    return base::Error("resolve node fail");
  }
  node.IP = addrs[0];
  common::LogDebug("network info %+v", *info);

  // 6. The virtual interface, with host routes for the node through the physical gateway.
  auto [dev, devErr] = common::NewDevice(addrs, info, options_.device);
  if (devErr) {
    agent->Close();
    return devErr;
  }
  common::LogDebug("create network success ", *info);

  // 8-10. The main connection.
  if (node.Cipher.size() <= kCipherPrefix) node.Cipher = settings_.default_cipher;
  const auto mainKey = dataKey(node.Cipher, info->ClusterID, token, info->Ip, settings_.key_separators);
  const auto handshakeKey = std::span(reinterpret_cast<const uint8_t*>(node.Cipher.data()), node.Cipher.size());

  auto next = std::make_shared<State>();
  next->generation = ++generation_;
  next->dev = dev;
  next->confAgent = agent;
  next->nodeAddrs = addrs;
  if (std::array<uint8_t, 4> a; inet_pton(AF_INET, addrs[0].c_str(), a.data()) == 1) next->firstNodeAddr = a;
  next->chachaKey = std::make_shared<const common::ChaCha20Poly1305>(mainKey);

  const uint64_t gen = next->generation;
  auto onDataFn = [this, gen](std::span<const uint8_t> packet, const base::Error& e) { onData(gen, packet, e); };

  std::vector<std::thread> threads;
  next->lconn = NewPeerConnTCP(info->ClusterID, node, token, info->Ip, email, handshakeKey, mainKey, options_.peer);
  next->lconn->OnData(onDataFn);
  threads.emplace_back([p = next->lconn] { p->Run(); });
  common::LogDebug("set node data receive callback");

  // 11. The direct peers: dialled as given, keyed by their prefix text.
  for (const auto& [prefix, dnode] : direct) {
    const auto key = dataKey(dnode.Cipher, info->ClusterID, token, info->Ip, settings_.key_separators);
    directConn dc;
    dc.chacha20Key = std::make_shared<const common::ChaCha20Poly1305>(key);
    const auto hk = std::span(reinterpret_cast<const uint8_t*>(dnode.Cipher.data()), dnode.Cipher.size());
    dc.conn = NewPeerConnTCP(info->ClusterID, dnode, token, info->Ip, email, hk, key, options_.peer);
    dc.conn->OnData(onDataFn);
    dc.prefix = DirectPrefix::Parse(prefix);
    threads.emplace_back([p = dc.conn] { p->Run(); });
    next->direct[prefix] = std::move(dc);
  }
  common::LogDebug("connect gateway ", node.IP, node.Port, "success");

  // 13. Publish the activation for the relay.
  publish(next);
  for (auto& t : peerThreads_) {
    if (t.joinable()) t.join();
  }
  peerThreads_ = std::move(threads);

  // 14. Packets from the machine flow from here on.
  dev->OnData([this](std::vector<uint8_t> packet, base::Error e) { onDeviceData(packet, e); });
  common::LogDebug("set device data receive callback");
  return {};
}

void IPCServer::onData(uint64_t generation, std::span<const uint8_t> packet, const base::Error& err) {
  if (err) return;
  if (common::Packet(packet).Invalid()) return;
  const auto s = snapshot();
  // A packet that arrives before its activation is published has no device yet.
  if (s->generation != generation || !s->dev) return;
  auto [n, werr] = s->dev->Write(packet);
  (void)n;
  if (werr) common::LogInfo("write to adapter fail: ", werr);
}

const IPCServer::directConn* IPCServer::routeDirect(const State& s, const uint8_t dst[4], base::Error* err) const {
  // The first matching entry wins, not the longest prefix.
  for (const auto& [text, dc] : s.direct) {
    if (dc.prefix.Matches(dst)) return &dc;
  }
  if (err != nullptr) *err = base::Errorf("no route to host %d.%d.%d.%d", dst[0], dst[1], dst[2], dst[3]);
  return nullptr;
}

void IPCServer::onDeviceData(const std::vector<uint8_t>& packet, const base::Error& err) {
  if (err) return;
  const common::Packet pkt(packet);
  if (pkt.Invalid()) return;
  // Link-local unicast (169.254/16) and multicast (224/4) stay off the tunnel.
  if ((packet[16] == 169 && packet[17] == 254) || (packet[16] & 0xf0) == 0xe0) return;
  const auto s = snapshot();
  if (!s->lconn) return;
  const uint8_t* dst = packet.data() + 16;

  if (s->firstNodeAddr && std::memcmp(dst, s->firstNodeAddr->data(), 4) == 0) {
    // The machine routed the node's own address into the tunnel: put the host
    // routes back on the physical gateway.
    common::LogWarn("refresh default router");
    if (base::Error e = s->dev->AddRouteToDefault(s->nodeAddrs)) common::LogWarn("refresh default router fail: ", e);
    return;
  }

  if (!s->direct.empty()) {
    if (const directConn* dc = routeDirect(*s, dst, nullptr)) {
      common::LogDebug("write direct via ipv6 to dst %s", pkt.Dst());
      const auto frame = common::TunnelPacket::EncodeV2(packet, *dc->chacha20Key);
      auto [n, werr] = dc->conn->Write(frame);
      (void)n;
      if (!werr) return;
      common::LogError("write direct to peer fail: %v", werr);
    }
  }

  const auto frame = common::TunnelPacket::EncodeV2(packet, *s->chachaKey);
  auto [n, werr] = s->lconn->Write(frame);
  (void)n;
  if (!werr) return;
  if (s->lconn->IsClose()) return;
  common::LogError("write to udp", werr);
  (void)s->dev->Reset();
}

}  // namespace core
