// Tunnel frames from arbitrary bytes: one handshake frame, then data frames
// until the stream fails, read in socket-sized pieces.
#include <array>

#include "common/protocol.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<uint8_t, 32> kKey = [] {
    std::array<uint8_t, 32> k{};
    k.fill(0x11);
    return k;
  }();
  static const common::ChaCha20Poly1305 key(kKey);
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;

  fuzz::Bytes in(data, size);
  const size_t chunk = in.U8() % 17 + 1;
  const size_t bufSize = in.U8() % 2 == 0 ? common::kMaxBody : in.U16();
  fuzz::MemReader conn(in.Rest(), chunk);

  common::Handshake hs;
  (void)hs.Decode(key, conn);
  std::vector<uint8_t> buf(bufSize);
  for (int frames = 0; frames < 1000; ++frames) {
    auto [n, err] = common::TunnelPacket::Decode(buf, key, conn);
    if (err) break;
    if (n > buf.size()) std::abort();
  }
  return 0;
}
