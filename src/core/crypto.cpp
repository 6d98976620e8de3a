/*
 * Wraps OpenSSL's SHA-256, HMAC, HKDF, ChaCha20-Poly1305 and X25519 so that callers see spans,
 * fixed-size arrays and results instead of library handles. The one-call functions are built on
 * the streaming classes: HKDF runs on HmacSha256, and sealing and opening run on the Sealer and
 * Opener. A streaming HMAC or cipher object goes from start through its updates to a single
 * finish, which gives up its context, so later calls on it fail. The fetched algorithms and the
 * HMAC prototype are shared by the whole process and created on first use. Key material held in
 * temporary buffers is wiped in several places before they are left.
 */
#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

namespace tova {

namespace {

// Algorithms are fetched once per process: an implicit fetch on every use costs a provider lookup
// per frame. The objects live until exit.
const EVP_MD* crypto_sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_MAC* crypto_hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
const EVP_CIPHER* crypto_chacha_cipher() {
  // Fetched on the first call, even when several threads arrive together. A failed fetch is
  // remembered as null, and crypto_aead_start then reports an error on each use.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// OpenSSL reads a null key as "no key given"; an empty key needs a valid pointer.
const unsigned char* crypto_nonnull(std::span<const std::uint8_t> bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

// The EVP update calls take int lengths.
constexpr std::size_t kCryptoMaxUpdate = std::size_t{1} << 30;

// An HMAC context with its digest already chosen, copied for each use: choosing the digest by
// name looks it up again every time, and every frame header takes an HMAC. The prototype is only
// ever read, so threads may copy it at once. HKDF is built on it too: OpenSSL 3.0 cannot copy an
// HKDF context, and a fresh one looks its digest up by name on every derivation (about 3 us of
// each, and both ends of every LAN connection make four).
const EVP_MAC_CTX* crypto_hmac_prototype() {
  // The initialiser runs once. If any step fails the prototype stays null for the life of the
  // process, and each later HMAC start fails with it.
  static EVP_MAC_CTX* const prototype = []() -> EVP_MAC_CTX* {
    EVP_MAC* mac = crypto_hmac_mac();
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    // OpenSSL parameter lists have no count; the end entry marks where this one stops.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return prototype;
}

// Returns a keyed context that the caller must free, or null on failure. The key goes into the
// copy, never into the shared prototype.
EVP_MAC_CTX* crypto_hmac_new(std::span<const std::uint8_t> key) {
  const EVP_MAC_CTX* prototype = crypto_hmac_prototype();
  EVP_MAC_CTX* ctx = prototype ? EVP_MAC_CTX_dup(prototype) : nullptr;
  if (!ctx) return nullptr;
  if (EVP_MAC_init(ctx, crypto_nonnull(key), key.size(), nullptr) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool crypto_hmac_update(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> piece) {
  // An empty span may carry a null pointer, so it counts as success without reaching the library.
  return piece.empty() || EVP_MAC_update(ctx, piece.data(), piece.size()) == 1;
}

// Writes the tag but leaves the context to its owner. A tag of any length but 32 bytes counts as a
// failure.
Result<Sha256Digest> crypto_hmac_final(EVP_MAC_CTX* ctx) {
  Sha256Digest out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size())
    return err("HMAC-SHA256 failed");
  return out;
}



// CryptoContext keeps an untyped pointer with its deleter, so this must be paired only with cipher
// contexts, as crypto_free_mac is with MAC contexts.
void crypto_free_cipher(void* ctx) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx)); }

// Starts an AEAD context for one direction of the cipher (1 encrypt, 0 decrypt) with the key,
// nonce and associated data.
Result<CryptoContext> crypto_aead_start(int encrypt, std::span<const std::uint8_t, kAeadKeySize> key,
                                        std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                        std::span<const std::uint8_t> aad) {
  const EVP_CIPHER* cipher = crypto_chacha_cipher();
  // When the cipher is missing the context stays null, the chain below stops before the library is
  // called, and the caller gets an error.
  CryptoContext ctx(cipher ? EVP_CIPHER_CTX_new() : nullptr, crypto_free_cipher);
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx.get());
  bool ok = c && EVP_CipherInit_ex2(c, cipher, key.data(), nonce.data(), encrypt, nullptr) == 1;
  for (std::size_t at = 0; ok && at < aad.size(); at += kCryptoMaxUpdate) {
    const std::size_t n = std::min(kCryptoMaxUpdate, aad.size() - at);
    int outl = 0;
    // A null output pointer is what marks the input as associated data: it is authenticated but
    // produces no bytes. It must all be fed before the first byte of the message.
    ok = EVP_CipherUpdate(c, nullptr, &outl, aad.data() + at, static_cast<int>(n)) == 1;
  }
  if (!ok) return err("ChaCha20-Poly1305 is unavailable");
  return ctx;
}

// Transforms `in` into `out` (the same bytes, or separate ones of the same size); the stream
// cipher gives back exactly as many bytes as it takes. A failure ends the context.
Status<> crypto_aead_update(CryptoContext& ctx, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            const char* failure) {
  // Unequal sizes and an already finished context are both treated as a failed update, even when
  // there is nothing to process.
  auto* c = in.size() == out.size() ? static_cast<EVP_CIPHER_CTX*>(ctx.get()) : nullptr;
  for (std::size_t at = 0; c && at < in.size(); at += kCryptoMaxUpdate) {
    const int n = static_cast<int>(std::min(kCryptoMaxUpdate, in.size() - at));
    int outl = 0;
    if (EVP_CipherUpdate(c, out.data() + at, &outl, in.data() + at, n) != 1 || outl != n) c = nullptr;
  }
  if (!c) {
    // Dropping the context makes the later finish fail too, so a message that broke off midway can
    // never receive a tag or pass the tag check.
    ctx.reset();
    return err(failure);
  }
  return ok_status();
}

// The tag exists only after the final step, hence the order of the two calls. The final step must
// yield no bytes, since the updates have already delivered them all.
Result<AeadTag> crypto_aead_seal_final(EVP_CIPHER_CTX* ctx) {
  unsigned char rest[32];
  int outl = 0;
  AeadTag tag{};
  if (EVP_EncryptFinal_ex(ctx, rest, &outl) != 1 || outl != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return err("ChaCha20-Poly1305 encryption failed");
  return tag;
}

Status<> crypto_aead_open_final(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, kAeadTagSize> tag) {
  AeadTag expected{};
  // The control call takes a pointer to writable memory, so it gets a copy of the caller's
  // constant tag. The tag has to be set before the final step, which does the comparison.
  std::copy(tag.begin(), tag.end(), expected.begin());
  unsigned char rest[32];
  int outl = 0;
  // OpenSSL compares the tag in constant time.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()), expected.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, rest, &outl) != 1 || outl != 0)
    return err("ChaCha20-Poly1305 authentication failed");
  return ok_status();
}

void crypto_free_mac(void* ctx) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

// Returns null on failure; otherwise the caller owns the key and must free it.
EVP_PKEY* crypto_x25519_key(bool is_private, std::span<const std::uint8_t, kX25519KeySize> raw) {
  return is_private ? EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size())
                    : EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size());
}

}  // namespace

Sha256::Sha256() {
  auto* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, crypto_sha256_md(), nullptr);
  ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Skipping empty input allows a null pointer when the size is 0.
void Sha256::update(const void* data, std::size_t size) {
  if (size) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

// Ends the computation: the context is not started again, so one object gives one digest and takes
// no update afterwards.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

// Upper-case digits are refused as well, which leaves each byte string just one accepted spelling.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0x2F becomes "2f".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string sha256_hex_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return hex_lower(h.finish());
}

// A difference in length returns at once and so shows in the timing. For equal lengths, the time
// does not depend on where the bytes differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  // A plain fill of memory that is not read again could be optimised away; OPENSSL_cleanse is made
  // to stay.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Result<Sha256Digest> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  TOVA_TRY(auto mac, HmacSha256::start(key));
  TOVA_CHECK(mac.update(message));
  return mac.finish();
}

Result<HmacSha256> HmacSha256::start(std::span<const std::uint8_t> key) {
  EVP_MAC_CTX* ctx = crypto_hmac_new(key);
  if (!ctx) return err("HMAC-SHA256 is unavailable");
  return HmacSha256(CryptoContext(ctx, crypto_free_mac));
}

Status<> HmacSha256::update(std::span<const std::uint8_t> piece) {
  // A failed piece leaves the context in place, so the caller must stop at the error and not go on
  // to finish.
  if (!ctx_ || !crypto_hmac_update(static_cast<EVP_MAC_CTX*>(ctx_.get()), piece)) return err("HMAC-SHA256 failed");
  return ok_status();
}

Result<Sha256Digest> HmacSha256::finish() {
  if (!ctx_) return err("HMAC-SHA256 failed");
  auto out = crypto_hmac_final(static_cast<EVP_MAC_CTX*>(ctx_.get()));
  // Released whether or not the final step worked, so a second finish gives an error and not
  // another tag.
  ctx_.reset();
  return out;
}

// RFC 5869 over HMAC-SHA256: PRK = HMAC(salt, IKM), an absent salt being 32 zero bytes.
Result<Sha256Digest> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  return hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt, ikm);
}

// T(i) = HMAC(PRK, T(i-1) | info | i); the output is T(1) | T(2) | ... cut to its length.
Status<> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                            std::span<std::uint8_t> out) {
  // The block number is a single byte starting at 1, so at most 255 blocks of 32 bytes, 8160 in
  // all, can be derived.
  if (out.size() > 255 * 32) return err("HKDF-SHA256 output too long");
  Sha256Digest block{};
  // For 80 bytes the loop runs three times and copies 32, 32 and 16 bytes. An empty output runs no
  // round and succeeds.
  for (std::size_t at = 0, i = 1; at < out.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    auto mac = HmacSha256::start(prk);
    // Each block needs a new HMAC under the same key. The first has no predecessor, so it leaves
    // out the chaining block, which is then still only zeros.
    const bool fed = mac && (i == 1 || mac->update(block)) && mac->update(info) && mac->update(std::span(&counter, 1));
    auto next = fed ? mac->finish() : Result<Sha256Digest>(err(std::string("HKDF-SHA256 failed")));
    if (!next) {
      secure_wipe(block);
      // Blocks already written are cleared too, so a failed call leaves no partial key material in
      // the caller's buffer.
      secure_wipe(out);
      return err("HKDF-SHA256 failed");
    }
    block = *next;
    // The block lives on in the chaining variable for the next round; this second copy is no
    // longer needed.
    secure_wipe(*next);
    const std::size_t n = std::min(block.size(), out.size() - at);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
  }
  secure_wipe(block);
  return ok_status();
}

Result<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                              std::span<const std::uint8_t> info, std::size_t length) {
  TOVA_TRY(auto prk, hkdf_sha256_extract(salt, ikm));
  std::vector<std::uint8_t> out(length);
  // The outcome is kept and looked at only after the wipe, so the intermediate key is cleared on
  // failure as well as on success.
  auto expanded = hkdf_sha256_expand(prk, info, out);
  secure_wipe(prk);
  if (!expanded) return err(std::move(expanded).error());
  return out;
}

// Encrypts data in place and returns the tag separately. A nonce must never be used twice with one
// key: two messages would share a key stream, and the tags could be forged.
Result<AeadTag> chacha20_poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                                       std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                       std::span<const std::uint8_t> aad, std::span<std::uint8_t> data) {
  TOVA_TRY(auto sealer, ChaCha20Poly1305Sealer::start(key, nonce, aad));
  TOVA_CHECK(sealer.seal_slice(data));
  return sealer.finish();
}

Status<> chacha20_poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key,
                                std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                                std::span<const std::uint8_t, kAeadTagSize> tag) {
  auto opener = ChaCha20Poly1305Opener::start(key, nonce, aad);
  // This decrypts in place before the tag is checked, so until finish succeeds data holds
  // unverified plaintext.
  Status<> opened = opener ? opener->open_slice(data) : Status<>(err(std::move(opener).error()));
  if (opened) opened = opener->finish(tag);
  // Any failure clears the whole buffer, including one at the start when it still holds the
  // ciphertext. A caller that wants to try another key must keep its own copy.
  if (!opened) secure_wipe(data);
  return opened;
}

Result<ChaCha20Poly1305Sealer> ChaCha20Poly1305Sealer::start(std::span<const std::uint8_t, kAeadKeySize> key,
                                                             std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                                             std::span<const std::uint8_t> aad) {
  TOVA_TRY(auto ctx, crypto_aead_start(1, key, nonce, aad));
  return ChaCha20Poly1305Sealer(std::move(ctx));
}

// Works in place. Slices continue one stream, so they must come in message order; where the cuts
// fall changes neither the ciphertext nor the tag.
Status<> ChaCha20Poly1305Sealer::seal_slice(std::span<std::uint8_t> data) {
  return crypto_aead_update(ctx_, data, data, "ChaCha20-Poly1305 encryption failed");
}

// Leaves the input as it was. Both spans must have the same size, and a mismatch ends the whole
// message, not just this slice.
Status<> ChaCha20Poly1305Sealer::seal_slice(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return crypto_aead_update(ctx_, in, out, "ChaCha20-Poly1305 encryption failed");
}

// Must follow the last slice, since the tag covers all of them. The context is released either
// way, so another message needs a new start with a fresh nonce.
Result<AeadTag> ChaCha20Poly1305Sealer::finish() {
  if (!ctx_) return err("ChaCha20-Poly1305 encryption failed");
  auto tag = crypto_aead_seal_final(static_cast<EVP_CIPHER_CTX*>(ctx_.get()));
  ctx_.reset();
  return tag;
}

Result<ChaCha20Poly1305Opener> ChaCha20Poly1305Opener::start(std::span<const std::uint8_t, kAeadKeySize> key,
                                                             std::span<const std::uint8_t, kAeadNonceSize> nonce,
                                                             std::span<const std::uint8_t> aad) {
  TOVA_TRY(auto ctx, crypto_aead_start(0, key, nonce, aad));
  return ChaCha20Poly1305Opener(std::move(ctx));
}

// The bytes are readable at once but not yet authenticated. Unlike chacha20_poly1305_open, this
// class does not wipe them, so the caller must discard them if finish fails.
Status<> ChaCha20Poly1305Opener::open_slice(std::span<std::uint8_t> data) {
  return crypto_aead_update(ctx_, data, data, "ChaCha20-Poly1305 decryption failed");
}

// A wrong tag, key, nonce, associated data or ciphertext all end in the same authentication error.
// The context is gone afterwards, so a second tag cannot be tried.
Status<> ChaCha20Poly1305Opener::finish(std::span<const std::uint8_t, kAeadTagSize> tag) {
  if (!ctx_) return err("ChaCha20-Poly1305 decryption failed");
  auto checked = crypto_aead_open_final(static_cast<EVP_CIPHER_CTX*>(ctx_.get()), tag);
  ctx_.reset();
  return checked;
}

// The private key is the given random bytes unchanged, so its strength rests entirely on them.
// X25519 fixes certain bits when it uses the key, not in the stored copy.
Result<X25519KeyPair> x25519_key_pair(std::span<const std::uint8_t, kX25519KeySize> random_bytes) {
  EVP_PKEY* key = crypto_x25519_key(true, random_bytes);
  if (!key) return err("X25519 key creation failed");
  X25519KeyPair pair;
  std::copy(random_bytes.begin(), random_bytes.end(), pair.private_key.begin());
  std::size_t len = pair.public_key.size();
  // The length goes in as the room available and comes back as the bytes written, so it is checked
  // again after the call.
  const bool ok = EVP_PKEY_get_raw_public_key(key, pair.public_key.data(), &len) == 1 && len == pair.public_key.size();
  EVP_PKEY_free(key);
  if (!ok) return err("X25519 key creation failed");
  return pair;
}

Result<X25519Key> x25519_shared_secret(std::span<const std::uint8_t, kX25519KeySize> private_key,
                                       std::span<const std::uint8_t, kX25519KeySize> peer_public_key) {
  EVP_PKEY* own = crypto_x25519_key(true, private_key);
  EVP_PKEY* peer = crypto_x25519_key(false, peer_public_key);
  // Either key may be null here. A missing own key leaves the context null, a missing peer key is
  // caught in the chain below, and the free calls accept null.
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
  X25519Key secret{};
  std::size_t len = secret.size();
  const bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len == secret.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  // A small-order peer key gives the all-zero secret, which would make every such exchange agree
  // on one known key; it is refused even where the library lets it through.
  static constexpr X25519Key kZero{};
  if (!ok || constant_time_equal(secret, kZero)) {
    // On failure the buffer may already hold a secret or part of one. The raw secret is normally
    // passed through a key derivation such as HKDF before it serves as a key.
    secure_wipe(secret);
    return err("X25519 key agreement failed");
  }
  return secret;
}

}  // namespace tova
