/*
 * Binds the UI's session commands to the functions that start, join, stop and adjust a session.
 * Each handler reads its arguments, then fetches the LAN states, and an error in either ends it
 * before any task is made. The work itself goes to run_lan_task in a closure that owns its values
 * and does not use the call context. The results all pass through one helper, so success is the
 * encoded status record and failure the session function's own error.
 */
#include "lan_sync/session/session_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lan_sync/command_support.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/session/settings.h"
#include "lan_sync/session/start_join.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/scope_arguments.h"

namespace tova::lan_sync {

namespace {

// Passes an error on unchanged and encodes the status only on success.
CommandResult session_status_reply(Result<LanSyncStatus> status) {
  if (!status) return err(std::move(status).error());
  return json::encode(*status);
}

}  // namespace

void register_lan_session_commands(CommandRegistry& registry) {
  registry.bind("start_lan_sync", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string device_name, ctx.arg<std::string>("deviceName"));
    TOVA_TRY(std::uint32_t interval, ctx.arg<std::uint32_t>("intervalSeconds"));
    TOVA_TRY(std::optional<SyncScope> scope, optional_scope_argument(ctx));
    TOVA_TRY(LanStates states, lan_states(ctx));
    // States and arguments are captured by value, because the handler's locals end when it
    // returns.
    return run_lan_task(ctx, [states, device_name = std::move(device_name), interval, scope = std::move(scope)] {
      return session_status_reply(
          start_lan_sync_session(*states.discovery, states.lan, states.storage, device_name, interval, scope));
    });
  });

  registry.bind("join_lan_sync", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string device_name, ctx.arg<std::string>("deviceName"));
    TOVA_TRY(std::string invitation, ctx.arg<std::string>("invitation"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [states, device_name = std::move(device_name), invitation = std::move(invitation)] {
      return session_status_reply(
          join_lan_sync_session(*states.discovery, states.lan, states.storage, device_name, invitation));
    });
  });

  registry.bind("stop_lan_sync", [](CallContext& ctx) -> CommandResult {
    // Optional: without a member the stop function receives an empty value, and the choice between
    // the two cases is made there.
    TOVA_TRY(std::optional<MemberDisconnect> member, ctx.opt_arg<MemberDisconnect>("member"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [states, member = std::move(member)] {
      return session_status_reply(stop_lan_sync_session(*states.discovery, *states.lan, member));
    });
  });

  registry.bind("set_lan_sync_interval", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::uint32_t interval, ctx.arg<std::uint32_t>("intervalSeconds"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [states, interval] {
      // Interval and scope share one update function; the empty second value means this command
      // carries no scope change.
      return session_status_reply(update_lan_session_settings(*states.lan, interval, std::nullopt));
    });
  });

  registry.bind("set_lan_sync_scope", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(ScopePatch patch, scope_patch_argument(ctx));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [states, patch = std::move(patch)] {
      // The mirror case: a patch and no interval, so 30 seconds set earlier is not sent again from
      // here.
      return session_status_reply(update_lan_session_settings(*states.lan, std::nullopt, patch));
    });
  });
}

}  // namespace tova::lan_sync
