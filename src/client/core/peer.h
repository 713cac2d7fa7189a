#pragma once
// The client's link to one tunnel node: one TCP connection multiplexed with
// smux, one stream on it opened by a sealed handshake, then sealed data frames
// both ways. A lost link is dialled again after a fixed pause, without limit,
// until the peer is closed.
//
//   auto peer = core::NewPeerConnTCP(clusterID, node, token, ip, email, handshakeKey, dataKey);
//   peer->OnData(callback);
//   peer->Start();                               // the connect loop, on its own thread
//   peer->Write(common::TunnelPacket::EncodeV2(packet, sealer));
//   peer->Close();                               // ends the loop and waits for it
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
#include "client/core/traffic.h"
#include "common/cipher.h"
#include "common/frame_opener.h"
#include "platform/smux/smux.h"

namespace core {

// A tunnel node as the activation request names it.
struct Node {
  std::string IP;  // host name or address
  int Port = 0;
  std::string Cipher;  // the node's pre-shared key text

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("IP", "ip", &Node::IP), base::Field("Port", "port", &Node::Port),
                           base::Field("Cipher", "cipher", &Node::Cipher));
  }
  static constexpr std::string_view kTypeName = "Node";
};

// Receives every packet read from the node, on the peer's own threads, one
// call at a time and in order: (bytes, no error) per packet, the bytes valid
// only during the call; and, when a connection's read loop ends, once (no
// bytes, EOF) as the end notice, after every packet read before it.
using PacketCallback = std::function<void(std::span<const uint8_t> packet, const base::Error& err)>;

// During a packet callback on a peer's thread: whether more packets, taken
// from the connection together with this one, follow at once. The bytes of
// a packet handed over while this is true stay valid until the callback that
// sees it false returns, so a receiver may hold them and act on the whole run
// at its end. False on any other thread.
bool MorePacketsFollow();

inline constexpr std::string_view kErrPeerDisconnected = "peer is disconnected";

// Timings; the defaults are the product's, tests shorten them.
struct PeerOptions {
  std::chrono::milliseconds retryPause{std::chrono::seconds(3)};
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds sampleInterval{std::chrono::seconds(60)};
  platform::smux::Config smux;  // the library's defaults
  Clock clock = SystemClock;    // for the traffic samples
};

// The text dialled for a node address and port: a bare IPv6 literal goes in
// square brackets; anything else is used as it is.
std::string dialAddress(const std::string& ip, int port);

// A link to one node as the packet relay uses it. PeerConn is the real one;
// the relay's tests put their own in its place.
class Peer {
 public:
  virtual ~Peer() = default;
  // Starts the connect loop on a thread of its own; once per peer.
  virtual void Start() = 0;
  virtual void OnData(PacketCallback f) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Writes whole encoded frames that lie back to back in frames, in order.
  // This one writes them one Write each and stops at the first failure; a
  // link that can take them in one write does so.
  virtual base::Result<size_t> WriteFrames(std::span<const uint8_t> frames);
  // Writes frames that fill makes: fill gets room for max bytes, puts whole
  // encoded frames there back to back and returns their length (at most
  // max). This one has them made in a buffer of the thread's and writes them
  // with WriteFrames; a link with a send queue has them made right in it.
  virtual base::Result<size_t> WriteFilled(size_t max, platform::smux::FillFn fill);
  virtual void Close() = 0;
  virtual bool IsClose() const = 0;
  // How many times the link was lost or an attempt to make it failed; only
  // grows. This one never fails.
  virtual uint64_t Failures() const { return 0; }
  virtual const std::shared_ptr<TrafficRecorder>& trafficRecorder() const = 0;
};

class PeerConn final : public Peer {
 public:
  PeerConn(uint32_t clusterID, Node node, std::string token, std::string internalIP, std::string email,
           std::span<const uint8_t> handshakeKey, std::span<const uint8_t> dataKey, PeerOptions options);
  ~PeerConn() override;
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // Starts the connect loop, with the traffic sampler beside it, on a thread
  // of its own; once per peer. The loop runs until Close.
  void Start() override;
  // Replaces the packet callback.
  void OnData(PacketCallback f) override;
  // Writes one encoded frame to the current stream in one write. Fails with
  // "peer is disconnected" before the first handshake has been written; after
  // that the frame is counted as sent even when the write fails.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // The frames go in one write, as one frame does, so they stay together.
  base::Result<size_t> WriteFrames(std::span<const uint8_t> frames) override { return Write(frames); }
  // The frames are made in the stream's send queue and go in one write, as
  // with WriteFrames; like Write, they count as sent even when it fails.
  base::Result<size_t> WriteFilled(size_t max, platform::smux::FillFn fill) override;
  // The first call raises the done signal, closes the current stream and waits
  // for the connect loop to end; later calls do nothing.
  void Close() override;
  bool IsClose() const override { return done_.load(); }
  // Each failed connection attempt and each lost connection counts one.
  uint64_t Failures() const override { return failures_.load(std::memory_order_acquire); }

  const std::shared_ptr<TrafficRecorder>& trafficRecorder() const override { return trafficRecorder_; }

 private:
  using Stream = platform::smux::Stream;
  using Session = platform::smux::Session;

  // A counted copy of the current stream; none before the first handshake.
  std::shared_ptr<Stream> stream();
  static const base::Error& disconnected();
  // The connect loop's body; returns once the peer is closed.
  void run();
  // Waits for the connect loop's thread, unless called on it.
  void joinLoop();

  // One connection: dial, multiplex, open the stream, handshake. Logs and
  // returns nullptr on failure (with the connection closed).
  std::shared_ptr<Session> connect(const std::string& address, std::shared_ptr<Stream>* stream);
  void readLoop(Stream& stream);
  // Hands a run of packets read together to the callback, in order.
  void deliver(std::span<const std::span<const uint8_t>> packets);
  std::shared_ptr<const PacketCallback> callback();
  void recordTraffic();
  // Waits d or until the peer is closed; false when closed.
  bool sleep(std::chrono::milliseconds d);

  const uint32_t clusterID_;
  const Node node_;
  const std::string token_;
  const std::string internalIP_;
  const std::string email_;
  const common::ChaCha20Poly1305 handshakeSealer_;  // seals the handshake
  // Open the data frames: one context per thread that opens them together.
  const common::CipherContexts dataOpeners_;
  const PeerOptions options_;
  const std::shared_ptr<TrafficRecorder> trafficRecorder_;

  // The current stream: replaced by each connection, never cleared. Writers and
  // Close take a counted copy, so a stream outlives every use of it.
  std::mutex connMu_;
  std::shared_ptr<Stream> conn_;

  std::mutex onReadMu_;
  std::shared_ptr<const PacketCallback> onRead_;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::atomic<bool> done_{false};

  std::atomic<uint64_t> in_{0};   // payload bytes received since the last sample
  std::atomic<uint64_t> out_{0};  // frame bytes written since the last sample
  std::atomic<uint64_t> failures_{0};

  std::thread loop_;  // last: it uses the members above
};

std::shared_ptr<PeerConn> NewPeerConnTCP(uint32_t clusterID, Node node, std::string token, std::string internalIP,
                                         std::string email, std::span<const uint8_t> handshakeKey,
                                         std::span<const uint8_t> dataKey, PeerOptions options = {});

}  // namespace core
