/*
 * Takes a session's temp triggers and tables off the store's writer connection. Removal copies the
 * group keys out first, then drops everything in the same write transaction, and touches the
 * session object only once that transaction has succeeded. Suspending is the lighter way out and
 * runs no SQL. Both set the closed flag and stop the session's file table, and a removal that
 * finds the flag set returns at once.
 */
#include "lan_sync/hub/change_tracking.h"

#include <array>
#include <string_view>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// Each kind is joined with each suffix below, so "paste" and "tags_insert" name
// temp.tovaline_lan_org_paste_tags_insert. A trigger whose kind or suffix is missing from these
// lists is not dropped.
constexpr std::array<std::string_view, 3> kTrackedKinds = {"ocr", "paste", "path_ref"};
constexpr std::array<std::string_view, 12> kOrgTriggerSuffixes = {
    "notes_insert",   "notes_update",     "notes_delete",  "history_insert", "history_delete", "favorites_insert",
    "favorites_delete", "archive_insert", "archive_delete", "tags_insert",   "tags_delete",    "rename"};

// The record-table triggers and their tables; the group keys go separately, after them.
constexpr std::string_view kTrackingDropBatch =
    "DROP TABLE IF EXISTS temp.tovaline_lan_session_records;\n"
    "DROP TABLE IF EXISTS temp.tovaline_lan_mark_intents;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_path_insert;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_path_update;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_path_delete;\n"
    "DROP TABLE IF EXISTS temp.tovaline_lan_paths;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_insert;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_update;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_delete;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_annotation_insert;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_annotation_update;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_annotation_delete;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_paste_insert;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_paste_update;\n"
    "DROP TRIGGER IF EXISTS temp.tovaline_lan_paste_delete;\n"
    "DROP TABLE IF EXISTS temp.tovaline_lan_pastes;\n"
    "DROP TABLE IF EXISTS temp.tovaline_lan_records;\n"
    "DROP TABLE IF EXISTS temp.tovaline_lan_annotations;\n";

// Whether the group key table is there; a connection that never had the tracking (or lost it
// with a reopen) has none, and then the keys saved earlier are what the session keeps.
Result<bool, StorageError> group_key_table_exists(const db::Connection& conn) {
  // sqlite_temp_master lists the temp objects of this connection alone, so the answer holds for no
  // other connection to the same database.
  auto found = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND name='tovaline_lan_group_keys')");
  if (!found) return err(std::move(found).error());
  return *found != 0;
}

// The file table is looked up through session.tables; when there is none, nothing has to be
// stopped.
void stop_session_files(const SyncStorageSession& session) {
  if (auto files = session_storage_parts(session).file_table(session.tables)) files->stop();
}

}  // namespace

std::string_view sync_tracking_drop_batch() { return kTrackingDropBatch; }

Result<Unit, StorageError> drop_org_change_triggers(const db::Connection& conn) {
  for (std::string_view kind : kTrackedKinds) {
    for (std::string_view suffix : kOrgTriggerSuffixes) {
      // IF EXISTS makes an absent trigger no failure, so a connection holding only some of the 36
      // names still gets through both loops.
      std::string sql = "DROP TRIGGER IF EXISTS temp.tovaline_lan_org_";
      sql.append(kind).append("_").append(suffix).append(";");
      TOVA_CHECK(conn.execute_batch(sql));
    }
  }
  return Unit{};
}

// Columns are read by position, so the SELECT must keep the order kind, local_id, wire_key. A
// failed step or column read comes back as an error, which keeps it apart from the empty optional
// at the end of the rows.
Result<std::optional<SavedGroupKey>, StorageError> read_group_key_row(db::Statement& rows) {
  TOVA_TRY(const bool has_row, rows.step());
  if (!has_row) return std::optional<SavedGroupKey>{};
  SavedGroupKey key;
  TOVA_TRY(key.kind, rows.get_text(0));
  TOVA_TRY(key.local_id, rows.get_text(1));
  TOVA_TRY(key.wire_key, rows.get_text(2));
  return std::optional<SavedGroupKey>(std::move(key));
}

Status<> remove_sync_change_tracking(SyncStorageSession& session, Storage& storage) {
  if (session.closed) return ok_status();
  // Unset and empty differ: without a key table the session's earlier saved keys stay, while a
  // table with no rows replaces them with an empty list.
  std::optional<std::vector<SavedGroupKey>> saved;
  auto removed = run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const bool has_keys, group_key_table_exists(conn));
    if (has_keys) {
      // Local to one run of the transaction body, so a second run does not collect the rows twice.
      std::vector<SavedGroupKey> keys;
      // The statement's scope ends with this block, before the key table is dropped; SQLite
      // refuses to drop a table while a read on it is still pending.
      TOVA_TRY(auto rows, conn.prepare("SELECT kind, local_id, wire_key FROM temp.tovaline_lan_group_keys"));
      while (true) {
        TOVA_TRY(auto row, read_group_key_row(rows));
        if (!row) break;
        keys.push_back(std::move(*row));
      }
      saved = std::move(keys);
    }
    // These drops share one transaction with the key read, so no write can come between saving the
    // keys and removing the tables and triggers.
    TOVA_CHECK(drop_org_change_triggers(conn));
    TOVA_CHECK(conn.execute_batch(kTrackingDropBatch));
    TOVA_CHECK(conn.execute_batch("DROP TABLE IF EXISTS temp.tovaline_lan_group_keys;"));
    return Unit{};
  });
  if (!removed) return err(removed.error().display());
  // Reached only after the transaction succeeded. On the error return above, the earlier keys and
  // the open state are untouched, so the call can be made again.
  if (saved) session.saved_group_keys = std::move(*saved);
  session.closed = true;
  // The session is over: nothing more is prepared, held or stored through its file table.
  stop_session_files(session);
  return ok_status();
}

// Does not refresh saved_group_keys, since the key table stays in place. Because the session is
// now closed, a later remove_sync_change_tracking on it returns success without dropping anything.
void suspend_sync_change_tracking(SyncStorageSession& session) {
  session.closed = true;
  stop_session_files(session);
}

}  // namespace tova::lan_sync
