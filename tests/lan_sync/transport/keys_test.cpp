#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/transport/wire_test_bytes.h"

namespace tova::lan_sync {
namespace {

const SyncKey kKeysTestGroupKey = wire_test_pattern<32>(0x11);
const SyncGreetingNonce kKeysTestNonce = wire_test_pattern<32>(0xa0);

std::string keys_test_code(const Result<SyncConnectionKeys>& r) { return r.ok() ? "ok" : r.error(); }

// The derivation written out from its definition with the generic HKDF, so a wrong salt, input
// key or info layout in the protocol code shows.
SyncKey keys_test_expected_key(std::string_view purpose) {
  std::vector<std::uint8_t> info(kSyncProtocolLabel.begin(), kSyncProtocolLabel.end());
  for (std::uint8_t b : {0x00, 0x00, 0x00, 0x0F}) info.push_back(b);
  info.insert(info.end(), purpose.begin(), purpose.end());
  auto okm = hkdf_sha256(kKeysTestNonce, kKeysTestGroupKey, info, 32);
  EXPECT_TRUE(okm.ok());
  SyncKey key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  return key;
}

TEST(SyncKeys, DerivationFollowsHkdfWithTheNonceAsSaltAndOneInfoPerPurpose) {
  auto keys = derive_sync_session_keys(kKeysTestGroupKey, kKeysTestNonce);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(keys->header_key, keys_test_expected_key(kSyncHeaderPurposeLabel));
  EXPECT_EQ(keys->client_request_key, keys_test_expected_key(kSyncClientRequestPurposeLabel));
  EXPECT_EQ(keys->server_response_key, keys_test_expected_key(kSyncServerResponsePurposeLabel));
  EXPECT_EQ(keys->greeting_nonce, kKeysTestNonce);
  EXPECT_EQ(&keys->body_key(FrameDirection::Request), &keys->client_request_key);
  EXPECT_EQ(&keys->body_key(FrameDirection::Response), &keys->server_response_key);

  // Another nonce (a new connection) or another secret gives other keys throughout.
  auto other_nonce = derive_sync_session_keys(kKeysTestGroupKey, wire_test_pattern<32>(0xa1));
  auto other_secret = derive_sync_session_keys(wire_test_pattern<32>(0x12), kKeysTestNonce);
  ASSERT_TRUE(other_nonce.ok() && other_secret.ok());
  for (const auto* other : {&*other_nonce, &*other_secret}) {
    EXPECT_NE(other->header_key, keys->header_key);
    EXPECT_NE(other->client_request_key, keys->client_request_key);
    EXPECT_NE(other->server_response_key, keys->server_response_key);
  }
}

TEST(SyncKeys, GreetingLayoutIsByteExact) {
  auto keys = derive_sync_session_keys(kKeysTestGroupKey, kKeysTestNonce);
  ASSERT_TRUE(keys.ok());
  auto greeting = build_server_greeting(*keys);
  ASSERT_TRUE(greeting.ok()) << greeting.error();
  const auto& g = *greeting;
  EXPECT_EQ(std::string(g.begin(), g.begin() + 8), "TVLANSYN");
  EXPECT_EQ((std::vector<std::uint8_t>(g.begin() + 8, g.begin() + 12)), (std::vector<std::uint8_t>{0, 0, 0, 15}));
  EXPECT_TRUE(std::equal(kKeysTestNonce.begin(), kKeysTestNonce.end(), g.begin() + 12));
  std::vector<std::uint8_t> signed_text(kSyncServerGreetingLabel.begin(), kSyncServerGreetingLabel.end());
  signed_text.insert(signed_text.end(), g.begin(), g.begin() + 44);
  ASSERT_EQ(signed_text.size(), 77u);
  auto tag = hmac_sha256(keys->header_key, signed_text);
  ASSERT_TRUE(tag.ok());
  EXPECT_TRUE(std::equal(tag->begin(), tag->end(), g.begin() + 44));
}

TEST(SyncKeys, GreetingCheckRefusesForeignVersionsAndTags) {
  auto keys = derive_sync_session_keys(kKeysTestGroupKey, kKeysTestNonce);
  ASSERT_TRUE(keys.ok());
  auto genuine = build_server_greeting(*keys);
  ASSERT_TRUE(genuine.ok());
  auto other_group = derive_sync_session_keys(wire_test_pattern<32>(0x99), kKeysTestNonce);
  ASSERT_TRUE(other_group.ok());
  auto foreign = build_server_greeting(*other_group);
  ASSERT_TRUE(foreign.ok());

  // A greeting with another version whose tag is made correctly over it: only the version differs.
  auto with_version = [&](std::uint8_t version) {
    SyncGreeting g = *genuine;
    g[11] = version;
    std::vector<std::uint8_t> signed_text(kSyncServerGreetingLabel.begin(), kSyncServerGreetingLabel.end());
    signed_text.insert(signed_text.end(), g.begin(), g.begin() + 44);
    auto tag = hmac_sha256(keys->header_key, signed_text);
    std::copy(tag->begin(), tag->end(), g.begin() + 44);
    return g;
  };
  auto flipped = [&](std::size_t at) {
    SyncGreeting g = *genuine;
    g[at] ^= 0x01;
    return g;
  };

  struct Case {
    const char* name;
    SyncGreeting greeting;
    std::string code;
  } cases[] = {
      {"genuine", *genuine, "ok"},
      {"version 14", with_version(14), std::string(kSyncProtocolMismatch)},
      {"version 16", with_version(16), std::string(kSyncProtocolMismatch)},
      {"magic", flipped(0), std::string(kSyncProtocolMismatch)},
      {"last magic byte", flipped(7), std::string(kSyncProtocolMismatch)},
      {"high version byte", flipped(8), std::string(kSyncProtocolMismatch)},
      {"made with another group key", *foreign, std::string(kSyncAuthFailed)},
      {"nonce changed", flipped(20), std::string(kSyncAuthFailed)},
      {"first tag byte", flipped(44), std::string(kSyncAuthFailed)},
      {"last tag byte", flipped(75), std::string(kSyncAuthFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_server_greeting(c.greeting, kKeysTestGroupKey);
    EXPECT_EQ(keys_test_code(verified), c.code);
    if (verified.ok()) {
      EXPECT_EQ(verified->header_key, keys->header_key);
      EXPECT_EQ(verified->client_request_key, keys->client_request_key);
      EXPECT_EQ(verified->server_response_key, keys->server_response_key);
      EXPECT_EQ(verified->greeting_nonce, kKeysTestNonce);
    }
  }
}

}  // namespace
}  // namespace tova::lan_sync
