/*
 * Runs hosting and joining through one shared frame that takes the locks, cancels the invitations
 * and then calls a closure. Each public function supplies the closure, which fills a request and
 * passes it to the steps kept in the LAN state. The answer of that step is returned unchanged,
 * whether or not the group could be remembered.
 */
#include "lan_sync/session/start_join.h"

#include <functional>
#include <string>

#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/session_steps.h"

namespace tova::lan_sync {

SyncScope default_start_scope() { return initial_lan_sync_scope(default_selection_rule()); }

namespace {

// The frame both commands share: the runtime holder and the session-change lock held throughout,
// the invitations under way cancelled before anything is checked (they stay cancelled when the
// start fails), and a started group remembered for recovery (a failure there does not fail it).
Result<LanSyncStatus> start_join_under_locks(DiscoveryState& discovery, LanSyncState& lan,
                                             const std::function<Result<LanSyncStatus>()>& begin_session) {
  // The order is runtime holder first, then session_change. stop_lan_sync_session has already let
  // go of the holder when it takes session_change, so a start and a stop do not wait for each
  // other crosswise.
  PoisonLock holder(discovery.runtime_mutex);
  if (discovery.runtime_mutex.poisoned()) return err(kSyncStateUnavailable);
  if (!discovery.runtime) return err(kSyncTrustLoadFailed);
  LanRuntimeShared& shared = *lan.runtime;
  PoisonLock change(shared.session_change);
  if (shared.session_change.poisoned()) return err(kSyncStateUnavailable);
  if (discovery.runtime->invitations) cancel_active_invitations(*discovery.runtime->invitations);

  // Called on this thread before the frame returns, which is why the closures below may capture
  // their arguments, string views included, by reference.
  auto begun = begin_session();
  if (begun) {
    // Read afresh from the shared status, so what is remembered is the state the step left there
    // and not the value it answered.
    const LanSyncStatus snapshot = lan_sync_status_snapshot(*shared.status);
    (void)remember_recovery_room(*shared.recovery, snapshot, /*force=*/true);
  }
  return begun;
}

}  // namespace

Result<LanSyncStatus> start_lan_sync_session(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                                             const std::shared_ptr<StorageState>& storage,
                                             std::string_view device_name, std::uint32_t interval_seconds,
                                             const std::optional<SyncScope>& scope) {
  return start_join_under_locks(discovery, *lan, [&] {
    StartSyncHostRequest request;
    request.lan = lan;
    request.storage = storage;
    request.device_name = std::string(trim_white_space(device_name));
    request.interval_seconds = interval_seconds;
    // A given scope is used whole and is not merged with the default.
    request.scope = scope ? *scope : default_start_scope();
    return lan->steps->host(request);
  });
}

Result<LanSyncStatus> join_lan_sync_session(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                                            const std::shared_ptr<StorageState>& storage,
                                            std::string_view device_name, std::string_view invitation) {
  return start_join_under_locks(discovery, *lan, [&] {
    LanJoinRequest request;
    request.lan = lan;
    request.storage = storage;
    request.device_name = std::string(trim_white_space(device_name));
    // Only trimmed here: judging the text is left to the join step, and text of nothing but white
    // space reaches it as an empty string.
    request.invitation = std::string(trim_white_space(invitation));
    return lan->steps->join(request);
  });
}

}  // namespace tova::lan_sync
