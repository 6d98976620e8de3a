#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace tova {
namespace {

std::vector<std::uint8_t> crypto_test_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> crypto_test_fixed(std::string_view hex) {
  const auto bytes = crypto_test_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N) << hex;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

std::vector<std::uint8_t> crypto_test_repeat(std::uint8_t byte, std::size_t n) { return std::vector<std::uint8_t>(n, byte); }

std::vector<std::uint8_t> crypto_test_range(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

std::vector<std::uint8_t> crypto_test_text(std::string_view s) { return {s.begin(), s.end()}; }

template <typename Bytes>
std::string crypto_test_hex_of(const Bytes& bytes) {
  return hex_lower(bytes.data(), bytes.size());
}

TEST(Crypto, HmacSha256MatchesTheRfc4231Vectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* mac;
  } cases[] = {
      {"1", crypto_test_repeat(0x0b, 20), crypto_test_text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", crypto_test_text("Jefe"), crypto_test_text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", crypto_test_repeat(0xaa, 20), crypto_test_repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", crypto_test_range(0x01, 25), crypto_test_repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", crypto_test_repeat(0xaa, 131), crypto_test_text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", crypto_test_repeat(0xaa, 131),
       crypto_test_text("This is a test using a larger than block-size key and a larger than block-size data. The key "
                        "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one_shot = hmac_sha256(c.key, c.data);
    ASSERT_TRUE(one_shot.ok()) << one_shot.error();
    EXPECT_EQ(crypto_test_hex_of(*one_shot), c.mac);

    // The same message in three uneven pieces, one of them empty.
    auto mac = HmacSha256::start(c.key);
    ASSERT_TRUE(mac.ok());
    const std::span<const std::uint8_t> data(c.data);
    const std::size_t cut = data.size() / 3;
    ASSERT_TRUE(mac->update(data.first(cut)).ok());
    ASSERT_TRUE(mac->update({}).ok());
    ASSERT_TRUE(mac->update(data.subspan(cut)).ok());
    auto pieces = mac->finish();
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(crypto_test_hex_of(*pieces), c.mac);
  }
}

TEST(Crypto, HmacSha256RefusesUseAfterFinish) {
  auto mac = HmacSha256::start(crypto_test_text("key"));
  ASSERT_TRUE(mac.ok());
  ASSERT_TRUE(mac->finish().ok());
  EXPECT_FALSE(mac->update(crypto_test_text("more")).ok());
  EXPECT_FALSE(mac->finish().ok());
}

TEST(Crypto, HkdfSha256MatchesTheRfc5869Vectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ikm;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> info;
    std::size_t length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {"1", crypto_test_repeat(0x0b, 22), crypto_test_range(0x00, 13), crypto_test_range(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", crypto_test_range(0x00, 80), crypto_test_range(0x60, 80), crypto_test_range(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3 (no salt, no info)", crypto_test_repeat(0x0b, 22), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    ASSERT_TRUE(prk.ok()) << prk.error();
    EXPECT_EQ(crypto_test_hex_of(*prk), c.prk);
    std::vector<std::uint8_t> okm(c.length);
    ASSERT_TRUE(hkdf_sha256_expand(*prk, c.info, okm).ok());
    EXPECT_EQ(crypto_test_hex_of(okm), c.okm);
    auto both = hkdf_sha256(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(both.ok()) << both.error();
    EXPECT_EQ(crypto_test_hex_of(*both), c.okm);
  }
  // RFC 5869 caps the output at 255 blocks.
  std::vector<std::uint8_t> too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256_expand(crypto_test_repeat(1, 32), {}, too_long).ok());
}

// RFC 8439, section 2.8.2.
struct CryptoAeadVector {
  AeadKey key = crypto_test_fixed<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  AeadNonce nonce = crypto_test_fixed<12>("070000004041424344454647");
  std::vector<std::uint8_t> aad = crypto_test_hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> plaintext = crypto_test_text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  std::vector<std::uint8_t> ciphertext = crypto_test_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116");
  AeadTag tag = crypto_test_fixed<16>("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(Crypto, ChaCha20Poly1305MatchesTheRfc8439Vector) {
  const CryptoAeadVector v;
  auto data = v.plaintext;
  auto tag = chacha20_poly1305_seal(v.key, v.nonce, v.aad, data);
  ASSERT_TRUE(tag.ok()) << tag.error();
  EXPECT_EQ(crypto_test_hex_of(data), crypto_test_hex_of(v.ciphertext));
  EXPECT_EQ(crypto_test_hex_of(*tag), crypto_test_hex_of(v.tag));

  ASSERT_TRUE(chacha20_poly1305_open(v.key, v.nonce, v.aad, data, v.tag).ok());
  EXPECT_EQ(data, v.plaintext);
}

TEST(Crypto, ChaCha20Poly1305RefusesEveryTamperingAndWipesTheOutput) {
  const CryptoAeadVector v;
  struct Case {
    const char* name;
    std::size_t flip_ciphertext = SIZE_MAX;
    std::size_t flip_aad = SIZE_MAX;
    std::size_t flip_tag = SIZE_MAX;
    std::size_t flip_nonce = SIZE_MAX;
    bool drop_aad = false;
  } cases[] = {
      {"first ciphertext byte", 0},
      {"last ciphertext byte", v.ciphertext.size() - 1},
      {"associated data", SIZE_MAX, 5},
      {"associated data left out", SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, true},
      {"tag", SIZE_MAX, SIZE_MAX, 15},
      {"nonce", SIZE_MAX, SIZE_MAX, SIZE_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = v.ciphertext;
    auto aad = v.aad;
    auto tag = v.tag;
    auto nonce = v.nonce;
    if (c.flip_ciphertext != SIZE_MAX) data[c.flip_ciphertext] ^= 0x01;
    if (c.flip_aad != SIZE_MAX) aad[c.flip_aad] ^= 0x80;
    if (c.flip_tag != SIZE_MAX) tag[c.flip_tag] ^= 0x01;
    if (c.flip_nonce != SIZE_MAX) nonce[c.flip_nonce] ^= 0x01;
    if (c.drop_aad) aad.clear();
    EXPECT_FALSE(chacha20_poly1305_open(v.key, nonce, aad, data, tag).ok());
    EXPECT_EQ(data, std::vector<std::uint8_t>(data.size(), 0)) << "unauthenticated plaintext left behind";
  }
}

TEST(Crypto, ChaCha20Poly1305SliceBySliceEqualsOneShot) {
  const CryptoAeadVector v;
  // Slice sizes that cross the 64-byte block boundary unevenly, including empty slices.
  const std::vector<std::vector<std::size_t>> patterns = {
      {114}, {1, 113}, {0, 63, 0, 1, 50}, {7, 7, 7, 93}, {64, 50}, {65, 49}, {3, 61, 2, 48}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(::testing::PrintToString(pattern));
    auto data = v.plaintext;
    auto sealer = ChaCha20Poly1305Sealer::start(v.key, v.nonce, v.aad);
    ASSERT_TRUE(sealer.ok());
    std::size_t at = 0;
    for (std::size_t n : pattern) {
      ASSERT_TRUE(sealer->seal_slice(std::span(data).subspan(at, n)).ok());
      at += n;
    }
    auto tag = sealer->finish();
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(data, v.ciphertext);
    EXPECT_EQ(*tag, v.tag);

    // Sealing from bytes that stay untouched into separate ones gives the same result.
    std::vector<std::uint8_t> out(v.plaintext.size(), 0xEE);
    auto copying = ChaCha20Poly1305Sealer::start(v.key, v.nonce, v.aad);
    ASSERT_TRUE(copying.ok());
    at = 0;
    for (std::size_t n : pattern) {
      ASSERT_TRUE(copying->seal_slice(std::span(v.plaintext).subspan(at, n), std::span(out).subspan(at, n)).ok());
      at += n;
    }
    auto copying_tag = copying->finish();
    ASSERT_TRUE(copying_tag.ok());
    EXPECT_EQ(out, v.ciphertext);
    EXPECT_EQ(*copying_tag, v.tag);

    auto opener = ChaCha20Poly1305Opener::start(v.key, v.nonce, v.aad);
    ASSERT_TRUE(opener.ok());
    at = 0;
    for (std::size_t n : pattern) {
      ASSERT_TRUE(opener->open_slice(std::span(data).subspan(at, n)).ok());
      at += n;
    }
    EXPECT_TRUE(opener->finish(v.tag).ok());
    EXPECT_EQ(data, v.plaintext);
  }

  // Slice-wise opening checks the tag as strictly as the one-shot form.
  auto data = v.ciphertext;
  data[100] ^= 0x04;
  auto opener = ChaCha20Poly1305Opener::start(v.key, v.nonce, v.aad);
  ASSERT_TRUE(opener.ok());
  ASSERT_TRUE(opener->open_slice(std::span(data).first(60)).ok());
  ASSERT_TRUE(opener->open_slice(std::span(data).subspan(60)).ok());
  EXPECT_FALSE(opener->finish(v.tag).ok());
}

TEST(Crypto, ChaCha20Poly1305SealsAnEmptyMessage) {
  const CryptoAeadVector v;
  std::vector<std::uint8_t> empty;
  auto tag = chacha20_poly1305_seal(v.key, v.nonce, v.aad, empty);
  ASSERT_TRUE(tag.ok());
  EXPECT_TRUE(chacha20_poly1305_open(v.key, v.nonce, v.aad, empty, *tag).ok());
  auto other_aad = v.aad;
  other_aad[0] ^= 1;
  EXPECT_FALSE(chacha20_poly1305_open(v.key, v.nonce, other_aad, empty, *tag).ok());
}

TEST(Crypto, X25519MatchesTheRfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of u is set and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto out = x25519_shared_secret(crypto_test_fixed<32>(c.scalar), crypto_test_fixed<32>(c.u));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(crypto_test_hex_of(*out), c.out);
  }

  // Section 6.1: both sides of one exchange.
  auto alice = x25519_key_pair(crypto_test_fixed<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = x25519_key_pair(crypto_test_fixed<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice.ok() && bob.ok());
  EXPECT_EQ(crypto_test_hex_of(alice->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(crypto_test_hex_of(bob->public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto alice_side = x25519_shared_secret(alice->private_key, bob->public_key);
  auto bob_side = x25519_shared_secret(bob->private_key, alice->public_key);
  ASSERT_TRUE(alice_side.ok() && bob_side.ok());
  EXPECT_EQ(crypto_test_hex_of(*alice_side), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*alice_side, *bob_side);
}

TEST(Crypto, X25519RefusesPeerKeysThatGiveTheZeroSecret) {
  const auto own = crypto_test_fixed<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Points of small order: 0, 1, and p (which reduces to 0).
  for (const char* peer : {"0000000000000000000000000000000000000000000000000000000000000000",
                           "0100000000000000000000000000000000000000000000000000000000000000",
                           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    SCOPED_TRACE(peer);
    EXPECT_FALSE(x25519_shared_secret(own, crypto_test_fixed<32>(peer)).ok());
  }
}

TEST(Crypto, ConstantTimeEqualComparesContentAndLength) {
  const auto a = crypto_test_hex("00112233");
  EXPECT_TRUE(constant_time_equal(a, crypto_test_hex("00112233")));
  EXPECT_FALSE(constant_time_equal(a, crypto_test_hex("00112234")));
  EXPECT_FALSE(constant_time_equal(a, crypto_test_hex("10112233")));
  EXPECT_FALSE(constant_time_equal(a, crypto_test_hex("001122")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace tova
