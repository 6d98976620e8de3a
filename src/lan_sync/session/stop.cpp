/*
 * Ends a session by emptying its slot, joining its threads and cleaning the shared status, and
 * marks the remembered group as left when a discovery runtime is present. stop_lan_sync_session
 * first copies what it needs of that runtime, then takes the plain path or, for a member's
 * disconnect, the path that checks the request first. Locks are taken in the order session_change,
 * control, slot. Results of saving the recovery state are reported only after the session has been
 * stopped.
 */
#include "lan_sync/session/stop.h"

#include <memory>
#include <optional>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/running_session.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/status/status_event.h"

namespace tova::lan_sync {

const json::Record<MemberDisconnect>& describe(json::Tag<MemberDisconnect>) {
  static const auto& r = json::describe_record<MemberDisconnect>("MemberDisconnect", [](auto& r) {
    r.field("localPeerId", &MemberDisconnect::local_peer_id).required();
    r.field("fileSession", &MemberDisconnect::file_session).required();
    r.field("confirmed", &MemberDisconnect::confirmed).required();
    // A key outside these three refuses the whole record instead of being ignored.
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

Result<LanSyncStatus> stop_lan_session(LanSyncState& lan, StopError error) {
  PoisonLock control(*lan.control);
  if (lan.control->poisoned()) return err(kSyncStateUnavailable);
  return stop_lan_session_locked(lan, error);
}

Result<LanSyncStatus> stop_lan_session_locked(LanSyncState& lan, StopError error) {
  std::shared_ptr<LanSessionHandle> taken;
  {
    SessionSlot& slot = *lan.session;
    PoisonLock lock(slot.mutex);
    if (slot.mutex.poisoned()) return err(kSyncStateUnavailable);
    // Emptying the slot under its lock gives the handle to one caller only. A second stop gets
    // null here, skips the join and still does the rest.
    taken = std::exchange(slot.handle, nullptr);
    if (taken) taken->request_stop();
    // Sent before the threads are waited for, so the stopped state is known even if the join takes
    // long. Peers, invitation and error are left to the second update.
    update_and_emit_lan_sync_status(*lan.status, [](LanSyncStatus& status) {
      status.state = std::string(kLanStateStopped);
      status.coordinator_peer_id.reset();
    });
  }
  // Outside the slot's lock: the session's threads may still look at the slot while they end.
  if (taken) {
    taken->stop_and_join();
    taken.reset();
  }
  lan.steps->clear_pending_dropped_files();
  // Repeats the state and coordinator after the join, so that anything the ending threads may
  // still have written to them does not remain.
  update_and_emit_lan_sync_status(*lan.status, [error](LanSyncStatus& status) {
    status.state = std::string(kLanStateStopped);
    status.peers.clear();
    status.coordinator_peer_id.reset();
    status.invitation.reset();
    if (error == StopError::Clear) status.error.reset();
  });
  return lan_sync_status_snapshot(*lan.status);
}

Status<> leave_recovery_group(RecoveryState& recovery) {
  // Taken over when poisoned: leaving must still stop automatic recovery.
  PoisonLock lock(recovery.mutex);
  abandon_group_recovery_progress(recovery);
  // The save is given the recovery state and the document separately, so it gets its own copy with
  // the mark already set.
  recovery::Document next = recovery.document;
  next.left = true;
  recovery.document.left = true;
  return save_group_recovery_state(recovery, next);
}

// The order of the tests decides the refusal. A request naming session 4 while session 5 runs has
// expired even if it is confirmed, because confirmed only waives the question about active
// transfers.
Status<> check_member_disconnect(LanSyncState& lan, const MemberDisconnect& member) {
  TOVA_TRY(auto shared, running_session_state_for_peer(lan, member.local_peer_id));
  const LanSyncStatus status = lan_sync_status_snapshot(*lan.status);
  if (status.state != kLanStateConnected) return err(kSyncSessionExpired);
  if (shared->session_number != member.file_session) return err(kSyncSessionExpired);
  if (!member.confirmed && has_active_lan_transfers(*shared)) return err(kSyncDisconnectConfirmFiles);
  return ok_status();
}

namespace {

// What the stop needs of the running LAN runtime, copied under the runtime holder's lock.
struct StopRuntimeParts {
  // Tells a missing runtime from one without an invitation table, since the pointer is null in
  // both cases.
  bool present = false;
  std::shared_ptr<InvitationTable> invitations;
};

// Sharing ownership of the table keeps it alive after the holder is released, so the holder need
// not stay locked while session threads are joined.
Result<StopRuntimeParts> stop_runtime_parts(DiscoveryState& discovery) {
  PoisonLock lock(discovery.runtime_mutex);
  if (discovery.runtime_mutex.poisoned()) return err(kSyncStateUnavailable);
  StopRuntimeParts parts;
  if (discovery.runtime) {
    parts.present = true;
    parts.invitations = discovery.runtime->invitations;
  }
  return parts;
}

void stop_cancel_invitations(const StopRuntimeParts& parts) {
  if (parts.invitations) cancel_active_invitations(*parts.invitations);
}

Result<LanSyncStatus> stop_plain(const StopRuntimeParts& runtime, LanSyncState& lan) {
  // Without a discovery runtime only the session is stopped; the recovery document is left as it
  // is.
  if (!runtime.present) return stop_lan_session(lan);
  LanRuntimeShared& shared = *lan.runtime;
  // Marked before waiting for session_change, so the mark does not depend on how long another
  // holder keeps that lock.
  Status<> first = leave_recovery_group(*shared.recovery);
  stop_cancel_invitations(runtime);
  PoisonLock change(shared.session_change);
  if (shared.session_change.poisoned()) return err(kSyncStateUnavailable);
  // Marked again because a start or join that held session_change in the meantime may have
  // remembered its group on success.
  Status<> second = leave_recovery_group(*shared.recovery);
  auto stopped = stop_lan_session(lan);
  // Looked at only now, so that a failed save is reported but does not keep the session running.
  // The first failure wins over the second.
  if (!first) return err(std::move(first).error());
  if (!second) return err(std::move(second).error());
  return stopped;
}

Result<LanSyncStatus> stop_member(const StopRuntimeParts& runtime, LanSyncState& lan, const MemberDisconnect& member) {
  LanRuntimeShared& shared = *lan.runtime;
  std::optional<PoisonLock> change;
  if (runtime.present) {
    change.emplace(shared.session_change);
    if (shared.session_change.poisoned()) return err(kSyncStateUnavailable);
  }
  // Check and stop share one hold of this lock, so no other stop comes between them and the
  // session checked is the one ended. This is also why the locked form is called below:
  // stop_lan_session would take the lock again.
  PoisonLock control(*lan.control);
  if (lan.control->poisoned()) return err(kSyncStateUnavailable);
  // A refusal returns before anything has changed: the group is not left, the invitations stand
  // and the session runs on.
  TOVA_CHECK(check_member_disconnect(lan, member));
  Status<> left = ok_status();
  if (runtime.present) {
    left = leave_recovery_group(*shared.recovery);
    stop_cancel_invitations(runtime);
  }
  auto stopped = stop_lan_session_locked(lan);
  if (!left) return err(std::move(left).error());
  return stopped;
}

}  // namespace

Result<LanSyncStatus> stop_lan_sync_session(DiscoveryState& discovery, LanSyncState& lan,
                                            const std::optional<MemberDisconnect>& member) {
  TOVA_TRY(StopRuntimeParts runtime, stop_runtime_parts(discovery));
  if (member) return stop_member(runtime, lan, *member);
  return stop_plain(runtime, lan);
}

}  // namespace tova::lan_sync
