#pragma once
// Tunnel frames: the one message format on the stream between the client and a
// tunnel node.
//
//   offset 0  4 bytes  magic 0x98 0x65 0x32 0x12
//   offset 4  1 byte   version: 1 body in clear, 2 (or anything else) body sealed
//   offset 5  1 byte   command: 1 handshake, 2 data
//   offset 6  2 bytes  body length, big-endian
//   offset 8           body; sealed: 12-byte nonce, ciphertext, 16-byte tag
//
// The client sends one sealed handshake frame first and then only data frames;
// the node sends data frames.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/record.h"
#include "common/cipher.h"

namespace common {

inline constexpr std::array<uint8_t, 4> magic = {0x98, 0x65, 0x32, 0x12};
inline constexpr uint8_t version1 = 1;  // body in clear
inline constexpr uint8_t version2 = 2;  // body sealed

using cmd = uint8_t;
inline constexpr cmd cmdHandshake = 1;
inline constexpr cmd cmdData = 2;

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxBody = 65535;
// What a sealed data frame adds to its packet: header, nonce and tag.
inline constexpr size_t kDataOverhead = kHeaderSize + kSealOverhead;
// The largest plaintext a sealed body can carry.
inline constexpr size_t kMaxSealedPlain = kMaxBody - kSealOverhead;

inline constexpr std::string_view kErrInvalidProtocol = "invalid protocol";
inline constexpr std::string_view kErrInvalidTunnelPacket = "invalid tunnel packet";
inline constexpr std::string_view kErrInvalidHandshake = "invalid handshake";
inline constexpr std::string_view kErrTooShortPacket = "too short packet";
inline constexpr std::string_view kErrTooShortEncrypt = "too short encrypt data";
inline constexpr std::string_view kErrBodyTooLong = "frame body too long";

// The record that opens a tunnel stream. Its JSON keys keep this order.
struct Handshake {
  std::string Identity;
  std::string InternalIP;
  uint32_t ClusterID = 0;
  std::string Email;
  std::string GOOS;
  std::string GOARCH;

  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("Identity", "identity", &Handshake::Identity),
        base::Field("InternalIP", "internal_ip", &Handshake::InternalIP),
        base::Field("ClusterID", "cluster_id", &Handshake::ClusterID), base::Field("Email", "email", &Handshake::Email),
        base::Field("GOOS", "goos", &Handshake::GOOS), base::Field("GOARCH", "goarch", &Handshake::GOARCH));
  }
  static constexpr std::string_view kTypeName = "Handshake";

  // The plain (version 1) frame. Fills GOOS "darwin" and GOARCH "amd64" into
  // this record first.
  base::Result<std::vector<uint8_t>> Encode();
  // The sealed (version 2) frame of the record as it stands.
  base::Result<std::vector<uint8_t>> EncodeV2(const ChaCha20Poly1305& key) const;
  base::Result<std::vector<uint8_t>> EncodeV2(std::span<const uint8_t> key) const;
  // Reads one handshake frame and fills the record from it; returns 1 for a
  // plain frame, 2 for a sealed one. A plain frame needs no key.
  base::Result<uint8_t> Decode(const ChaCha20Poly1305& key, base::Reader& conn);
};

// Data frames: one raw IP packet each.
struct TunnelPacket {
  // The sealed data frame of one packet. Never fails visibly: a sealing
  // failure is logged ("encrypt data fail: %v") and gives an empty buffer.
  static std::vector<uint8_t> EncodeV2(std::span<const uint8_t> packet, const ChaCha20Poly1305& key);
  // The same frame built at the start of `out`, which must hold
  // packet.size() + kDataOverhead bytes: the relay reuses one buffer for every
  // packet. Returns the frame's bytes; empty after a sealing failure, which is
  // logged as EncodeV2 logs it.
  static std::span<const uint8_t> EncodeV2To(std::span<const uint8_t> packet, const ChaCha20Poly1305& key,
                                             std::span<uint8_t> out);

  // Reads one data frame from conn and places its payload at the start of buf,
  // returning the payload length. buf should hold kMaxBody bytes so that any
  // body fits. Reading stops at the frame's end; after a failure the position
  // in the stream is undefined.
  static base::Result<size_t> Decode(std::span<uint8_t> buf, const ChaCha20Poly1305& key, base::Reader& conn);

  // For a reader that keeps the received bytes itself and takes frames out of
  // them: the size of the data frame at the start of bytes (header and body),
  // 0 while its header or body is not all there, or the error its header
  // gives (as Decode gives it).
  static base::Result<size_t> FrameSize(std::span<const uint8_t> bytes);
  // Opens in place one whole frame that FrameSize measured; the payload lies
  // within the frame's bytes.
  static base::Result<std::span<const uint8_t>> OpenFrame(std::span<uint8_t> frame, const ChaCha20Poly1305& key);
};

}  // namespace common
