#include "lan_sync/recovery/absorb.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/crypto.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

bool absorb_storage_failed(const RecoveryState& state) {
  return state.storage_error && (state.storage_error->find("SAVE") != std::string::npos ||
                                 state.storage_error->find("LOAD") != std::string::npos);
}

bool absorb_is_blocked(const recovery::Document& document, std::string_view device_id) {
  return std::any_of(document.blocked.begin(), document.blocked.end(),
                     [&](const std::string& id) { return equal_ignore_ascii_case(id, device_id); });
}

// The peer's IP address with `port`; an IPv6 address loses its scope id (a view names no interface).
SyncPeerAddress absorb_readdress(const SyncPeerAddress& peer, std::uint16_t port) {
  SyncPeerAddress address = peer;
  address.port = port;
  address.scope_id = 0;
  return address;
}

// The sender's own addresses become the one it was reached at; a host's invitation points there
// too, keeping its port and key.
Status<> absorb_readdress_view(View& view, const SyncPeerAddress& peer) {
  view.member.addresses.assign(1, absorb_readdress(peer, view.port));
  if (!view.invitation) return ok_status();
  TOVA_TRY(LanInvitation invitation, parse_lan_invitation(*view.invitation));
  view.invitation = format_lan_invitation(absorb_readdress(peer, invitation.address.port), invitation.key);
  secure_wipe(invitation.key);
  return ok_status();
}

// Merges one candidate into the room by the rules of absorbing; skipped candidates leave it alone.
void absorb_merge_member(recovery::Room& room, const recovery::Document& document, const Member& candidate) {
  std::string device_id = ascii_lower(candidate.device_id);
  if (absorb_is_blocked(document, device_id) || device_id == ascii_lower(document.device_id)) return;
  const bool known = room.members.contains(device_id);
  if (!known && room.members.size() >= kMaxRoomMembers) return;
  const std::string peer_id = ascii_lower(candidate.peer_id);
  for (const auto& [key, member] : room.members)
    if (key != device_id && equal_ignore_ascii_case(member.peer_id, peer_id)) return;
  Member stored = candidate;
  stored.device_id = device_id;
  stored.peer_id = peer_id;
  room.members.insert_or_assign(std::move(device_id), std::move(stored));
}

}  // namespace

bool recovery_room_is_current(const RecoveryState& state, std::string_view room_id, std::uint64_t generation) {
  if (state.generation != generation || !state.path || absorb_storage_failed(state)) return false;
  if (!state.document.room) return false;
  return room_id_from_group_key(state.document.room->secret) == room_id;
}

void record_peer_view(std::map<std::string, PeerViewEntry>& peer_table, const std::string& device_id,
                      MonoInstant time, View view) {
  peer_table.insert_or_assign(device_id, PeerViewEntry{time, std::make_shared<const View>(std::move(view))});
}

Status<> answer_group_recovery_request(RecoveryState& state, const View& view, const SyncPeerAddress& peer,
                                       bool explicit_call, std::uint64_t generation) {
  TOVA_CHECK(validate_recovery_view(view));
  TOVA_CHECK(ensure_local_network_address(peer));
  View received = view;
  TOVA_CHECK(absorb_readdress_view(received, peer));
  const std::string sender = ascii_lower(received.member.device_id);

  PoisonLock lock(state.mutex);
  if (explicit_call && !recovery_room_is_current(state, received.group, generation))
    return err(std::string(kSyncAutoConnectDisabled));
  if (absorb_is_blocked(state.document, sender) || equal_ignore_ascii_case(sender, state.document.device_id))
    return err(std::string(kSyncAutoConnectUntrusted));
  const auto& current = state.document.room;
  if (!current || room_id_from_group_key(current->secret) != received.group ||
      (state.document.left && !explicit_call))
    return err(std::string(kSyncAuthFailed));

  // The room is copied only when a candidate would change it: the worker absorbs every reply of
  // every cycle, and nearly all of them repeat what the room already holds.
  std::optional<recovery::Document> next;
  auto merge = [&](const Member& candidate) {
    const recovery::Room& room = next ? *next->room : *current;
    const auto found = room.members.find(ascii_lower(candidate.device_id));
    if (found != room.members.end() && found->second == candidate) return;
    if (!next) next = state.document;
    absorb_merge_member(*next->room, *next, candidate);
  };
  for (const Member& candidate : received.members) merge(candidate);
  merge(received.member);

  if (next && *next->room != *current) {
    // A room the reader would refuse is never written: the next load would lose the whole file.
    TOVA_CHECK(validate_recovery_room(*next->room, next->device_id));
    TOVA_CHECK(save_group_recovery_state(state, *next));
  }
  record_peer_view(state.peer_table, sender, tova::clock().monotonic(), std::move(received));
  return ok_status();
}

}  // namespace tova::lan_sync
