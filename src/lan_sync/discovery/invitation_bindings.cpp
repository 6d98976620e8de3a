/*
 * Connects the three invitation commands to the pairing layer's bodies. A handler reads and checks
 * its arguments, fetches the LAN states and hands both to a LAN task, so a bad argument is
 * answered before any task starts. The body's result then goes into the discovery reply, whether
 * it succeeded or not.
 */
#include "lan_sync/discovery/invitation_bindings.h"

#include <optional>
#include <string>
#include <utility>

#include "lan_sync/command_support.h"
#include "lan_sync/discovery/discovery_status.h"
#include "lan_sync/pairing/initiator.h"
#include "lan_sync/pairing/invitation_commands.h"
#include "lan_sync/status/scope_arguments.h"

namespace tova::lan_sync {

void register_lan_invitation_commands(CommandRegistry& registry) {
  register_lan_invitation_commands(registry, initiator_invitation_steps());
}

// The steps must not be null, since the invite task dereferences them without a test.
void register_lan_invitation_commands(CommandRegistry& registry, std::shared_ptr<const InvitationSteps> steps) {
  // The handler and each task share ownership of the steps, so they live as long as an invitation
  // task uses them.
  registry.bind("invite_lan_device", [steps](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string device_id, ctx.arg<std::string>("deviceId"));
    TOVA_TRY(std::string device_name, ctx.arg<std::string>("deviceName"));
    TOVA_TRY(SyncScope scope, scope_argument(ctx));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [states, device_id = std::move(device_id), device_name = std::move(device_name),
                              scope = std::move(scope), steps] {
      // The body finishes before the reply is built, so the reply follows any change it made.
      Status<> body =
          invite_lan_device_body(*states.discovery, states.lan, states.storage, device_id, device_name, scope, *steps);
      return lan_discovery_reply(*states.discovery, std::move(body));
    });
  });

  registry.bind("answer_lan_invitation", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string id, ctx.arg<std::string>("id"));
    TOVA_TRY(bool accept, ctx.arg<bool>("accept"));
    TOVA_TRY(std::uint64_t revision, ctx.arg<std::uint64_t>("revision"));
    TOVA_TRY(std::string pairing_code, ctx.arg<std::string>("pairingCode"));
    // Optional: without the argument, the body receives no rule and not an invented default.
    TOVA_TRY(std::optional<SelectionRule> local_sending, local_sending_argument(ctx));
    TOVA_TRY(LanStates states, lan_states(ctx));
    return run_lan_task(ctx, [states, id = std::move(id), accept, revision, pairing_code = std::move(pairing_code),
                              local_sending = std::move(local_sending)] {
      Status<> body =
          answer_lan_invitation_body(*states.discovery, *states.lan, id, accept, revision, pairing_code, local_sending);
      return lan_discovery_reply(*states.discovery, std::move(body));
    });
  });

  registry.bind("cancel_lan_invitation", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(std::string id, ctx.arg<std::string>("id"));
    TOVA_TRY(LanStates states, lan_states(ctx));
    // Moves the id into the task, which then no longer depends on the call's arguments.
    return run_lan_task(ctx, [states, id = std::move(id)] {
      return lan_discovery_reply(*states.discovery, cancel_lan_invitation_body(*states.discovery, id));
    });
  });
}

}  // namespace tova::lan_sync
