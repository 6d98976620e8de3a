/*
 * Reads, checks and builds the views that members of a group exchange. A received text goes
 * through deserialize_recovery_view for its form and validate_recovery_view for its values. In the
 * other direction build_local_recovery_view takes the locks, remembers the running group and lets
 * recovery_room_view combine the remembered room with a status snapshot. The session lock is taken
 * before state.mutex, the same order that the recovery worker uses.
 */
#include "lan_sync/recovery/view.h"

#include <chrono>
#include <set>

#include "core/clock.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

Err<std::string> view_invalid() { return err(std::string(kSyncRecoveryInvalid)); }

// Members travel as objects only: the member record alone would also take its array form.
Status<> view_read_member(const json::Value& v, Member& out) {
  if (!v.is_object()) return err(json::invalid_type(v, "struct Member"));
  TOVA_TRY(Member read, json::decode<Member>(v));
  out = std::move(read);
  return ok_status();
}

// Reads into a local list and assigns `out` at the end, so one bad entry leaves the caller's list
// untouched.
Status<> view_read_members(const json::Value& v, std::vector<Member>& out) {
  if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
  std::vector<Member> members;
  members.reserve(v.as_array().size());
  for (const auto& entry : v.as_array()) {
    Member member;
    TOVA_CHECK(view_read_member(entry, member));
    members.push_back(std::move(member));
  }
  out = std::move(members);
  return ok_status();
}

bool view_interval_valid(std::uint32_t interval) { return interval == 3 || interval == 5 || interval == 10; }

bool view_is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The status marked this device connected recently enough to report the host's term; a clock
// that reads earlier than the mark counts as recent.
bool view_connection_fresh(const std::optional<MonoInstant>& connected_at) {
  if (!connected_at) return false;
  const MonoInstant now = tova::clock().monotonic();
  if (now <= *connected_at) return true;
  // The cast drops the fraction: 5.9 s counts as 5 and is still recent, 6.0 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *connected_at).count() <= kFollowingFreshSeconds;
}

}  // namespace

const json::Record<View>& describe(json::Tag<View>) {
  // Built on the first call and shared by all later ones.
  static const auto& r = json::describe_record<View>("View", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("group", &View::group).required();
    r.field("member", &View::member).required().read_with(view_read_member);
    r.field("port", &View::port).required();
    r.field("enabled", &View::enabled).required();
    r.field("attached", &View::attached).required();
    r.field("term", &View::term);
    r.field("following", &View::following);
    r.field("members", &View::members).required().read_with(view_read_members);
    r.field("connectedCount", &View::connected_count).required();
    r.field("invitation", &View::invitation);
    r.field("scope", &View::scope).required();
    r.field("interval", &View::interval).required();
  });
  return r;
}

Result<View> deserialize_recovery_view(std::string_view text) {
  auto view = json::decode_text<View>(text, json::ParseOptions{json::DuplicateKeys::Refuse, 128});
  // The decoder's own message is dropped, so callers see one code for any malformed text.
  if (!view) return err(std::string(kSyncInvalidMessage));
  return view;
}

Status<> validate_recovery_view(const View& view) {
  TOVA_CHECK(validate_recovery_member(view.member));
  if (view.port == 0 || view.group.size() != 64) return view_invalid();
  for (char c : view.group)
    if (!view_is_hex_digit(c)) return view_invalid();
  if (!view_interval_valid(view.interval)) return view_invalid();
  // The size is checked before the loops, which bounds the work a received view can cause.
  if (view.members.size() > kMaxViewMembers) return view_invalid();
  for (const Member& member : view.members) TOVA_CHECK(validate_recovery_member(member));
  // Ids of either case name the same device or peer: compared as the bytes they encode.
  std::set<DeviceId> device_ids;
  // The sender's own member is not entered in these sets, so a view may list its sender among the
  // members too.
  std::set<DeviceId> peer_ids;
  for (const Member& member : view.members) {
    // Dereferencing the parsed ids relies on the member check above having already refused ids
    // that do not parse. A failed insert means a duplicate, so the same id once in upper and once
    // in lower case is refused.
    if (!device_ids.insert(*validate_peer_id(member.device_id)).second ||
        !peer_ids.insert(*validate_peer_id(member.peer_id)).second)
      return view_invalid();
  }
  if (view.connected_count > kMaxViewConnectedCount) return view_invalid();
  // A device either leads a round or follows one, never both.
  if (view.term && view.following) return view_invalid();
  if (view.following) {
    TOVA_CHECK(validate_peer_id(view.following->leader));
    if (view.following->round == 0 || view.following->leader == view.member.device_id) return view_invalid();
  }
  // Without a term the sender is not hosting, so an invitation would contradict the view. The
  // checks below apply to hosts only.
  if (!view.term) {
    if (view.invitation) return view_invalid();
    return ok_status();
  }
  if (view.term->round == 0 || view.term->leader != view.member.device_id || !view.invitation) return view_invalid();
  TOVA_TRY(const std::string room, room_id_from_invitation(*view.invitation));
  // The invitation must lead to the group the view names; otherwise a view of this group could
  // send its readers into another room.
  if (room != view.group) return err(std::string(kSyncAuthFailed));
  return ok_status();
}

bool recovery_allowed_locked(const RecoveryState& state) {
  if (!state.path) return false;
  // Matches on parts of the code, so other storage errors do not stop recovery.
  if (state.storage_error &&
      (state.storage_error->find("SAVE") != std::string::npos || state.storage_error->find("LOAD") != std::string::npos))
    return false;
  // With enabled false and startup true, recovery may run until the room becomes active and not
  // afterwards.
  return state.room_active ? state.document.enabled : state.document.startup;
}

Result<View> recovery_room_view(const RecoveryState& state, const LanSyncStatus& status, std::uint16_t port,
                                bool allowed) {
  std::optional<recovery::Room> room = remembered_room_without_blocked(state);
  if (!room) return err(std::string(kSyncNotRunning));

  View view;
  view.group = room_id_from_group_key(room->secret);
  bool same_room = false;
  // An invitation that cannot be parsed counts as another room. A session of another room then
  // yields a view with no term, no following, attached false and a connected count of 0.
  if (status.invitation) {
    auto running = room_id_from_invitation(*status.invitation);
    same_room = running && !view.group.empty() && *running == view.group;
  }
  const bool hosting = same_room && status.state == kLanStateHosting;
  const bool connected = same_room && status.state == kLanStateConnected;

  view.member.device_id = state.document.device_id;
  view.member.peer_id = room->local_peer;
  view.member.name = status.device_name;
  view.port = port;
  view.enabled = allowed;
  view.attached = connected;
  if (hosting) {
    view.term = room->term;
    view.invitation = status.invitation;
    // The status lists the host among its peers: three entries give 2. The empty case is kept
    // apart because 0 - 1 would wrap to a huge unsigned number.
    view.connected_count = status.peers.empty() ? 0 : status.peers.size() - 1;
  }
  // A connected device whose mark is 8 s old still reports attached, but no followed term.
  if (connected && view_connection_fresh(state.connected_at)) view.following = room->term;
  view.members.reserve(room->members.size());
  // `room` is this function's own copy, so its members can be moved out without touching the
  // recovery state.
  for (auto& [device_id, member] : room->members) view.members.push_back(std::move(member));
  view.scope = room->scope;
  view.interval = room->interval;
  return view;
}

Result<View> build_local_recovery_view(LanRuntimeContext& context) {
  if (!context.shared || !context.shared->status || !context.shared->recovery)
    return err(std::string(kSyncStateUnavailable));
  LanRuntimeShared& shared = *context.shared;
  // Held to the end, so a session change that takes this lock cannot fall between the status
  // snapshot and the view built from it.
  PoisonLock operation(shared.session_change);
  if (shared.session_change.poisoned()) return err(std::string(kSyncStateUnavailable));

  const LanSyncStatus status = lan_sync_status_snapshot(*shared.status);
  RecoveryState& state = *shared.recovery;
  // Runs before state.mutex is taken here; `left` is therefore read afterwards, under the lock,
  // along with the room.
  TOVA_CHECK(remember_recovery_room(state, status, false));

  // Used also when poisoned: the state is never discarded.
  PoisonLock lock(state.mutex);
  if (state.document.left) return err(std::string(kSyncNotRunning));
  return recovery_room_view(state, status, context.recovery_port, recovery_allowed_locked(state));
}

}  // namespace tova::lan_sync
