// The key agreement at the start of a pairing connection: the inviting host's 88-byte hello that
// commits to its key message, the two 64-byte key messages (the invited device writes its own
// before it reads the host's), X25519 over the 216-byte transcript, and what both sides derive
// from it: the pairing key, the six-digit code the users compare, the session keys of the
// confirmation frames and the link secret both devices keep for each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/transport/keys.h"

namespace tova::lan_sync {

struct SyncConnection;

inline constexpr std::string_view kPairingHelloTag = "TVPAIR02";
inline constexpr std::size_t kPairingHelloSize = 88;
inline constexpr std::size_t kPairingHelloSignedSize = 56;  // the bytes before the commitment
inline constexpr std::size_t kPairingKeyMessageSize = 64;
inline constexpr std::size_t kPairingTranscriptSize = kPairingHelloSize + 2 * kPairingKeyMessageSize;
static_assert(kPairingTranscriptSize == 216);

// Fixed labels mixed into the hashes. Every device must use the same texts, so they never change.
inline constexpr std::string_view kPairingCommitmentLabel = "tovaline lan pairing hello commitment v2";
inline constexpr std::string_view kPairingKeyLabel = "tovaline lan pairing key hkdf v2";
inline constexpr std::string_view kPairingCodeLabel = "tovaline lan pair compare code";
inline constexpr std::string_view kPairingLinkLabel = "tovaline lan device link secret";
static_assert(kPairingCommitmentLabel.size() == 40);
static_assert(kPairingKeyLabel.size() == 32);
static_assert(kPairingCodeLabel.size() == 30);
static_assert(kPairingLinkLabel.size() == 31);

using PairingHello = std::array<std::uint8_t, kPairingHelloSize>;
using PairingKeyMessage = std::array<std::uint8_t, kPairingKeyMessageSize>;  // public key, nonce
using PairingTranscript = std::array<std::uint8_t, kPairingTranscriptSize>;
using PairingNonce = std::array<std::uint8_t, 32>;
using PairingDigest = std::array<std::uint8_t, 32>;

// 32 bytes of the system's entropy; "SYNC_RANDOM_FAILED" when it fails.
Result<PairingNonce> random_pairing_nonce();

// SHA-256 over the commitment label, the hello's first 56 bytes and the host's key message.
PairingDigest pairing_commitment(std::span<const std::uint8_t, kPairingHelloSize> hello,
                                 std::span<const std::uint8_t, kPairingKeyMessageSize> initiator_key_message);

// The remainder of the digest's first four bytes (big-endian) modulo 1,000,000, as six digits
// with leading zeros.
std::string pairing_code_from_digest(std::span<const std::uint8_t, 32> digest);

// Everything a handshake derives; identical on both ends. The secrets are wiped with the value.
struct PairingKeys {
  SyncConnectionKeys session;  // K as the secret, T as the connection nonce
  std::string code;            // six ASCII digits
  SyncKey link_secret{};       // HKDF-SHA256(salt T, key K, the link label), 32 bytes
  PairingDigest transcript_hash{};

  PairingKeys() = default;
  PairingKeys(const PairingKeys&) = default;
  PairingKeys& operator=(const PairingKeys&) = default;
  ~PairingKeys();
};

// T = SHA-256(transcript), Z = X25519 (an all-zero or failed agreement is "SYNC_CRYPTO_FAILED"),
// K = HKDF-SHA256(salt T, Z, the pairing-key label), the code, the session keys and the link secret.
Result<PairingKeys> derive_pairing_keys(std::span<const std::uint8_t, 32> own_private_key,
                                        std::span<const std::uint8_t, 32> peer_public_key,
                                        std::span<const std::uint8_t, kPairingTranscriptSize> transcript);

// The device link secret from the pairing key K and the transcript hash T; "SYNC_CRYPTO_FAILED".
Result<SyncKey> derive_pairing_link_secret(std::span<const std::uint8_t, 32> pairing_key,
                                           std::span<const std::uint8_t, 32> transcript_hash);

// What a finished handshake leaves to its flow.
struct PairingHandshake {
  PairingKeys keys;
  std::string peer_device_id;  // the other device, 32 lower-case hex digits
  std::string invitation_id;   // 32 lower-case hex digits
};

// The host's side on a connection opened with open_pairing_connection: checks both ids
// (validate_peer_id's code), sends the hello, reads the invited device's key message, sends its
// own, derives the keys and switches the connection to the confirmation settings.
Result<PairingHandshake> run_initiator_handshake(SyncConnection& connection,
                                                 std::span<const std::uint8_t, 16> own_device_id,
                                                 std::string_view responder_device_id, std::string_view invitation_id);

// The invited device's side: reads the hello and refuses ("SYNC_PROTOCOL_MISMATCH") another tag,
// another receiver or this device as sender before any key is made; writes its own key message,
// reads the host's, checks the commitment ("SYNC_AUTH_FAILED"), derives the keys and switches the
// connection to the confirmation settings.
Result<PairingHandshake> run_responder_handshake(SyncConnection& connection,
                                                 std::span<const std::uint8_t, 16> own_device_id);

// The confirmation settings after key derivation: "invite_confirmation", now + 60 s, 16,384 bytes.
void enter_pairing_confirmation(SyncConnection& connection);

}  // namespace tova::lan_sync
