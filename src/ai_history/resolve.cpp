// Confirming and undoing AI changes: one write transaction under the "undo" source, so that the
// capture triggers neither record nor supersede anything and move no heads while the restores
// write. Any failure rolls the whole call back.

#include "ai_history/resolve.h"

#include <chrono>
#include <set>

#include "automation/tools/permission.h"
#include "storage/ai_write_context.h"
#include "storage/db.h"
#include "storage/store.h"

namespace tova::ai_history {

namespace {

using db::SqlValue;

StorageError resolve_code(const char* code) { return automation::history_error_code(code); }

// Wall-clock milliseconds, which can step backwards when the system time is adjusted. Use it only
// as a timestamp; the order of changes comes from their sequence.
std::int64_t resolve_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Packs the ids into one JSON array for json_each, so a statement needs a single bound parameter
// however many ids there are.
std::string resolve_json_ids(const std::vector<std::string>& ids) {
  json::Array array;
  array.reserve(ids.size());
  for (const auto& id : ids) array.emplace_back(id);
  return json::to_compact(json::Value(std::move(array)));
}

// Undoes one change in a fixed order: state check, preconditions, restoring the old value, then
// moving the heads back. It does not mark the row as undone; the caller does that next, in the
// same transaction.
Result<Unit, StorageError> resolve_one_undo(const db::Connection& conn, const Storage& storage,
                                            const SelectedChange& change) {
  // A confirmed change can still be undone while it is retained. Any other status, such as
  // superseded, fails the whole call instead of being skipped; rows already undone are filtered
  // out by the caller.
  if (!change.undo_retained || (change.status != "pending" && change.status != "confirmed"))
    return err(resolve_code("AI_HISTORY_CONFLICT"));
  TOVA_CHECK(check_undo_preconditions(conn, change));
  auto before = json::parse(change.before_json);
  if (!before) return err(json_error(before.error().to_string()));
  auto applied = apply_undo_change(conn, storage, change.kind, change.record_id, change.field, change.field_key,
                                   *before, change.id);
  // Only a plain conflict is exchanged for the error built from the operation and change ids.
  // Other failures pass through unchanged.
  if (!applied) {
    const auto* invalid = applied.error().as<StorageError::InvalidData>();
    if (invalid && invalid->message == "AI_HISTORY_CONFLICT")
      return err(undo_conflict_error(conn, change.operation_id, change.id));
    return applied;
  }
  return restore_undo_heads(conn, change);
}

}  // namespace

// The match is exact and case-sensitive: "Undo" gives no action, which resolve_ai_changes reports
// as AI_HISTORY_INVALID.
std::optional<ResolveAction> parse_resolve_action(std::string_view text) {
  if (text == "confirm") return ResolveAction::Confirm;
  if (text == "undo") return ResolveAction::Undo;
  return std::nullopt;
}

// This text is also bound as ?2 in the selection statements, which compare it with 'confirm' and
// 'undo', so the spellings must stay in step with the SQL.
std::string_view resolve_action_text(ResolveAction action) {
  return action == ResolveAction::Confirm ? "confirm" : "undo";
}

const json::Record<ResolveOutcome>& describe(json::Tag<ResolveOutcome>) {
  static const auto& r = json::describe_record<ResolveOutcome>(
      "ResolveOutcome", [](json::Record<ResolveOutcome>& r) { r.field("changed", &ResolveOutcome::changed); });
  return r;
}

// Merges the change ids given directly with those found through the operations. Direct ids are
// taken as they are, with no check of existence or status; those that match no row drop out later,
// in load_resolve_selection.
Result<std::vector<std::string>, StorageError> resolve_id_set(const db::Connection& conn,
                                                              const ResolveRequest& request, ResolveAction action) {
  // The set removes duplicates, so a change named both directly and through its operation counts
  // once towards the cap.
  std::set<std::string> ids(request.change_ids.begin(), request.change_ids.end());
  if (!request.operation_ids.empty()) {
    // Only changes the action can still affect are collected: pending ones for confirm, retained
    // pending or confirmed ones for undo. An operation with none left adds nothing and is not an
    // error.
    TOVA_TRY(auto stmt, conn.prepare(
                            "SELECT id FROM ai_changes WHERE operation_id IN (SELECT value FROM json_each(?1)) AND "
                            "CASE WHEN ?2='confirm' THEN status='pending' ELSE undo_retained=1 AND "
                            "status IN ('pending','confirmed') END"));
    TOVA_CHECK(stmt.bind(1, resolve_json_ids(request.operation_ids)));
    TOVA_CHECK(stmt.bind(2, resolve_action_text(action)));
    for (;;) {
      TOVA_TRY(auto row, stmt.step());
      if (!row) break;
      TOVA_TRY(auto id, stmt.get_text(0));
      ids.insert(std::move(id));
      // Enough to know the set is too large; the caller refuses it.
      if (ids.size() > kMaxResolveChangeIds) break;
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Written directly, the selection tests every row of ai_changes against every chosen id, which on
// a long history costs seconds per undo. The statement used collects the chosen rows' bundles
// first and reaches their members through the (operation, bundle) index; the tests hold both to
// the same rows.
const std::string_view kResolveSelectionDirectSql =
    "SELECT id,kind,record_id,field,field_key,before_json,previous_token,status,operation_id,"
    "undo_retained FROM ai_changes c WHERE c.id IN (SELECT value FROM json_each(?1)) OR "
    "(?2='undo' AND EXISTS(SELECT 1 FROM ai_changes chosen WHERE chosen.id IN "
    "(SELECT value FROM json_each(?1)) AND chosen.operation_id=c.operation_id AND "
    "chosen.bundle_id=c.bundle_id AND (chosen.kind=c.kind OR "
    "substr(c.bundle_id,1,14)='content-group:'))) ORDER BY c.sequence DESC LIMIT ?3";
// For confirm, bundles is empty, so picked is just the chosen rows; UNION also drops repeats. The
// prefix 'content-group:' is 14 characters, matching the substr length. Newest first matters for
// chains: if sequence 5 changed A to B and sequence 8 changed B to C, undoing 8 restores B and
// then 5 restores A. Members are not filtered by status, so rows already undone can come back too.
const std::string_view kResolveSelectionSql =
    "WITH chosen AS (SELECT id,operation_id,bundle_id,kind FROM ai_changes"
    " WHERE id IN (SELECT value FROM json_each(?1))),"
    " bundles AS (SELECT DISTINCT operation_id,bundle_id,kind FROM chosen WHERE ?2='undo'),"
    " picked(id) AS (SELECT id FROM chosen UNION SELECT c.id FROM bundles b JOIN ai_changes c"
    " ON c.operation_id=b.operation_id AND c.bundle_id=b.bundle_id"
    " AND (c.kind=b.kind OR substr(c.bundle_id,1,14)='content-group:'))"
    " SELECT id,kind,record_id,field,field_key,before_json,previous_token,status,operation_id,undo_retained"
    " FROM ai_changes WHERE id IN (SELECT id FROM picked) ORDER BY sequence DESC LIMIT ?3";

Result<std::vector<SelectedChange>, StorageError> load_resolve_selection(const db::Connection& conn,
                                                                         const std::vector<std::string>& ids,
                                                                         ResolveAction action) {
  // An undo takes whole bundles: every change of a chosen change's operation and bundle, of the
  // same kind, or of any kind for a content-group bundle. One row beyond the cap tells the caller
  // the selection is too large.
  TOVA_TRY(auto stmt, conn.prepare(kResolveSelectionSql));
  TOVA_CHECK(stmt.bind(1, resolve_json_ids(ids)));
  TOVA_CHECK(stmt.bind(2, resolve_action_text(action)));
  TOVA_CHECK(stmt.bind(3, static_cast<std::int64_t>(kMaxResolveChangeIds + 1)));
  std::vector<SelectedChange> rows;
  for (;;) {
    TOVA_TRY(auto row, stmt.step());
    if (!row) break;
    SelectedChange c;
    // Columns are read by position, so this order must follow the final SELECT of
    // kResolveSelectionSql.
    TOVA_TRY(c.id, stmt.get_text(0));
    TOVA_TRY(c.kind, stmt.get_text(1));
    TOVA_TRY(c.record_id, stmt.get_text(2));
    TOVA_TRY(c.field, stmt.get_text(3));
    TOVA_TRY(c.field_key, stmt.get_text(4));
    TOVA_TRY(c.before_json, stmt.get_text(5));
    // NULL means there is no earlier token to return to; restore_undo_heads then deletes the head
    // instead of updating it.
    TOVA_TRY(c.previous_token, stmt.get_opt_text(6));
    TOVA_TRY(c.status, stmt.get_text(7));
    TOVA_TRY(c.operation_id, stmt.get_text(8));
    TOVA_TRY(auto retained, stmt.get_i64(9));
    c.undo_retained = retained != 0;
    rows.push_back(std::move(c));
  }
  return rows;
}

// Points the heads back at the tokens that preceded this change. Group changes have their group
// heads restored from the recorded revisions first; the field head is handled for every change.
Result<Unit, StorageError> restore_undo_heads(const db::Connection& conn, const SelectedChange& change) {
  if (change.field == "group" || change.field == "content_group") {
    // Handles the groups whose revision has a previous token. One change can have revisions for
    // several groups, and each head takes the token from its own group's revision.
    TOVA_CHECK(conn.execute(
        "UPDATE ai_group_heads SET token=(SELECT previous_token FROM ai_group_revisions r WHERE r.change_id=?1 AND "
        "r.kind=ai_group_heads.kind AND r.group_id=ai_group_heads.group_id) WHERE EXISTS(SELECT 1 FROM "
        "ai_group_revisions r WHERE r.change_id=?1 AND r.kind=ai_group_heads.kind AND "
        "r.group_id=ai_group_heads.group_id AND r.previous_token IS NOT NULL)",
        {change.id}));
    // The remaining groups had no previous token, so their heads are removed. The two statements
    // split on whether previous_token is NULL, so no revision is handled by both.
    TOVA_CHECK(conn.execute(
        "DELETE FROM ai_group_heads WHERE EXISTS(SELECT 1 FROM ai_group_revisions r WHERE r.change_id=?1 AND "
        "r.kind=ai_group_heads.kind AND r.group_id=ai_group_heads.group_id AND r.previous_token IS NULL)",
        {change.id}));
  }
  const std::vector<SqlValue> key{change.kind, change.record_id, change.field_key};
  // The head is found by kind, record and field_key; field is not part of the key. The UPDATE does
  // not create a head that is absent.
  if (!change.previous_token) {
    TOVA_CHECK(conn.execute("DELETE FROM ai_field_heads WHERE kind=?1 AND record_id=?2 AND field_key=?3", key));
  } else {
    TOVA_CHECK(conn.execute("UPDATE ai_field_heads SET token=?4 WHERE kind=?1 AND record_id=?2 AND field_key=?3",
                            {change.kind, change.record_id, change.field_key, *change.previous_token}));
  }
  return Unit{};
}

// One timestamp covers all ids of a call. resolve_ai_changes passes a single id at a time, so rows
// of one request may carry slightly different times.
Result<Unit, StorageError> mark_changes_resolved(const db::Connection& conn, const std::vector<std::string>& ids,
                                                 ResolveAction action) {
  const std::string status = action == ResolveAction::Undo ? "undone" : "confirmed";
  const std::int64_t now = resolve_now_ms();
  for (const auto& id : ids) {
    // Undoing clears undo_retained, so the change cannot be undone again. Confirming leaves the
    // flag alone, which keeps a later undo possible.
    TOVA_CHECK(conn.execute(
        "UPDATE ai_changes SET status=?2,resolved_at_ms=?3,undo_retained=CASE WHEN ?2='undone' THEN 0 ELSE "
        "undo_retained END WHERE id=?1",
        {id, status, now}));
  }
  return Unit{};
}

Result<ResolveOutcome, StorageError> resolve_ai_changes(Storage& storage, const ResolveRequest& request) {
  const auto action = parse_resolve_action(request.action);
  // Checked before the transaction opens, so a malformed request takes no write lock. At least one
  // of the two lists must be filled.
  if (request.operation_ids.size() > kMaxResolveOperationIds || request.change_ids.size() > kMaxResolveChangeIds ||
      (request.operation_ids.empty() && request.change_ids.empty()) || !action)
    return err(resolve_code("AI_HISTORY_INVALID"));

  AiWriteContext context;
  context.source = kWriteSourceUndo;
  // Declared before the transaction and destroyed after it returns, so the undo source covers
  // every write made inside.
  AiWriteContextGuard guard(std::move(context));
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<ResolveOutcome, StorageError> {
    TOVA_TRY(auto ids, resolve_id_set(conn, request, *action));
    if (ids.size() > kMaxResolveChangeIds) return err(resolve_code("AI_HISTORY_SELECTION_TOO_LARGE"));
    // Only reachable when the request named operations alone and none had anything left to
    // resolve; that is a success with changed 0.
    if (ids.empty()) return ResolveOutcome{};
    TOVA_TRY(auto rows, load_resolve_selection(conn, ids, *action));
    if (rows.empty()) return err(resolve_code("AI_HISTORY_NOT_FOUND"));
    // A second cap check is needed because undo adds the other members of each bundle: a set
    // within the limit can grow past it here.
    if (rows.size() > kMaxResolveChangeIds) return err(resolve_code("AI_HISTORY_SELECTION_TOO_LARGE"));

    ResolveOutcome outcome;
    for (const auto& row : rows) {
      // Tested before the skips below, so a running operation refuses the call even if its row is
      // already settled. Returning an error here also rolls back the rows handled earlier in the
      // loop.
      TOVA_TRY(auto running, is_ai_operation_running(conn, row.operation_id));
      if (running) return err(resolve_code("AI_HISTORY_CONFLICT"));
      if (*action == ResolveAction::Confirm) {
        if (row.status != "pending") continue;
      } else {
        // Makes a repeated undo harmless: with three selected rows, one of them already undone,
        // the other two are processed and changed is 2.
        if (row.status == "undone") continue;
        TOVA_CHECK(resolve_one_undo(conn, storage, row));
      }
      // Settled one by one: a later row of the same call (the tag a link named, the earlier
      // change of a chain) must see this one as no longer retained.
      TOVA_CHECK(mark_changes_resolved(conn, {row.id}, *action));
      // Counts settled rows, not requested ids. An undo of one id can report more than 1 when its
      // bundle has other members.
      ++outcome.changed;
    }
    return outcome;
  });
}

}  // namespace tova::ai_history
