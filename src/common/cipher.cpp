/*
 * Seals and opens messages with ChaCha20-Poly1305 through OpenSSL contexts built once per key, one
 * per direction, each behind its own mutex. generateNonce puts the nanosecond clock in the first 8
 * nonce bytes and 4 bytes from a per-thread RandomPool, refilled from getrandom in 256-byte
 * blocks, in the last 4. Seal writes the nonce to the front of its output and leaves the rest to
 * SealAad. A SealRun locks the sealing context once and records it in a thread-local, so SealAad
 * on that thread skips the lock.
 */
#include "common/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/errno_text.h"

namespace common {
namespace {

// Random bytes are drawn from the kernel in blocks and handed out four at a
// time: one getrandom call per packet would cost more than the sealing itself.
class RandomPool {
 public:
  // A refill happens only when fewer than n bytes remain, and it discards the leftovers: with
  // avail_ 2 and n 4, a full 256 bytes is read and handed out from offset 0.
  base::Error Take(uint8_t* dst, size_t n) {
    if (avail_ < n) {
      size_t got = 0;
      // getrandom may return fewer bytes than asked, so it is called until the block is full.
      // EINTR retries; any other failure returns with avail_ unchanged, so the next call tries a
      // full refill again.
      while (got < sizeof(buf_)) {
        ssize_t r = getrandom(buf_ + got, sizeof(buf_) - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          return base::Error("read random source: " + base::ErrnoText(errno));
        }
        got += static_cast<size_t>(r);
      }
      avail_ = sizeof(buf_);
    }
    // Unused bytes are the tail of the buffer: avail_ 256 gives offset 0, and after taking 4,
    // avail_ 252 gives offset 4.
    std::memcpy(dst, buf_ + sizeof(buf_) - avail_, n);
    // Bytes handed out are wiped so they never sit in memory twice.
    std::memset(buf_ + sizeof(buf_) - avail_, 0, n);
    avail_ -= n;
    return {};
  }

 private:
  uint8_t buf_[256];
  size_t avail_ = 0;
};

const EVP_CIPHER* Algorithm() {
  // Fetched once: an implicit fetch on every context set-up is measurable.
  static EVP_CIPHER* alg = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return alg;
}

// The sealing context this thread holds through a SealRun, if any.
thread_local const void* tlRunCtx = nullptr;

}  // namespace

base::Error generateNonce(std::span<uint8_t, kNonceSize> nonce) {
  thread_local RandomPool pool;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Byte 0 is the most significant (shift 56): ns 0x0102030405060708 gives nonce bytes 01 through
  // 08.
  for (int i = 0; i < 8; i++) nonce[i] = static_cast<uint8_t>(ns >> (56 - 8 * i));
  return pool.Take(nonce.data() + 8, 4);
}

struct ChaCha20Poly1305::Ctx {
  std::mutex mu;
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

ChaCha20Poly1305::ChaCha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) {
    err_ = base::Error(std::string(kErrBadKeyLength));
    return;
  }
  // enc runs 1, then 0: the sealing context first, then the opening one. A failure sets err_ and
  // leaves later contexts null, which Seal and Open never reach because they return err_ first.
  for (int enc = 1; enc >= 0; enc--) {
    auto c = std::make_unique<Ctx>();
    c->ctx = EVP_CIPHER_CTX_new();
    if (!c->ctx || !Algorithm() || EVP_CipherInit_ex(c->ctx, Algorithm(), nullptr, key.data(), nullptr, enc) != 1) {
      err_ = base::Error("chacha20poly1305: cipher unavailable");
      return;
    }
    (enc ? seal_ : open_) = std::move(c);
  }
}

ChaCha20Poly1305::~ChaCha20Poly1305() = default;

CipherContexts MakeCipherContexts(std::span<const uint8_t> key, size_t n) {
  CipherContexts out;
  for (size_t i = 0; i < n; i++) out.push_back(std::make_shared<const ChaCha20Poly1305>(key));
  return out;
}

ChaCha20Poly1305::SealRun::SealRun(const ChaCha20Poly1305& key) {
  Ctx* c = key.seal_.get();
  // Nothing is taken when the key has no sealing context or this thread already runs any key;
  // held_ then stays null and the destructor does nothing.
  if (!c || tlRunCtx != nullptr) return;
  c->mu.lock();
  tlRunCtx = held_ = c;
}

ChaCha20Poly1305::SealRun::~SealRun() {
  if (!held_) return;
  tlRunCtx = nullptr;
  held_->mu.unlock();
}

base::Error ChaCha20Poly1305::Seal(std::span<const uint8_t> plain, std::span<uint8_t> out) const {
  if (err_) return err_;
  // For a 100-byte plain, out must be exactly 128 bytes: 12 nonce, 100 ciphertext, 16 tag.
  if (out.size() != plain.size() + kSealOverhead) return base::Error("chacha20poly1305: bad output size");
  std::span<uint8_t, kNonceSize> nonce(out.data(), kNonceSize);
  if (auto err = generateNonce(nonce)) return err;
  return SealAad(nonce, plain, out.subspan(kNonceSize), {});
}

base::Error ChaCha20Poly1305::SealAad(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plain,
                                      std::span<uint8_t> out, std::span<const uint8_t> aad) const {
  if (err_) return err_;
  // The INT32_MAX limits match the int lengths EVP_CipherUpdate takes. out may be longer than
  // needed; the tag goes right after the ciphertext.
  if (out.size() < plain.size() + kTagSize || plain.size() > INT32_MAX || aad.size() > INT32_MAX) {
    return base::Error("chacha20poly1305: bad output size");
  }
  uint8_t* ct = out.data();
  uint8_t* tag = ct + plain.size();
  std::unique_lock lock(seal_->mu, std::defer_lock);
  // Only a run on this very key skips the lock; a run on another key leaves this lock taken as
  // usual.
  if (tlRunCtx != seal_.get()) lock.lock();  // else this thread's run holds it
  EVP_CIPHER_CTX* ctx = seal_->ctx;
  int n = 0, fin = 0, an = 0;
  // Only the nonce is set per message: the key stays in the context. The
  // tag is fetched as a parameter built here, which spares the control call's
  // translation into one on every message.
  OSSL_PARAM get[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                      OSSL_PARAM_construct_end()};
  // With null cipher and key, EVP_CipherInit_ex2 keeps both and sets only the nonce. An update
  // with null output feeds the additional data.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &an, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plain.empty() && EVP_CipherUpdate(ctx, ct, &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_CipherFinal_ex(ctx, ct + n, &fin) != 1 || EVP_CIPHER_CTX_get_params(ctx, get) != 1) {
    return base::Error("chacha20poly1305: seal failed");
  }
  return {};
}

base::Result<size_t> ChaCha20Poly1305::OpenAad(std::span<const uint8_t, kNonceSize> nonce,
                                               std::span<const uint8_t> sealed, uint8_t* out,
                                               std::span<const uint8_t> aad) const {
  if (err_) return {0, err_};
  // Inputs too short to hold a tag are reported as authentication failures too, like every failure
  // below.
  if (sealed.size() < kTagSize || sealed.size() > INT32_MAX || aad.size() > INT32_MAX) {
    return {0, base::Error(std::string(kErrAuthFailed))};
  }
  // The tag is the last 16 bytes: a 116-byte sealed gives len 100 and the tag at offset 100.
  size_t len = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);

  std::lock_guard lock(open_->mu);
  EVP_CIPHER_CTX* ctx = open_->ctx;
  int n = 0, fin = 0, an = 0;
  OSSL_PARAM set[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                      OSSL_PARAM_construct_end()};
  // The expected tag is set before any data, so EVP_CipherFinal_ex checks it and fails on a
  // mismatch.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_params(ctx, set) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &an, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (len > 0 && EVP_CipherUpdate(ctx, out, &n, sealed.data(), static_cast<int>(len)) != 1) ||
      EVP_CipherFinal_ex(ctx, out + n, &fin) != 1) {
    return {0, base::Error(std::string(kErrAuthFailed))};
  }
  return {len, {}};
}

}  // namespace common
