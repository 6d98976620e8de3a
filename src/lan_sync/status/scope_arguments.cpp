#include "lan_sync/status/scope_arguments.h"

#include "core/json_record.h"

namespace tova::lan_sync {

Result<SelectionRule> deserialize_selection_rule_value(const json::Value& value) {
  return selection_rule_from_content(value);
}

Result<SyncScope> deserialize_sync_scope_value(const json::Value& value) { return sync_scope_from_content(value); }

Result<ScopePatch> deserialize_scope_patch_value(const json::Value& value) { return scope_patch_from_content(value); }

Result<SyncScope> scope_argument(CallContext& ctx) { return ctx.arg<SyncScope>(kScopeArgument); }

Result<std::optional<SyncScope>> optional_scope_argument(CallContext& ctx) {
  return ctx.opt_arg<SyncScope>(kScopeArgument);
}

Result<ScopePatch> scope_patch_argument(CallContext& ctx) { return ctx.arg<ScopePatch>(kScopeArgument); }

Result<std::optional<SelectionRule>> local_sending_argument(CallContext& ctx) {
  return ctx.opt_arg<SelectionRule>(kLocalSendingArgument);
}

}  // namespace tova::lan_sync
