// The test node's tunnel modes, driven through our smux client: the sealed
// handshake, the data key it derives, and the packets it sends back. Other
// tests rely on these modes, so they are checked here with independent sealing.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>

#include <thread>

#include <chrono>
#include <optional>

#include "smux_fixtures.h"

namespace {

using namespace smux_test;
using Bytes = std::vector<uint8_t>;

const std::string kDefaultCipher = "7e3a9c1f5b2d8a4e6c0f3b7d9e1a5c2f";

Bytes Seal(const std::string& key, uint8_t cmd, const Bytes& plain) {
  Bytes frame = {0x98, 0x65, 0x32, 0x12, 2, cmd, 0, 0};
  uint16_t body = static_cast<uint16_t>(12 + plain.size() + 16);
  frame[6] = uint8_t(body >> 8), frame[7] = uint8_t(body);
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 7; i >= 0; --i) frame.push_back(uint8_t(now >> (8 * i)));
  frame.resize(frame.size() + 4);
  RAND_bytes(frame.data() + 16, 4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                     frame.data() + 8);
  Bytes out(plain.size() + 16);
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  frame.insert(frame.end(), out.begin(), out.end());
  return frame;
}

// Reads one sealed frame of the given command and opens it; empty on failure.
std::optional<Bytes> ReadSealed(platform::smux::Stream& s, const Bytes& key, uint8_t cmd) {
  Bytes header, body;
  if (ReadExactly(s, header, 8) || header[0] != 0x98 || header[4] != 2 || header[5] != cmd) return std::nullopt;
  if (ReadExactly(s, body, size_t(header[6]) << 8 | header[7]) || body.size() < 28) return std::nullopt;
  const size_t n = body.size() - 28;
  Bytes plain(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), body.data());
  int len = 0;
  EVP_DecryptUpdate(ctx, plain.data(), &len, body.data() + 12, static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, body.data() + 12 + n);
  bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

Bytes DataKey(const std::string& cipher, const std::string& text_after_cipher) {
  std::string text = cipher.substr(0, 5) + text_after_cipher;
  Bytes key(32, 0);
  std::copy_n(text.begin(), std::min<size_t>(32, text.size()), key.begin());
  return key;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo request from 10.7.0.2 to 10.0.0.1 with an 8-byte payload.
Bytes EchoRequest() {
  Bytes p = {0x45, 0, 0, 36, 0, 1, 0, 0, 64, 1, 0,   0,   10,  7,   0,   2,   10,  0,
             0,    1, 8, 0,  0, 0, 0, 1, 0,  1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  uint16_t c = Checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  c = Checksum(p.data() + 20, 16);
  p[22] = uint8_t(c >> 8), p[23] = uint8_t(c);
  return p;
}

const std::string kHandshake =
    R"({"identity":"tok\u003cen","internal_ip":"10.7.0.2","cluster_id":7,"email":"a@b.c","goos":"","goarch":""})";

// The node reads our sealed handshake, prints it, and then answers pings under
// the data key it derived; other packets come back as they were.
TEST(SmuxNodeConcurrency, EchoModeUsesTheDerivedDataKey) {
  struct Case {
    std::vector<std::string> flags;
    std::string handshake_key;
    std::string after_cipher;  // data-key text after the cipher's first five bytes
  };
  const std::string own = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {{"-key", own}, own, "|7|tok<en|10.7.0.2"},
      {{"-key", "abc"}, kDefaultCipher, "|7|tok<en|10.7.0.2"},
      {{"-key", own, "-separators", "#:;"}, own, "#7:tok<en;10.7.0.2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags = {"-mode", "echo"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Node node(flags);
    ASSERT_TRUE(node.ok());
    auto [session, s] = OpenLink(node);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write(Seal(c.handshake_key, 1, Bytes(kHandshake.begin(), kHandshake.end()))));
    EXPECT_EQ(node.ReadLine(5s), kHandshake);
    Bytes key = DataKey(c.handshake_key, c.after_cipher);
    std::string key_text(key.begin(), key.end());

    ASSERT_FALSE(s->Write(Seal(key_text, 2, EchoRequest())));
    auto reply = ReadSealed(*s, key, 2);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 36u);
    EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 16), (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(Bytes(reply->begin() + 16, reply->begin() + 20), (Bytes{10, 7, 0, 2}));
    EXPECT_EQ((*reply)[20], 0);  // echo reply
    EXPECT_EQ(Checksum(reply->data(), 20), 0);
    EXPECT_EQ(Checksum(reply->data() + 20, 16), 0);
    Bytes other = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 7, 0, 2, 10, 0, 0, 1};
    ASSERT_FALSE(s->Write(Seal(key_text, 2, other)));
    EXPECT_EQ(ReadSealed(*s, key, 2), other);
  }
}

TEST(SmuxNodeConcurrency, BurstCloseAfterAndSilent) {
  const std::string k = "0123456789abcdef0123456789abcdef";
  const Bytes key = DataKey(k, "|7|tok<en|10.7.0.2");
  const std::string key_text(key.begin(), key.end());
  {
    Node node({"-mode", "burst", "-key", k, "-count", "3", "-size", "1400"});
    ASSERT_TRUE(node.ok());
    auto [session, s] = OpenLink(node);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write(Seal(k, 1, Bytes(kHandshake.begin(), kHandshake.end()))));
    for (uint8_t seq = 0; seq < 3; ++seq) {
      auto p = ReadSealed(*s, key, 2);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->size(), 1400u);
      EXPECT_EQ(Bytes(p->begin() + 16, p->begin() + 20), (Bytes{10, 7, 0, 2}));
      EXPECT_EQ((*p)[31], seq);
    }
  }
  {
    Node node({"-mode", "close-after", "-key", k, "-count", "1"});
    ASSERT_TRUE(node.ok());
    auto [session, s] = OpenLink(node);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write(Seal(k, 1, Bytes(kHandshake.begin(), kHandshake.end()))));
    ASSERT_FALSE(s->Write(Seal(key_text, 2, EchoRequest())));
    ASSERT_TRUE(ReadSealed(*s, key, 2));
    uint8_t b[8];
    EXPECT_TRUE(s->Read(b).err.Is(base::kEOF));
  }
  {
    // After the handshake a silent node sends nothing, keep-alives included,
    // so our own check closes the session.
    Node node({"-mode", "silent", "-key", k});
    ASSERT_TRUE(node.ok());
    auto [session, s] = OpenLink(node, Timing(100ms, 300ms));
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write(Seal(k, 1, Bytes(kHandshake.begin(), kHandshake.end()))));
    EXPECT_EQ(node.ReadLine(5s), kHandshake);
    uint8_t b[8];
    EXPECT_TRUE(s->Read(b).err);
    EXPECT_TRUE(session->IsClosed());
  }
}

// A network namespace of the test's own, removed again at the end.
class Netns {
 public:
  Netns() : name_("smuxtun" + std::to_string(::getpid())) {
    ok_ = Run({"ip", "netns", "add", name_}) == 0 && Run({"ip", "-n", name_, "link", "set", "lo", "up"}) == 0;
  }
  ~Netns() { Run({"ip", "netns", "del", name_}); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // A socket connected to port on the namespace's loopback. The socket is made
  // by a thread that enters the namespace, so the rest of the test stays outside.
  int Dial(uint16_t port) const {
    int fd = -1;
    std::thread t([&] {
      int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) fd = smux_test::Dial(port);
      if (ns >= 0) ::close(ns);
    });
    t.join();
    return fd;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// tun mode: a ping sealed to the node goes out on its TUN device inside a
// namespace; the kernel's answer comes back sealed to the sender's address.
TEST(SmuxNodeConcurrency, TunModeCarriesPacketsThroughTheDevice) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace";
  const std::string k = "0123456789abcdef0123456789abcdef";
  Node node({"-mode", "tun", "-key", k, "-tun", "tn0", "-tun-addr", "10.201.0.1/24"},
            {"ip", "netns", "exec", ns.name()});
  ASSERT_TRUE(node.ok());
  int fd = ns.Dial(node.port());
  ASSERT_GE(fd, 0);
  auto session = platform::smux::Session::Client(fd);
  ASSERT_TRUE(session);
  auto s = session->OpenStream();
  ASSERT_TRUE(s);
  const std::string hs =
      R"({"identity":"t","internal_ip":"10.201.0.2","cluster_id":1,"email":"","goos":"","goarch":""})";
  ASSERT_FALSE(s->Write(Seal(k, 1, Bytes(hs.begin(), hs.end()))));
  EXPECT_EQ(node.ReadLine(5s), hs);
  const Bytes key = DataKey(k, "|1|t|10.201.0.2");

  Bytes ping = EchoRequest();
  const Bytes src = {10, 201, 0, 2}, dst = {10, 201, 0, 1};
  std::copy(src.begin(), src.end(), ping.begin() + 12);
  std::copy(dst.begin(), dst.end(), ping.begin() + 16);
  ping[10] = ping[11] = 0;
  uint16_t c = Checksum(ping.data(), 20);
  ping[10] = uint8_t(c >> 8), ping[11] = uint8_t(c);
  ASSERT_FALSE(s->Write(Seal(std::string(key.begin(), key.end()), 2, ping)));
  auto reply = ReadSealed(*s, key, 2);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 28u);
  EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 16), dst);
  EXPECT_EQ(Bytes(reply->begin() + 16, reply->begin() + 20), src);
  EXPECT_EQ((*reply)[20], 0);  // echo reply
  EXPECT_EQ(Bytes(reply->end() - 8, reply->end()), Bytes(ping.end() - 8, ping.end()));
}

}  // namespace
