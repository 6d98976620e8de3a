// The scope and sending-rule arguments of the LAN commands, read before a command's body runs.
// The value readers are the shapes' own record descriptions, the same as on the wire: keys
// matched exactly, foreign and repeated keys refused, the positional array form accepted.
// Content limits are the commands' (is_valid_sync_scope), not the readers'.
#pragma once

#include <optional>

#include "commands/command_registry.h"
#include "core/json.h"
#include "core/result.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

// A rule argument: every key optional (all_groups true, the rest false, lists empty when
// absent); null refused for every key. No stored-rule reading of all_tags.
Result<SelectionRule> deserialize_selection_rule_value(const json::Value& value);
// A whole scope: the ten required switches tested in declaration order after every key is read;
// an absent selection is the default rule, absent optional switches false; null refused.
Result<SyncScope> deserialize_sync_scope_value(const json::Value& value);
// A partial scope: nothing required; null and absence both leave a field unset.
Result<ScopePatch> deserialize_scope_patch_value(const json::Value& value);

// The arguments as commands take them. A refused value fails with the shell's invalid-argument
// text, which names the argument and carries the reader's message.
inline constexpr std::string_view kScopeArgument = "scope";
inline constexpr std::string_view kLocalSendingArgument = "localSending";
// `scope` of invite_lan_device: required.
Result<SyncScope> scope_argument(CallContext& ctx);
// `scope` of start_lan_sync: absent or null gives none.
Result<std::optional<SyncScope>> optional_scope_argument(CallContext& ctx);
// `scope` of set_lan_sync_scope: required.
Result<ScopePatch> scope_patch_argument(CallContext& ctx);
// `localSending` of answer_lan_invitation: absent or null gives none (no rule was shown).
Result<std::optional<SelectionRule>> local_sending_argument(CallContext& ctx);

}  // namespace tova::lan_sync
