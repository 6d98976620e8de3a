/*
 * Holds one removal step for the whole process, which set_record_removal_step stores and
 * before_record_removed runs.
 */
#include "storage/record_removal.h"

#include <utility>

#include "core/hook_slot.h"

namespace tova {

namespace {

HookSlot<RecordRemovalStep>& removal_slot() {
  static HookSlot<RecordRemovalStep> slot;
  return slot;
}

}  // namespace

void set_record_removal_step(RecordRemovalStep step) { removal_slot().set(std::move(step)); }

Result<Unit, StorageError> before_record_removed(const db::Connection& conn, const Storage& storage, RecordKind kind,
                                                 std::string_view record_id) {
  const RecordRemovalStep step = removal_slot().get();
  if (!step) return Unit{};
  // A failure is handed back as it is, so the caller can stop before deleting the rows.
  return step(conn, storage, kind, record_id);
}

}  // namespace tova
