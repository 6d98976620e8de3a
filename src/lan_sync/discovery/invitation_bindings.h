// The invitation commands' bindings: the bodies are the pairing layer's (pairing/invitation_commands.h)
// and every command answers with the discovery status, which is built at this layer.
#pragma once

#include <memory>

#include "commands/command_registry.h"

namespace tova::lan_sync {

class InvitationSteps;

// invite_lan_device, answer_lan_invitation and cancel_lan_invitation; an invitation's steps are
// the initiator's, or `steps` (tests).
void register_lan_invitation_commands(CommandRegistry& registry);
void register_lan_invitation_commands(CommandRegistry& registry, std::shared_ptr<const InvitationSteps> steps);

}  // namespace tova::lan_sync
