// Cryptographic primitives of the whole program, over OpenSSL's EVP interface.
//
// This header is included widely, so it names no OpenSSL type: contexts are held opaquely and the
// algorithms are fetched once per process inside crypto.cpp. Failures of the library (allocation,
// a missing provider) come back as error values; callers map them to their own codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tova {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The bytes of a text, for hashing and keying with fixed ASCII labels.
inline std::span<const std::uint8_t> byte_view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An incremental SHA-256 digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  Sha256Digest finish();

 private:
  void* ctx_;
};

std::string hex_lower(const std::uint8_t* bytes, std::size_t size);
inline std::string hex_lower(const std::array<std::uint8_t, 32>& digest) {
  return hex_lower(digest.data(), digest.size());
}
std::string sha256_hex_of(std::string_view bytes);
// Whether `text` is exactly `length` characters of 0-9 and a-f, the form hex_lower writes.
bool is_lower_hex(std::string_view text, std::size_t length);

// Equality of two byte strings in time that depends only on their lengths (CRYPTO_memcmp);
// different lengths are unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites bytes with zeros in a way the optimiser cannot drop (OPENSSL_cleanse).
void secure_wipe(std::span<std::uint8_t> bytes);

// Owns one OpenSSL context (kept opaque so this header names no OpenSSL type) and frees it with
// the function it was made with.
class CryptoContext {
 public:
  using Free = void (*)(void*);
  CryptoContext() = default;
  CryptoContext(void* ctx, Free free) : ctx_(ctx), free_(free) {}
  CryptoContext(CryptoContext&& other) noexcept : ctx_(other.ctx_), free_(other.free_) { other.ctx_ = nullptr; }
  CryptoContext& operator=(CryptoContext&& other) noexcept {
    if (this != &other) {
      reset();
      ctx_ = other.ctx_;
      free_ = other.free_;
      other.ctx_ = nullptr;
    }
    return *this;
  }
  CryptoContext(const CryptoContext&) = delete;
  CryptoContext& operator=(const CryptoContext&) = delete;
  ~CryptoContext() { reset(); }

  void* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }
  void reset() {
    if (ctx_) free_(ctx_);
    ctx_ = nullptr;
  }

 private:
  void* ctx_ = nullptr;
  Free free_ = nullptr;
};

// HMAC-SHA256 (RFC 2104) over one message.
Result<Sha256Digest> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HMAC-SHA256 over a message given in several pieces.
class HmacSha256 {
 public:
  static Result<HmacSha256> start(std::span<const std::uint8_t> key);
  Status<> update(std::span<const std::uint8_t> piece);
  // Ends the computation; the object takes no further pieces.
  Result<Sha256Digest> finish();

 private:
  explicit HmacSha256(CryptoContext ctx) : ctx_(std::move(ctx)) {}
  CryptoContext ctx_;
};

// HKDF-SHA256 (RFC 5869). Extract gives the pseudorandom key; expand fills `out` (at most 8,160
// bytes); the combined form does both.
Result<Sha256Digest> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
Status<> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                            std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                              std::span<const std::uint8_t> info, std::size_t length);

// ChaCha20-Poly1305 AEAD as in RFC 8439: 32-byte key, 12-byte nonce, 16-byte tag.
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
using AeadKey = std::array<std::uint8_t, kAeadKeySize>;
using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using AeadTag = std::array<std::uint8_t, kAeadTagSize>;

// Encrypts `data` in place and returns the tag over `aad` and the ciphertext.
Result<AeadTag> chacha20_poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                                       std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                       std::span<const std::uint8_t> aad, std::span<std::uint8_t> data);
// Decrypts `data` in place and checks `tag`; on any failure `data` is wiped, so no unauthenticated
// plaintext survives.
Status<> chacha20_poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key,
                                std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                std::span<const std::uint8_t, kAeadTagSize> tag);

// The same encryption slice by slice: the associated data is taken at the start, then any number
// of slices (of any sizes) are encrypted in place in order, then finish gives the tag. The result
// equals the one-shot form over the concatenated slices.
class ChaCha20Poly1305Sealer {
 public:
  static Result<ChaCha20Poly1305Sealer> start(std::span<const std::uint8_t, kAeadKeySize> key,
                                              std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                              std::span<const std::uint8_t> aad);
  Status<> seal_slice(std::span<std::uint8_t> data);
  // The same for bytes that must stay as they are (file data): `in` is encrypted into `out`, which
  // must have the same size and either be `in` itself or not overlap it.
  Status<> seal_slice(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  Result<AeadTag> finish();

 private:
  explicit ChaCha20Poly1305Sealer(CryptoContext ctx) : ctx_(std::move(ctx)) {}
  CryptoContext ctx_;
};

// Decryption slice by slice. The bytes open_slice leaves behind are NOT authenticated until finish
// has accepted the tag: the caller keeps them unused until then and wipes them when finish fails.
class ChaCha20Poly1305Opener {
 public:
  static Result<ChaCha20Poly1305Opener> start(std::span<const std::uint8_t, kAeadKeySize> key,
                                              std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                              std::span<const std::uint8_t> aad);
  Status<> open_slice(std::span<std::uint8_t> data);
  // Checks the tag (in constant time) over the associated data and every slice given.
  Status<> finish(std::span<const std::uint8_t, kAeadTagSize> tag);

 private:
  explicit ChaCha20Poly1305Opener(CryptoContext ctx) : ctx_(std::move(ctx)) {}
  CryptoContext ctx_;
};

// X25519 (RFC 7748).
inline constexpr std::size_t kX25519KeySize = 32;
using X25519Key = std::array<std::uint8_t, kX25519KeySize>;

struct X25519KeyPair {
  X25519Key private_key{};
  X25519Key public_key{};
  ~X25519KeyPair() { secure_wipe(private_key); }
};

// The key pair whose private key is made from 32 random bytes (clamped as RFC 7748 says).
Result<X25519KeyPair> x25519_key_pair(std::span<const std::uint8_t, kX25519KeySize> random_bytes);
// The shared secret; an all-zero result (a peer key of small order) is refused.
Result<X25519Key> x25519_shared_secret(std::span<const std::uint8_t, kX25519KeySize> private_key,
                                       std::span<const std::uint8_t, kX25519KeySize> peer_public_key);

}  // namespace tova
