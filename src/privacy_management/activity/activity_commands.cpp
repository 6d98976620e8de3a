/*
 * Answers the privacy_management_activity command with the current activity snapshot: the snapshot
 * is rendered as JSON text, parsed back into a JSON value for the reply, and a parse failure
 * becomes the command's error.
 */
#include "privacy_management/activity/activity_commands.h"

#include "commands/command_registry.h"
#include "core/json.h"
#include "privacy_management/activity/activity.h"

namespace tova::privacy {

namespace {

CommandResult privacy_activity_command(CallContext&) {
  const std::string text = privacy_activity_json(privacy_activity_snapshot());
  auto value = json::parse(text);
  if (!value) return err(CommandError(value.error().to_string()));
  return Reply(std::move(value).value());
}

}  // namespace

void register_privacy_activity_commands(CommandRegistry& registry) {
  registry.bind("privacy_management_activity", privacy_activity_command);
}

}  // namespace tova::privacy
