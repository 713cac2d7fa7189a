// tunbench-node: the node end of the tunnel, built to be fast enough that the
// tunnel benchmark measures the client and never the node.
//
// It accepts smux sessions (protocol version 1, server side) on a TCP port and,
// on the first stream a client opens, reads the sealed handshake, derives the
// client's data key and prints the handshake as one JSON line, as the Go test
// node does. From then on:
//   - frames from the client are opened; a packet for the -sink address is only
//     counted (a burst is reported as "received N packets B bytes in T s"), any
//     other packet goes to the node's TUN device;
//   - packets the TUN device gives for a client's tunnel address are sealed and
//     sent to that client, one PSH frame per tunnel frame (as the Go node writes
//     them), many frames per system call;
//   - the command "flood SIZE SECONDS PORT" on the -commands fifo sends the
//     newest client pre-sealed UDP datagrams of SIZE bytes for PORT as fast as
//     the socket takes them, then prints "flooded N frames in T s".
// Work is spread so that no one core limits a client: per session one thread
// receives and strips the smux framing, one opens frames with -openers threads
// in all (the client's own FrameOpener), and the TUN device has -queues
// queues, each with a thread that writes the clients' packets (TCP segments
// joined, tun_batch.h) and one that reads packets for them. The first line on stdout is "listening on
// HOST:PORT"; the process ends when its standard input ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/errno_text.h"
#include "base/json.h"
#include "base/settings.h"
#include "burst_meter.h"
#include "client/core/ipc_server.h"
#include "common/cipher.h"
#include "common/frame_opener.h"
#include "common/protocol.h"
#include "platform/smux/smux.h"
#include "tun_batch.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace smux = platform::smux;

// What one system call may carry towards a client: large enough to amortise
// the call, small enough to keep one client's frames flowing steadily.
constexpr size_t kSendBatch = 256 * 1024;
constexpr size_t kReadBatch = 64;  // packets read from the TUN device per send
// Frames each opening thread gets at least: chunks come a receive call apart,
// so even a short one is worth sharing out.
constexpr size_t kOpenShare = 16;
constexpr size_t kRecvBuffer = 1 << 20;
constexpr size_t kMaxPacket = 65535;
constexpr auto kKeepAlive = std::chrono::seconds(10);

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string key;
  std::string tun;
  std::string sink;
  std::string commands;
  std::string floodSrc = "10.0.0.1";
  int queues = 2;
  int openers = 2;
};
Options opt;

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}
void Warn(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fprintf(stderr, "tunbench-node: %s\n", line.c_str());
}
[[noreturn]] void Die(const std::string& line) {
  Warn(line);
  std::exit(1);
}

// Names the calling thread, so per-thread figures show which stage is busy.
void Name(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

uint32_t ParseIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) Die("not an IPv4 address: " + text);
  return a.s_addr;
}

uint32_t DstOf(const uint8_t* p) {
  uint32_t a;
  std::memcpy(&a, p + 16, 4);
  return a;
}

// The cipher the node runs with: a key of five characters or fewer stands for
// the built-in default, as on the client.
const std::string& NodeCipher() {
  static const std::string cipher = opt.key.size() <= 5 ? base::BuildSettings().default_cipher : opt.key;
  return cipher;
}

// Appends one sealed data frame, inside a PSH frame of stream `sid`.
void AppendFrame(std::vector<uint8_t>& out, uint32_t sid, std::span<const uint8_t> packet,
                 const common::ChaCha20Poly1305& key) {
  const size_t body = packet.size() + common::kSealOverhead;
  const size_t at = out.size();
  out.resize(at + smux::kHeaderSize + common::kHeaderSize + body);
  uint8_t* p = out.data() + at;
  smux::Header{1, smux::Cmd::kPsh, uint16_t(common::kHeaderSize + body), sid}.Encode(p);
  p += smux::kHeaderSize;
  std::memcpy(p, common::magic.data(), 4);
  p[4] = common::version2, p[5] = common::cmdData;
  p[6] = uint8_t(body >> 8), p[7] = uint8_t(body);
  if (key.Seal(packet, std::span(p + common::kHeaderSize, body))) out.resize(at);
}

// ---------------------------------------------------------------------------
// TUN device with several queues. The kernel spreads the packets it sends out
// over all queues by flow, so every queue has a reader thread; each also has a
// writer thread for the packets going the other way. Every packet carries a
// virtio header both ways, which lets the writers hand the kernel joined TCP
// segments (tun_batch.h); nothing is offloaded towards the node, so what the
// readers get is always one plain packet.

class Tun {
 public:
  Tun(const std::string& name, int queues) {
    for (int i = 0; i < queues; ++i) {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) Die(std::string("open /dev/net/tun: ") + base::ErrnoText(errno));
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | IFF_VNET_HDR;
      if (::ioctl(fd, TUNSETIFF, &ifr) < 0) Die("tun " + name + ": " + base::ErrnoText(errno));
      fds_.push_back(fd);
    }
  }
  int queues() const { return int(fds_.size()); }
  int fd(int i) const { return fds_[i]; }

 private:
  std::vector<int> fds_;  // held for the life of the process
};
std::unique_ptr<Tun> tun;

// Packets for the TUN device, handed from a session's reader to the writer
// threads in batches. Each flow keeps to one writer, so a TCP stream's packets
// leave in the order they came.
class TunWriters {
 public:
  explicit TunWriters(int n) : queues_(n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }

  static size_t FlowOf(const uint8_t* p, size_t n, size_t writers) {
    uint32_t h = DstOf(p);
    uint32_t src;
    std::memcpy(&src, p + 12, 4);
    h ^= src ^ p[9];
    size_t ihl = size_t(p[0] & 15) * 4;
    if ((p[9] == IPPROTO_TCP || p[9] == IPPROTO_UDP) && n >= ihl + 4) {
      uint32_t ports;
      std::memcpy(&ports, p + ihl, 4);
      h ^= ports;
    }
    h ^= h >> 16;
    h ^= h >> 8;
    return h % writers;
  }

  void Push(int i, tunbench::TunBatch batch) {
    Queue& q = queues_[i];
    std::unique_lock lk(q.mu);
    q.room.wait(lk, [&] { return q.batches.size() < kDepth; });
    q.batches.push_back(std::move(batch));
    q.ready.notify_one();
  }
  // An empty batch for writer i, with the room of one already written.
  tunbench::TunBatch Spare(int i) {
    Queue& q = queues_[i];
    std::lock_guard lk(q.mu);
    if (q.spare.empty()) return {};
    tunbench::TunBatch b = std::move(q.spare.back());
    q.spare.pop_back();
    return b;
  }
  int size() const { return int(queues_.size()); }

 private:
  static constexpr size_t kDepth = 64;
  struct Queue {
    std::mutex mu;
    std::condition_variable ready, room;
    std::deque<tunbench::TunBatch> batches;
    std::vector<tunbench::TunBatch> spare;
  };

  void Loop(int i) {
    Name("tun-write");
    Queue& q = queues_[i];
    const int fd = tun->fd(i);
    for (;;) {
      tunbench::TunBatch batch;
      {
        std::unique_lock lk(q.mu);
        q.ready.wait(lk, [&] { return !q.batches.empty(); });
        batch = std::move(q.batches.front());
        q.batches.pop_front();
        q.room.notify_one();
      }
      batch.WriteTo(fd);
      std::lock_guard lk(q.mu);
      if (q.spare.size() < kDepth) q.spare.push_back(std::move(batch));
    }
  }

  std::deque<Queue> queues_;
  std::vector<std::jthread> threads_;  // run for the life of the process
};
std::unique_ptr<TunWriters> writers;

tunbench::BurstMeter sinkMeter;
uint32_t sinkAddr = 0;

// ---------------------------------------------------------------------------
// One client's smux session.

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(int fd) : fd_(fd) {}
  ~Session() { ::close(fd_); }

  void Run();

  // Writes whole frames; false once the connection has failed.
  bool Send(std::span<const uint8_t> bytes) {
    std::lock_guard lk(sendMu_);
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes = bytes.subspan(size_t(n));
    }
    return true;
  }

  uint32_t streamId() const { return streamId_; }
  uint32_t clientAddr() const { return clientAddr_; }
  const std::vector<uint8_t>& dataKey() const { return dataKey_; }

 private:
  // Whole tunnel frames, as received, on their way to the opening thread.
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    size_t len = 0;
  };
  static constexpr size_t kChunkRoom = kRecvBuffer + kMaxPacket + 16;
  static constexpr size_t kChunksQueued = 8;

  Chunk NewChunk();
  void Hand(Chunk chunk);
  void OpenLoop();
  bool Handshake(uint8_t* f, size_t bodyLen);
  void Deliver(const uint8_t* p, size_t n);
  void Flush();

  const int fd_;
  std::mutex sendMu_;
  // Set before the session is registered, constant after.
  uint32_t streamId_ = 0;
  uint32_t clientAddr_ = 0;
  std::vector<uint8_t> dataKey_;
  // The opening thread's own: its contexts, one per thread, and the opener.
  common::CipherContexts openKeys_;
  std::unique_ptr<common::FrameOpener> opener_;
  std::vector<tunbench::TunBatch> toTun_;  // flushed after every chunk
  uint64_t sinkPackets_ = 0, sinkBytes_ = 0;
  // Receiving and opening are two threads, so that neither the socket nor the
  // cipher holds up the other.
  std::mutex chunkMu_;
  std::condition_variable chunkReady_, chunkRoom_;
  std::deque<Chunk> chunks_, spare_;
  bool received_ = false;            // the receiving thread is done
  std::atomic<bool> failed_{false};  // the opening thread met a bad frame
};

// Sessions: every open one gets keep-alives; those past the handshake are
// found by their client's tunnel address.
class Registry {
 public:
  void Add(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(mu_);
    all_.push_back(s);
  }
  void Ready(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(mu_);
    byAddr_[s->clientAddr()] = s;
    latest_ = s;
    ++generation_;
  }
  void Remove(const Session* s) {
    std::lock_guard lk(mu_);
    std::erase_if(all_, [&](const std::weak_ptr<Session>& w) { return w.expired() || w.lock().get() == s; });
    if (auto it = byAddr_.find(s->clientAddr()); it != byAddr_.end() && it->second.get() == s) byAddr_.erase(it);
    if (latest_.get() == s) latest_.reset();
    ++generation_;
  }
  std::shared_ptr<Session> Find(uint32_t addr) {
    std::lock_guard lk(mu_);
    auto it = byAddr_.find(addr);
    return it == byAddr_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Session> Latest() {
    std::lock_guard lk(mu_);
    return latest_;
  }
  std::vector<std::shared_ptr<Session>> All() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& w : all_)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }
  // Changes whenever a client comes or goes, so readers may cache lookups.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Session>> all_;
  std::unordered_map<uint32_t, std::shared_ptr<Session>> byAddr_;
  std::shared_ptr<Session> latest_;
  std::atomic<uint64_t> generation_{0};
};
Registry registry;

// A frame's bytes as a byte stream, for the handshake reader.
class SpanReader : public base::Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> s) : s_(s) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (s_.empty()) return {0, base::Error(std::string(base::kEOF))};
    size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    s_ = s_.subspan(n);
    return {n, {}};
  }

 private:
  std::span<const uint8_t> s_;
};

bool Session::Handshake(uint8_t* f, size_t bodyLen) {
  static const common::ChaCha20Poly1305 handshakeKey(
      std::span(reinterpret_cast<const uint8_t*>(NodeCipher().data()), NodeCipher().size()));
  common::Handshake hs;
  SpanReader r(std::span(f, common::kHeaderSize + bodyLen));
  if (auto [version, err] = hs.Decode(handshakeKey, r); err) {
    Warn("handshake: " + err.message());
    return false;
  }
  Say(base::EncodeJson(hs));
  dataKey_ =
      core::dataKey(NodeCipher(), hs.ClusterID, hs.Identity, hs.InternalIP, base::BuildSettings().key_separators);
  openKeys_ = common::MakeCipherContexts(dataKey_, size_t(opt.openers));
  opener_ = std::make_unique<common::FrameOpener>(openKeys_, kOpenShare);
  in_addr a{};
  if (inet_pton(AF_INET, hs.InternalIP.c_str(), &a) != 1) {
    Warn("handshake: tunnel address " + hs.InternalIP);
    return false;
  }
  clientAddr_ = a.s_addr;
  registry.Ready(shared_from_this());
  return true;
}

void Session::Deliver(const uint8_t* p, size_t n) {
  if (n < 20 || p[0] >> 4 != 4) return;
  if (DstOf(p) == sinkAddr) {
    ++sinkPackets_;
    sinkBytes_ += n;
    return;
  }
  if (!writers) return;
  toTun_[TunWriters::FlowOf(p, n, toTun_.size())].Add(p, n);
}

void Session::Flush() {
  sinkMeter.Add(sinkPackets_, sinkBytes_);
  sinkPackets_ = sinkBytes_ = 0;
  for (size_t i = 0; i < toTun_.size(); ++i)
    if (!toTun_[i].empty()) writers->Push(int(i), std::exchange(toTun_[i], writers->Spare(int(i))));
}

Session::Chunk Session::NewChunk() {
  {
    std::lock_guard lk(chunkMu_);
    if (!spare_.empty()) {
      Chunk c = std::move(spare_.front());
      spare_.pop_front();
      c.len = 0;
      return c;
    }
  }
  return Chunk{std::make_unique_for_overwrite<uint8_t[]>(kChunkRoom), 0};
}

void Session::Hand(Chunk chunk) {
  std::unique_lock lk(chunkMu_);
  chunkRoom_.wait(lk, [&] { return chunks_.size() < kChunksQueued; });
  chunks_.push_back(std::move(chunk));
  chunkReady_.notify_one();
}

void Session::OpenLoop() {
  Name("open");
  if (writers) toTun_.resize(size_t(writers->size()));
  std::vector<common::Frame> frames;
  for (;;) {
    Chunk c;
    {
      std::unique_lock lk(chunkMu_);
      chunkReady_.wait(lk, [&] { return !chunks_.empty() || received_; });
      if (chunks_.empty()) return;
      c = std::move(chunks_.front());
      chunks_.pop_front();
      chunkRoom_.notify_one();
    }
    frames.clear();
    for (size_t at = 0; at < c.len;) {
      uint8_t* f = c.bytes.get() + at;
      const size_t size = common::kHeaderSize + (size_t(f[6]) << 8 | f[7]);
      frames.push_back({f, size, {}});
      at += size;
    }
    bool ok = !failed_;
    std::span<common::Frame> data(frames);
    if (ok && !opener_) {
      ok = Handshake(data.front().at, data.front().size - common::kHeaderSize);
      data = data.subspan(1);
    }
    // Opened on several threads at once, so that one client's stream is
    // never held to the speed of one core.
    if (ok) opener_->WaitOpened(opener_->Open(data, true));
    for (size_t i = 0; ok && i < data.size(); ++i) {
      const common::Frame& f = data[i];
      const bool notData = f.at[5] != common::cmdData;
      if (notData || f.opened.err) {
        Warn("read packet: " + (notData ? std::string(common::kErrInvalidTunnelPacket) : f.opened.err.message()));
        ok = false;
        break;
      }
      Deliver(f.opened.value.data(), f.opened.value.size());
    }
    Flush();
    if (!ok && !failed_) {
      failed_ = true;
      ::shutdown(fd_, SHUT_RDWR);  // ends the receiving thread too
    }
    std::lock_guard lk(chunkMu_);
    spare_.push_back(std::move(c));
  }
}

void Session::Run() {
  Name("receive");
  std::jthread opening([this] { OpenLoop(); });
  // Received bytes, then the bytes of the tunnel stream with the smux headers
  // taken out; whole frames of the stream go to the opening thread, the rest
  // waits for the next receive.
  std::vector<uint8_t> in(kRecvBuffer);
  Chunk stream = NewChunk();
  size_t have = 0;
  uint32_t pshLeft = 0;
  bool pshOurs = false;
  bool ok = true;
  while (ok && !failed_) {
    ssize_t got = ::recv(fd_, in.data() + have, in.size() - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += size_t(got);

    size_t pos = 0;
    while (ok && pos < have) {
      if (pshLeft > 0) {
        size_t take = std::min<size_t>(pshLeft, have - pos);
        if (pshOurs) {
          std::memcpy(stream.bytes.get() + stream.len, in.data() + pos, take);
          stream.len += take;
        }
        pos += take;
        pshLeft -= uint32_t(take);
        continue;
      }
      if (have - pos < smux::kHeaderSize) break;
      smux::Header h = smux::Header::Decode(in.data() + pos);
      pos += smux::kHeaderSize;
      if (h.version != 1) {
        Warn("smux: " + std::string(smux::kErrInvalidProtocol));
        ok = false;
        break;
      }
      switch (h.cmd) {
        case smux::Cmd::kSyn:
          if (streamId_ == 0) streamId_ = h.stream_id;
          break;
        case smux::Cmd::kPsh:
          pshLeft = h.length;
          pshOurs = streamId_ != 0 && h.stream_id == streamId_;
          break;
        case smux::Cmd::kFin:
          if (streamId_ != 0 && h.stream_id == streamId_) ok = false;
          break;
        case smux::Cmd::kNop: break;
        default: Warn("smux: " + std::string(smux::kErrInvalidProtocol)); ok = false;
      }
    }
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;

    size_t whole = 0;
    while (stream.len - whole >= common::kHeaderSize) {
      const uint8_t* f = stream.bytes.get() + whole;
      if (std::memcmp(f, common::magic.data(), 4) != 0) {
        Warn("read packet: " + std::string(common::kErrInvalidProtocol));
        ok = false;
        break;
      }
      const size_t frame = common::kHeaderSize + (size_t(f[6]) << 8 | f[7]);
      if (stream.len - whole < frame) break;
      whole += frame;
    }
    if (whole > 0) {
      Chunk rest = NewChunk();
      rest.len = stream.len - whole;
      std::memcpy(rest.bytes.get(), stream.bytes.get() + whole, rest.len);
      stream.len = whole;
      Hand(std::exchange(stream, std::move(rest)));
    }
  }
  {
    std::lock_guard lk(chunkMu_);
    received_ = true;
    chunkReady_.notify_one();
  }
  opening.join();
  ::shutdown(fd_, SHUT_RDWR);
  registry.Remove(this);
}

// ---------------------------------------------------------------------------
// Packets from the TUN device to the clients.

void TunReader(int fd) {
  Name("tun-read");
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::vector<uint8_t> packet(tunbench::TunBatch::kVnetHeader + kMaxPacket), batch;
  batch.reserve(kSendBatch + kMaxPacket + 64);
  // The client of the last packet, with its own sealing context: sealing
  // contexts take a lock, and the readers must not wait for each other.
  std::shared_ptr<Session> to;
  std::unique_ptr<common::ChaCha20Poly1305> sealer;
  uint64_t seen = ~uint64_t(0);
  uint32_t toAddr = 0;
  auto flush = [&] {
    if (!batch.empty() && to) to->Send(batch);
    batch.clear();
  };
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) Die(std::string("tun poll: ") + base::ErrnoText(errno));
    for (size_t i = 0; i < kReadBatch && batch.size() < kSendBatch; ++i) {
      ssize_t got = ::read(fd, packet.data(), packet.size());
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        Die(std::string("tun read: ") + base::ErrnoText(errno));
      }
      const uint8_t* ip = packet.data() + tunbench::TunBatch::kVnetHeader;
      const ssize_t n = got - ssize_t(tunbench::TunBatch::kVnetHeader);
      if (n < 20 || ip[0] >> 4 != 4) continue;
      const uint32_t dst = DstOf(ip);
      if (!to || dst != toAddr || registry.Generation() != seen) {
        flush();
        seen = registry.Generation();
        auto next = registry.Find(dst);
        if (next != to) sealer = next ? std::make_unique<common::ChaCha20Poly1305>(next->dataKey()) : nullptr;
        to = std::move(next);
        toAddr = dst;
        if (!to) continue;
      }
      AppendFrame(batch, to->streamId(), std::span(ip, size_t(n)), *sealer);
    }
    flush();
  }
}

// ---------------------------------------------------------------------------
// Commands and keep-alives.

// An IPv4/UDP datagram of `size` bytes from -flood-src port 9 to addr:port
// (UDP checksum 0: none).
std::vector<uint8_t> FloodPacket(size_t size, uint32_t addr, uint16_t port) {
  size = std::max<size_t>(size, 28);
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8), p[3] = uint8_t(size);
  p[8] = 64, p[9] = IPPROTO_UDP;
  const uint32_t src = ParseIPv4(opt.floodSrc);
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &addr, 4);
  const uint16_t cs = tunbench::InternetChecksum(p.data(), 20);
  p[10] = uint8_t(cs >> 8), p[11] = uint8_t(cs);
  p[21] = 9;
  p[22] = uint8_t(port >> 8), p[23] = uint8_t(port);
  p[24] = uint8_t((size - 20) >> 8), p[25] = uint8_t(size - 20);
  for (size_t i = 28; i < size; ++i) p[i] = uint8_t(i);
  return p;
}

void Flood(size_t size, double seconds, uint16_t port) {
  auto to = registry.Latest();
  if (!to) {
    Say("flood: no client");
    return;
  }
  // Sealed once, sent over and over: the client opens every copy, the node
  // only writes.
  common::ChaCha20Poly1305 sealer(to->dataKey());
  const auto packet = FloodPacket(size, to->clientAddr(), port);
  std::vector<uint8_t> batch;
  size_t perBatch = 0;
  while (batch.size() < kSendBatch) {
    AppendFrame(batch, to->streamId(), packet, sealer);
    ++perBatch;
  }
  uint64_t frames = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && to->Send(batch)) frames += perBatch;
  char line[96];
  std::snprintf(line, sizeof line, "flooded %llu frames in %.3f s", static_cast<unsigned long long>(frames),
                std::chrono::duration<double>(Clock::now() - start).count());
  Say(line);
}

void Commands(const std::string& path) {
  // Opened for writing too, so the fifo never reports an end between writers.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Die("open " + path + ": " + base::ErrnoText(errno));
  FILE* in = ::fdopen(fd, "r");
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    unsigned size = 0, port = 0;
    double seconds = 0;
    if (std::sscanf(line, "flood %u %lf %u", &size, &seconds, &port) == 3 && size <= common::kMaxSealedPlain)
      Flood(size, seconds, uint16_t(port));
    else Warn(std::string("unknown command: ") + line);
  }
}

void KeepAlive() {
  uint8_t nop[smux::kHeaderSize];
  smux::Header{1, smux::Cmd::kNop, 0, 0}.Encode(nop);
  for (;;) {
    std::this_thread::sleep_for(kKeepAlive);
    for (auto& s : registry.All()) s->Send(nop);
  }
}

void SinkReports() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sinkMeter.Poll();
  }
}

void Usage() {
  std::fprintf(stderr,
               "usage: tunbench-node -listen HOST:PORT -key CIPHER [-tun NAME] [-queues N] [-openers N]\n"
               "                     [-sink ADDR] [-commands FIFO] [-flood-src ADDR]\n");
  std::exit(2);
}

void ParseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) Usage();
    std::string value = argv[++i];
    if (name == "-listen") opt.listen = value;
    else if (name == "-key") opt.key = value;
    else if (name == "-tun") opt.tun = value;
    else if (name == "-queues") opt.queues = std::max(1, std::atoi(value.c_str()));
    else if (name == "-openers") opt.openers = std::max(1, std::atoi(value.c_str()));
    else if (name == "-sink") opt.sink = value;
    else if (name == "-commands") opt.commands = value;
    else if (name == "-flood-src") opt.floodSrc = value;
    else Usage();
  }
}

int Listen(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) Die("-listen wants HOST:PORT");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ParseIPv4(hostPort.substr(0, colon));
  sa.sin_port = htons(uint16_t(std::atoi(hostPort.c_str() + colon + 1)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 64) < 0)
    Die("listen " + hostPort + ": " + base::ErrnoText(errno));
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
  Say("listening on " + std::string(addr) + ":" + std::to_string(ntohs(sa.sin_port)));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  ParseArgs(argc, argv);
  if (!opt.sink.empty()) sinkAddr = ParseIPv4(opt.sink);
  std::vector<std::jthread> workers;  // all run for the life of the process
  if (!opt.tun.empty()) {
    tun = std::make_unique<Tun>(opt.tun, opt.queues);
    writers = std::make_unique<TunWriters>(opt.queues);
    for (int i = 0; i < tun->queues(); ++i) workers.emplace_back(TunReader, tun->fd(i));
  }
  const int listener = Listen(opt.listen);
  if (!opt.commands.empty()) workers.emplace_back(Commands, opt.commands);
  workers.emplace_back(KeepAlive);
  workers.emplace_back(SinkReports);
  // The process belongs to the script that started it: it ends with its input.
  workers.emplace_back([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    std::_Exit(0);
  });
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die(std::string("accept: ") + base::ErrnoText(errno));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = std::make_shared<Session>(fd);
    registry.Add(s);
    // A session's thread owns it and ends with its connection.
    std::thread([s] { s->Run(); }).detach();
  }
}
