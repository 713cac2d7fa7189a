#pragma once
// ChaCha20-Poly1305 (RFC 8439) sealing of tunnel frame bodies: 32-byte key,
// 12-byte nonce, 16-byte tag, no additional data.
//
// A ChaCha20Poly1305 holds the OpenSSL contexts for one key and reuses them for
// every message, setting only the nonce per call: with OpenSSL 3 most of the
// cost of sealing a small packet is per-call overhead, so contexts are built
// once per key, never per packet. One object may be shared by a sealing thread
// and an opening thread; each direction has its own context and lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace common {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// What sealing adds to a plaintext: the nonce in front, the tag behind.
inline constexpr size_t kSealOverhead = kNonceSize + kTagSize;

inline constexpr std::string_view kErrBadKeyLength = "chacha20poly1305: bad key length";
inline constexpr std::string_view kErrAuthFailed = "chacha20poly1305: message authentication failed";

// Fills a fresh nonce: the wall-clock time in nanoseconds since the Unix epoch
// as a big-endian 64-bit value, then 4 bytes from the secure random source.
// Fails only when the random source fails.
base::Error generateNonce(std::span<uint8_t, kNonceSize> nonce);

class ChaCha20Poly1305 {
  struct Ctx;

 public:
  // Any key is accepted here; one that is not 32 bytes makes every Seal and
  // Open fail with "chacha20poly1305: bad key length".
  explicit ChaCha20Poly1305(std::span<const uint8_t> key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // The key's own error (bad length), if any.
  const base::Error& err() const { return err_; }

  // Seals plain under a fresh nonce into out, which must be exactly
  // plain.size() + kSealOverhead bytes: nonce, ciphertext, tag. plain and out
  // must not overlap.
  base::Error Seal(std::span<const uint8_t> plain, std::span<uint8_t> out) const;

  // Opens sealed (ciphertext followed by the tag) under nonce and writes the
  // plaintext, sealed.size() - kTagSize bytes, to out. out may be the very
  // address of sealed (in place) but must not otherwise overlap it. On failure
  // out may hold unauthenticated bytes and must not be used.
  base::Result<size_t> Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> sealed,
                            uint8_t* out) const {
    return OpenAad(nonce, sealed, out, {});
  }

  // Keeps the sealing context for this thread while it lives: the Seals of
  // a run of messages then take no lock each. Another thread's Seal waits
  // for the run's end. A run begun inside another on this thread adds
  // nothing: its Seals lock as usual, so one thread never waits for itself.
  class SealRun {
   public:
    explicit SealRun(const ChaCha20Poly1305& key);
    ~SealRun();
    SealRun(const SealRun&) = delete;
    SealRun& operator=(const SealRun&) = delete;

   private:
    Ctx* held_ = nullptr;  // the context this run locked, if any
  };

  // The primitives under a given nonce and additional data. Tunnel frames use
  // no additional data; the parameter is there for the standard's vectors.
  base::Error SealAad(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plain,
                      std::span<uint8_t> out, std::span<const uint8_t> aad) const;
  base::Result<size_t> OpenAad(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> sealed,
                               uint8_t* out, std::span<const uint8_t> aad) const;

 private:
  base::Error err_;
  std::unique_ptr<Ctx> seal_;
  std::unique_ptr<Ctx> open_;
};

// Contexts for one key, one per thread that seals or opens at the same time
// (a context serves one call at a time). Shared, so that a record holding
// them copies cheaply.
using CipherContexts = std::vector<std::shared_ptr<const ChaCha20Poly1305>>;
CipherContexts MakeCipherContexts(std::span<const uint8_t> key, size_t n);

}  // namespace common
