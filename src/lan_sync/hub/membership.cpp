#include "lan_sync/hub/membership.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_change.h"
#include "lan_sync/status/scope_check.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

bool is_room_member(const HubRoom& room, const std::string& peer_id) { return room.members.contains(peer_id); }

std::uint64_t room_member_cursor(const HubRoom& room, const std::string& peer_id) {
  return room.members.find(peer_id)->second.cursor;
}

// Steps shared by a fresh join and an approved one, after their own checks.
Result<Response> admit_new_member(HubRoom& room, const std::string& name) {
  if (auto valid = validate_device_name(name); !valid) return err(std::move(valid).error());
  expire_idle_members(room);
  auto peer_id = new_random_hex_id();
  if (!peer_id) return err(std::string(kSyncRandomFailed));
  ++room.join_count;
  insert_room_member(room, *peer_id, name);
  return build_room_answer(room, *peer_id, room.event_sequence, {});
}

}  // namespace

Result<Response> hub_join_member(HubRoom& room, const std::string& name) { return admit_new_member(room, name); }

Result<Response> hub_join_approved(HubRoom& room, const Request::JoinApproved& request) {
  // Only the kind switches were offered as the room's; the selection rule is the joiner's own.
  const bool same_switches = scope_with_selection(request.scope, room.scope.selection) == room.scope;
  if (!same_switches || request.members != sorted_member_list(room)) {
    return err(std::string(kSyncPairOfferChanged));
  }
  return admit_new_member(room, request.name);
}

Result<Response> hub_resume_member(HubRoom& room, const Request::ResumeJoin& request) {
  if (auto valid = validate_device_name(request.name); !valid) return err(std::move(valid).error());
  auto device = validate_peer_id(request.device_id);
  if (!device) return err(std::move(device).error());
  if (auto peer = validate_peer_id(request.peer_id); !peer) return err(std::move(peer).error());

  const auto remembered = room.remembered_members.find(request.device_id);
  if (request.peer_id == room.host_peer_id || remembered == room.remembered_members.end() ||
      remembered->second != request.peer_id) {
    return err(std::string(kSyncAutoConnectUntrusted));
  }

  std::vector<std::pair<std::string, std::uint8_t>> pairs;
  pairs.reserve(request.known.size());
  for (const auto& known : request.known) pairs.emplace_back(known.id, static_cast<std::uint8_t>(known.kind));
  if (auto checked = check_known_session_records(room, pairs); !checked) return err(std::move(checked).error());

  // A device that crashed or lost its link comes back with its session state gone: it goes on from
  // the cursor the room kept for it, so the events it had not taken are still delivered, and it
  // keeps the records it was known to hold.
  std::optional<RoomMember> returning = take_returning_member(room, request.peer_id);
  ++room.join_count;
  insert_room_member(room, request.peer_id, request.name);
  if (returning) {
    RoomMember& member = room.members.at(request.peer_id);
    member.cursor = returning->cursor;
    member.known_records = std::move(returning->known_records);
    // It has been in the room since then: records made meanwhile still reach it.
    member.join_number = returning->join_number;
  }
  // The member stays even when its device cannot be bound: it was admitted, only the binding failed.
  if (auto bound = bind_member_device(room, *device, request.peer_id); !bound) return err(std::move(bound).error());

  auto member = room.members.find(request.peer_id);
  if (member == room.members.end()) return err(std::string(kSyncSessionExpired));
  take_known_session_records(room, member->second, pairs);
  return build_room_answer(room, request.peer_id, member->second.cursor, {});
}

Result<Response> hub_member_heartbeat(HubRoom& room, const std::string& peer_id) {
  expire_idle_members(room);
  auto member = room.members.find(peer_id);
  if (member == room.members.end()) return err(std::string(kSyncSessionExpired));
  member->second.last_seen = clock().monotonic();
  return build_room_answer(room, peer_id, member->second.cursor, {});
}

Result<Response> hub_member_leave(HubRoom& room, const std::string& peer_id) {
  if (peer_id == room.host_peer_id) return err(std::string(kSyncInvalidPeer));
  // A member leaves when its exchange failed too (a lost link): it may come back under this peer id.
  if (auto node = room.members.extract(peer_id)) keep_departed_member(room, peer_id, std::move(node.mapped()));
  refresh_fan_out(room);
  return build_room_answer(room, peer_id, 0, {});
}

Result<Response> hub_set_sending_rule(HubRoom& room, const Request::SetSendingRule& request) {
  if (request.peer_id == room.host_peer_id || !is_valid_sync_scope(request.selection)) {
    return err(std::string(kSyncInvalidData));
  }
  if (!is_room_member(room, request.peer_id)) return err(std::string(kSyncSessionExpired));
  ScopePatch patch;
  patch.selection = request.selection;
  apply_room_scope_change(room, request.peer_id, patch);
  return build_room_answer(room, request.peer_id, room_member_cursor(room, request.peer_id), {});
}

}  // namespace tova::lan_sync
