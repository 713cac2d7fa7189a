#include "common/protocol.h"

#include <cstring>

#include "base/json.h"
#include "common/logger.h"

namespace common {
namespace {

void PutHeader(uint8_t* out, uint8_t version, cmd command, size_t body_len) {
  std::memcpy(out, magic.data(), magic.size());
  out[4] = version;
  out[5] = command;
  out[6] = static_cast<uint8_t>(body_len >> 8);
  out[7] = static_cast<uint8_t>(body_len);
}

// A frame: header, then room for a body of body_len bytes.
std::vector<uint8_t> NewFrame(uint8_t version, cmd command, size_t body_len) {
  std::vector<uint8_t> frame(kHeaderSize + body_len);
  PutHeader(frame.data(), version, command, body_len);
  return frame;
}

base::Error BodyTooLong() { return base::Error(std::string(kErrBodyTooLong)); }

// Seals plain into the frame of the given command at the start of out, which
// holds plain.size() + kDataOverhead bytes.
base::Error SealFrameTo(cmd command, std::span<const uint8_t> plain, const ChaCha20Poly1305& key,
                        std::span<uint8_t> out) {
  if (key.err()) return key.err();
  if (plain.size() > kMaxSealedPlain) return BodyTooLong();
  PutHeader(out.data(), version2, command, plain.size() + kSealOverhead);
  return key.Seal(plain, out.subspan(kHeaderSize, plain.size() + kSealOverhead));
}

// Seals plain into a new frame of the given command.
base::Result<std::vector<uint8_t>> SealFrame(cmd command, std::span<const uint8_t> plain, const ChaCha20Poly1305& key) {
  if (key.err()) return {{}, key.err()};
  if (plain.size() > kMaxSealedPlain) return {{}, BodyTooLong()};
  std::vector<uint8_t> frame(plain.size() + kDataOverhead);
  if (auto err = SealFrameTo(command, plain, key, frame)) return {{}, err};
  return {std::move(frame), {}};
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Header {
  uint8_t version;
  cmd command;
  size_t length;
};

// Reads and checks one header; the command must be want, else bad_cmd.
base::Result<Header> ReadHeader(base::Reader& conn, cmd want, std::string_view bad_cmd) {
  uint8_t h[kHeaderSize];
  if (auto err = base::ReadFull(conn, h)) return {{}, err};
  if (std::memcmp(h, magic.data(), magic.size()) != 0) return {{}, base::Error(std::string(kErrInvalidProtocol))};
  if (h[5] != want) return {{}, base::Error(std::string(bad_cmd))};
  return {{h[4], h[5], static_cast<size_t>(h[6]) << 8 | h[7]}, {}};
}

// Opens a sealed body held at body[0..len) in place; the plaintext ends up at
// body[0..n).
base::Result<size_t> OpenInPlace(uint8_t* body, size_t len, const ChaCha20Poly1305& key) {
  uint8_t nonce[kNonceSize];
  std::memcpy(nonce, body, kNonceSize);
  uint8_t* sealed = body + kNonceSize;
  auto [n, err] = key.Open(nonce, {sealed, len - kNonceSize}, sealed);
  if (err) return {0, err};
  std::memmove(body, sealed, n);
  return {n, {}};
}

}  // namespace

base::Result<std::vector<uint8_t>> Handshake::Encode() {
  GOOS = "darwin";
  GOARCH = "amd64";
  std::string body = base::EncodeJson(*this);
  if (body.size() > kMaxBody) return {{}, BodyTooLong()};
  auto frame = NewFrame(version1, cmdHandshake, body.size());
  std::memcpy(frame.data() + kHeaderSize, body.data(), body.size());
  return {std::move(frame), {}};
}

base::Result<std::vector<uint8_t>> Handshake::EncodeV2(const ChaCha20Poly1305& key) const {
  return SealFrame(cmdHandshake, Bytes(base::EncodeJson(*this)), key);
}

base::Result<std::vector<uint8_t>> Handshake::EncodeV2(std::span<const uint8_t> key) const {
  return EncodeV2(ChaCha20Poly1305(key));
}

base::Result<uint8_t> Handshake::Decode(const ChaCha20Poly1305& key, base::Reader& conn) {
  auto [h, err] = ReadHeader(conn, cmdHandshake, kErrInvalidHandshake);
  if (err) return {0, err};
  std::string body(h.length, '\0');
  if (auto rerr = base::ReadFull(conn, {reinterpret_cast<uint8_t*>(body.data()), body.size()})) return {0, rerr};
  if (h.version == version1) {
    if (auto jerr = base::DecodeJson(body, *this)) return {0, jerr};
    return {version1, {}};
  }
  if (h.length < kNonceSize) return {0, base::Error(std::string(kErrTooShortEncrypt))};
  auto [n, oerr] = OpenInPlace(reinterpret_cast<uint8_t*>(body.data()), body.size(), key);
  if (oerr) return {0, oerr};
  body.resize(n);
  // The record is filled only from a complete, authentic body.
  if (auto jerr = base::DecodeJson(body, *this)) return {0, jerr};
  return {version2, {}};
}

std::vector<uint8_t> TunnelPacket::EncodeV2(std::span<const uint8_t> packet, const ChaCha20Poly1305& key) {
  auto [frame, err] = SealFrame(cmdData, packet, key);
  if (err) {
    LogError("encrypt data fail: %v", err);
    return {};
  }
  return std::move(frame);
}

std::span<const uint8_t> TunnelPacket::EncodeV2To(std::span<const uint8_t> packet, const ChaCha20Poly1305& key,
                                                  std::span<uint8_t> out) {
  if (out.size() < packet.size() + kDataOverhead) {
    LogError("encrypt data fail: %v", base::Error("frame buffer too small"));
    return {};
  }
  if (auto err = SealFrameTo(cmdData, packet, key, out)) {
    LogError("encrypt data fail: %v", err);
    return {};
  }
  return out.first(packet.size() + kDataOverhead);
}

base::Result<size_t> TunnelPacket::Decode(std::span<uint8_t> buf, const ChaCha20Poly1305& key, base::Reader& conn) {
  auto [h, err] = ReadHeader(conn, cmdData, kErrInvalidTunnelPacket);
  if (err) return {0, err};
  const size_t len = h.length;
  if (h.version == version1) {
    if (len > buf.size()) return {0, base::Error("short buffer")};
    if (auto rerr = base::ReadFull(conn, buf.first(len))) return {0, rerr};
    return {len, {}};
  }
  // The sealed body is read into the caller's buffer and opened in place, so
  // the per-frame path needs no allocation; a buffer too small for the body
  // falls back to a scratch buffer of its own.
  std::vector<uint8_t> scratch;
  uint8_t* body = buf.data();
  if (len > buf.size()) {
    scratch.resize(len);
    body = scratch.data();
  }
  if (auto rerr = base::ReadFull(conn, {body, len})) return {0, rerr};
  if (len < kNonceSize) return {0, base::Error(std::string(kErrTooShortPacket))};
  auto [n, oerr] = OpenInPlace(body, len, key);
  if (oerr) return {0, oerr};
  if (body != buf.data()) {
    if (n > buf.size()) return {0, base::Error("short buffer")};
    std::memcpy(buf.data(), body, n);
  }
  return {n, {}};
}

base::Result<size_t> TunnelPacket::FrameSize(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return {0, {}};
  if (std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
    return {0, base::Error(std::string(kErrInvalidProtocol))};
  if (bytes[5] != cmdData) return {0, base::Error(std::string(kErrInvalidTunnelPacket))};
  const size_t size = kHeaderSize + (static_cast<size_t>(bytes[6]) << 8 | bytes[7]);
  return {bytes.size() < size ? 0 : size, {}};
}

base::Result<std::span<const uint8_t>> TunnelPacket::OpenFrame(std::span<uint8_t> frame, const ChaCha20Poly1305& key) {
  uint8_t* body = frame.data() + kHeaderSize;
  const size_t len = frame.size() - kHeaderSize;
  if (frame[4] == version1) return {{body, len}, {}};
  if (len < kNonceSize) return {{}, base::Error(std::string(kErrTooShortPacket))};
  // The payload stays where it is opened, behind the nonce: moving it to the
  // body's start would copy every packet once more.
  uint8_t* sealed = body + kNonceSize;
  auto [n, err] = key.Open(std::span<const uint8_t, kNonceSize>(body, kNonceSize), {sealed, len - kNonceSize}, sealed);
  if (err) return {{}, err};
  return {{sealed, n}, {}};
}

}  // namespace common
