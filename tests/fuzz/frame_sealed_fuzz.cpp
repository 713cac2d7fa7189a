// Sealed tunnel frames under a known key, so the input reaches what follows
// authentication: the handshake's JSON body and data frames of any length,
// with the header's version, command or length field sometimes altered.
// Whatever opens must give back exactly what was sealed, and a handshake that
// reads must write back as a frame that reads the same.
#include <array>
#include <cstring>

#include "common/protocol.h"
#include "fuzz_util.h"

namespace {

const std::array<uint8_t, 32>& KeyBytes() {
  static const std::array<uint8_t, 32> k = [] {
    std::array<uint8_t, 32> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i);
    return b;
  }();
  return k;
}

// header, nonce, ciphertext, tag
std::string Seal(const common::ChaCha20Poly1305& key, uint8_t version, uint8_t command, std::string_view plain,
                 std::span<const uint8_t, common::kNonceSize> nonce) {
  std::vector<uint8_t> sealed(plain.size() + common::kTagSize);
  if (key.SealAad(nonce, {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}, sealed, {})) std::abort();
  const size_t len = common::kNonceSize + sealed.size();
  std::string frame = {'\x98',
                       '\x65',
                       '\x32',
                       '\x12',
                       static_cast<char>(version),
                       static_cast<char>(command),
                       static_cast<char>(len >> 8),
                       static_cast<char>(len)};
  frame.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  frame.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return frame;
}

bool Same(const common::Handshake& a, const common::Handshake& b) {
  return a.Identity == b.Identity && a.InternalIP == b.InternalIP && a.ClusterID == b.ClusterID && a.Email == b.Email &&
         a.GOOS == b.GOOS && a.GOARCH == b.GOARCH;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const common::ChaCha20Poly1305 key(KeyBytes());
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;

  fuzz::Bytes in(data, size);
  const uint8_t mode = in.U8();
  const size_t chunk = in.U8() % 23 + 1;
  std::array<uint8_t, common::kNonceSize> nonce{};
  std::string_view n = in.Take(nonce.size());
  std::memcpy(nonce.data(), n.data(), n.size());
  // A body longer than a frame can say is cut to the largest that fits.
  std::string_view plain = in.Rest().substr(0, common::kMaxSealedPlain);

  const bool handshake = mode & 1;
  const uint8_t command = handshake ? common::cmdHandshake : common::cmdData;
  std::string frame = Seal(key, common::version2, command, plain, nonce);
  const bool altered = mode & 2;
  if (altered) {
    // One header byte (version, command or a length byte) replaced.
    const size_t at = 4 + (mode >> 2) % 4;
    frame[at] = static_cast<char>(frame[at] ^ (mode | 1));
  }
  fuzz::MemReader conn(frame, chunk);

  if (handshake) {
    common::Handshake hs;
    auto [version, err] = hs.Decode(key, conn);
    if (err || altered) return 0;
    if (version != common::version2) std::abort();
    auto [again, eerr] = hs.EncodeV2(key);
    if (eerr) return 0;  // a record that no longer fits one frame
    common::Handshake back;
    fuzz::MemReader reread({reinterpret_cast<const char*>(again.data()), again.size()}, chunk);
    auto [v2, err2] = back.Decode(key, reread);
    if (err2 || v2 != common::version2 || !Same(hs, back)) std::abort();
    return 0;
  }

  std::vector<uint8_t> buf(common::kMaxBody);
  auto [got, err] = common::TunnelPacket::Decode(buf, key, conn);
  if (altered) return 0;
  if (err || got != plain.size() || std::memcmp(buf.data(), plain.data(), got) != 0) std::abort();
  return 0;
}
