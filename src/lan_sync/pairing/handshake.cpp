/*
 * Runs either end of a key agreement over an open connection and turns the result into session
 * keys, a link secret and a code to compare. Three messages cross in a fixed order: the hello, the
 * responder's key message, the initiator's key message. Both ends place them in that order in the
 * transcript, so both hash the same bytes. Each run makes a fresh key pair, feeds its private half
 * and the peer's public half to derive_pairing_keys, and switches the connection to the
 * confirmation limits as its last step, so a failed run leaves the old limits in place.
 */
#include "lan_sync/pairing/handshake.h"

#include <algorithm>
#include <chrono>

#include "core/crypto.h"
#include "core/os_random.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/wire_bytes.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync {

namespace {

// Offsets inside the hello.
constexpr std::size_t kHandshakeInitiatorAt = 8;
constexpr std::size_t kHandshakeResponderAt = 24;
constexpr std::size_t kHandshakeInvitationAt = 40;
constexpr std::size_t kHandshakeIdSize = 16;
// The fields leave no gap: 8 tag bytes, then 16-byte ids at 8, 24 and 40, which end at 56, then
// the 32-byte commitment up to 88. A moved field stops the build here instead of failing against
// another device.
static_assert(kHandshakeInvitationAt + kHandshakeIdSize == kPairingHelloSignedSize);
static_assert(kPairingHelloSignedSize + 32 == kPairingHelloSize);
static_assert(kPairingHelloTag.size() == kHandshakeInitiatorAt);

// A key pair made for this connection only, and the key message that announces it.
struct HandshakeOwnKey {
  X25519KeyPair pair;
  PairingKeyMessage message{};
};

Result<HandshakeOwnKey> handshake_own_key() {
  X25519Key seed{};
  if (!fill_os_random(seed)) return err(std::string(kSyncRandomFailed));
  auto pair = x25519_key_pair(seed);
  // Wiped before the result is checked, so a failed key pair leaves no seed behind either.
  secure_wipe(seed);
  if (!pair) return err(std::string(kSyncCryptoFailed));
  TOVA_TRY(const PairingNonce nonce, random_pairing_nonce());
  HandshakeOwnKey own;
  own.pair = *pair;
  // The public key fills bytes 0 to 31 and the nonce 32 to 63; the other end reads the key back
  // with handshake_public_key.
  std::ranges::copy(own.pair.public_key, own.message.begin());
  std::ranges::copy(nonce, own.message.begin() + 32);
  return own;
}

// The slots go by role, not by sender: the responder passes its own message as responder_key, the
// initiator passes the one it read. Swapping them on one end would give the two ends different
// hashes. The sizes add up to 88 + 64 + 64 = 216, so the array is filled exactly.
PairingTranscript handshake_transcript(const PairingHello& hello, const PairingKeyMessage& responder_key,
                                       const PairingKeyMessage& initiator_key) {
  PairingTranscript transcript{};
  auto at = std::ranges::copy(hello, transcript.begin()).out;
  at = std::ranges::copy(responder_key, at).out;
  std::ranges::copy(initiator_key, at);
  return transcript;
}

// Returns a view into the message, which must outlive it.
std::span<const std::uint8_t, 32> handshake_public_key(const PairingKeyMessage& message) {
  return std::span<const std::uint8_t, kPairingKeyMessageSize>(message).first<32>();
}

std::string handshake_hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes.data(), bytes.size()); }

}  // namespace

// The declared copy operations and destructor leave this type without move operations, so
// std::move on it copies. The source keeps its secrets until this destructor runs on it as well.
PairingKeys::~PairingKeys() {
  secure_wipe(link_secret);
  secure_wipe(transcript_hash);
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(code.data()), code.size()));
}

Result<PairingNonce> random_pairing_nonce() {
  PairingNonce nonce{};
  if (!fill_os_random(nonce)) return err(std::string(kSyncRandomFailed));
  return nonce;
}

PairingDigest pairing_commitment(std::span<const std::uint8_t, kPairingHelloSize> hello,
                                 std::span<const std::uint8_t, kPairingKeyMessageSize> initiator_key_message) {
  Sha256 hash;
  hash.update(kPairingCommitmentLabel.data(), kPairingCommitmentLabel.size());
  // Only the first 56 bytes go in because the commitment itself fills the rest. The initiator
  // calls this while those bytes are still zero and the responder when they are filled, and both
  // get the same digest.
  hash.update(hello.data(), kPairingHelloSignedSize);
  hash.update(initiator_key_message.data(), initiator_key_message.size());
  return hash.finish();
}

std::string pairing_code_from_digest(std::span<const std::uint8_t, 32> digest) {
  // A digest starting 00 0F 42 4B reads as 1,000,011, which leaves 11 and gives "000011": the loop
  // writes digits from the right and the zeros already there pad the left.
  const std::uint32_t value = get_u32_be(digest.data()) % 1'000'000U;
  std::string code(6, '0');
  std::uint32_t rest = value;
  for (std::size_t i = code.size(); i-- > 0; rest /= 10) code[i] = static_cast<char>('0' + rest % 10);
  return code;
}

Result<SyncKey> derive_pairing_link_secret(std::span<const std::uint8_t, 32> pairing_key,
                                           std::span<const std::uint8_t, 32> transcript_hash) {
  auto derived = hkdf_sha256(transcript_hash, pairing_key, byte_view(kPairingLinkLabel), 32);
  if (!derived || derived->size() != 32) return err(std::string(kSyncCryptoFailed));
  SyncKey secret{};
  std::ranges::copy(*derived, secret.begin());
  secure_wipe(*derived);
  return secret;
}

// The two ends pass opposite key halves, and X25519 gives both the same secret. With the
// transcript hash as salt, ends that saw different messages derive different keys, and their codes
// agree only by chance.
Result<PairingKeys> derive_pairing_keys(std::span<const std::uint8_t, 32> own_private_key,
                                        std::span<const std::uint8_t, 32> peer_public_key,
                                        std::span<const std::uint8_t, kPairingTranscriptSize> transcript) {
  PairingKeys keys;
  Sha256 transcript_hash;
  transcript_hash.update(transcript.data(), transcript.size());
  keys.transcript_hash = transcript_hash.finish();

  auto shared = x25519_shared_secret(own_private_key, peer_public_key);
  if (!shared) return err(std::string(kSyncCryptoFailed));
  auto pairing_key = hkdf_sha256(keys.transcript_hash, *shared, byte_view(kPairingKeyLabel), 32);
  secure_wipe(*shared);
  if (!pairing_key || pairing_key->size() != 32) return err(std::string(kSyncCryptoFailed));
  SyncKey k{};
  std::ranges::copy(*pairing_key, k.begin());
  secure_wipe(*pairing_key);

  Sha256 code_hash;
  code_hash.update(kPairingCodeLabel.data(), kPairingCodeLabel.size());
  code_hash.update(k.data(), k.size());
  code_hash.update(keys.transcript_hash.data(), keys.transcript_hash.size());
  PairingDigest code_digest = code_hash.finish();
  keys.code = pairing_code_from_digest(code_digest);
  secure_wipe(code_digest);

  auto session = derive_sync_session_keys(k, keys.transcript_hash);
  auto link = derive_pairing_link_secret(k, keys.transcript_hash);
  // Both derivations finish before either result is checked, so k is wiped on the error paths too.
  secure_wipe(k);
  if (!session) return err(session.error());
  if (!link) return err(link.error());
  keys.session = *session;
  keys.link_secret = *link;
  secure_wipe(*link);
  return keys;
}

void enter_pairing_confirmation(SyncConnection& connection) {
  // The budget counts from this call, so time spent on the key exchange is not taken off it.
  connection.deadline = std::chrono::steady_clock::now() + kInviteConfirmationPreset.budget;
  connection.operation = kInviteConfirmationPreset.operation;
  connection.message_limit = kInviteConfirmationPreset.message_limit;
}

Result<PairingHandshake> run_initiator_handshake(SyncConnection& connection,
                                                 std::span<const std::uint8_t, 16> own_device_id,
                                                 std::string_view responder_device_id,
                                                 std::string_view invitation_id) {
  // Both ids are checked before a key is made or a byte is sent, so a bad id never reaches the
  // peer.
  TOVA_TRY(const DeviceId responder, validate_peer_id(responder_device_id));
  TOVA_TRY(const DeviceId invitation, validate_peer_id(invitation_id));
  TOVA_TRY(HandshakeOwnKey own, handshake_own_key());

  PairingHello hello{};
  std::ranges::copy(kPairingHelloTag, hello.begin());
  std::ranges::copy(own_device_id, hello.begin() + kHandshakeInitiatorAt);
  std::ranges::copy(responder, hello.begin() + kHandshakeResponderAt);
  std::ranges::copy(invitation, hello.begin() + kHandshakeInvitationAt);
  // The tag and all three ids must be in place by now, since the digest covers them.
  const PairingDigest commitment = pairing_commitment(hello, own.message);
  std::ranges::copy(commitment, hello.begin() + kPairingHelloSignedSize);

  TOVA_CHECK(write_all_before_deadline(connection, hello));
  PairingKeyMessage responder_key{};
  TOVA_CHECK(read_exact_before_deadline(connection, responder_key));
  // Sent only once the responder's key has arrived. Until then the responder holds just the
  // commitment and has to choose its key without seeing this one.
  TOVA_CHECK(write_all_before_deadline(connection, own.message));

  const PairingTranscript transcript = handshake_transcript(hello, responder_key, own.message);
  TOVA_TRY(PairingKeys keys,
           derive_pairing_keys(own.pair.private_key, handshake_public_key(responder_key), transcript));
  enter_pairing_confirmation(connection);
  return PairingHandshake{std::move(keys), handshake_hex(responder), handshake_hex(invitation)};
}

Result<PairingHandshake> run_responder_handshake(SyncConnection& connection,
                                                 std::span<const std::uint8_t, 16> own_device_id) {
  PairingHello hello{};
  TOVA_CHECK(read_exact_before_deadline(connection, hello));
  const std::span<const std::uint8_t> received(hello);
  const auto id_at = [&](std::size_t at) { return received.subspan(at, kHandshakeIdSize); };
  const bool tag_matches = std::ranges::equal(received.first(kPairingHelloTag.size()), byte_view(kPairingHelloTag));
  const bool meant_for_us = std::ranges::equal(id_at(kHandshakeResponderAt), own_device_id);
  const bool from_ourselves = std::ranges::equal(id_at(kHandshakeInitiatorAt), own_device_id);
  // A hello that names this device as both sender and receiver is refused too, since
  // from_ourselves is checked apart from meant_for_us.
  if (!tag_matches || !meant_for_us || from_ourselves) return err(std::string(kSyncProtocolMismatch));

  TOVA_TRY(HandshakeOwnKey own, handshake_own_key());
  // Ours goes out before anything of the host's is read, so the host cannot choose its key
  // message after seeing ours; the commitment binds it to the one it chose first.
  TOVA_CHECK(write_all_before_deadline(connection, own.message));
  PairingKeyMessage initiator_key{};
  TOVA_CHECK(read_exact_before_deadline(connection, initiator_key));

  // Recomputed from the received ids and key message, then compared with the hello's last 32
  // bytes. A host that changed its key message after reading ours fails here, before a shared
  // secret is computed.
  const PairingDigest expected = pairing_commitment(hello, initiator_key);
  if (!constant_time_equal(expected, received.subspan(kPairingHelloSignedSize))) {
    return err(std::string(kSyncAuthFailed));
  }

  const PairingTranscript transcript = handshake_transcript(hello, own.message, initiator_key);
  TOVA_TRY(PairingKeys keys,
           derive_pairing_keys(own.pair.private_key, handshake_public_key(initiator_key), transcript));
  enter_pairing_confirmation(connection);
  return PairingHandshake{std::move(keys), handshake_hex(id_at(kHandshakeInitiatorAt)),
                          handshake_hex(id_at(kHandshakeInvitationAt))};
}

}  // namespace tova::lan_sync
