/*
 * Answers a status query from a copy of the shared LAN status, to which it adds the files and
 * number of the session running under the copy's peer id. The additions go into the copy alone.
 * The query is answered within the call, while a rename is handed to run_lan_task.
 */
#include "lan_sync/session/status_command.h"

#include <optional>
#include <string>
#include <utility>

#include "lan_sync/command_support.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/running_session.h"
#include "lan_sync/session/rename.h"
#include "lan_sync/status/sending_rules.h"

namespace tova::lan_sync {

LanSyncStatus collect_lan_sync_status(LanSyncState& lan, bool inspect_file_activity, bool retry_sending) {
  if (retry_sending) {
    // Reading never fails: a poisoned control lock is taken over like the status lock.
    PoisonLock control(*lan.control);
    // Settings updates and stops hold the same control lock, so a retry does not run in the middle
    // of one.
    retry_sending_rules_load(*lan.status, [] { return load_sending_rules(); });
  }
  LanSyncStatus snapshot = lan_sync_status_snapshot(*lan.status);
  if (!snapshot.local_peer_id) return snapshot;
  auto session = running_session_state_for_peer(lan, *snapshot.local_peer_id);
  // A session that ended after the snapshot was taken is no error: the plain snapshot is the
  // answer.
  if (!session) return snapshot;
  LanSessionShared& shared = **session;
  {
    // The lock covers only the copying and is released before has_active_lan_transfers is called.
    PoisonLock files(shared.file_mutex);
    snapshot.incoming_files.clear();
    snapshot.incoming_files.reserve(shared.incoming_files.size());
    for (const IncomingFileEntry& entry : shared.incoming_files) snapshot.incoming_files.push_back(entry.status);
    snapshot.file_session = shared.session_number;
  }
  // Without the inspection the field keeps the value it had in the snapshot.
  if (inspect_file_activity) snapshot.active_file_transfers = has_active_lan_transfers(shared);
  return snapshot;
}

void register_lan_status_commands(CommandRegistry& registry) {
  registry.bind("get_lan_sync_status", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::optional<bool> inspect, ctx.opt_arg<bool>("inspectFileActivity"));
    TOVA_TRY(std::optional<bool> retry, ctx.opt_arg<bool>("retrySending"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    // A synchronous command: the collection is short and never waits for the network.
    return json::encode(collect_lan_sync_status(*states.lan, inspect.value_or(false), retry.value_or(false)));
  });

  registry.bind("rename_lan_device", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string device_name, ctx.arg<std::string>("deviceName"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    // The task owns its copies of the states and the name, so it does not depend on this handler's
    // locals.
    return run_lan_task(ctx, [states, device_name = std::move(device_name)]() -> CommandResult {
      TOVA_CHECK(apply_lan_device_name(*states.lan, device_name));
      return json::Value();
    });
  });
}

}  // namespace tova::lan_sync
