#include "lan_sync/trust/invitation.h"

#include "core/base64.h"
#include "core/crypto.h"
#include "core/os_random.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

// Hashed in front of the key so a room identity is never the digest of the bare key; every
// device that is to meet must use the same bytes.
constexpr std::string_view kRoomIdentityLabel = "tovaline-sync-room-id-v1:";
static_assert(kRoomIdentityLabel.size() == 25);

constexpr std::size_t kInvitationMaxBytes = 256;
constexpr std::size_t kInvitationKeyChars = 43;

Err<std::string> invitation_invalid() { return err(std::string(kSyncInvalidInvitation)); }

}  // namespace

std::string format_lan_invitation(const SyncPeerAddress& address, const GroupKey& key) {
  std::string out(kLanInvitationPrefix);
  out += format_sync_peer_address(address);
  out += '/';
  out += base64::encode(std::span<const std::uint8_t>(key), base64::Alphabet::UrlSafe);
  return out;
}

Result<LanInvitation> parse_lan_invitation(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() < kLanInvitationPrefix.size() || trimmed.size() > kInvitationMaxBytes) return invitation_invalid();
  if (trimmed.substr(0, kLanInvitationPrefix.size()) != kLanInvitationPrefix) return invitation_invalid();
  const std::string_view rest = trimmed.substr(kLanInvitationPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return invitation_invalid();
  auto address = parse_sync_peer_address(rest.substr(0, slash));
  if (!address) return invitation_invalid();
  TOVA_CHECK(ensure_local_network_address(*address));
  const std::string_view key_text = rest.substr(slash + 1);
  if (key_text.size() != kInvitationKeyChars) return invitation_invalid();
  auto decoded = base64::decode(key_text, base64::DecodeOptions{base64::Alphabet::UrlSafe, false});
  if (!decoded || decoded->size() != GroupKey{}.size()) return invitation_invalid();
  LanInvitation invitation{*address, {}};
  std::copy(decoded->begin(), decoded->end(), invitation.key.begin());
  secure_wipe(*decoded);
  return invitation;
}

std::string room_id_from_key(const GroupKey& key) {
  Sha256 hash;
  hash.update(kRoomIdentityLabel.data(), kRoomIdentityLabel.size());
  hash.update(key.data(), key.size());
  return hex_lower(hash.finish());
}

Result<std::string> room_id_from_invitation(std::string_view text) {
  TOVA_TRY(auto invitation, parse_lan_invitation(text));
  std::string room = room_id_from_key(invitation.key);
  secure_wipe(invitation.key);
  return room;
}

std::string room_id_from_group_key(std::string_view key_hex) {
  auto key = parse_group_key_hex(key_hex);
  if (!key) return {};
  std::string room = room_id_from_key(*key);
  secure_wipe(*key);
  return room;
}

bool decode_hex_exact(std::string_view text, std::span<std::uint8_t> out) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      secure_wipe(out);
      return false;
    }
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

Result<GroupKey> parse_group_key_hex(std::string_view text) {
  GroupKey key{};
  if (!decode_hex_exact(text, key)) return err(std::string(kSyncRecoveryInvalid));
  return key;
}

std::string hex_encode_bytes(std::span<const std::uint8_t> bytes) { return hex_lower(bytes.data(), bytes.size()); }

Result<std::string> new_random_hex_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_os_random(bytes)) return err(std::string(kSyncRandomFailed));
  return hex_encode_bytes(bytes);
}

}  // namespace tova::lan_sync
