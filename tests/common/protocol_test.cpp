/*
 * Tests the tunnel wire format: frames with an 8-byte header of four magic bytes, a version, a
 * command and a big-endian 16-bit body length. Version 1 bodies are plain; the tests treat other
 * versions as sealed with ChaCha20-Poly1305 (nonce, ciphertext, tag). The tests encode with
 * TunnelPacket and Handshake, then decode through MemReader, which hands out bytes in small chunks
 * like a socket. This checks layout, error texts, how much of the stream each reader consumes and
 * behaviour on garbled input.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../testutil/testutil.h"
#include "base/json.h"
#include "logs/log.h"

namespace common {
namespace {

using Bytes = std::vector<uint8_t>;

// A stream over fixed bytes that hands them out at most `chunk` at a time, as a
// socket would, then ends with `end` (EOF unless told otherwise).
class MemReader : public base::Reader {
 public:
  explicit MemReader(Bytes data, size_t chunk = 7, std::string end = std::string(base::kEOF))
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The end error comes only once every byte has been handed out, so a decoder sees EOF exactly
    // at the stream's end and never together with data.
    if (pos_ == data_.size()) return {0, base::Error(end_)};
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return {n, {}};
  }
  // Bytes not yet read; the tests use this to check that a decoder stops at its frame's end.
  size_t left() const { return data_.size() - pos_; }

 private:
  Bytes data_;
  size_t chunk_;
  std::string end_;
  size_t pos_ = 0;
};

// Messages logged while the capture is alive.
struct LogCapture {
  // The kept lines live in a function-local static, so a log writer registered once can still
  // append to them in later tests.
  static testutil::KeptLines& Kept() {
    static testutil::KeptLines kept;
    return kept;
  }
  static std::vector<std::string>& Lines() { return Kept().lines; }
};

const Bytes kKey(32, 0x11);
const Bytes kOtherKey(32, 0x22);

// The length is written big-endian and cut to 16 bits. For example, 1528 becomes bytes 0x05 and
// 0xF8.
Bytes Header(uint8_t version, uint8_t command, size_t len) {
  return {0x98, 0x65, 0x32, 0x12, version, command, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A fixed byte pattern (i*7+3, wrapping at 256), so a decoded payload can be compared byte for
// byte with a fresh call.
Bytes Packet(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

struct Decoded {
  Bytes payload;
  base::Error err;
  size_t left = 0;  // bytes of the stream not consumed
};

// Decodes one data frame into a buffer of the maximum body size. The result is cut to the reported
// length, so on error the tests expect it to be empty.
Decoded DecodeData(const Bytes& stream, const Bytes& key = kKey) {
  ChaCha20Poly1305 aead(key);
  MemReader r(stream);
  Bytes buf(kMaxBody);
  auto [n, err] = TunnelPacket::Decode(buf, aead, r);
  buf.resize(n);
  return {buf, err, r.left()};
}

TEST(ProtocolTest, SealedDataFrameLayout) {
  ChaCha20Poly1305 key(kKey);
  auto frame = TunnelPacket::EncodeV2(Packet(1500), key);
  // A sealed body is a 12-byte nonce, the ciphertext and a 16-byte tag: 1500 + 28 = 1528 body
  // bytes, plus the 8-byte header, gives 1536.
  ASSERT_EQ(frame.size(), 1536u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), Header(2, 2, 1528));
  EXPECT_EQ(frame[6], 0x05);
  EXPECT_EQ(frame[7], 0xF8);
  auto d = DecodeData(frame);
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.payload, Packet(1500));

  auto empty = TunnelPacket::EncodeV2({}, key);
  ASSERT_EQ(empty.size(), 36u);
  EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 8), Header(2, 2, 28));
  d = DecodeData(empty);
  EXPECT_FALSE(d.err);
  EXPECT_TRUE(d.payload.empty());

  // Nonces: wall-clock nanoseconds, then random bytes, so two frames of the
  // same packet never share one even within one clock tick.
  auto again = TunnelPacket::EncodeV2(Packet(1500), key);
  EXPECT_NE(Bytes(frame.begin() + 8, frame.begin() + 20), Bytes(again.begin() + 8, again.begin() + 20));
  // The nonce's last four bytes are random. With 64 frames, at most one repeat of those bytes is
  // tolerated.
  std::set<uint32_t> randomParts;
  for (int i = 0; i < 64; i++) {
    auto f = TunnelPacket::EncodeV2({}, key);
    randomParts.insert(uint32_t{f[16]} << 24 | uint32_t{f[17]} << 16 | uint32_t{f[18]} << 8 | f[19]);
  }
  EXPECT_GE(randomParts.size(), 63u);
  uint64_t ns = 0;
  // Nonce bytes 8 to 15 read as a big-endian count of nanoseconds. That count must lie within the
  // ten seconds before now.
  for (int i = 8; i < 16; i++) ns = ns << 8 | frame[i];
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(ns, static_cast<uint64_t>(now.count()));
  EXPECT_GT(ns, static_cast<uint64_t>(now.count()) - 10'000'000'000ull);
}

// The frame built in a reused buffer is the same frame: the buffer's earlier
// content and its spare room change nothing.
TEST(ProtocolTest, SealedDataFrameInPlace) {
  ChaCha20Poly1305 key(kKey);
  Bytes buf(kHeaderSize + kMaxBody, 0xAA);
  for (size_t size : {1500u, 0u, 40u}) {
    auto frame = TunnelPacket::EncodeV2To(Packet(size), key, buf);
    // The frame is a view into the caller's buffer, starting at its first byte, and is only as
    // long as this frame. Its bytes are copied before the next iteration overwrites the buffer.
    ASSERT_EQ(frame.data(), buf.data());
    ASSERT_EQ(frame.size(), size + 36);
    const Bytes copy(frame.begin(), frame.end());
    EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 8), Header(2, 2, size + 28));
    auto d = DecodeData(copy);
    ASSERT_FALSE(d.err) << d.err.message();
    EXPECT_EQ(d.payload, Packet(size));
  }
}

TEST(ProtocolTest, DataFrameReaderCases) {
  ChaCha20Poly1305 key(kKey);
  const Bytes sealed = TunnelPacket::EncodeV2(Packet(100), key);
  // Copies the sealed frame with one byte replaced, so each case alters a single field.
  auto with = [&](size_t at, uint8_t v) {
    Bytes f = sealed;
    f[at] = v;
    return f;
  };
  Handshake hs{"token", "10.0.0.2", 7, "a@b.c", "", ""};
  const Bytes handshake = hs.EncodeV2(key).value;
  ASSERT_FALSE(handshake.empty());

  struct Case {
    std::string name;
    Bytes stream;
    std::string err;  // empty: success
    Bytes payload = {};
    size_t left = 0;
    Bytes key = kKey;
  } cases[] = {
      {"magic last byte, body left unread", with(3, 0x13), "invalid protocol", {}, sealed.size() - 8},
      {"magic first byte", with(0, 0x00), "invalid protocol", {}, sealed.size() - 8},
      {"magic all bytes", Concat({1, 2, 3, 4, 2, 2, 0, 0}, {}), "invalid protocol"},
      {"handshake frame, body left unread", handshake, "invalid tunnel packet", {}, handshake.size() - 8},
      {"command 0", with(5, 0), "invalid tunnel packet", {}, sealed.size() - 8},
      {"plain, 60 bytes, no key needed", Concat(Header(1, 2, 60), Packet(60)), "", Packet(60), 0, Bytes(5, 1)},
      {"plain, empty", Header(1, 2, 0), "", {}},
      {"version 7 is sealed", with(4, 7), "", Packet(100)},
      {"version 0 is sealed", with(4, 0), "", Packet(100)},
      {"sealed body of 11", Concat(Header(2, 2, 11), Bytes(11, 1)), "too short packet"},
      {"sealed body of 12", Concat(Header(2, 2, 12), Bytes(12, 1)), "chacha20poly1305: message authentication failed"},
      {"sealed body of 27", Concat(Header(2, 2, 27), Bytes(27, 1)), "chacha20poly1305: message authentication failed"},
      {"wrong key", sealed, "chacha20poly1305: message authentication failed", {}, 0, kOtherKey},
      {"31-byte key", sealed, "chacha20poly1305: bad key length", {}, 0, Bytes(31, 0x11)},
      {"altered tag", with(sealed.size() - 1, sealed.back() ^ 0x80), "chacha20poly1305: message authentication failed"},
      {"altered nonce", with(9, sealed[9] ^ 1), "chacha20poly1305: message authentication failed"},
      {"nothing", {}, "EOF"},
      {"5 header bytes", Bytes(sealed.begin(), sealed.begin() + 5), "unexpected EOF"},
      {"7 header bytes", Bytes(sealed.begin(), sealed.begin() + 7), "unexpected EOF"},
      {"header only", Bytes(sealed.begin(), sealed.begin() + 8), "EOF"},
      {"half a body", Bytes(sealed.begin(), sealed.begin() + 60), "unexpected EOF"},
      {"two frames: the first only", Concat(sealed, sealed), "", Packet(100), sealed.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeData(c.stream, c.key);
    if (c.err.empty()) {
      ASSERT_FALSE(d.err) << d.err.message();
      EXPECT_EQ(d.payload, c.payload);
    } else {
      EXPECT_EQ(d.err.message(), c.err);
      EXPECT_TRUE(d.payload.empty());
    }
    EXPECT_EQ(d.left, c.left);
  }
}

TEST(ProtocolTest, ReaderErrorsPassThrough) {
  ChaCha20Poly1305 key(kKey);
  auto frame = TunnelPacket::EncodeV2(Packet(40), key);
  // Twenty bytes end inside the nonce. The reader's own error text must come back unchanged rather
  // than be replaced by an EOF message.
  MemReader r(Bytes(frame.begin(), frame.begin() + 20), 7, "read tcp: connection reset by peer");
  Bytes buf(kMaxBody);
  EXPECT_EQ(TunnelPacket::Decode(buf, key, r).err.message(), "read tcp: connection reset by peer");

  Handshake hs;
  MemReader r2({}, 7, "io: read/write on closed pipe");
  EXPECT_EQ(hs.Decode(key, r2).err.message(), "io: read/write on closed pipe");
}

TEST(ProtocolTest, SmallBufferStillTakesAWholeSealedFrame) {
  ChaCha20Poly1305 key(kKey);
  auto frame = TunnelPacket::EncodeV2(Packet(100), key);
  MemReader r(frame);
  // The sealed body of 128 bytes is larger than this buffer. Decoding must still succeed because
  // only the 100 plaintext bytes land in it.
  Bytes buf(100);  // the plaintext fits, the sealed body does not
  auto [n, err] = TunnelPacket::Decode(buf, key, r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(buf, Packet(100));
  EXPECT_EQ(n, 100u);
}

TEST(ProtocolTest, HandshakeJsonAndVersions) {
  Handshake hs{"tok<&>", "10.8.0.2", 4294967295u, "", "", ""};
  auto [sealed, err] = hs.EncodeV2(kKey);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 8), Header(2, 1, sealed.size() - 8));

  // The sealed body opens to the compact JSON with all six keys, in order.
  ChaCha20Poly1305 key(kKey);
  Bytes body(sealed.begin() + 8, sealed.end());
  // The nonce opens the sealed body, and the ciphertext and tag follow it. The plaintext is the
  // body less kSealOverhead.
  std::span<const uint8_t, kNonceSize> nonce(body.data(), kNonceSize);
  Bytes plain(body.size() - kSealOverhead);
  ASSERT_FALSE(key.Open(nonce, std::span(body).subspan(kNonceSize), plain.data()).err);
  EXPECT_EQ(std::string(plain.begin(), plain.end()),
            R"({"identity":"tok\u003c\u0026\u003e","internal_ip":"10.8.0.2","cluster_id":4294967295,)"
            R"("email":"","goos":"","goarch":""})");

  Handshake got;
  MemReader r(sealed);
  auto [v, derr] = got.Decode(key, r);
  ASSERT_FALSE(derr) << derr.message();
  EXPECT_EQ(v, 2);
  EXPECT_EQ(got.Identity, "tok<&>");
  EXPECT_EQ(got.ClusterID, 4294967295u);
  // Decode reports the frame's version and consumes the whole frame.
  EXPECT_EQ(r.left(), 0u);

  // The plain encoder fills the platform into the record itself, and a later
  // sealed encoding carries it too.
  auto [plainFrame, perr] = hs.Encode();
  ASSERT_FALSE(perr);
  EXPECT_EQ(hs.GOOS, "darwin");
  EXPECT_EQ(hs.GOARCH, "amd64");
  EXPECT_EQ(Bytes(plainFrame.begin(), plainFrame.begin() + 8), Header(1, 1, plainFrame.size() - 8));
  EXPECT_EQ(std::string(plainFrame.begin() + 8, plainFrame.end()),
            R"({"identity":"tok\u003c\u0026\u003e","internal_ip":"10.8.0.2","cluster_id":4294967295,)"
            R"("email":"","goos":"darwin","goarch":"amd64"})");
  Handshake fromPlain;
  MemReader r1(plainFrame);
  // A plain handshake decodes with a three-byte key, which is never used.
  EXPECT_EQ(fromPlain.Decode(ChaCha20Poly1305(Bytes(3)), r1).value, 1);  // no key needed
  EXPECT_EQ(fromPlain.GOOS, "darwin");

  Handshake fromV2;
  MemReader r2(hs.EncodeV2(key).value);
  EXPECT_EQ(fromV2.Decode(key, r2).value, 2);
  EXPECT_EQ(fromV2.GOARCH, "amd64");
}

TEST(ProtocolTest, HandshakeReaderCases) {
  ChaCha20Poly1305 key(kKey);
  auto plainFrame = [](const std::string& json) {
    return Concat(Header(1, 1, json.size()), Bytes(json.begin(), json.end()));
  };
  Handshake base{"keep", "10.0.0.9", 1, "keep@x", "", ""};
  struct Case {
    std::string name;
    Bytes stream;
    std::string err;
    uint8_t version = 0;
    // On any error the expected version is 0 and the record stays as it was before Decode.
    Handshake want = {};
  } cases[] = {
      {"unknown key ignored, absent keys kept",
       plainFrame(R"({"email":"e@x","extra":[1,2],"cluster_id":9})"),
       "",
       1,
       {"keep", "10.0.0.9", 9, "e@x", "", ""}},
      {"data frame", TunnelPacket::EncodeV2(Packet(30), key), "invalid handshake", 0, base},
      {"bad magic", Concat({0x98, 0x65, 0x32, 0x13, 1, 1, 0, 0}, {}), "invalid protocol", 0, base},
      {"sealed body of 11", Concat(Header(2, 1, 11), Bytes(11)), "too short encrypt data", 0, base},
      {"sealed body of 20", Concat(Header(2, 1, 20), Bytes(20)), "chacha20poly1305: message authentication failed", 0,
       base},
      {"sealed under another key", Handshake{"x", "", 0, "", "", ""}.EncodeV2(kOtherKey).value,
       "chacha20poly1305: message authentication failed", 0, base},
      {"cluster id of the wrong type", plainFrame(R"({"cluster_id":"7"})"),
       "json: cannot unmarshal string into Go struct field Handshake.cluster_id of type uint32", 0, base},
      {"not JSON", plainFrame("{"), "unexpected end of JSON input", 0, base},
      {"nothing", {}, "EOF", 0, base},
      {"5 header bytes", Bytes{0x98, 0x65, 0x32, 0x12, 2}, "unexpected EOF", 0, base},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake got = base;
    MemReader r(c.stream);
    auto [v, err] = got.Decode(key, r);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(v, c.version);
    // Comparing the JSON encodings covers every field of the record at once.
    EXPECT_EQ(base::EncodeJson(got), base::EncodeJson(c.want));
  }
}

TEST(ProtocolTest, BadKeyLengths) {
  // Routes log output into LogCapture's lines; SetLogger returns no error once the name is
  // registered.
  logs::Register("protocol-test-capture", [] { return std::make_unique<testutil::LineWriter>(LogCapture::Kept()); });
  ASSERT_FALSE(logs::SetLogger("protocol-test-capture"));
  // Lengths just under, just over and well below the 32 bytes this key needs.
  for (size_t len : {16, 31, 33}) {
    SCOPED_TRACE(len);
    Handshake hs{"t", "", 0, "", "", ""};
    auto [frame, err] = hs.EncodeV2(Bytes(len, 1));
    EXPECT_EQ(err.message(), "chacha20poly1305: bad key length");
    EXPECT_TRUE(frame.empty());

    // Both data encoders report a bad key only through the log, one line each, and return an empty
    // frame. The lines are cleared first so exactly those two are counted.
    LogCapture::Lines().clear();
    EXPECT_TRUE(TunnelPacket::EncodeV2(Packet(20), ChaCha20Poly1305(Bytes(len, 1))).empty());
    Bytes buf(100);
    EXPECT_TRUE(TunnelPacket::EncodeV2To(Packet(20), ChaCha20Poly1305(Bytes(len, 1)), buf).empty());
    ASSERT_EQ(LogCapture::Lines().size(), 2u);
    for (const auto& line : LogCapture::Lines()) {
      EXPECT_NE(line.find("encrypt data fail: chacha20poly1305: bad key length"), std::string::npos) << line;
    }
  }
}

// Truncated and garbled frames of every kind: the readers answer with an
// error, never read past the frame and never crash (this runs under ASan).
TEST(ProtocolTest, RandomGarbledFrames) {
  std::mt19937 rng(20261212);
  ChaCha20Poly1305 key(kKey);
  Bytes buf(kMaxBody);
  for (int i = 0; i < 3000; i++) {
    Bytes pkt(rng() % 2049);
    for (auto& b : pkt) b = static_cast<uint8_t>(rng());
    Bytes frame = (i % 5 == 0) ? Handshake{std::string(pkt.size(), 'x'), "", 0, "", "", ""}.EncodeV2(key).value
                               : TunnelPacket::EncodeV2(pkt, key);
    // The kind is taken from the frame before it is garbled, so each frame goes to the reader for
    // the kind it was built as.
    const bool isData = frame[5] == cmdData;
    Bytes f = frame;
    std::string how;
    switch (rng() % 3) {
      case 0:  // truncated
        // rng() % size is always below the frame's size, so each truncation drops at least one
        // byte, and sometimes all of them.
        f.resize(rng() % frame.size());
        how = "truncated";
        break;
      case 1: {  // one or more bytes flipped, but never the version byte
        int flips = 1 + rng() % 3;
        for (int k = 0; k < flips; k++) {
          size_t at = rng() % f.size();
          // A version byte turned into 1 would make the body plain and unauthenticated, so a
          // garbled data frame could decode without error.
          if (at == 4) at = 5;
          f[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        how = "flipped";
        break;
      }
      default:  // random bytes after a valid header start
        // Bytes 0 to 5 stay valid, so the reader gets past the magic, version and command. The
        // length and body are random.
        for (size_t k = 6; k < f.size(); k++) f[k] = static_cast<uint8_t>(rng());
        how = "random";
    }
    SCOPED_TRACE(how + " #" + std::to_string(i));
    // Chunk sizes from 1 to 3000 give the readers both many short reads and reads larger than a
    // whole frame.
    MemReader r(f, 1 + rng() % 3000);
    if (isData) {
      EXPECT_TRUE(TunnelPacket::Decode(buf, key, r).err);
    } else {
      Handshake hs;
      EXPECT_TRUE(hs.Decode(key, r).err);
    }
    // A reader of either kind never reads past the length its header gives.
    size_t declared = f.size() >= 8 ? 8 + (size_t{f[6]} << 8 | f[7]) : 8;
    EXPECT_LE(f.size() - r.left(), declared);
  }
}

}  // namespace
}  // namespace common
