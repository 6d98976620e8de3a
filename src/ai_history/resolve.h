// Confirming and undoing AI changes: the selection, the undo checks against later writers, the
// restore of each change's before value and the head bookkeeping, all in one write transaction
// under the "undo" write source (no capture, no head moves, no supersession).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}
namespace tova::db {
class Connection;
}

namespace tova::ai_history {

inline constexpr std::size_t kMaxResolveOperationIds = 2000;
inline constexpr std::size_t kMaxResolveChangeIds = 20000;  // also the largest selection
inline constexpr std::int64_t kMaxPinRowsForRestore = 10000;

enum class ResolveAction { Confirm, Undo };
// "confirm" or "undo", exactly; anything else is none (the caller's "AI_HISTORY_INVALID").
std::optional<ResolveAction> parse_resolve_action(std::string_view text);
std::string_view resolve_action_text(ResolveAction action);

// The command's arguments; absent or null lists are empty.
struct ResolveRequest {
  std::vector<std::string> operation_ids;
  std::vector<std::string> change_ids;
  std::string action;
};

// {"changed"}: the changes whose status this call set.
struct ResolveOutcome {
  std::int64_t changed = 0;
};
const json::Record<ResolveOutcome>& describe(json::Tag<ResolveOutcome>);

// One row of the selection, in its column order.
struct SelectedChange {
  std::string id;
  std::string kind;
  std::string record_id;
  std::string field;
  std::string field_key;
  std::string before_json;
  std::optional<std::string> previous_token;
  std::string status;
  std::string operation_id;
  bool undo_retained = false;
};

// resolve_ai_operation_history's transaction (the storage read lock held): validate, the "undo"
// context, BEGIN IMMEDIATE, the id set, the selection newest first (whole bundles for undo), the
// checks and restores per row, the status update, COMMIT. Any failure rolls it all back; the
// caller notifies (LAN flag, "ai-workspace-changed") only after success.
Result<ResolveOutcome, StorageError> resolve_ai_changes(Storage& storage, const ResolveRequest& request);

// Steps on the writer connection inside that transaction.
Result<std::vector<std::string>, StorageError> resolve_id_set(const db::Connection& conn,
                                                              const ResolveRequest& request, ResolveAction action);
// The selection's statement: ?1 the id set as a JSON array, ?2 the action, ?3 the row limit; the
// rows newest first, for an undo with the whole bundles of the chosen changes. The direct form
// is the same selection without the bundle index, kept to test the used one against.
extern const std::string_view kResolveSelectionSql;
extern const std::string_view kResolveSelectionDirectSql;
Result<std::vector<SelectedChange>, StorageError> load_resolve_selection(const db::Connection& conn,
                                                                         const std::vector<std::string>& ids,
                                                                         ResolveAction action);
// The field head, record heads, group heads and group snapshot checks, in that order.
Result<Unit, StorageError> check_undo_preconditions(const db::Connection& conn, const SelectedChange& change);
// Moves the field head (and, for group changes, the group heads) back to what the change replaced.
Result<Unit, StorageError> restore_undo_heads(const db::Connection& conn, const SelectedChange& change);
// Sets status, resolved_at_ms and (for undo) undo_retained of the rows counted.
Result<Unit, StorageError> mark_changes_resolved(const db::Connection& conn, const std::vector<std::string>& ids,
                                                 ResolveAction action);

// The checks' reads.
Result<bool, StorageError> is_ai_operation_running(const db::Connection& conn, std::string_view operation_id);
Result<std::optional<std::string>, StorageError> ai_field_head_token(const db::Connection& conn, std::string_view kind,
                                                                     std::string_view record_id,
                                                                     std::string_view field_key);
Result<bool, StorageError> record_has_foreign_heads(const db::Connection& conn, std::string_view kind,
                                                    std::string_view record_id, std::string_view operation_id);
Result<bool, StorageError> group_heads_moved_on(const db::Connection& conn, std::string_view change_id);
Result<bool, StorageError> has_group_revisions(const db::Connection& conn, std::string_view change_id);
Result<bool, StorageError> group_snapshot_changed(const db::Connection& conn, std::string_view change_id);

// The operation's undoable changes (only `change_id`, when given) whose field, group or tag
// relation a newer, still undoable change of another operation holds.
Result<std::set<std::string>, StorageError> later_change_blockers(const db::Connection& conn,
                                                                  std::string_view operation_id,
                                                                  const std::optional<std::string>& change_id);

// "AI_HISTORY_LATER_CHANGE" when something later blocks the change (undo that first), else
// "AI_HISTORY_CONFLICT"; a failure of the blocker query is returned as itself.
StorageError undo_conflict_error(const db::Connection& conn, std::string_view operation_id,
                                 std::string_view change_id);

// Writes the before value back, by kind and field.
Result<Unit, StorageError> apply_undo_change(const db::Connection& conn, const Storage& storage,
                                             std::string_view kind, std::string_view record_id, std::string_view field,
                                             std::string_view field_key, const json::Value& before,
                                             std::string_view change_id);
// Leaves the record's content group, rejoins the old one when there was one, and drops the group
// it left once empty.
Result<Unit, StorageError> restore_content_group_membership(const db::Connection& conn, std::string_view kind,
                                                            std::string_view record_id, const json::Value& before);

}  // namespace tova::ai_history
