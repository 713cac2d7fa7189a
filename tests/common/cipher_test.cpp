#include "common/cipher.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <array>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "../testutil/seccomp.h"

namespace common {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 8439 section 2.8.2.
struct Vector {
  std::vector<uint8_t> key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::vector<uint8_t> nonce = Hex("070000004041424344454647");
  std::vector<uint8_t> aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> plain = Bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  std::vector<uint8_t> sealed =
      Hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
          "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
          "3ff4def08e4b7a9de576d26586cec64b6116"
          "1ae10b594f09e26a7e902ecbd0600691");
};

TEST(CipherTest, Rfc8439AeadVector) {
  Vector v;
  ChaCha20Poly1305 aead(v.key);
  ASSERT_FALSE(aead.err());
  std::span<const uint8_t, kNonceSize> nonce(v.nonce.data(), kNonceSize);

  std::vector<uint8_t> out(v.plain.size() + kTagSize);
  ASSERT_FALSE(aead.SealAad(nonce, v.plain, out, v.aad));
  EXPECT_EQ(out, v.sealed);

  std::vector<uint8_t> back(v.plain.size());
  auto [n, err] = aead.OpenAad(nonce, v.sealed, back.data(), v.aad);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(n, v.plain.size());
  EXPECT_EQ(back, v.plain);

  // The context is reused: a second round under the same key gives the same bytes.
  std::vector<uint8_t> again(out.size());
  ASSERT_FALSE(aead.SealAad(nonce, v.plain, again, v.aad));
  EXPECT_EQ(again, v.sealed);

  // Any altered byte, the additional data included, fails authentication.
  auto bad = v.sealed;
  bad[40] ^= 1;
  EXPECT_TRUE(aead.OpenAad(nonce, bad, back.data(), v.aad).err.Is(kErrAuthFailed));
  EXPECT_TRUE(aead.OpenAad(nonce, v.sealed, back.data(), {}).err.Is(kErrAuthFailed));
}

TEST(CipherTest, EmptyMessageWithoutAdditionalData) {
  Vector v;
  ChaCha20Poly1305 aead(v.key);
  std::span<const uint8_t, kNonceSize> nonce(v.nonce.data(), kNonceSize);
  std::vector<uint8_t> tag(kTagSize);
  ASSERT_FALSE(aead.SealAad(nonce, {}, tag, {}));
  EXPECT_EQ(tag, Hex("a0784d7a4716f3feb4f64e7f4b39bf04"));
  uint8_t none = 0;
  EXPECT_EQ(aead.Open(nonce, tag, &none).value, 0u);
}

TEST(CipherTest, SealOpensInPlaceWithFreshNonces) {
  std::vector<uint8_t> key(kKeySize, 7);
  ChaCha20Poly1305 aead(key);
  std::vector<uint8_t> plain(1500);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 31);
  std::vector<uint8_t> a(plain.size() + kSealOverhead), b(a.size());
  ASSERT_FALSE(aead.Seal(plain, a));
  ASSERT_FALSE(aead.Seal(plain, b));
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + kNonceSize),
            std::vector<uint8_t>(b.begin(), b.begin() + kNonceSize));

  std::span<const uint8_t, kNonceSize> nonce(a.data(), kNonceSize);
  uint8_t* body = a.data() + kNonceSize;
  auto [n, err] = aead.Open(nonce, {body, plain.size() + kTagSize}, body);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::vector<uint8_t>(body, body + n), plain);
}

// One context serves message after message: whatever a message of one size,
// or a failed open, leaves in it must not reach the next. Each result is
// compared with a context that never saw anything else.
TEST(CipherTest, ReusedContextMatchesFreshOnes) {
  std::vector<uint8_t> key(kKeySize);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
  ChaCha20Poly1305 shared(key);
  for (size_t size : {0, 1, 63, 64, 65, 1400, 16384, 3}) {
    std::vector<uint8_t> plain(size);
    for (size_t i = 0; i < size; i++) plain[i] = static_cast<uint8_t>(i * 13 + size);
    std::array<uint8_t, kNonceSize> nonce{};
    nonce[0] = static_cast<uint8_t>(size);
    nonce[11] = static_cast<uint8_t>(size >> 8);

    std::vector<uint8_t> want(size + kTagSize), got(size + kTagSize);
    ASSERT_FALSE(ChaCha20Poly1305(key).SealAad(nonce, plain, want, {}));
    ASSERT_FALSE(shared.SealAad(nonce, plain, got, {})) << size;
    EXPECT_EQ(got, want) << size;

    // A tampered message fails, and the good one opens right after it.
    std::vector<uint8_t> back(size + 1);
    auto bad = got;
    bad.back() ^= 0x80;
    EXPECT_TRUE(shared.Open(nonce, bad, back.data()).err.Is(kErrAuthFailed)) << size;
    auto [n, err] = shared.Open(nonce, got, back.data());
    ASSERT_FALSE(err) << size << " " << err.message();
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)), plain) << size;
  }
}

// A run holds the sealing context for its thread: its seals and another
// thread's, on the same key at the same time, all open to what was sealed;
// a run begun inside another, of the same key or not, does not wait for it.
TEST(CipherTest, SealRunsShareTheContextWithOtherThreads) {
  std::vector<uint8_t> key(kKeySize, 3), other(kKeySize, 4);
  ChaCha20Poly1305 aead(key), second(other);
  auto sealAndCheck = [](const ChaCha20Poly1305& k, size_t i) {
    std::vector<uint8_t> plain(100 + i % 300, static_cast<uint8_t>(i));
    std::vector<uint8_t> out(plain.size() + kSealOverhead);
    if (k.Seal(plain, out)) return false;
    std::span<const uint8_t, kNonceSize> nonce(out.data(), kNonceSize);
    std::vector<uint8_t> back(plain.size());
    auto [n, err] = k.Open(nonce, std::span(out).subspan(kNonceSize), back.data());
    return !err && n == plain.size() && back == plain;
  };
  std::atomic<int> bad{0};
  std::thread loose([&] {
    for (size_t i = 0; i < 2000; i++) bad += !sealAndCheck(aead, i);
  });
  for (size_t r = 0; r < 200; r++) {
    const ChaCha20Poly1305::SealRun run(aead);
    for (size_t i = 0; i < 8; i++) bad += !sealAndCheck(aead, r * 8 + i);
    const ChaCha20Poly1305::SealRun inner(aead), elsewhere(second);
    bad += !sealAndCheck(aead, r);
    bad += !sealAndCheck(second, r);
  }
  loose.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(CipherTest, KeyLengthMustBe32) {
  for (size_t len : {0, 16, 31, 33}) {
    ChaCha20Poly1305 aead(std::vector<uint8_t>(len, 1));
    EXPECT_TRUE(aead.err().Is(kErrBadKeyLength)) << len;
    std::vector<uint8_t> out(kSealOverhead);
    EXPECT_TRUE(aead.Seal({}, out).Is(kErrBadKeyLength));
    std::array<uint8_t, kNonceSize> nonce{};
    EXPECT_TRUE(aead.Open(nonce, out, out.data()).err.Is(kErrBadKeyLength));
  }
}

// A random source that fails fails the nonce, with the system's text of the
// error worded as every other error text is.
TEST(CipherTest, FailingRandomSourceGivesItsError) {
  std::string got;
  bool filtered = false;
  // A thread of its own: its random pool starts empty, and only it is refused
  // the random source.
  std::thread t([&] {
    filtered = testutil::RefuseSyscall(__NR_getrandom);
    if (!filtered) return;
    std::array<uint8_t, kNonceSize> nonce{};
    got = generateNonce(nonce).message();
  });
  t.join();
  if (!filtered) GTEST_SKIP() << "this system refuses a system-call filter";
  EXPECT_EQ(got, "read random source: operation not permitted");
}

}  // namespace
}  // namespace common
