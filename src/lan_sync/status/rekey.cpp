#include "lan_sync/status/rekey.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/os_random.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/response.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

// An invitation is at most 256 bytes: its seal never needs more.
constexpr std::size_t kRekeySealedMaxChars = 512;

// The seal's key for one room: the room the hand-over happens in is the salt, so a seal made for
// one room does not open in another.
Result<AeadKey> rekey_seal_key(const std::array<std::uint8_t, 32>& link_secret, std::string_view room_id) {
  auto derived = hkdf_sha256(byte_view(room_id), link_secret, byte_view(kRekeySealLabel), kAeadKeySize);
  if (!derived) return err(std::string(kSyncCryptoFailed));
  AeadKey key{};
  std::copy(derived->begin(), derived->end(), key.begin());
  secure_wipe(*derived);
  return key;
}

Err<std::string> rekey_malformed() { return err(std::string(kSyncInvalidResponse)); }

}  // namespace

Result<recovery::Room> rekey_remembered_room(RecoveryState& state, std::string_view local_device_id,
                                             const std::vector<Member>& kept) {
  TOVA_TRY(const DeviceId own, validate_peer_id(local_device_id));
  const std::string own_id = hex_encode_bytes(own);
  GroupKey key{};
  const bool drawn = fill_os_random(key);

  PoisonLock lock(state.mutex);
  if (!state.document.room) return err(std::string(kSyncNotRunning));
  // Whatever happens below, an exchange or probe under the old key must give up.
  ++state.generation;
  state.peer_table.clear();
  if (!drawn) return err(std::string(kSyncRandomFailed));

  recovery::Document next = state.document;
  recovery::Room& room = *next.room;
  room.secret = hex_encode_bytes(key);
  secure_wipe(key);
  const std::uint64_t round = room.term.round;
  room.term = recovery::Term{round == std::numeric_limits<std::uint64_t>::max() ? round : round + 1, own_id};
  next.left = false;

  std::map<std::string, Member> members;
  for (const auto& [id, member] : room.members) {
    if (equal_ignore_ascii_case(id, own_id)) members.emplace(id, member);
  }
  if (members.empty()) members.emplace(own_id, Member{own_id, room.local_peer, "", {}});
  members.begin()->second.peer_id = room.local_peer;
  for (const Member& member : kept) {
    auto device = validate_peer_id(member.device_id);
    if (!device) return err(std::move(device).error());
    const std::string id = hex_encode_bytes(*device);
    const bool blocked = std::any_of(next.blocked.begin(), next.blocked.end(),
                                     [&](const std::string& b) { return equal_ignore_ascii_case(b, id); });
    if (blocked || id == own_id) continue;
    Member entry{id, member.peer_id, member.name, member.addresses};
    for (const auto& [old_id, old] : room.members) {
      if (equal_ignore_ascii_case(old_id, id) && entry.addresses.empty()) entry.addresses = old.addresses;
    }
    members.insert_or_assign(id, std::move(entry));
  }
  if (members.size() > kMaxRoomMembers) return err(std::string(kSyncRecoveryLimit));
  room.members = std::move(members);
  // A room the reader would refuse is never written: the next load would lose the whole file.
  TOVA_CHECK(validate_recovery_room(room, next.device_id));
  TOVA_CHECK(save_group_recovery_state(state, next));
  state.connected_at.reset();
  state.repair_error.reset();
  return *next.room;
}

Status<> remember_rekeyed_room(RecoveryState& state, std::string_view secret_hex,
                               const std::vector<PeerInfo>& room_peers) {
  TOVA_TRY(GroupKey key, parse_group_key_hex(secret_hex));
  const std::string secret = hex_encode_bytes(key);
  secure_wipe(key);
  PoisonLock lock(state.mutex);
  if (!state.document.room) return err(std::string(kSyncNotRunning));
  ++state.generation;
  state.peer_table.clear();
  state.connected_at.reset();
  recovery::Document next = state.document;
  next.room->secret = secret;
  next.left = false;
  std::erase_if(next.room->members, [&](const auto& entry) {
    // Named, not bound: clang 14 refuses a lambda that captures a structured binding.
    const auto& device_id = entry.first;
    const auto& member = entry.second;
    if (equal_ignore_ascii_case(device_id, next.device_id)) return false;
    return std::none_of(room_peers.begin(), room_peers.end(),
                        [&](const PeerInfo& peer) { return equal_ignore_ascii_case(peer.id, member.peer_id); });
  });
  TOVA_CHECK(save_group_recovery_state(state, next));
  state.room_active = true;
  state.repair_error.reset();
  return ok_status();
}

Result<SyncRekey> seal_room_rekey(const std::array<std::uint8_t, 32>& link_secret, std::string_view room_id,
                                  std::string_view host_device_id, std::string_view member_device_id,
                                  std::string_view invitation) {
  TOVA_TRY(const DeviceId host, validate_peer_id(host_device_id));
  TOVA_TRY(const DeviceId member, validate_peer_id(member_device_id));
  const std::string associated = hex_encode_bytes(member);
  AeadNonce nonce{};
  if (!fill_os_random(nonce)) return err(std::string(kSyncRandomFailed));
  TOVA_TRY(AeadKey key, rekey_seal_key(link_secret, room_id));

  std::vector<std::uint8_t> data(invitation.begin(), invitation.end());
  auto tag = chacha20_poly1305_seal(key, nonce, byte_view(associated), data);
  secure_wipe(key);
  if (!tag) {
    secure_wipe(data);
    return err(std::string(kSyncCryptoFailed));
  }
  data.insert(data.end(), tag->begin(), tag->end());
  SyncRekey rekey{hex_encode_bytes(host), hex_encode_bytes(nonce), base64::encode(data)};
  return rekey;
}

Result<std::string> open_room_rekey(const std::array<std::uint8_t, 32>& link_secret, std::string_view room_id,
                                    std::string_view member_device_id, const SyncRekey& rekey) {
  TOVA_TRY(const DeviceId member, validate_peer_id(member_device_id));
  AeadNonce nonce{};
  if (!validate_peer_id(rekey.device) || !decode_hex_exact(rekey.nonce, nonce)) return rekey_malformed();
  if (rekey.sealed.size() > kRekeySealedMaxChars) return rekey_malformed();
  auto sealed = base64::decode(rekey.sealed);
  if (!sealed || sealed->size() < kAeadTagSize) return rekey_malformed();

  AeadTag tag{};
  std::copy(sealed->end() - static_cast<std::ptrdiff_t>(kAeadTagSize), sealed->end(), tag.begin());
  sealed->resize(sealed->size() - kAeadTagSize);
  TOVA_TRY(AeadKey key, rekey_seal_key(link_secret, room_id));
  const std::string associated = hex_encode_bytes(member);
  const auto opened = chacha20_poly1305_open(key, nonce, byte_view(associated), *sealed, tag);
  secure_wipe(key);
  if (!opened) return err(std::string(kSyncAuthFailed));

  std::string invitation(sealed->begin(), sealed->end());
  secure_wipe(*sealed);
  // The new room must be another one: a hand-over back into the same room would loop.
  auto new_room = room_id_from_invitation(invitation);
  if (!new_room || *new_room == room_id) {
    secure_wipe({reinterpret_cast<std::uint8_t*>(invitation.data()), invitation.size()});
    return rekey_malformed();
  }
  return invitation;
}

}  // namespace tova::lan_sync
