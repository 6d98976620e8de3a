#include "lan_sync/transport/keys.h"

#include <algorithm>
#include <string>

#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/wire_bytes.h"

namespace tova::lan_sync {

namespace {

// The labels are copied through data() and size(), never begin() to end(): under clang's
// AddressSanitizer every translation unit keeps its own copy of a string literal, and with -O2 the
// compiler took begin() from this file's copy while end() came through the inline variable, which
// the linker had bound to another file's copy. The range between them is no label (the protocol
// label went into the key derivation as 17 zero bytes); one pointer with its constant size is.
// Nothing here is undefined; the inline variable's two views of its literal disagree.
template <typename Out>
Out keys_copy_label(std::string_view label, Out out) {
  return std::copy_n(label.data(), label.size(), out);
}

// Protocol label, version, purpose label: the HKDF info of one derived key.
Result<SyncKey> keys_expand_purpose(std::span<const std::uint8_t, 32> prk, std::string_view purpose_label) {
  std::array<std::uint8_t, kSyncProtocolLabel.size() + 4 + kSyncServerResponsePurposeLabel.size()> info{};
  keys_copy_label(kSyncProtocolLabel, info.begin());
  std::size_t at = kSyncProtocolLabel.size();
  put_u32_be(info.data() + at, kSyncProtocolVersion);
  at += 4;
  keys_copy_label(purpose_label, info.begin() + static_cast<std::ptrdiff_t>(at));
  at += purpose_label.size();
  SyncKey key{};
  if (!hkdf_sha256_expand(prk, std::span<const std::uint8_t>(info.data(), at), key))
    return err(std::string(kSyncCryptoFailed));
  return key;
}

// The tag of a greeting's first 44 bytes.
Result<Sha256Digest> keys_greeting_tag(const SyncKey& header_key, std::span<const std::uint8_t> first_44) {
  auto mac = HmacSha256::start(header_key);
  if (!mac || !mac->update(byte_view(kSyncServerGreetingLabel)) || !mac->update(first_44))
    return err(std::string(kSyncCryptoFailed));
  auto tag = mac->finish();
  if (!tag) return err(std::string(kSyncCryptoFailed));
  return *tag;
}

constexpr std::size_t kGreetingSignedSize = 44;

}  // namespace

SyncConnectionKeys::~SyncConnectionKeys() {
  secure_wipe(client_request_key);
  secure_wipe(server_response_key);
  secure_wipe(header_key);
}

Result<SyncKey> derive_sync_aead_key(std::span<const std::uint8_t, 32> prk, FrameDirection direction) {
  return keys_expand_purpose(prk, direction == FrameDirection::Request ? kSyncClientRequestPurposeLabel
                                                                       : kSyncServerResponsePurposeLabel);
}

Result<SyncConnectionKeys> derive_sync_session_keys(std::span<const std::uint8_t, kSyncSecretSize> secret,
                                                    std::span<const std::uint8_t, kSyncGreetingNonceSize> greeting_nonce) {
  auto prk = hkdf_sha256_extract(greeting_nonce, secret);
  if (!prk) return err(std::string(kSyncCryptoFailed));
  SyncConnectionKeys keys;
  auto header = keys_expand_purpose(*prk, kSyncHeaderPurposeLabel);
  auto client = derive_sync_aead_key(*prk, FrameDirection::Request);
  auto server = derive_sync_aead_key(*prk, FrameDirection::Response);
  secure_wipe(*prk);
  if (!header || !client || !server) return err(std::string(kSyncCryptoFailed));
  keys.header_key = *header;
  keys.client_request_key = *client;
  keys.server_response_key = *server;
  secure_wipe(*header);
  secure_wipe(*client);
  secure_wipe(*server);
  std::copy(greeting_nonce.begin(), greeting_nonce.end(), keys.greeting_nonce.begin());
  return keys;
}

Result<SyncGreeting> build_server_greeting(const SyncConnectionKeys& keys) {
  SyncGreeting greeting{};
  keys_copy_label(kSyncGreetingMagic, greeting.begin());
  put_u32_be(greeting.data() + 8, kSyncProtocolVersion);
  std::copy(keys.greeting_nonce.begin(), keys.greeting_nonce.end(), greeting.begin() + 12);
  TOVA_TRY(const auto tag, keys_greeting_tag(keys.header_key, std::span(greeting).first(kGreetingSignedSize)));
  std::copy(tag.begin(), tag.end(), greeting.begin() + kGreetingSignedSize);
  return greeting;
}

Result<SyncConnectionKeys> verify_server_greeting(std::span<const std::uint8_t, kSyncGreetingSize> greeting,
                                                  std::span<const std::uint8_t, kSyncSecretSize> group_key) {
  // Magic and version as one unit, before any key work.
  std::array<std::uint8_t, 12> expected_start{};
  keys_copy_label(kSyncGreetingMagic, expected_start.begin());
  put_u32_be(expected_start.data() + 8, kSyncProtocolVersion);
  if (!std::equal(expected_start.begin(), expected_start.end(), greeting.begin()))
    return err(std::string(kSyncProtocolMismatch));
  TOVA_TRY(auto keys, derive_sync_session_keys(group_key, greeting.subspan<12, kSyncGreetingNonceSize>()));
  TOVA_TRY(const auto tag, keys_greeting_tag(keys.header_key, greeting.first<kGreetingSignedSize>()));
  if (!constant_time_equal(tag, greeting.subspan<kGreetingSignedSize, 32>())) return err(std::string(kSyncAuthFailed));
  return keys;
}

}  // namespace tova::lan_sync
