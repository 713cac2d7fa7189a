#include "client/core/peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "../testutil/testutil.h"
#include "common/protocol.h"
#include "logs/log.h"

extern char** environ;

namespace core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string kCipher = "0123456789abcdef0123456789abcdef";  // the node's 32-byte cipher

Bytes AsBytes(std::string_view s) { return {s.begin(), s.end()}; }

// The per-node data key: cipher prefix, cluster id, token and tunnel address
// joined by the separators, cut or zero-filled to 32 bytes.
Bytes DataKey(const std::string& cipher, uint32_t cluster, const std::string& token, const std::string& ip) {
  std::string text = cipher.substr(0, 5) + "|" + std::to_string(cluster) + "|" + token + "|" + ip;
  Bytes key(32, 0);
  std::copy_n(text.begin(), std::min<size_t>(32, text.size()), key.begin());
  return key;
}

// Log lines of this process, kept while a test looks at them.
class LogCapture {
 public:
  static testutil::KeptLines& Kept() {
    static testutil::KeptLines kept;
    return kept;
  }
  static void Install() {
    static bool once = [] {
      logs::Register("peer-test-capture", [] { return std::make_unique<testutil::LineWriter>(Kept()); });
      return logs::SetLogger("peer-test-capture").message().empty();
    }();
    ASSERT_TRUE(once);
  }
  static void Clear() {
    std::lock_guard l(Kept().mu);
    Kept().lines.clear();
  }
  static size_t Count(std::string_view needle) {
    std::lock_guard l(Kept().mu);
    size_t n = 0;
    for (const auto& line : Kept().lines) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Waits until `needle` has been logged `times` times.
  static bool WaitFor(std::string_view needle, size_t times = 1, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(needle) >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// The Go tunnel node, started for one test and killed at its end.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    const std::string bin = std::string(TC_BINARY_DIR) + "/tests/node/tunnel-node";
    if (!std::filesystem::exists(bin)) return;
    args.insert(args.begin(), {bin, "-key", kCipher, "-exit-on-stdin-eof"});
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    std::string first = ReadLine(10s);
    auto colon = first.rfind(':');
    if (first.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
      host_ = first.substr(13, colon - 13);
      if (host_.size() > 1 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
      port_ = std::stoi(first.substr(colon + 1));
    }
  }
  ~NodeProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  bool ok() const { return port_ > 0; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // The next line the node prints (a handshake as JSON), or "" after the time-out.
  std::string ReadLine(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof(buf));
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string pending_, host_;
  int port_ = 0;
};

// Packets the callback received, copied, and the end notices.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> packets;
  size_t count = 0;
  std::vector<std::string> ends;
  std::vector<std::chrono::steady_clock::time_point> endTimes;

  PacketCallback Callback() {
    return [this](std::span<const uint8_t> p, const base::Error& err) {
      std::lock_guard l(mu);
      if (err) {
        ends.push_back(err.message());
        endTimes.push_back(std::chrono::steady_clock::now());
      } else {
        packets.emplace_back(p.begin(), p.end());
        count++;
      }
      cv.notify_all();
    };
  }
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return pred(); });
  }
};

struct Link {
  uint32_t cluster = 7;
  std::string token = "tok-123";
  std::string ip = "10.8.0.2";
  std::string email = "user@example.com";
  Bytes key = AsBytes(kCipher);
  PeerOptions options = Quick();

  static PeerOptions Quick() {
    PeerOptions o;
    o.retryPause = 200ms;
    o.sampleInterval = 100ms;
    return o;
  }
  std::shared_ptr<PeerConn> Make(const std::string& host, int port) const {
    return NewPeerConnTCP(cluster, Node{host, port, kCipher}, token, ip, email, key,
                          DataKey(kCipher, cluster, token, ip), options);
  }
  common::ChaCha20Poly1305 Sealer() const { return common::ChaCha20Poly1305(DataKey(kCipher, cluster, token, ip)); }
};

// Starts a peer's connect loop and closes it at the end.
class Running {
 public:
  explicit Running(std::shared_ptr<PeerConn> p) : peer(std::move(p)) { peer->Start(); }
  ~Running() { Stop(); }
  // Closes the peer and returns how long the loop took to end.
  std::chrono::milliseconds Stop() {
    auto t0 = std::chrono::steady_clock::now();
    peer->Close();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  std::shared_ptr<PeerConn> peer;
};

// Sums of all samples taken so far.
std::pair<uint64_t, uint64_t> Totals(const PeerConn& peer) {
  uint64_t in = 0, out = 0;
  for (const auto& r : peer.trafficRecorder()->GetRecentRecords()) in += r.InBytes, out += r.OutBytes;
  return {in, out};
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

#define START_NODE(var, ...)                              \
  NodeProcess var(std::vector<std::string>{__VA_ARGS__}); \
  if (!var.ok()) GTEST_SKIP() << "the Go tunnel node (build/tests/node/tunnel-node) did not start"

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install();
    LogCapture::Clear();
  }
};

TEST(PeerAddressTest, DialAddress) {
  struct {
    std::string ip, want;
  } cases[] = {
      {"fe80::1", "[fe80::1]:443"},
      {"[fe80::1]", "[fe80::1]:443"},
      {"10.1.2.3", "10.1.2.3:443"},
      {"node.example.com", "node.example.com:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialAddress(c.ip, 443), c.want);
}

TEST_F(PeerTest, HandshakeThenPacketsBothWaysInOrder) {
  START_NODE(node, "-mode", "echo");
  Link s;
  Received got;
  auto peer = s.Make(node.host(), node.port());
  peer->OnData(got.Callback());
  Running run(peer);

  EXPECT_EQ(node.ReadLine(10s),
            R"({"identity":"tok-123","internal_ip":"10.8.0.2","cluster_id":7,"email":"user@example.com",)"
            R"("goos":"","goarch":""})");

  // The handshake line is printed before the stream is stored: wait for it.
  auto sealer = s.Sealer();
  std::mt19937 rng(42);
  std::vector<Bytes> sent;
  uint64_t inBytes = 0, outBytes = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The first packet is empty: it comes back as an empty packet and adds 0.
  while (peer->Write(common::TunnelPacket::EncodeV2({}, sealer)).err.Is(kErrPeerDisconnected)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(got.WaitUntil([&] { return got.count == 1; }));
  EXPECT_TRUE(got.packets.front().empty());
  got.packets.clear();
  outBytes += 36;

  for (int i = 0; i < 10000; i++) {
    Bytes p(20 + rng() % (2048 - 20 + 1));
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    p[0] = 0x45;
    p[9] = 17;  // not ICMP: the node sends it back unchanged
    auto frame = common::TunnelPacket::EncodeV2(p, sealer);
    ASSERT_EQ(frame.size(), p.size() + 36);
    auto [n, err] = peer->Write(frame);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(n, frame.size());
    inBytes += p.size(), outBytes += frame.size();
    sent.push_back(std::move(p));
  }
  // Frames written together, more than one multiplexer frame holds (a
  // super-packet's worth), arrive as the packets they carry, in order too.
  for (int round = 0; round < 20; round++) {
    Bytes frames;
    for (int i = 0; i < 48; i++) {
      Bytes p(1300 + rng() % 101);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
      p[0] = 0x45;
      p[9] = 17;
      auto f = common::TunnelPacket::EncodeV2(p, sealer);
      frames.insert(frames.end(), f.begin(), f.end());
      inBytes += p.size();
      sent.push_back(std::move(p));
    }
    auto [n, err] = peer->WriteFrames(frames);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(n, frames.size());
    outBytes += frames.size();
  }
  // Frames sealed right into the link's send queue, several at a time and
  // sometimes with room to spare, arrive as the packets they carry, in order.
  for (int round = 0; round < 200; round++) {
    std::vector<Bytes> packets(1 + rng() % 12);
    size_t room = round % 4 == 0 ? 500 : 0;
    for (auto& p : packets) {
      p.resize(20 + rng() % 1400);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
      p[0] = 0x45;
      p[9] = 17;
      room += p.size() + common::kDataOverhead;
    }
    size_t filled = 0;
    auto [n, err] = peer->WriteFilled(room, [&](std::span<uint8_t> out) {
      for (const auto& p : packets) filled += common::TunnelPacket::EncodeV2To(p, sealer, out.subspan(filled)).size();
      return filled;
    });
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(n, filled);
    outBytes += filled;
    for (auto& p : packets) {
      inBytes += p.size();
      sent.push_back(std::move(p));
    }
  }
  ASSERT_TRUE(got.WaitUntil([&] { return got.count == 1 + sent.size(); })) << got.count;
  for (size_t i = 0; i < sent.size(); i++) ASSERT_EQ(got.packets[i], sent[i]) << "packet " << i;

  // The samples add up to the payload bytes received and the frame bytes sent.
  auto totals = [&] { return Totals(*peer); };
  deadline = std::chrono::steady_clock::now() + 5s;
  while (totals() != std::make_pair(inBytes, outBytes) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(totals(), std::make_pair(inBytes, outBytes));
  EXPECT_FALSE(peer->IsClose());
  EXPECT_LT(run.Stop(), 2s);  // closing the stream ends the read loop and the connect loop
  EXPECT_TRUE(peer->IsClose());
  EXPECT_TRUE(got.WaitUntil([&] { return got.ends.size() == 1; }));
}

// A link that takes one frame per write, as the relay's test links do.
class OneFramePeer final : public Peer {
 public:
  void Start() override {}
  void OnData(PacketCallback) override {}
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (writes.size() == failAt) return {0, base::Error("write fails")};
    writes.emplace_back(buf.begin(), buf.end());
    return {buf.size(), {}};
  }
  void Close() override {}
  bool IsClose() const override { return false; }
  const std::shared_ptr<TrafficRecorder>& trafficRecorder() const override { return recorder; }

  std::vector<Bytes> writes;
  size_t failAt = SIZE_MAX;
  std::shared_ptr<TrafficRecorder> recorder;
};

// Frames filled for a link without a send queue of its own are made aside
// and go as WriteFrames sends them; nothing filled writes nothing.
TEST(PeerWriteFilled, FramesMadeAsideGoOneWriteEach) {
  const Bytes a(common::kHeaderSize + 5, 1), b(common::kHeaderSize + 700, 2);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  both[6] = 0, both[7] = 5;  // the body lengths in the frame headers
  both[a.size() + 6] = 700 >> 8, both[a.size() + 7] = 700 & 0xff;
  OneFramePeer p;
  auto [n, err] = p.WriteFilled(both.size() + 100, [&](std::span<uint8_t> room) {
    std::copy(both.begin(), both.end(), room.begin());
    return both.size();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(n, both.size());
  ASSERT_EQ(p.writes.size(), 2u);
  EXPECT_EQ(p.writes[0], Bytes(both.begin(), both.begin() + a.size()));
  EXPECT_EQ(p.writes[1], Bytes(both.begin() + a.size(), both.end()));
  auto none = p.WriteFilled(100, [](std::span<uint8_t>) { return size_t{0}; });
  EXPECT_EQ(none.value, 0u);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(p.writes.size(), 2u);
}

// Frames written together to a link without a write of its own for them go
// one Write each, by the lengths in their headers, until one fails.
TEST(PeerWriteFrames, OneWritePerFrameUntilAFailure) {
  auto frame = [](size_t body, uint8_t fill) {
    Bytes f(common::kHeaderSize + body, fill);
    f[6] = static_cast<uint8_t>(body >> 8), f[7] = static_cast<uint8_t>(body);
    return f;
  };
  const Bytes a = frame(300, 1), b = frame(0, 2), c = frame(1500, 3);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  struct Case {
    const char* name;
    Bytes frames;
    size_t failAt;
    std::vector<Bytes> writes;
    size_t written;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"three", all, SIZE_MAX, {a, b, c}, all.size(), false},
      {"one", c, SIZE_MAX, {c}, c.size(), false},
      {"empty is one empty write", {}, SIZE_MAX, {Bytes{}}, 0, false},
      {"second fails", all, 1, {a}, a.size(), true},
      {"cut short",
       Bytes(all.begin(), all.end() - 10),
       SIZE_MAX,
       {a, b, Bytes(c.begin(), c.end() - 10)},
       all.size() - 10,
       false},
  };
  for (const auto& cs : cases) {
    OneFramePeer p;
    p.failAt = cs.failAt;
    auto [n, err] = p.WriteFrames(cs.frames);
    EXPECT_EQ(p.writes, cs.writes) << cs.name;
    EXPECT_EQ(n, cs.written) << cs.name;
    EXPECT_EQ(static_cast<bool>(err), cs.fails) << cs.name;
  }
}

TEST_F(PeerTest, IPv6LiteralIsBracketed) {
  START_NODE(node, "-mode", "echo", "-listen", "[::1]:0");
  Link s;
  Running run(s.Make("::1", node.port()));
  EXPECT_NE(node.ReadLine(10s).find("\"identity\":\"tok-123\""), std::string::npos);
}

TEST_F(PeerTest, NodeClosingTheStreamMeansReconnect) {
  START_NODE(node, "-mode", "close-after", "-count", "2");
  Link s;
  s.options.retryPause = 1s;  // room to write on the old stream before the new one
  Received got;
  auto peer = s.Make(node.host(), node.port());
  peer->OnData(got.Callback());
  Running run(peer);
  ASSERT_FALSE(node.ReadLine(10s).empty());
  EXPECT_EQ(peer->Failures(), 0u);
  auto sealer = s.Sealer();
  for (int i = 0; i < 2; i++) {
    Bytes p(100, static_cast<uint8_t>(i));
    while (peer->Write(common::TunnelPacket::EncodeV2(p, sealer)).err) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(got.WaitUntil([&] { return got.ends.size() == 1; }));
  EXPECT_EQ(got.count, 2u);
  EXPECT_EQ(got.ends[0], "EOF");
  EXPECT_TRUE(LogCapture::WaitFor("decode packet fail: EOF"));
  std::string reconnect = "reconnect node  " + node.host() + " " + std::to_string(node.port());
  EXPECT_TRUE(LogCapture::WaitFor(reconnect)) << reconnect;
  EXPECT_EQ(peer->Failures(), 1u);  // the lost connection

  // The same stream is still the current one until the new handshake is in:
  // writes fail with its own error, not "peer is disconnected".
  auto [n, err] = peer->Write(common::TunnelPacket::EncodeV2(Bytes(20), sealer));
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Is(kErrPeerDisconnected));
  // That failed frame still counts as sent; "peer is disconnected" ones did not.
  const auto want = std::make_pair(uint64_t{2 * 100}, uint64_t{2 * 136 + 56});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Totals(*peer) != want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Totals(*peer), want);

  // A new connection, with the same handshake, after the pause.
  EXPECT_NE(node.ReadLine(10s).find("\"identity\":\"tok-123\""), std::string::npos);
  auto gap = std::chrono::steady_clock::now() - got.endTimes[0];
  EXPECT_GE(gap, s.options.retryPause);
  EXPECT_EQ(LogCapture::Count("decode packet fail"), 1u);
  EXPECT_EQ(peer->Failures(), 1u);  // the new connection is no failure
}

TEST_F(PeerTest, KeepAliveEndsASilentLink) {
  START_NODE(node, "-mode", "silent");
  Link s;
  s.options.smux.keep_alive_interval = 100ms;
  s.options.smux.keep_alive_timeout = 300ms;
  Received got;
  auto peer = s.Make(node.host(), node.port());
  peer->OnData(got.Callback());
  Running run(peer);
  ASSERT_FALSE(node.ReadLine(10s).empty());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(got.WaitUntil([&] { return got.ends.size() == 1; }, 10s));
  auto silentFor = got.endTimes[0] - t0;
  EXPECT_LT(silentFor, 2s);
  EXPECT_EQ(got.count, 0u);
  EXPECT_FALSE(node.ReadLine(10s).empty());  // and it connects again
}

TEST_F(PeerTest, WrongLengthHandshakeKeyRetriesWithoutAStream) {
  START_NODE(node, "-mode", "echo");
  Link s;
  s.key = Bytes(16, 'k');
  auto peer = s.Make(node.host(), node.port());
  Running run(peer);
  EXPECT_TRUE(LogCapture::WaitFor("open stream fail: chacha20poly1305: bad key length", 3));
  EXPECT_TRUE(peer->Write(Bytes(36)).err.Is(kErrPeerDisconnected));
  EXPECT_EQ(node.ReadLine(100ms), "");  // the node never got a handshake
}

TEST_F(PeerTest, UnusableMultiplexerSettingsRetryWithoutAStream) {
  START_NODE(node, "-mode", "echo");
  Link s;
  s.options.smux.keep_alive_timeout = 1ms;  // shorter than the interval
  auto peer = s.Make(node.host(), node.port());
  Running run(peer);
  EXPECT_TRUE(
      LogCapture::WaitFor("initial client fail: keep-alive timeout must be larger than keep-alive interval", 2));
  EXPECT_TRUE(peer->Write(Bytes(36)).err.Is(kErrPeerDisconnected));
}

TEST_F(PeerTest, CloseWhileUnreachableEndsAtOnce) {
  Link s;
  s.options.retryPause = 3s;  // the product's pause: Close must not wait for it
  auto peer = s.Make("127.0.0.1", ClosedPort());
  EXPECT_TRUE(peer->Write(Bytes(36)).err.Is(kErrPeerDisconnected));
  Running run(peer);
  ASSERT_TRUE(LogCapture::WaitFor("dial server fail: dial tcp 127.0.0.1:"));
  EXPECT_TRUE(peer->Write(Bytes(36)).err.Is(kErrPeerDisconnected));
  // Samples are taken while nothing was ever reached; a failed write counts nothing.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (peer->trafficRecorder()->GetRecentRecords().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto records = peer->trafficRecorder()->GetRecentRecords();
  ASSERT_GE(records.size(), 2u);
  for (const auto& r : records)
    EXPECT_EQ(std::make_pair(r.InBytes, r.OutBytes), std::make_pair(uint64_t{0}, uint64_t{0}));

  auto dials = LogCapture::Count("dial server fail");
  EXPECT_LT(run.Stop(), 500ms);
  EXPECT_TRUE(peer->IsClose());
  EXPECT_EQ(LogCapture::Count("dial server fail"), dials);
  EXPECT_EQ(peer->Failures(), dials);  // each failed attempt counts once
  auto after = peer->trafficRecorder()->GetRecentRecords().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer->trafficRecorder()->GetRecentRecords().size(), after);  // the sampler ended
  peer->Close();                                                         // a second Close does nothing
}

// A loopback listener whose accept queue is full: the kernel drops further
// connection requests, so a dial to it hangs until its time-out.
class FullListener {
 public:
  FullListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Queued and never accepted; with a backlog of 0 the first one fills the queue.
    for (int& fd : queued_) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    std::this_thread::sleep_for(100ms);
  }
  ~FullListener() {
    for (int fd : queued_) close(fd);
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = socket(AF_INET, SOCK_STREAM, 0);
  int queued_[2] = {-1, -1};
  int port_ = 0;
};

TEST_F(PeerTest, CloseDuringAHangingDialEndsAtOnce) {
  FullListener full;
  ASSERT_NE(full.port(), 0);
  Link s;
  s.options.dialTimeout = 10s;  // the product's: Close must not wait for it
  auto peer = s.Make("127.0.0.1", full.port());
  Running run(peer);
  std::this_thread::sleep_for(300ms);  // the dial is under way
  EXPECT_EQ(LogCapture::Count("dial server fail"), 0u) << "the dial did not hang";
  EXPECT_LT(run.Stop(), 1s);
  EXPECT_TRUE(peer->Write(Bytes(36)).err.Is(kErrPeerDisconnected));
}

TEST_F(PeerTest, FloodLargerThanTheReceiveBufferArrivesWhole) {
  const int count = 4000, size = 1400;  // 5.6 MB, beyond the 4 MiB session buffer
  START_NODE(node, "-mode", "burst", "-count", std::to_string(count), "-size", std::to_string(size));
  Link s;
  std::atomic<int> seen{0};
  std::atomic<bool> bad{false};
  auto peer = s.Make(node.host(), node.port());
  peer->OnData([&](std::span<const uint8_t> p, const base::Error& err) {
    if (err) return;
    int i = seen.load();
    // A slow start lets the node fill the whole receive budget first.
    if (i == 0) std::this_thread::sleep_for(1s);
    uint32_t seq = uint32_t{p[28]} << 24 | uint32_t{p[29]} << 16 | uint32_t{p[30]} << 8 | p[31];
    if (p.size() != size_t(size) || seq != uint32_t(i) || p[size - 1] != uint8_t(size - 1)) bad = true;
    seen++;
  });
  Running run(peer);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (seen < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), count);
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(LogCapture::Count("decode packet fail"), 0u);
}

// A node the test speaks for byte by byte: it takes the client's stream and
// handshake, then sends what the test gives it as smux PSH frames of that
// stream, each its own write.
class RawNode {
 public:
  RawNode() {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(lfd_, 1) == 0 &&
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RawNode() {
    if (fd_ >= 0) close(fd_);
    close(lfd_);
  }
  int port() const { return port_; }

  // Accepts the client and reads its SYN and its handshake frame.
  bool Accept() {
    fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Bytes syn = Receive(8);
    if (syn.size() != 8 || syn[1] != 0) return false;
    sid_ = uint32_t{syn[4]} | uint32_t{syn[5]} << 8 | uint32_t{syn[6]} << 16 | uint32_t{syn[7]} << 24;
    Bytes psh = Receive(8);
    return psh.size() == 8 &&
           Receive(size_t{psh[2]} | size_t{psh[3]} << 8).size() == (size_t{psh[2]} | size_t{psh[3]} << 8);
  }
  // Sends stream bytes in PSH frames of 30000 bytes (the last one shorter).
  void SendAll(std::span<const uint8_t> stream) {
    for (size_t off = 0; off < stream.size(); off += 30000) Send(2, stream.subspan(off, std::min<size_t>(30000, stream.size() - off)));
  }
  // One PSH frame (cmd 2) or FIN (cmd 1) of the client's stream.
  void Send(uint8_t cmd, std::span<const uint8_t> payload) {
    Bytes f = {1,
               cmd,
               uint8_t(payload.size()),
               uint8_t(payload.size() >> 8),
               uint8_t(sid_),
               uint8_t(sid_ >> 8),
               uint8_t(sid_ >> 16),
               uint8_t(sid_ >> 24)};
    f.insert(f.end(), payload.begin(), payload.end());
    for (size_t off = 0; off < f.size();) {
      ssize_t n = send(fd_, f.data() + off, f.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

 private:
  Bytes Receive(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }
  int lfd_ = -1, fd_ = -1;
  int port_ = 0;
  uint32_t sid_ = 0;
};

struct SplitCase {
  const char* name;
  std::vector<size_t> pieces;  // sizes of the PSH frames the frames are cut into, repeated
  size_t packet;               // bytes of each packet
  int count;                   // packets
  size_t tail;                 // bytes (at most 136) of one more frame sent before the end of the stream
  const char* end;             // the end the read loop logs
  size_t later = 0;            // bytes of each packet after the first tenth; 0: the same
  int bad = -1;                // the packet whose frame does not open (its tag spoilt); none: -1
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class PeerSplitTest : public ::testing::TestWithParam<SplitCase> {
 protected:
  void SetUp() override {
    LogCapture::Install();
    LogCapture::Clear();
  }
};

// Tunnel frames reach the client cut anywhere: inside a header, right after
// it, inside the body, several in one read. Every whole frame comes out once,
// whole and in order; a run's last packet never says that more follow; a
// frame cut off by the end of the stream is reported as the end it is. A
// frame that does not open, early or deep inside long runs (opened on several
// threads, delivered beside the connection's thread, later runs already
// read), ends the stream there: the packets before it come, none after it.
TEST_P(PeerSplitTest, FramesCutAnywhereArriveWholeAndInOrder) {
  const SplitCase& c = GetParam();
  RawNode node;
  ASSERT_GT(node.port(), 0);
  Link s;
  std::mutex mu;
  std::vector<Bytes> got;
  std::vector<bool> more;
  std::vector<std::string> ends;
  auto peer = s.Make("127.0.0.1", node.port());
  peer->OnData([&](std::span<const uint8_t> p, const base::Error& err) {
    std::lock_guard l(mu);
    if (err) {
      ends.push_back(err.message());
    } else {
      // A slow first packet lets the stream fill up behind it, so that later
      // reads leave more behind: the long runs are then opened on several threads.
      if (got.empty() && c.count > 100) std::this_thread::sleep_for(300ms);
      // A slow packet before the bad one lets the runs after it be read and
      // handed over before it is found.
      if (c.bad > 0 && got.size() + 1 == size_t(c.bad)) std::this_thread::sleep_for(200ms);
      got.emplace_back(p.begin(), p.end());
      more.push_back(MorePacketsFollow());
    }
  });
  Running run(peer);
  ASSERT_TRUE(node.Accept());

  auto sealer = s.Sealer();
  std::vector<Bytes> sent;
  Bytes stream;
  for (int i = 0; i < c.count; i++) {
    Bytes p(c.later > 0 && i >= c.count / 10 ? c.later : c.packet);
    for (size_t k = 0; k < p.size(); k++) p[k] = uint8_t(i * 31 + k);
    p[0] = 0x45;
    p[1] = uint8_t(i), p[2] = uint8_t(i >> 8);  // its number: the order shows
    auto f = common::TunnelPacket::EncodeV2(p, sealer);
    if (i == c.bad) f.back() ^= 0x01;
    stream.insert(stream.end(), f.begin(), f.end());
    sent.push_back(std::move(p));
  }
  if (c.bad >= 0) sent.resize(size_t(c.bad));
  for (size_t off = 0, i = 0; off < stream.size(); i++) {
    const size_t n = std::min(c.pieces[i % c.pieces.size()], stream.size() - off);
    node.Send(2, {stream.data() + off, n});
    off += n;
    if (c.count <= 100) std::this_thread::sleep_for(1ms);  // each piece its own read, mostly
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  auto count = [&] {
    std::lock_guard l(mu);
    return got.size();
  };
  while (count() < sent.size() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(more.back()) << "the last packet was held for more that does not come";
  }
  if (c.tail > 0) {
    Bytes f = common::TunnelPacket::EncodeV2(Bytes(100, 0x45), sealer);
    node.Send(2, {f.data(), c.tail});
  }
  if (c.bad < 0) node.Send(1, {});
  EXPECT_TRUE(LogCapture::WaitFor(std::string("decode packet fail: ") + c.end));
  // The line is logged before the end reaches the callback.
  EXPECT_TRUE(testutil::Eventually([&] {
    std::lock_guard l(mu);
    return !ends.empty();
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(ends, std::vector<std::string>{"EOF"});
}

INSTANTIATE_TEST_SUITE_P(Cuts, PeerSplitTest,
                         ::testing::Values(SplitCase{"ByteByByte", {1}, 40, 12, 0, "EOF"},
                                           SplitCase{"InsideHeaders", {3, 5, 60}, 60, 12, 3, "unexpected EOF"},
                                           SplitCase{"RightAfterHeaders", {8, 88}, 60, 12, 8, "EOF"},
                                           SplitCase{"InsideBodies", {700, 1500}, 1000, 12, 20, "unexpected EOF"},
                                           SplitCase{"ManyInOneRead", {30000}, 1400, 12, 0, "EOF"},
                                           SplitCase{"LargestPackets", {32768}, 65000, 12, 0, "EOF"},
                                           // Long runs are opened on several threads at once.
                                           SplitCase{"LongRunsOfSmallPackets", {30000, 29999}, 40, 8000, 0, "EOF"},
                                           SplitCase{"LongRunsOfLargePackets", {32768}, 1400, 600, 0, "EOF"},
                                           // Runs of few large frames first, then runs of many small ones.
                                           SplitCase{"LongRunsGrowing", {32768}, 1400, 8000, 0, "EOF", 40},
                                           SplitCase{"BadFrameEarly", {30000}, 40, 8000, 0, common::kErrAuthFailed.data(), 0, 3},
                                           SplitCase{"BadFrameInLongRuns", {30000}, 40, 8000, 0, common::kErrAuthFailed.data(), 0, 2500},
                                           SplitCase{"BadFrameLast", {30000}, 40, 8000, 0, common::kErrAuthFailed.data(), 0, 7999}),
                         [](const auto& info) { return std::string(info.param.name); });

// The frames of `count` numbered 40-byte packets, back to back; the packets
// go to *sent.
Bytes NumberedFrames(const common::ChaCha20Poly1305& sealer, int count, std::vector<Bytes>* sent) {
  Bytes stream;
  for (int i = 0; i < count; i++) {
    Bytes p(40, uint8_t(i));
    p[0] = 0x45;
    p[1] = uint8_t(i), p[2] = uint8_t(i >> 8);
    auto f = common::TunnelPacket::EncodeV2(p, sealer);
    stream.insert(stream.end(), f.begin(), f.end());
    sent->push_back(std::move(p));
  }
  return stream;
}

// A callback that closes the peer while a long run of packets is being
// handed over (the stream holds more behind it, so the run goes to the thread
// that delivers beside the connection's): Close returns at once, the packets
// before it came whole and in order, and the read loop still ends with its
// end notice. Whether the closing packet's run went to that thread depends on
// how much the stream held at that read, so a round where the connection
// delivered it itself is tried again.
TEST(PeerCloseFromCallback, DuringALongRunEndsAtOnce) {
  LogCapture::Install();
  const int count = 8000, closeAt = 2000;
  bool handedOver = false;
  for (int round = 0; round < 5 && !handedOver; round++) {
    RawNode node;
    ASSERT_GT(node.port(), 0);
    Link s;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> got;
    bool closeReturned = false;
    std::thread::id closer, ender;
    auto peer = s.Make("127.0.0.1", node.port());
    peer->OnData([&](std::span<const uint8_t> p, const base::Error& err) {
      std::unique_lock l(mu);
      if (err) {
        ender = std::this_thread::get_id();
        cv.notify_all();
        return;
      }
      // A slow first packet lets the stream fill up behind it.
      if (got.empty()) std::this_thread::sleep_for(300ms);
      got.emplace_back(p.begin(), p.end());
      if (got.size() != size_t(closeAt)) return;
      closer = std::this_thread::get_id();
      l.unlock();
      peer->Close();
      l.lock();
      closeReturned = true;
      cv.notify_all();
    });
    Running run(peer);
    ASSERT_TRUE(node.Accept());
    std::vector<Bytes> sent;
    node.SendAll(NumberedFrames(s.Sealer(), count, &sent));
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return closeReturned; })) << "Close from the callback did not return";
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return ender != std::thread::id(); })) << "no end notice";
    EXPECT_TRUE(peer->IsClose());
    handedOver = closer != ender;
    ASSERT_GE(got.size(), size_t(closeAt));
    ASSERT_LE(got.size(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
    l.unlock();
    // The loop, let go by Close, ends on its own before the peer goes.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(handedOver) << "the run was never handed over beside the connection's thread";
}

// Writers, Close and the reconnect loop at once: the node closes its stream
// after every few frames, so streams are replaced while writers use them.
TEST(PeerConcurrency, WriteCloseAndReconnect) {
  LogCapture::Install();
  for (int round = 0; round < 3; round++) {
    START_NODE(node, "-mode", "close-after", "-count", "5");
    Link s;
    s.options.retryPause = 20ms;
    s.options.sampleInterval = 5ms;
    auto peer = s.Make(node.host(), node.port());
    std::atomic<int> packets{0};
    peer->OnData([&](std::span<const uint8_t>, const base::Error& err) {
      if (!err) packets++;
    });
    Running run(peer);
    auto sealer = s.Sealer();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
      writers.emplace_back([&] {
        Bytes frame = common::TunnelPacket::EncodeV2(Bytes(200, 0x45), sealer);
        while (!stop) {
          peer->Write(frame);
          std::this_thread::yield();
        }
      });
    }
    std::thread swapper([&] {
      while (!stop) {
        peer->OnData([&](std::span<const uint8_t>, const base::Error& err) {
          if (!err) packets++;
        });
        std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 200 * round));
    std::thread closer([&] { peer->Close(); });
    peer->Close();
    closer.join();
    EXPECT_TRUE(peer->IsClose());
    stop = true;
    for (auto& t : writers) t.join();
    swapper.join();
    EXPECT_LT(run.Stop(), 2s);
    EXPECT_TRUE(peer->Write(Bytes(36)).err);
    EXPECT_GT(packets.load(), 0);
  }
}

}  // namespace
}  // namespace core
