/*
 * Hands the same registry to the rule, activity, reading and batch registration functions in turn,
 * so a command added inside one of those groups needs no change here.
 */
#include "privacy_management/commands.h"

#include "privacy_management/activity/activity_commands.h"
#include "privacy_management/batch/batch_commands.h"
#include "privacy_management/reading/reading_commands.h"
#include "privacy_management/rules/rule_commands.h"

namespace tova::privacy {

void register_privacy_management_commands(CommandRegistry& registry) {
  register_privacy_rule_commands(registry);
  register_privacy_activity_commands(registry);
  register_privacy_reading_commands(registry);
  register_privacy_batch_commands(registry);
}

}  // namespace tova::privacy
