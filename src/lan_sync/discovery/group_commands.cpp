/*
 * Runs the user's commands on the remembered LAN group against the running runtime, which is
 * reached through the locked runtime slot. The two switch commands keep the slot locked until the
 * recovery document is saved, while forgetting and rejoining copy shared pointers out and free the
 * slot before their longer work. Changes to the recovery state raise its generation, so work begun
 * under an earlier generation can be told from current work. The command handlers read their
 * arguments first and then run the operation as a LAN task whose result goes into the reply.
 */
#include "lan_sync/discovery/group_commands.h"

#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/command_support.h"
#include "lan_sync/discovery/discovery_status.h"
#include "lan_sync/discovery/rejoin_steps.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync {

namespace {

// The remembered group of the runtime's LAN state; a hand-built runtime without one has nothing
// to change.
Result<std::shared_ptr<RecoveryState>> group_recovery_of(const LanRuntime& runtime) {
  // Checks the LAN state as well, although only the recovery state is returned: forget_lan_group
  // later dereferences context, shared and lan without testing them again.
  if (!runtime.context || !runtime.context->shared || !runtime.context->shared->recovery || !runtime.context->lan)
    return err(std::string(kSyncStateUnavailable));
  return runtime.context->shared->recovery;
}

// The switch of a document that a switch command sets.
using GroupSwitch = bool recovery::Document::*;

// The pointer to member picks the field, so both switches share one locking and saving path. The
// slot stays locked until the save has finished.
Status<> group_set_switch(DiscoveryState& discovery, GroupSwitch which, bool value) {
  TOVA_TRY(auto slot, lock_running_runtime(discovery));
  TOVA_TRY(std::shared_ptr<RecoveryState> recovery, group_recovery_of(**slot));
  PoisonLock lock(recovery->mutex);
  // Raised even for an unchanged value: a recovery attempt in progress gives up either way.
  recovery->repair_error.reset();
  ++recovery->generation;
  // The new value goes into a copy, so a switch turned on does not show in memory merely because a
  // save was tried.
  recovery::Document next = recovery->document;
  next.*which = value;
  // Off holds at once, even when the file keeps the old value; on only once it is saved.
  if (!value) recovery->document.*which = false;
  return save_group_recovery_state(*recovery, next);
}

}  // namespace

// Takes the recovery lock itself, so forget_lan_group calls it without holding that lock. Memory
// is changed before the save, which means a failed save still leaves the group forgotten for this
// run.
Status<> forget_remembered_group(RecoveryState& state) {
  PoisonLock lock(state.mutex);
  abandon_group_recovery_progress(state);
  state.document.blocked.clear();
  state.document.room.reset();
  state.document.left = true;
  const recovery::Document next = state.document;
  return save_group_recovery_state(state, next);
}

Status<> forget_lan_group(DiscoveryState& discovery) {
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<InvitationTable> invitations;
  std::shared_ptr<RecoveryState> recovery;
  {
    // The slot is locked only for this block. The copied pointers keep the parts alive afterwards,
    // and waiting for the session operation below does not hold up other users of the slot.
    TOVA_TRY(auto slot, lock_running_runtime(discovery));
    TOVA_TRY(recovery, group_recovery_of(**slot));
    context = (*slot)->context;
    invitations = (*slot)->invitations;
  }
  Status<> first = forget_remembered_group(*recovery);
  // The table is optional here, since group_recovery_of does not check it.
  if (invitations) cancel_active_invitations(*invitations);
  Status<> second = ok_status();
  // A successful placeholder, because the real result is assigned inside the locked block and read
  // after it.
  Result<LanSyncStatus> stopped = LanSyncStatus{};
  {
    TOVA_TRY(auto operation, lock_for_change(context->shared->session_change, *context->shared));
    // Again under the operation lock: a recovery attempt that held it may have remembered the
    // group anew in between.
    second = forget_remembered_group(*recovery);
    stopped = stop_lan_session(*context->lan);
  }
  // An error from the first reset does not skip the later steps. If both the first save and the
  // stop fail, the caller gets the save's error.
  if (!first) return first;
  if (!second) return second;
  if (!stopped) return err(std::move(stopped).error());
  return ok_status();
}

Status<> set_lan_auto_repair(DiscoveryState& discovery, bool enabled) {
  return group_set_switch(discovery, &recovery::Document::enabled, enabled);
}

Status<> set_lan_auto_connect(DiscoveryState& discovery, bool enabled) {
  return group_set_switch(discovery, &recovery::Document::startup, enabled);
}

Status<> rejoin_lan_group(DiscoveryState& discovery, const std::optional<std::string>& device_id,
                          const GroupRejoinSteps& rejoin) {
  GroupRejoinRequest request;
  std::shared_ptr<RecoveryState> recovery;
  {
    TOVA_TRY(auto slot, lock_running_runtime(discovery));
    TOVA_TRY(recovery, group_recovery_of(**slot));
    request.context = (*slot)->context;
    request.devices = (*slot)->devices;
    request.invitations = (*slot)->invitations;
    request.stop = (*slot)->stop;
  }
  // Checked after the runtime lookup, so a bad id on a stopped runtime reports the runtime's
  // error, not the id's.
  if (device_id) TOVA_CHECK(validate_peer_id(*device_id));
  request.device_id = device_id;
  auto remembered = remembered_room_for_rejoin(*recovery);
  if (!remembered) return err(std::string(kSyncRecoveryNoGroup));
  request.remembered = std::move(*remembered);
  // Called with the slot already free, because the network part may take long and works on the
  // request's own pointers.
  return rejoin(request);
}

void register_lan_group_commands(CommandRegistry& registry) {
  register_lan_group_commands(registry, [](const GroupRejoinRequest& request) { return run_group_rejoin_steps(request); });
}

void register_lan_group_commands(CommandRegistry& registry, GroupRejoinSteps rejoin) {
  registry.bind("forget_lan_group", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [discovery = states.discovery] {
      // The operation is evaluated before the reply is built, so its locks are released by then.
      return lan_discovery_reply(*discovery, forget_lan_group(*discovery));
    });
  });
  registry.bind("set_lan_auto_repair", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [discovery = states.discovery, enabled] {
      return lan_discovery_reply(*discovery, set_lan_auto_repair(*discovery, enabled));
    });
  });
  registry.bind("set_lan_auto_connect", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [discovery = states.discovery, enabled] {
      return lan_discovery_reply(*discovery, set_lan_auto_connect(*discovery, enabled));
    });
  });
  // The handler keeps its own rejoin function and copies it into each task, since the command can
  // be called more than once.
  registry.bind("rejoin_lan_group", [rejoin = std::move(rejoin)](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::optional<std::string> device_id, ctx.opt_arg<std::string>("deviceId"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [discovery = states.discovery, device_id = std::move(device_id), rejoin] {
      return lan_discovery_reply(*discovery, rejoin_lan_group(*discovery, device_id, rejoin));
    });
  });
}

}  // namespace tova::lan_sync
