// The keys of one LAN connection, derived from a 32-byte secret (a sync group's key, or a pairing
// key) and the connection's 32-byte nonce, and the server greeting that proves the secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"

namespace tova::lan_sync {

inline constexpr std::uint32_t kSyncProtocolVersion = 15;

// Fixed labels mixed into the derivations and tags. Every peer must use the same texts, so they
// never change; only their lengths are part of the format.
inline constexpr std::string_view kSyncProtocolLabel = "tovaline-lan-sync";
inline constexpr std::string_view kSyncHeaderPurposeLabel = "tovaline frame header";
inline constexpr std::string_view kSyncClientRequestPurposeLabel = "tovaline request body key";
inline constexpr std::string_view kSyncServerResponsePurposeLabel = "tovaline response body key";
inline constexpr std::string_view kSyncServerGreetingLabel = "tovaline lan sync server greeting";
inline constexpr std::string_view kSyncAuthenticatedFrameLabel = "tovaline lan sync authenticated frame";
static_assert(kSyncProtocolLabel.size() == 17);
static_assert(kSyncHeaderPurposeLabel.size() == 21);
static_assert(kSyncClientRequestPurposeLabel.size() == 25);
static_assert(kSyncServerResponsePurposeLabel.size() == 26);
static_assert(kSyncServerGreetingLabel.size() == 33);
static_assert(kSyncAuthenticatedFrameLabel.size() == 37);

inline constexpr std::size_t kSyncSecretSize = 32;
inline constexpr std::size_t kSyncGreetingNonceSize = 32;
inline constexpr std::size_t kSyncGreetingSize = 76;
inline constexpr std::string_view kSyncGreetingMagic = "TVLANSYN";

using SyncKey = std::array<std::uint8_t, 32>;
using SyncGreetingNonce = std::array<std::uint8_t, kSyncGreetingNonceSize>;
using SyncGreeting = std::array<std::uint8_t, kSyncGreetingSize>;

// The direction byte of a frame. It selects the body key and is authenticated, so a frame cannot
// be reflected back to its sender.
enum class FrameDirection : std::uint8_t {
  Request = 1,   // from the connecting side
  Response = 2,  // from the listening side
};

// One connection's keys; identical on both ends. The keys are wiped when the value goes away.
struct SyncConnectionKeys {
  SyncKey client_request_key{};
  SyncKey server_response_key{};
  SyncKey header_key{};
  SyncGreetingNonce greeting_nonce{};

  SyncConnectionKeys() = default;
  SyncConnectionKeys(const SyncConnectionKeys&) = default;
  SyncConnectionKeys& operator=(const SyncConnectionKeys&) = default;
  ~SyncConnectionKeys();

  // The body key of frames travelling in `direction`.
  const SyncKey& body_key(FrameDirection direction) const {
    return direction == FrameDirection::Request ? client_request_key : server_response_key;
  }
};

// HKDF-SHA256 with the nonce as salt and the secret as input key material; the header key and
// both body keys are expanded from the one pseudorandom key. Fails with "SYNC_CRYPTO_FAILED".
Result<SyncConnectionKeys> derive_sync_session_keys(std::span<const std::uint8_t, kSyncSecretSize> secret,
                                                    std::span<const std::uint8_t, kSyncGreetingNonceSize> greeting_nonce);

// The body key of one direction from the pseudorandom key of the derivation.
Result<SyncKey> derive_sync_aead_key(std::span<const std::uint8_t, 32> prk, FrameDirection direction);

// The 76-byte greeting: magic, version, the keys' nonce, and the tag under the header key over the
// greeting label and those 44 bytes. Fails only when the library does ("SYNC_CRYPTO_FAILED").
Result<SyncGreeting> build_server_greeting(const SyncConnectionKeys& keys);

// The client's check of a greeting: "SYNC_PROTOCOL_MISMATCH" for another magic or version (no key
// is derived then), "SYNC_AUTH_FAILED" for a tag made without the same secret.
Result<SyncConnectionKeys> verify_server_greeting(std::span<const std::uint8_t, kSyncGreetingSize> greeting,
                                                  std::span<const std::uint8_t, kSyncSecretSize> group_key);

}  // namespace tova::lan_sync
