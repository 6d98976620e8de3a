/*
 * Takes over a host's terms for the remembered room and marks this device connected. The view is
 * validated before the lock; the remaining checks, the save and the marks then run under one hold
 * of state.mutex, so the room cannot change between them.
 */
#include "lan_sync/recovery/rejoin_accept.h"

#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/recovery/absorb.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

Status<> accept_recovery_rejoin(RecoveryState& state, const View& host_view, bool explicit_call,
                                std::uint64_t generation) {
  TOVA_CHECK(validate_recovery_view(host_view));
  if (!host_view.term) return err(std::string(kSyncRecoveryInvalid));

  PoisonLock lock(state.mutex);
  if (explicit_call && !recovery_room_is_current(state, host_view.group, generation))
    return err(std::string(kSyncAutoConnectDisabled));
  const std::string& host = host_view.member.device_id;
  for (const std::string& blocked : state.document.blocked)
    if (equal_ignore_ascii_case(blocked, host)) return err(std::string(kSyncAutoConnectUntrusted));
  const auto& current = state.document.room;
  // An explicit call may return to a group that was left; an automatic one may not.
  if (!current || room_id_from_group_key(current->secret) != host_view.group ||
      (state.document.left && !explicit_call))
    return err(std::string(kSyncAuthFailed));

  // Changes go into a copy that is handed to the save, so a refused save leaves state.document as
  // it was.
  recovery::Document next = state.document;
  recovery::Room& room = *next.room;
  // The selection is this device's own choice of records; only the kind switches follow the host.
  room.term = *host_view.term;
  room.scope = scope_with_selection(host_view.scope, current->scope.selection);
  room.interval = host_view.interval;
  const bool changed = room.term != current->term || room.scope != current->scope || room.interval != current->interval;

  if (explicit_call) {
    next.left = false;
    TOVA_CHECK(save_group_recovery_state(state, next));
    // Raised only after the save succeeded; work that captured the earlier generation then finds
    // itself outdated.
    ++state.generation;
  } else if (changed) {
    TOVA_CHECK(save_group_recovery_state(state, next));
  }
  // Reached even when nothing changed, since a repeated call is what keeps connected_at recent.
  state.room_active = true;
  state.connected_at = tova::clock().monotonic();
  state.worker_state = "connected";
  return ok_status();
}

}  // namespace tova::lan_sync
