// The reads that decide whether an AI change may still be undone: its heads, the group heads it
// revised, the group snapshot it saw, and which later, still undoable changes of other operations
// hold them.

#include <string>

#include "ai_history/resolve.h"
#include "automation/tools/permission.h"
#include "storage/db.h"

namespace tova::ai_history {

namespace {

using db::SqlValue;

// Collapses a one-value query to a bool, where a nonzero value counts as true. A failed query is
// returned as its error, so callers cannot mistake a failed read for a "no".
Result<bool, StorageError> resolve_checks_query_bool(const db::Connection& conn, std::string_view sql,
                                                     const std::vector<SqlValue>& params) {
  TOVA_TRY(auto value, conn.query_i64(sql, params));
  return value != 0;
}

// A change is blocked when one of the tokens it depends on names a newer, still undoable change of
// another operation. The tokens: the field heads of its field (every field for a record creation),
// the heads of the groups it revised, the heads of its snapshot group that moved since, and for
// the creation of a tag every change that linked or unlinked that tag.
constexpr std::string_view kLaterChangeBlockersSql = R"SQL(
WITH eligible AS (
  SELECT id, operation_id, kind, record_id, field, field_key, sequence FROM ai_changes
  WHERE operation_id=?1 AND (?2 IS NULL OR id=?2) AND undo_retained=1 AND status IN ('pending','confirmed')
),
heads(change_id, token) AS (
  SELECT e.id, h.token FROM eligible e JOIN ai_field_heads h
    ON h.kind=e.kind AND h.record_id=e.record_id AND (h.field_key=e.field_key OR e.field='record')
  UNION ALL
  SELECT e.id, g.token FROM eligible e JOIN ai_group_revisions r ON r.change_id=e.id
    JOIN ai_group_heads g ON g.kind=r.kind AND g.group_id=r.group_id
  UNION ALL
  SELECT e.id, g.token FROM eligible e JOIN ai_group_snapshots s ON s.change_id=e.id
    JOIN ai_group_heads g ON g.kind=s.kind AND g.group_id=s.group_id WHERE g.token IS NOT s.token
  UNION ALL
  SELECT e.id, t.id FROM eligible e JOIN ai_changes t ON t.field_key='tags:' || e.record_id
    WHERE e.kind='tag' AND e.field='record'
)
SELECT DISTINCT e.id FROM eligible e JOIN heads x ON x.change_id=e.id JOIN ai_changes l ON l.id=x.token
WHERE l.operation_id<>e.operation_id AND l.sequence>e.sequence AND l.undo_retained=1
  AND l.status IN ('pending','confirmed')
)SQL";

}  // namespace

Result<bool, StorageError> is_ai_operation_running(const db::Connection& conn, std::string_view operation_id) {
  return resolve_checks_query_bool(conn, "SELECT state='running' FROM ai_operations WHERE id=?1",
                                   {std::string(operation_id)});
}

// A head is looked up by the full triple of kind, record and field key. A missing row gives an
// empty optional rather than an error, and check_undo_preconditions treats that as a conflict.
Result<std::optional<std::string>, StorageError> ai_field_head_token(const db::Connection& conn, std::string_view kind,
                                                                     std::string_view record_id,
                                                                     std::string_view field_key) {
  return conn.query_optional<std::string>(
      "SELECT token FROM ai_field_heads WHERE kind=?1 AND record_id=?2 AND field_key=?3",
      {std::string(kind), std::string(record_id), std::string(field_key)},
      [](const db::Statement& s) { return s.get_text(0); });
}

// A head is foreign when its token is not the id of a change of this operation, which includes
// tokens that match no row in ai_changes at all. The head with key 'record' is left out because
// the caller has already compared it with the change itself.
Result<bool, StorageError> record_has_foreign_heads(const db::Connection& conn, std::string_view kind,
                                                    std::string_view record_id, std::string_view operation_id) {
  return resolve_checks_query_bool(
      conn,
      "SELECT EXISTS(SELECT 1 FROM ai_field_heads h WHERE kind=?1 AND record_id=?2 AND field_key!='record' AND "
      "NOT EXISTS(SELECT 1 FROM ai_changes c WHERE c.id=h.token AND c.operation_id=?3))",
      {std::string(kind), std::string(record_id), std::string(operation_id)});
}

// The LEFT JOIN keeps revised groups that have no head row. Their token is then NULL, and IS NOT
// treats NULL as different from the change id, so a vanished head counts as moved; with != the row
// would be lost. A change without revisions gives false here, which is why has_group_revisions is
// asked as well.
Result<bool, StorageError> group_heads_moved_on(const db::Connection& conn, std::string_view change_id) {
  return resolve_checks_query_bool(
      conn,
      "SELECT EXISTS(SELECT 1 FROM ai_group_revisions r LEFT JOIN ai_group_heads h ON h.kind=r.kind AND "
      "h.group_id=r.group_id WHERE r.change_id=?1 AND h.token IS NOT ?1)",
      {std::string(change_id)});
}

Result<bool, StorageError> has_group_revisions(const db::Connection& conn, std::string_view change_id) {
  return resolve_checks_query_bool(conn, "SELECT EXISTS(SELECT 1 FROM ai_group_revisions WHERE change_id=?1)",
                                   {std::string(change_id)});
}

// Compares tokens with IS NOT so that NULL is an ordinary value: a snapshot taken with a NULL
// token still matches while the group has no head, and differs as soon as a head with a token
// appears.
Result<bool, StorageError> group_snapshot_changed(const db::Connection& conn, std::string_view change_id) {
  return resolve_checks_query_bool(
      conn,
      "SELECT EXISTS(SELECT 1 FROM ai_group_snapshots s LEFT JOIN ai_group_heads h ON h.kind=s.kind AND "
      "h.group_id=s.group_id WHERE s.change_id=?1 AND h.token IS NOT s.token)",
      {std::string(change_id)});
}

// Without a change id the second parameter is NULL, and the query then covers the whole operation.
// The set holds ids of the blocked changes, not of the later changes that block them.
Result<std::set<std::string>, StorageError> later_change_blockers(const db::Connection& conn,
                                                                  std::string_view operation_id,
                                                                  const std::optional<std::string>& change_id) {
  TOVA_TRY(auto stmt, conn.prepare(kLaterChangeBlockersSql));
  TOVA_CHECK(stmt.bind(1, operation_id));
  TOVA_CHECK(stmt.bind(2, change_id));
  std::set<std::string> out;
  for (;;) {
    TOVA_TRY(auto row, stmt.step());
    if (!row) break;
    TOVA_TRY(auto id, stmt.get_text(0));
    out.insert(std::move(id));
  }
  return out;
}

// Suppose a change with sequence 5 set a field and another operation's change with sequence 9 now
// holds its head. If that one is still undoable, the blocker set is not empty and the later-change
// code results. If the head's token matches no row in ai_changes, the join finds nothing and the
// plain conflict code results.
StorageError undo_conflict_error(const db::Connection& conn, std::string_view operation_id,
                                 std::string_view change_id) {
  auto blockers = later_change_blockers(conn, operation_id, std::string(change_id));
  if (!blockers) return std::move(blockers).error();
  return automation::history_error_code(blockers->empty() ? "AI_HISTORY_CONFLICT" : "AI_HISTORY_LATER_CHANGE");
}

Result<Unit, StorageError> check_undo_preconditions(const db::Connection& conn, const SelectedChange& change) {
  auto conflict = [&] { return err(undo_conflict_error(conn, change.operation_id, change.id)); };
  TOVA_TRY(auto head, ai_field_head_token(conn, change.kind, change.record_id, change.field_key));
  // The change must itself be the current head of its field. Otherwise something has written the
  // field since, and restoring the before value would overwrite that newer write.
  if (!head || *head != change.id) return conflict();
  // Undoing a creation removes the whole record, so it is not enough that the 'record' head
  // matches: the other fields' heads must also belong to this operation, or another writer's work
  // would go with it.
  if (change.field == "record") {
    TOVA_TRY(auto foreign, record_has_foreign_heads(conn, change.kind, change.record_id, change.operation_id));
    if (foreign) return conflict();
  } else if (change.field == "group" || change.field == "content_group") {
    TOVA_TRY(auto moved, group_heads_moved_on(conn, change.id));
    TOVA_TRY(auto revised, has_group_revisions(conn, change.id));
    // Both answers are needed: a group change with no recorded revisions has nothing to compare,
    // so "not moved" alone would let it pass.
    if (moved || !revised) return conflict();
  } else if (change.field == "archive") {
    TOVA_TRY(auto changed, group_snapshot_changed(conn, change.id));
    if (changed) return conflict();
  }
  return Unit{};
}

}  // namespace tova::ai_history
