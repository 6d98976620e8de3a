/*
 * Keeps one process-wide resolver slot, which the setter fills and each lookup reads afresh.
 */
#include "automation/visibility/privacy_hook.h"

#include <utility>

#include "core/hook_slot.h"

namespace tova::automation {

namespace {

HookSlot<ResolveRecordPrivacy>& privacy_slot() {
  // Built on first use, so static initialisers elsewhere can already install a hook.
  static HookSlot<ResolveRecordPrivacy> slot;
  return slot;
}

}  // namespace

void set_resolve_record_privacy_hook(ResolveRecordPrivacy hook) { privacy_slot().set(std::move(hook)); }

Result<std::optional<std::string>, StorageError> resolve_record_privacy(const db::Connection& conn, RecordKind kind,
                                                                        const std::string& record_id) {
  // The test and the call both use this local function, even if the slot changes in between.
  const ResolveRecordPrivacy hook = privacy_slot().get();
  if (!hook) return std::optional<std::string>{};
  return hook(conn, kind, record_id);
}

}  // namespace tova::automation
