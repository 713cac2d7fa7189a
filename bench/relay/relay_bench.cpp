// Relay benchmark: one thread seals IPv4 packets into tunnel data frames,
// right into the send queue of the node's smux stream (over loopback TCP,
// through PeerConn), a run of up to 16 KiB of frames at a time, as the
// relay's sealing threads do under load; a sink in this process reads the
// session, opens every frame (on three threads) and counts. The whole relay (device reader,
// sealing threads, link) runs the same way on packets of eight flows from an
// interface that always has one ready. Measured at 64, 512 and 1400-byte
// packets against
//   (a) sealing alone on one core, and
//   (b) the same single-threaded pipeline written in Go (relay-go), read by the same sink.
//
//   relay_bench <relay-go binary> [seconds per run] [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/core/peer.h"
#include "client/core/tunnel.h"
#include "common/device.h"
#include "common/protocol.h"
#include "logs/log.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const Bytes kKey = [] {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 13 + 1);
  return k;
}();

Bytes IPv4Packet(size_t size) {
  Bytes p(size);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[9] = 17;
  for (size_t i = 20; i < size; i++) p[i] = static_cast<uint8_t>(i);
  return p;
}

struct Rate {
  uint64_t packets = 0;
  uint64_t bytes = 0;  // IP packet bytes
  double seconds = 0;
  double pps() const { return seconds > 0 ? packets / seconds : 0; }
  double gbps() const { return seconds > 0 ? bytes * 8 / seconds / 1e9 : 0; }
};

// (a) Sealing alone: frames in one reused buffer, as the relay makes them, on this one thread.
Rate SealAlone(size_t size, double seconds) {
  common::ChaCha20Poly1305 key(kKey);
  Bytes packet = IPv4Packet(size);
  Bytes buf(common::kHeaderSize + common::kMaxBody);
  Rate r;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  size_t sink = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 256; i++) {
      auto frame = common::TunnelPacket::EncodeV2To(packet, key, buf);
      sink += frame[20];
      r.packets++;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.bytes = r.packets * size;
  if (sink == 1) std::puts("");  // keeps the frames from being optimised away
  return r;
}

// Opens the data frames the sink hands over on threads of their own, so that
// opening, as costly as sealing, never limits what the sink takes in.
class Openers {
 public:
  Openers(const Bytes& key, int n) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this, key] { Loop(key); });
  }
  // A run of whole tunnel frames; waits while many runs wait.
  void Add(Bytes run) {
    std::unique_lock l(mu_);
    space_.wait(l, [&] { return queue_.size() < 64; });
    queue_.push_back(std::move(run));
    work_.notify_one();
  }
  // Opens what is left; the rate counts from `first` to the last frame opened.
  Rate Finish(Clock::time_point first) {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
    Rate r = total_;
    r.seconds = std::chrono::duration<double>(last_ - first).count();
    return r;
  }

 private:
  void Loop(const Bytes& keyBytes) {
    common::ChaCha20Poly1305 key(keyBytes);
    Bytes plain(common::kMaxBody);
    Rate r;
    Clock::time_point last{};
    for (;;) {
      Bytes run;
      {
        std::unique_lock l(mu_);
        work_.wait(l, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) break;
        run = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
      }
      for (size_t at = 0; at + 8 <= run.size();) {
        const uint8_t* f = run.data() + at;
        size_t len = size_t{f[6]} << 8 | f[7];
        std::span<const uint8_t, common::kNonceSize> nonce(f + 8, common::kNonceSize);
        auto [m, err] = key.Open(nonce, {f + 20, len - 12}, plain.data());
        if (err) std::fprintf(stderr, "sink: %s\n", err.message().c_str());
        r.packets++;
        r.bytes += m;
        at += 8 + len;
      }
      last = Clock::now();
    }
    std::lock_guard l(mu_);
    total_.packets += r.packets;
    total_.bytes += r.bytes;
    last_ = std::max(last_, last);
  }

  std::mutex mu_;
  std::condition_variable work_, space_;
  std::deque<Bytes> queue_;
  bool done_ = false;
  Rate total_;
  Clock::time_point last_{};
  std::vector<std::thread> threads_;
};

// The reading side: takes one smux session, gathers the stream bytes of its
// PSH frames, has every data frame opened and counts until the stream's FIN.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Sink() { ::close(fd_); }
  int port() const { return port_; }

  // Accepts and reads one session on a thread of its own, opening its frames
  // with `dataKey`.
  std::future<Rate> Serve(Bytes dataKey = kKey) {
    return std::async(std::launch::async, [this, dataKey] { return ReadSession(dataKey); });
  }

 private:
  Rate ReadSession(const Bytes& dataKey) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    Openers openers(dataKey, kOpeners);
    Bytes in(1 << 20), stream, run;
    size_t have = 0, pos = 0;
    size_t spos = 0;
    Clock::time_point first{};
    bool fin = false;
    while (!fin) {
      ssize_t n = ::recv(c, in.data() + have, in.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      // smux frames: version, command, length (LE 16), stream id (LE 32).
      while (have - pos >= 8) {
        const uint8_t* h = in.data() + pos;
        size_t len = h[2] | h[3] << 8;
        if (have - pos < 8 + len) break;
        if (h[1] == 2) stream.insert(stream.end(), h + 8, h + 8 + len);
        if (h[1] == 1) fin = true;
        pos += 8 + len;
      }
      std::memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
      pos = 0;
      // Tunnel frames in the stream bytes.
      while (stream.size() - spos >= 8) {
        const uint8_t* f = stream.data() + spos;
        size_t len = size_t{f[6]} << 8 | f[7];
        if (stream.size() - spos < 8 + len) break;
        if (f[5] == common::cmdData) {
          if (first == Clock::time_point{}) first = Clock::now();
          run.insert(run.end(), f, f + 8 + len);
        }
        spos += 8 + len;
      }
      if (run.size() >= (64 << 10)) openers.Add(std::exchange(run, {}));
      if (spos > (1 << 20)) {
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(spos));
        spos = 0;
      }
    }
    ::close(c);
    if (!run.empty()) openers.Add(std::move(run));
    return openers.Finish(first);
  }

  static constexpr int kOpeners = 3;
  int fd_ = -1;
  int port_ = 0;
};

// Bytes of frames the relay's sealing threads seal into the link at a time.
constexpr size_t kRun = 16 * 1024;

// Ours: PeerConn to the sink, one thread sealing and writing.
Rate Ours(Sink& sink, size_t size, double seconds) {
  auto result = sink.Serve();
  core::PeerOptions opts;
  opts.retryPause = std::chrono::milliseconds(50);
  auto peer =
      core::NewPeerConnTCP(1, core::Node{"127.0.0.1", sink.port(), ""}, "bench", "10.8.0.2", "", kKey, kKey, opts);
  peer->Start();
  common::ChaCha20Poly1305 key(kKey);
  Bytes packet = IPv4Packet(size);
  Bytes buf(common::kHeaderSize + common::kMaxBody);
  while (peer->Write(common::TunnelPacket::EncodeV2To(packet, key, buf)).err) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The frames are sealed right into the link's send queue, as the relay's
  // sealing threads do: with packets waiting, as in a flood, a run of them up
  // to kRun bytes of frames is sealed into one reserved room at a time.
  const size_t frame = size + common::kDataOverhead;
  const size_t perWrite = std::max<size_t>(1, kRun / frame);
  auto seal = [&](std::span<uint8_t> room) {
    size_t used = 0;
    for (size_t i = 0; i < perWrite; i++) used += common::TunnelPacket::EncodeV2To(packet, key, room.subspan(used)).size();
    return used;
  };
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 4; i++) {
      if (auto err = peer->WriteFilled(perWrite * frame, seal).err) {
        std::fprintf(stderr, "write: %s\n", err.message().c_str());
        break;
      }
    }
  }
  peer->Close();  // closing the stream sends its FIN
  return result.get();
}

// An interface that has a packet ready at every read: IPv4/UDP packets of
// kFlows flows (source ports) in turn, as a busy machine sends them.
class Source final : public platform::tun::Interface {
 public:
  static constexpr int kFlows = 8;
  Source(std::string name, size_t size, const std::atomic<bool>& go) : name_(std::move(name)), go_(go) {
    for (int f = 0; f < kFlows; f++) {
      Bytes p = IPv4Packet(size);
      p[12] = 10, p[13] = 8, p[14] = 0, p[15] = 2;
      p[16] = 10, p[17] = 201, p[18] = 0, p[19] = 2;
      p[20] = 0x9c, p[21] = static_cast<uint8_t>(f);
      p[23] = 9;
      packets_.push_back(std::move(p));
    }
  }
  const std::string& Name() const override { return name_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (!go_.load() && !closed_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (closed_.load()) return {0, base::Error("read " + name_ + ": file already closed")};
    const Bytes& p = packets_[next_++ % kFlows];
    std::memcpy(buf.data(), p.data(), p.size());
    return {p.size(), {}};
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return {buf.size(), {}}; }
  base::Error Close() override {
    closed_.store(true);
    return {};
  }

 private:
  const std::string name_;
  const std::atomic<bool>& go_;
  std::vector<Bytes> packets_;
  size_t next_ = 0;
  std::atomic<bool> closed_{false};
};

// Network commands that do nothing, first on PATH, with an empty resolver file
// and a routing table with a default gateway, in a folder removed at exit.
struct StandIns {
  std::string dir;
  StandIns() {
    char tmpl[] = "/tmp/relay-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* name : {"ifconfig", "route", "networksetup"}) Write(name, "#!/bin/sh\nexit 0\n", 0700);
    Write("route-table",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
          0600);
    Write("resolv.conf", "", 0600);
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  }
  ~StandIns() { std::filesystem::remove_all(dir); }
  void Write(const std::string& name, const char* text, mode_t mode) const {
    const std::string path = dir + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs(text, f);
      std::fclose(f);
    }
    ::chmod(path.c_str(), mode);
  }
};

// The whole relay: a tunnel whose device reads from a Source, its sealing
// threads and its node link, to the sink. The network commands of the device
// set-up are stand-ins that do nothing, in a folder of their own on PATH.
Rate WholeRelay(Sink& sink, size_t size, double seconds) {
  static const StandIns standIns;
  const std::string& tools = standIns.dir;
  base::Settings settings;
  settings.default_cipher = "7e3a9c1f5b2d8a4e6c0f3b7d9e1a5c2f";
  settings.key_separators = "|||";
  auto lease = std::make_shared<common::NetworkInfo>();
  lease->Ip = "10.8.0.2";
  lease->Mask = 16;
  lease->MTU = 1400;
  lease->ClusterID = 1;
  std::atomic<bool> go{false};
  common::DeviceOptions dopts;
  dopts.open = [&](const std::string& name) -> platform::tun::OpenResult {
    return {std::make_shared<Source>(name, size, go), {}};
  };
  dopts.resolv_conf = tools + "/resolv.conf";
  dopts.route_table = tools + "/route-table";
  core::PeerOptions popts;
  popts.retryPause = std::chrono::milliseconds(50);
  core::Tunnel tunnel(
      settings,
      [&](std::vector<std::string> ex, std::shared_ptr<const common::NetworkInfo> l) {
        return common::NewDevice(std::move(ex), std::move(l), dopts);
      },
      [&](uint32_t cluster, core::Node node, std::string token, std::string ip, std::string email,
          std::span<const uint8_t> handshakeKey, std::span<const uint8_t> dataKey) -> std::shared_ptr<core::Peer> {
        return core::NewPeerConnTCP(cluster, std::move(node), std::move(token), std::move(ip), std::move(email),
                                    handshakeKey, dataKey, popts);
      });
  const std::string cipher = settings.default_cipher;
  auto result = sink.Serve(core::dataKey(cipher, 1, "bench", "10.8.0.2", settings.key_separators));
  if (auto err = tunnel.Start({"127.0.0.1", sink.port(), cipher}, {"127.0.0.1"}, lease, {}, "bench", "", nullptr)) {
    std::fprintf(stderr, "relay: %s\n", err.message().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the link is up by then
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  tunnel.Close();  // closing the link sends its FIN
  return result.get();
}

// The Go pipeline, read by the same sink.
Rate Peer(Sink& sink, const std::string& gobin, size_t size, double seconds) {
  auto result = sink.Serve();
  std::string hex;
  char b[3];
  for (uint8_t c : kKey) std::snprintf(b, sizeof(b), "%02x", c), hex += b;
  std::vector<std::string> args = {gobin,
                                   "-addr",
                                   "127.0.0.1:" + std::to_string(sink.port()),
                                   "-size",
                                   std::to_string(size),
                                   "-seconds",
                                   std::to_string(seconds),
                                   "-key",
                                   hex};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, gobin.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", gobin.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  Rate r = result.get();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

void Line(const std::string& name, double ours, double peer, const char* unit) {
  std::printf("%s: ours %.3f %s | peer %.3f %s | ratio %.2f\n", name.c_str(), ours, unit, peer, unit,
              peer > 0 ? ours / peer : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_bench <relay-go binary> [seconds per run] [rounds]\n");
    return 2;
  }
  std::string gobin = argv[1];
  double seconds = argc > 2 ? std::stod(argv[2]) : 1.0;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  // Closing each link logs its read loop's end; the figures are the output here.
  logs::beeLogger().SetLevel(logs::LevelCritical);
  Sink sink;
  // The machine is shared: each figure is the best of a few rounds.
  auto best = [](Rate a, const Rate& b) { return b.pps() > a.pps() ? b : a; };
  for (size_t size : {64, 512, 1400}) {
    Rate seal, ours, relay, go;
    for (int round = 0; round < rounds; round++) {
      seal = best(seal, SealAlone(size, seconds));
      ours = best(ours, Ours(sink, size, seconds));
      relay = best(relay, WholeRelay(sink, size, seconds));
      go = best(go, Peer(sink, gobin, size, seconds));
    }
    std::string s = std::to_string(size);
    Line("relay " + s + "B vs Go, packets", ours.pps() / 1e6, go.pps() / 1e6, "Mpkt/s");
    Line("relay " + s + "B vs Go, throughput", ours.gbps(), go.gbps(), "Gbit/s");
    Line("relay " + s + "B vs sealing alone", ours.gbps(), seal.gbps(), "Gbit/s");
    Line("whole relay " + s + "B, 8 flows, vs Go, packets", relay.pps() / 1e6, go.pps() / 1e6, "Mpkt/s");
    Line("whole relay " + s + "B, 8 flows, vs sealing alone", relay.gbps(), seal.gbps(), "Gbit/s");
    std::fflush(stdout);
  }
  return 0;
}
