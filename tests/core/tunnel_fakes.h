#pragma once
// Stand-ins for the relay's tests: node links in memory that keep the frames
// written to them, and a device on an in-memory interface with recording
// stand-ins of the network commands, so the tunnel runs without root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../common/device_fakes.h"
#include "client/core/tunnel.h"
#include "common/cipher.h"
#include "common/protocol.h"

namespace tunnel_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A node link in memory: keeps the frames written to it, fails writes on
// demand, and hands packets to the relay as a node would.
class FakePeer final : public core::Peer {
 public:
  FakePeer(core::Node node, std::span<const uint8_t> dataKey)
      : node(std::move(node)), dataOpener_(dataKey), recorder_(core::NewTrafficRecorder()) {}

  void Start() override {}
  void OnData(core::PacketCallback f) override {
    std::lock_guard lk(mu_);
    cb_ = std::make_shared<const core::PacketCallback>(std::move(f));
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (failWith_) return {0, base::Error(*failWith_)};
    frames_.emplace_back(buf.begin(), buf.end());
    cv_.notify_all();
    return {buf.size(), {}};
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool IsClose() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  const std::shared_ptr<core::TrafficRecorder>& trafficRecorder() const override { return recorder_; }
  uint64_t Failures() const override { return failures_.load(); }

  // The link counts one more failure (a lost connection, a failed attempt).
  void Fail() { failures_++; }
  // From here on every write fails with `text`.
  void FailWrites(std::string text) {
    std::lock_guard lk(mu_);
    failWith_ = std::move(text);
  }
  // The packets of the frames written so far, opened with the link's data key;
  // a frame that does not open under it gives an empty packet.
  std::vector<Bytes> Packets() const {
    std::lock_guard lk(mu_);
    std::vector<Bytes> out;
    for (const auto& f : frames_) {
      Bytes plain(f.size());
      if (f.size() < common::kHeaderSize + common::kSealOverhead || f[5] != common::cmdData) {
        out.emplace_back();
        continue;
      }
      std::span<const uint8_t, common::kNonceSize> nonce(f.data() + common::kHeaderSize, common::kNonceSize);
      auto [n, err] =
          dataOpener_.Open(nonce, std::span(f).subspan(common::kHeaderSize + common::kNonceSize), plain.data());
      plain.resize(err ? 0 : n);
      out.push_back(std::move(plain));
    }
    return out;
  }
  // Waits until `n` frames were written; false after 5 seconds.
  bool WaitFrames(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return frames_.size() >= n; });
  }
  // A packet from the node, delivered as the connection's read loop does.
  void Deliver(const Bytes& packet) {
    std::shared_ptr<const core::PacketCallback> cb;
    {
      std::lock_guard lk(mu_);
      cb = cb_;
    }
    if (cb) (*cb)(packet, {});
  }

  const core::Node node;

 private:
  const common::ChaCha20Poly1305 dataOpener_;
  const std::shared_ptr<core::TrafficRecorder> recorder_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const core::PacketCallback> cb_;
  std::vector<Bytes> frames_;
  std::optional<std::string> failWith_;
  bool closed_ = false;
  std::atomic<uint64_t> failures_{0};
};

// The peer factory: makes FakePeers and keeps them, in the order made.
class FakePeers {
 public:
  core::PeerFactory Factory() {
    return [this](uint32_t, core::Node node, std::string, std::string, std::string, std::span<const uint8_t>,
                  std::span<const uint8_t> dataKey) -> std::shared_ptr<core::Peer> {
      auto p = std::make_shared<FakePeer>(std::move(node), dataKey);
      std::lock_guard lk(mu_);
      made_.push_back(p);
      return p;
    };
  }
  std::vector<std::shared_ptr<FakePeer>> All() {
    std::lock_guard lk(mu_);
    return made_;
  }
  // The last peer made for the node at `ip`.
  std::shared_ptr<FakePeer> Last(const std::string& ip) {
    std::lock_guard lk(mu_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if ((*it)->node.IP == ip) return *it;
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakePeer>> made_;
};

// Devices on in-memory interfaces, with recording stand-ins of the network
// commands on PATH and a default gateway of 192.0.2.1.
struct FakeDevices : tctest::FakeSystem {
  core::DeviceFactory Factory() {
    return [o = Options()](std::vector<std::string> excludeRoute, std::shared_ptr<const common::NetworkInfo> lease) {
      return common::NewDevice(std::move(excludeRoute), std::move(lease), o);
    };
  }
};

// The data key of a node under the test lease (cluster 7, tunnel address 10.8.0.2).
inline Bytes KeyOf(const std::string& cipher, const std::string& token) {
  return core::dataKey(cipher, 7, token, "10.8.0.2", "|||");
}

}  // namespace tunnel_test
