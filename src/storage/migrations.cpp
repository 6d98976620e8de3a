// The migrations that run at every open, after the canonical schema, in one transaction. Every
// statement can run again on a database that already has its effect; user_version stays 7.

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "storage/list_keys.h"
#include "storage/schema.h"

namespace tova {

namespace {

using db::Connection;
using db::SqlValue;

// Brings an opened database to the schema the rest of the program expects, in steps that each
// leave an already migrated file as it is in effect. A step creates its tables if absent, adds
// columns a table lacks, fills in old rows, then installs triggers that tie side tables to the
// three record tables. Where a trigger set can change between builds, the stored text is compared
// with the wanted text first, and the set is replaced only on a difference. run_migrations calls
// the steps in an order that matters, since later ones use tables of earlier ones, and the first
// error ends the run.
struct KindTable {
  const char* kind;
  const char* table;
  // Read by the record_activity triggers as the creation time of a record that has no activity row
  // yet.
  const char* time_column;
};

// The kind strings are stored in the side tables and must match their CHECK lists, so a new kind
// needs those constraints widened too. All three strings are formatted straight into SQL without
// quoting, which works because they are constants and plain identifiers.
constexpr KindTable kKindTables[] = {
    {"ocr", "ocr_records", "timestamp_ms"},
    {"paste", "paste_items", "modified_at_ms"},
    {"path_ref", "path_references", "created_at_ms"},
};

// Runs a statement with bound values and drops the success value of execute, so that callers
// handle only Unit or the error. Batches of several statements go through execute_batch instead,
// which is given no values here.
Result<Unit, StorageError> exec(const Connection& conn, std::string_view sql,
                                const std::vector<SqlValue>& params = {}) {
  if (auto r = conn.execute(sql, params); !r) return err(std::move(r).error());
  return Unit{};
}

// Makes a name usable as an SQL identifier, where a bound parameter is not allowed. Embedded
// quotes are doubled, so a"b becomes "a""b"; without that, a name read from the file could end the
// identifier early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += "\"\"";
    else out.push_back(c);
  }
  out += "\"";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Step 1

constexpr std::string_view kRecordNotes = R"SQL(
CREATE TABLE IF NOT EXISTS record_notes (
  kind TEXT NOT NULL CHECK(kind IN ('ocr','paste','path_ref')),
  record_id TEXT NOT NULL,
  content TEXT NOT NULL,
  row_version INTEGER NOT NULL CHECK(row_version > 0),
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY(kind, record_id)
) STRICT;
)SQL";

// A note names its record by kind and id. That pair can point into any of three tables, so no
// foreign key can cascade to it, and a trigger on each record table removes the note instead.
Result<Unit, StorageError> migrate_record_notes(const Connection& conn) {
  TOVA_CHECK(conn.execute_batch(kRecordNotes));
  for (const auto& k : kKindTables) {
    // For ocr this makes record_notes_ocr_deleted on ocr_records. IF NOT EXISTS keeps a trigger of
    // that name whatever its body, so a changed body here would not reach existing files without a
    // drop or a new name.
    TOVA_CHECK(conn.execute_batch(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS record_notes_{0}_deleted BEFORE DELETE ON {1} BEGIN\n"
        "  DELETE FROM record_notes WHERE kind='{0}' AND record_id=OLD.id;\n"
        "END;",
        k.kind, k.table)));
  }
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Step 2

constexpr std::string_view kAiHistoryTables = R"SQL(
CREATE TABLE IF NOT EXISTS ai_operations (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  task_name TEXT NOT NULL,
  tool TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  response_json TEXT,
  created_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  state TEXT NOT NULL,
  error TEXT,
  category TEXT NOT NULL DEFAULT 'write',
  activity_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS ai_operations_time ON ai_operations(created_at_ms DESC, id);
CREATE TABLE IF NOT EXISTS ai_request_receipts (
  id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_changes (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL REFERENCES ai_operations(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  field TEXT NOT NULL,
  field_key TEXT NOT NULL,
  bundle_id TEXT NOT NULL,
  label TEXT NOT NULL,
  record_label TEXT NOT NULL DEFAULT '',
  tag_name TEXT,
  before_json TEXT NOT NULL,
  after_json TEXT NOT NULL,
  previous_token TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  reason TEXT,
  resolved_at_ms INTEGER,
  undo_retained INTEGER NOT NULL DEFAULT 0,
  sequence INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ai_changes_operation ON ai_changes(operation_id, sequence);
CREATE INDEX IF NOT EXISTS ai_changes_bundle ON ai_changes(operation_id, bundle_id);
CREATE INDEX IF NOT EXISTS ai_changes_pending ON ai_changes(kind, record_id, field_key, status);
CREATE UNIQUE INDEX IF NOT EXISTS ai_changes_sequence ON ai_changes(sequence);
CREATE TABLE IF NOT EXISTS ai_field_heads (
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  field_key TEXT NOT NULL,
  token TEXT NOT NULL,
  PRIMARY KEY(kind, record_id, field_key)
);
CREATE TABLE IF NOT EXISTS ai_group_heads (
  kind TEXT NOT NULL,
  group_id TEXT NOT NULL,
  token TEXT NOT NULL,
  PRIMARY KEY(kind, group_id)
);
CREATE TABLE IF NOT EXISTS ai_group_revisions (
  change_id TEXT NOT NULL REFERENCES ai_changes(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  group_id TEXT NOT NULL,
  previous_token TEXT,
  PRIMARY KEY(change_id, kind, group_id)
);
CREATE TABLE IF NOT EXISTS ai_group_snapshots (
  change_id TEXT PRIMARY KEY REFERENCES ai_changes(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  group_id TEXT NOT NULL,
  token TEXT
);
CREATE TABLE IF NOT EXISTS ai_private_records (
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  PRIMARY KEY(kind, record_id)
);
CREATE TABLE IF NOT EXISTS ai_asset_refs (
  change_id TEXT NOT NULL REFERENCES ai_changes(id) ON DELETE CASCADE,
  asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  PRIMARY KEY(change_id, asset_file_pk)
);
CREATE TABLE IF NOT EXISTS ai_write_context (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  operation_id TEXT,
  source TEXT NOT NULL,
  approved_json TEXT NOT NULL,
  sequence_start INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_write_scope (
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  PRIMARY KEY(kind, record_id)
);
)SQL";

// A column that an existing table may lack, because CREATE TABLE IF NOT EXISTS leaves an existing
// table's columns alone. The declaration is the text that follows the column name in ALTER TABLE.
struct LaterColumn {
  const char* table;
  const char* column;
  const char* declaration;
};

// Each entry also stands in the CREATE TABLE text above, so a new file needs none of them. SQLite
// accepts an added NOT NULL column only with a default that is not NULL, which is why label and
// bundle_id have '' here and no default there; migrate_ai_history replaces those empty strings
// afterwards.
constexpr LaterColumn kAiLaterColumns[] = {
    {"ai_operations", "ended_at_ms", "INTEGER"},
    {"ai_operations", "category", "TEXT NOT NULL DEFAULT 'write'"},
    {"ai_operations", "activity_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"ai_changes", "undo_retained", "INTEGER NOT NULL DEFAULT 0"},
    {"ai_changes", "label", "TEXT NOT NULL DEFAULT ''"},
    {"ai_changes", "record_label", "TEXT NOT NULL DEFAULT ''"},
    {"ai_changes", "tag_name", "TEXT"},
    {"ai_changes", "bundle_id", "TEXT NOT NULL DEFAULT ''"},
    {"ai_write_context", "sequence_start", "INTEGER NOT NULL DEFAULT 0"},
};

// The primary key allows one suggestion for a record, in either state, and the CHECK admits no
// path_ref rows.
constexpr std::string_view kAiCleanupSuggestions = R"SQL(
CREATE TABLE IF NOT EXISTS ai_cleanup_suggestions (
  kind TEXT NOT NULL CHECK(kind IN ('ocr','paste')),
  record_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  content_version TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('suggested','kept')),
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY(kind, record_id)
) STRICT;
)SQL";

// Creates the suggestions table and the triggers that delete a record's suggestion along with the
// record.
Result<Unit, StorageError> migrate_ai_cleanup_suggestions(const Connection& conn) {
  TOVA_CHECK(conn.execute_batch(kAiCleanupSuggestions));
  for (const auto& k : kKindTables) {
    // The table's CHECK refuses this kind, so a trigger on path_references would never find a row
    // to delete.
    if (std::string_view(k.kind) == "path_ref") continue;
    TOVA_CHECK(conn.execute_batch(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS cleanup_{0}_deleted BEFORE DELETE ON {1} BEGIN\n"
        "  DELETE FROM ai_cleanup_suggestions WHERE kind='{0}' AND record_id=OLD.id;\n"
        "END;",
        k.kind, k.table)));
  }
  return Unit{};
}

// The answer of an adding tool (add_image, add_paste_text, add_paste_image, add_file_reference)
// for the operation row `ai_operations`: {"requestId","status":"added","kind","recordId"}, built
// from the record its creation change names; NULL for any other tool or when no record was created.
constexpr std::string_view kCreationAnswerSql =
    "SELECT json_object('requestId',ai_operations.id,'status','added','kind',c.kind,'recordId',c.record_id) "
    "FROM ai_changes c WHERE c.operation_id=ai_operations.id AND c.field='record' AND c.before_json='null' "
    "AND c.bundle_id='creation' AND ai_operations.tool IN "
    "('add_image','add_paste_text','add_paste_image','add_file_reference') ORDER BY c.sequence LIMIT 1";

// Creates `trigger`, its view first when it has one.
Result<Unit, StorageError> create_owned_trigger(const Connection& conn, const OwnedTrigger& trigger) {
  if (!trigger.view.empty()) TOVA_CHECK(conn.execute_batch(trigger.view));
  return conn.execute_batch(trigger.sql);
}

// The order inside matters. The stored release trigger is read before any trigger is dropped, the
// columns exist before the updates that fill them, and completed additions are recognised before
// the remaining running operations are marked failed. When the capture triggers are out of date,
// the repairs run between their removal and their re-creation, so neither the old nor the new set
// fires for them.
Result<Unit, StorageError> migrate_ai_history(const Connection& conn, bool repair_interrupted_ai_work) {
  TOVA_CHECK(conn.execute_batch(kAiHistoryTables));

  for (const auto& c : kAiLaterColumns) {
    TOVA_TRY(const auto columns, read_column_names(conn, c.table));
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so this
    // test is what lets the step run at every open.
    if (!columns.count(c.column))
      TOVA_CHECK(exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.declaration)));
  }

  // A release trigger without undo retention means the last writer kept no undo state for
  // resolved changes.
  TOVA_TRY(const auto release_sql,
           conn.query_optional<std::optional<std::string>>(
               "SELECT sql FROM sqlite_schema WHERE type='trigger' AND name='ai_receipt_release_assets'",
               {}, [](const db::Statement& s) { return s.get_opt_text(0); }));
  // The outer optional is empty when there is no such trigger, as in a new file, and then nothing
  // is reset. The inner one is empty when the stored SQL is NULL, which counts as a trigger
  // without undo retention. A superseded change with undo_retained 1 goes to 0 here, while a
  // pending one is left to the next statement.
  if (release_sql && (!*release_sql || (*release_sql)->find("undo_retained") == std::string::npos))
    TOVA_CHECK(exec(conn, "UPDATE ai_changes SET undo_retained=0 WHERE status!='pending'"));
  // The column's default is 0, so pending rows that have just been given the column would
  // otherwise read as having no undo state.
  TOVA_CHECK(exec(conn, "UPDATE ai_changes SET undo_retained=1 WHERE status='pending'"));

  // The capture triggers: when the file holds any other set than this build's, every one of them
  // is dropped here and the current set created below. A file that already holds this build's set
  // keeps it untouched, so such an open writes nothing for them.
  constexpr std::string_view kReceiptFamily = "name LIKE 'ai_receipt_%'";
  // The same statements at every open: generated once.
  static const std::vector<OwnedTrigger> receipts = ai_receipt_triggers();
  // The answer is kept for the whole function: it decides both the drop here and the creation
  // further down. Asking again after the drop would test a set that is already gone.
  TOVA_TRY(const bool receipts_current, triggers_current(conn, kReceiptFamily, receipts));
  if (!receipts_current) {
    // The names are gathered to the end before the first drop, so that sqlite_schema does not
    // change while the query is still reading it.
    std::vector<std::string> names;
    TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT name FROM sqlite_schema WHERE type='trigger' AND {}",
                                                 kReceiptFamily)));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      TOVA_TRY(auto name, stmt.get_text(0));
      names.push_back(std::move(name));
    }
    // These names come from the file and may belong to triggers this build does not know, hence
    // the quoting. Dropping by the stored names rather than by the wanted list also removes
    // triggers that have since been renamed or retired.
    for (const auto& name : names) TOVA_CHECK(exec(conn, "DROP TRIGGER " + quote_identifier(name)));
  }

  // An empty label is what the added column gives to old rows; the record id is the one text every
  // change has to show in its place.
  TOVA_CHECK(exec(conn, "UPDATE ai_changes SET label=record_id WHERE label=''"));
  // A change without a bundle gets one of its own making: field 'archive' on record 'r1' becomes
  // 'archive:r1'. Changes of one operation with the same field and record therefore share a
  // bundle, and others stay apart.
  TOVA_CHECK(exec(conn, "UPDATE ai_changes SET bundle_id=field || ':' || record_id WHERE bundle_id=''"));
  // A finished operation without an end time is taken to have ended when it was created. Running
  // rows keep NULL, because the repair below gives them the current time.
  TOVA_CHECK(exec(conn,
                  "UPDATE ai_operations SET ended_at_ms=created_at_ms WHERE ended_at_ms IS NULL AND "
                  "state!='running'"));
  // Gives each stored write operation a receipt with its fingerprint. The id is the primary key,
  // so OR IGNORE keeps a receipt that already exists, fingerprint included, and repeating the
  // statement adds nothing.
  TOVA_CHECK(exec(conn,
                  "INSERT OR IGNORE INTO ai_request_receipts(id,fingerprint) SELECT id,fingerprint FROM "
                  "ai_operations WHERE category='write'"));

  // A crash inside a write transaction can leave its context behind. With a WHERE clause SQLite
  // deletes row by row instead of clearing the table's pages, which writes them even when empty.
  TOVA_CHECK(exec(conn, "DELETE FROM ai_write_context WHERE 1"));
  TOVA_CHECK(exec(conn, "DELETE FROM ai_write_scope WHERE 1"));

  // Without the flag, running rows stay running. With it, the completing update has to come first,
  // since the one after it turns every row still running into a failed one. A running add_image
  // with a creation change thus ends as completed with its answer, and one without such a change
  // ends as failed.
  if (repair_interrupted_ai_work) {
    // An adding tool's write is its one record-creating transaction: when that committed, the
    // request was carried out and only its answer was lost. It is completed with the answer the
    // tool gives for it, so that repeating the request id replays it instead of inviting a second
    // add under a new id. Rows an earlier start marked interrupted are completed the same way (their
    // end time kept).
    TOVA_CHECK(exec(conn,
                    "UPDATE ai_operations SET state='completed', error=NULL, ended_at_ms=COALESCE(ended_at_ms,?1), "
                    "response_json=(" +
                        std::string(kCreationAnswerSql) +
                        ") WHERE category='write' AND response_json IS NULL AND (state='running' OR "
                        "(state='failed' AND error='AI_OPERATION_INTERRUPTED')) AND (" +
                        std::string(kCreationAnswerSql) + ") IS NOT NULL",
                    {SqlValue(clock().now_ms())}));
    // Write operations keep their activity text. For other categories the outcome is set inside
    // the JSON and the other keys remain, so '{}' becomes {"outcome":"interrupted"}.
    TOVA_CHECK(exec(conn,
                    "UPDATE ai_operations SET state='failed', error='AI_OPERATION_INTERRUPTED', "
                    "ended_at_ms=?1, activity_json=CASE WHEN category='write' THEN activity_json "
                    "ELSE json_set(activity_json,'$.outcome','interrupted') END WHERE state='running'",
                    {SqlValue(clock().now_ms())}));
  }

  TOVA_CHECK(migrate_ai_cleanup_suggestions(conn));

  // Created in the order of the vector, because triggers_current compares the stored triggers in
  // rowid order. Another order here would make the next open find the set out of date and rebuild
  // it again.
  if (!receipts_current)
    for (const auto& trigger : receipts) TOVA_CHECK(create_owned_trigger(conn, trigger));

  // Group changes recorded before group bookkeeping existed cannot be undone safely.
  TOVA_CHECK(exec(conn,
                  "UPDATE ai_changes SET status='superseded', reason='later_history_upgrade', "
                  "resolved_at_ms=?1 WHERE status='pending' AND ("
                  "(field='group' AND NOT EXISTS(SELECT 1 FROM ai_group_revisions g "
                  "WHERE g.change_id=ai_changes.id)) OR "
                  "(field='archive' AND bundle_id LIKE 'group:%' AND NOT EXISTS(SELECT 1 FROM "
                  "ai_group_snapshots s WHERE s.change_id=ai_changes.id)))",
                  {SqlValue(clock().now_ms())}));
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Step 3

constexpr std::string_view kAssistantTables = R"SQL(
CREATE TABLE IF NOT EXISTS ai_assistant_conversations (
  conversation_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT 'deepseek',
  model TEXT NOT NULL DEFAULT 'deepseek-flash',
  thinking_enabled INTEGER NOT NULL DEFAULT 1 CHECK(thinking_enabled IN (0, 1)),
  reasoning_effort TEXT NOT NULL DEFAULT 'high',
  guide_only INTEGER NOT NULL DEFAULT 0 CHECK(guide_only IN (0, 1)),
  pinned_at_ms INTEGER,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  extra_json TEXT NOT NULL DEFAULT '{}' CHECK(json_valid(extra_json))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_ai_assistant_conversations_updated
  ON ai_assistant_conversations(updated_at_ms DESC, conversation_pk DESC);
CREATE TABLE IF NOT EXISTS ai_assistant_messages (
  message_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  conversation_pk INTEGER NOT NULL
    REFERENCES ai_assistant_conversations(conversation_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('user', 'assistant', 'tool')),
  content TEXT NOT NULL DEFAULT '',
  reasoning_content TEXT,
  tool_calls_json TEXT CHECK(tool_calls_json IS NULL OR json_valid(tool_calls_json)),
  tool_call_id TEXT,
  tool_name TEXT,
  operation_ids_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(operation_ids_json)),
  nav_targets_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(nav_targets_json)),
  tool_traces_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(tool_traces_json)),
  status TEXT NOT NULL DEFAULT 'completed'
    CHECK(status IN ('streaming', 'completed', 'cancelled', 'error')),
  error_message TEXT,
  usage_json TEXT CHECK(usage_json IS NULL OR json_valid(usage_json)),
  model TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS idx_ai_assistant_messages_conv
  ON ai_assistant_messages(conversation_pk, ordinal, message_pk);
)SQL";

// Creates the conversation tables and, when asked to repair, closes messages that were still being
// streamed when an earlier run ended.
Result<Unit, StorageError> migrate_ai_assistant_conversations(const Connection& conn,
                                                              bool repair_interrupted_ai_work) {
  TOVA_CHECK(conn.execute_batch(kAssistantTables));
  if (repair_interrupted_ai_work) {
    // The content received so far is not touched; only the status, the error and the update time
    // change. COALESCE keeps an error message the row already has, so the interruption code fills
    // in only where there was none.
    TOVA_CHECK(exec(conn,
                    "UPDATE ai_assistant_messages SET status='cancelled', "
                    "error_message=COALESCE(error_message,'AI_STREAM_INTERRUPTED'), updated_at_ms=?1 "
                    "WHERE status='streaming'",
                    {SqlValue(clock().now_ms())}));
  }
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Step 4

constexpr std::string_view kSourceAppTables = R"SQL(
CREATE TABLE IF NOT EXISTS source_app_settings (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  enabled INTEGER NOT NULL CHECK(enabled IN (0,1))
) STRICT;
INSERT OR IGNORE INTO source_app_settings(singleton,enabled) VALUES(1,1);
CREATE TABLE IF NOT EXISTS source_app_tag_settings (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  enabled INTEGER NOT NULL CHECK(enabled IN (0,1))
) STRICT;
CREATE TABLE IF NOT EXISTS source_app_integrations (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)),
  revision INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT OR IGNORE INTO source_app_integrations(id,enabled,revision) VALUES('handy',0,0);
CREATE TRIGGER IF NOT EXISTS source_app_integrations_rebaseline
AFTER UPDATE OF enabled ON source_app_settings
WHEN OLD.enabled != NEW.enabled
BEGIN
  UPDATE source_app_integrations SET revision=revision+1;
END;
CREATE TABLE IF NOT EXISTS source_apps (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  platform TEXT NOT NULL,
  last_seen_at INTEGER,
  excluded INTEGER NOT NULL DEFAULT 0 CHECK(excluded IN (0,1)),
  allow_inferred INTEGER NOT NULL DEFAULT 0 CHECK(allow_inferred IN (0,1)),
  row_version INTEGER NOT NULL DEFAULT 1
) STRICT;
CREATE TABLE IF NOT EXISTS source_app_tags (
  app_id TEXT NOT NULL REFERENCES source_apps(id) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE,
  PRIMARY KEY(app_id, tag_pk)
) STRICT;
CREATE TABLE IF NOT EXISTS source_app_records (
  kind TEXT NOT NULL CHECK(kind IN ('ocr','paste','path_ref')),
  record_id TEXT NOT NULL,
  app_id TEXT NOT NULL REFERENCES source_apps(id),
  evidence TEXT NOT NULL,
  PRIMARY KEY(kind, record_id)
) STRICT;
)SQL";

// Carries an older switch over from a column of source_app_settings to a table of its own. The
// upsert makes the old value win over a row already there, and dropping the column afterwards
// keeps the move from running again and overwriting later choices. The WHERE also matters to the
// parser: after a bare FROM, SQLite would read ON as the start of a join condition.
constexpr std::string_view kMoveAutoTagSwitch = R"SQL(
INSERT INTO source_app_tag_settings(singleton,enabled)
SELECT singleton,auto_tag_enabled FROM source_app_settings WHERE singleton=1
ON CONFLICT(singleton) DO UPDATE SET enabled=excluded.enabled;
ALTER TABLE source_app_settings DROP COLUMN auto_tag_enabled;
)SQL";

// Prepares the settings, integrations, applications and their links to tags and records, and moves
// the tag switch out of the general settings where a file still has it there.
Result<Unit, StorageError> migrate_source_applications(const Connection& conn) {
  // The seed rows go in with OR IGNORE, so a switch that was turned off or an integration whose
  // revision has risen keeps its values at later opens. The tag switch has no seed in this batch;
  // its default follows once an older value has been moved.
  TOVA_CHECK(conn.execute_batch(kSourceAppTables));
  TOVA_TRY(const auto settings_columns, read_column_names(conn, "source_app_settings"));
  if (settings_columns.count("auto_tag_enabled")) TOVA_CHECK(conn.execute_batch(kMoveAutoTagSwitch));
  // Supplies the default where neither the move nor an earlier open left a row. A file whose
  // auto_tag_enabled was 0 already holds (1,0) at this point and keeps it; a new file gets (1,1).
  TOVA_CHECK(conn.execute_batch("INSERT OR IGNORE INTO source_app_tag_settings(singleton,enabled) VALUES(1,1);"));

  // Read once for both tests below. The CREATE TABLE text for source_apps holds neither column, so
  // a new file also gets them through ALTER TABLE at its first open.
  TOVA_TRY(const auto app_columns, read_column_names(conn, "source_apps"));
  if (!app_columns.count("inference_confirmed"))
    TOVA_CHECK(conn.execute_batch(
        "ALTER TABLE source_apps ADD COLUMN inference_confirmed INTEGER NOT NULL DEFAULT 0 "
        "CHECK(inference_confirmed IN (0,1));"));
  if (!app_columns.count("last_evidence"))
    TOVA_CHECK(conn.execute_batch("ALTER TABLE source_apps ADD COLUMN last_evidence TEXT;"));

  // Only the link from the record to its application goes with the record; the application row
  // stays, with its exclusion and inference settings.
  for (const auto& k : kKindTables) {
    TOVA_CHECK(conn.execute_batch(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS source_app_{0}_deleted AFTER DELETE ON {1} BEGIN\n"
        "  DELETE FROM source_app_records WHERE kind='{0}' AND record_id=OLD.id;\n"
        "END;",
        k.kind, k.table)));
  }
  // It has to fire before the delete. The foreign key removes the tag's source_app_tags rows in
  // the course of the delete, and after that the subquery would find no application. Deleting a
  // tag linked to two applications raises row_version by one on both, so a holder of the older
  // version can tell that something changed.
  TOVA_CHECK(conn.execute_batch(
      "CREATE TRIGGER IF NOT EXISTS source_app_tag_deleted BEFORE DELETE ON tags BEGIN\n"
      "  UPDATE source_apps SET row_version=row_version+1\n"
      "  WHERE id IN (SELECT app_id FROM source_app_tags WHERE tag_pk=OLD.tag_pk);\n"
      "END;"));
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Step 5

constexpr std::string_view kPasteTextEdits = R"SQL(
CREATE TABLE IF NOT EXISTS paste_text_edits (
  item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  revision INTEGER NOT NULL DEFAULT 0,
  last_edited_at_ms INTEGER,
  selected_version_id TEXT,
  next_ordinal INTEGER NOT NULL DEFAULT 1
) STRICT;
CREATE TABLE IF NOT EXISTS paste_text_versions (
  id TEXT PRIMARY KEY,
  item_pk INTEGER NOT NULL REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  saved_at_ms INTEGER NOT NULL,
  text_content TEXT NOT NULL,
  UNIQUE(item_pk, ordinal)
) STRICT;
CREATE TABLE IF NOT EXISTS paste_text_edit_receipts (
  item_pk INTEGER NOT NULL REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  request_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  PRIMARY KEY(item_pk, request_id)
) STRICT;
CREATE TABLE IF NOT EXISTS paste_text_privacy_checks (
  version_id TEXT PRIMARY KEY REFERENCES paste_text_versions(id) ON DELETE CASCADE,
  content_hash TEXT NOT NULL,
  config_hash TEXT NOT NULL
) STRICT;
CREATE TRIGGER IF NOT EXISTS paste_text_selection_changed
AFTER UPDATE OF text_content, asset_file_pk ON paste_items
WHEN OLD.text_content IS NOT NEW.text_content OR OLD.asset_file_pk != NEW.asset_file_pk
BEGIN
  UPDATE paste_text_edits SET revision=revision+1, selected_version_id=NULL
  WHERE item_pk=NEW.item_pk;
END;
)SQL";

// Creates the edit history of paste texts, then confirms that each name really belongs to a table.
Result<Unit, StorageError> migrate_paste_text_edits(const Connection& conn) {
  TOVA_CHECK(conn.execute_batch(kPasteTextEdits));
  // CREATE TABLE IF NOT EXISTS is satisfied by a view of the same name as well, so the batch
  // succeeding does not prove that these four are tables.
  for (const char* name : {"paste_text_edits", "paste_text_versions", "paste_text_edit_receipts",
                           "paste_text_privacy_checks"}) {
    TOVA_TRY(const auto type,
             conn.query_optional<std::optional<std::string>>(
                 "SELECT type FROM sqlite_schema WHERE name=?1", {SqlValue(std::string(name))},
                 [](const db::Statement& s) { return s.get_opt_text(0); }));
    // A missing row, a NULL type and any type other than table all end the migration with an
    // integrity error. The tests run from left to right, so the inner value is read only once both
    // optionals are known to be filled.
    if (!type || !*type || **type != "table")
      return err(StorageError::integrity("paste edit history schema is not a table"));
  }
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Steps 6 to 9

constexpr std::string_view kContentPreferences = R"SQL(
CREATE TABLE IF NOT EXISTS content_preferences (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  workspace_order TEXT NOT NULL CHECK(json_valid(workspace_order)),
  browse_mode TEXT NOT NULL CHECK(browse_mode IN ('separate','combined'))
) STRICT;
)SQL";

// Keeps a record's first known time apart from the record itself. restored_at_ms is NULL and
// restore_order 0 until the record is first taken out of the archive; the index lets the next
// order number be found from the highest one without reading the table.
constexpr std::string_view kRecordActivity = R"SQL(
CREATE TABLE IF NOT EXISTS record_activity (
  kind TEXT NOT NULL CHECK(kind IN ('ocr','paste','path_ref')),
  record_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  restored_at_ms INTEGER,
  restore_order INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(kind, record_id)
) STRICT;
CREATE INDEX IF NOT EXISTS idx_record_activity_restore_order ON record_activity(restore_order);
)SQL";

// Keeps record_activity up to date entirely through triggers on the record tables. Records that
// existed before the table get no row here; theirs is made at their first update.
Result<Unit, StorageError> migrate_record_activity(const Connection& conn) {
  TOVA_CHECK(conn.execute_batch(kRecordActivity));
  for (const auto& k : kKindTables) {
    // Without this, a later record with the same id would find the old row and inherit its
    // creation time, as the inserting triggers below skip ids that already have one.
    TOVA_CHECK(conn.execute_batch(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS record_activity_delete_{0} AFTER DELETE ON {1} BEGIN\n"
        "  DELETE FROM record_activity WHERE kind='{0}' AND record_id=OLD.id;\n"
        "END;",
        k.kind, k.table)));
    // The capture trigger runs before an update and takes the old time: a paste item whose
    // modified_at_ms goes from 100 to 900 keeps 100 as its creation time. Clearing archived_month
    // counts as a restore and sets the time in milliseconds, so second 1700000000 with '%f' giving
    // '20.123' makes 1700000000123. restore_order becomes the highest order plus one, which ranks
    // restores even when they fall in the same millisecond. Each insert skips a record that
    // already has a row, so the first time captured stands.
    TOVA_CHECK(conn.execute_batch(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS record_activity_create_{0} AFTER INSERT ON {1} BEGIN\n"
        "  INSERT INTO record_activity(kind,record_id,created_at_ms)\n"
        "  SELECT '{0}',NEW.id,NEW.{2}\n"
        "  WHERE NOT EXISTS(SELECT 1 FROM record_activity WHERE kind='{0}' AND record_id=NEW.id);\n"
        "END;\n"
        "CREATE TRIGGER IF NOT EXISTS record_activity_restore_{0} AFTER UPDATE OF archived_month ON {1}\n"
        "WHEN OLD.archived_month IS NOT NULL AND NEW.archived_month IS NULL BEGIN\n"
        "  INSERT INTO record_activity(kind,record_id,created_at_ms)\n"
        "  SELECT '{0}',NEW.id,OLD.{2}\n"
        "  WHERE NOT EXISTS(SELECT 1 FROM record_activity WHERE kind='{0}' AND record_id=NEW.id);\n"
        "  UPDATE record_activity SET\n"
        "    restored_at_ms=CAST(strftime('%s','now') AS INTEGER)*1000"
        "+CAST(substr(strftime('%f','now'),4,3) AS INTEGER),\n"
        "    restore_order=(SELECT COALESCE(MAX(restore_order),0)+1 FROM record_activity)\n"
        "  WHERE kind='{0}' AND record_id=NEW.id;\n"
        "END;\n"
        "CREATE TRIGGER IF NOT EXISTS record_activity_capture_{0} BEFORE UPDATE ON {1} BEGIN\n"
        "  INSERT INTO record_activity(kind,record_id,created_at_ms)\n"
        "  SELECT '{0}',OLD.id,OLD.{2}\n"
        "  WHERE NOT EXISTS(SELECT 1 FROM record_activity WHERE kind='{0}' AND record_id=OLD.id);\n"
        "END;",
        k.kind, k.table, k.time_column)));
  }
  return Unit{};
}

// The key on kind and record_id puts a record in at most one group. legacy_kind and legacy_id are
// both set or both NULL, and the partial unique index allows one group for each such pair while
// leaving groups without one unlimited. Positions within a group are not forced to be unique.
constexpr std::string_view kContentGroups = R"SQL(
CREATE TABLE IF NOT EXISTS content_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at_ms INTEGER,
  legacy_kind TEXT,
  legacy_id TEXT,
  CHECK((legacy_kind IS NULL)=(legacy_id IS NULL))
) STRICT;
CREATE TABLE IF NOT EXISTS content_group_members (
  kind TEXT NOT NULL CHECK(kind IN ('ocr','paste','path_ref')),
  record_id TEXT NOT NULL,
  group_id TEXT NOT NULL REFERENCES content_groups(id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK(position>=0),
  PRIMARY KEY(kind, record_id)
) STRICT;
CREATE INDEX IF NOT EXISTS idx_content_group_members_order
  ON content_group_members(group_id, position);
CREATE UNIQUE INDEX IF NOT EXISTS idx_content_group_legacy
  ON content_groups(legacy_kind, legacy_id) WHERE legacy_id IS NOT NULL;
)SQL";

// Creates the group tables and the triggers that drop a deleted record's membership, then replaces
// the shared group triggers if the stored ones differ.
Result<Unit, StorageError> migrate_content_groups(const Connection& conn) {
  TOVA_CHECK(conn.execute_batch(kContentGroups));
  for (const auto& k : kKindTables) {
    TOVA_CHECK(conn.execute_batch(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS content_group_delete_{0} AFTER DELETE ON {1} BEGIN\n"
        "  DELETE FROM content_group_members WHERE kind='{0}' AND record_id=OLD.id;\n"
        "END;",
        k.kind, k.table)));
  }
  // Each one replaced, unless the file holds them all as this build makes them.
  static const std::vector<OwnedTrigger> triggers = ai_content_group_triggers();
  // Builds a condition such as name IN ('a','b') from the exact names, so that triggers outside
  // this list neither count as a difference nor get dropped. The names go in unescaped and must
  // not contain a single quote.
  std::string family = "name IN (";
  for (const auto& trigger : triggers) family += (&trigger == &triggers.front() ? "'" : ",'") + trigger.name + "'";
  family += ")";
  TOVA_TRY(const bool current, triggers_current(conn, family, triggers));
  if (current) return Unit{};
  for (const auto& trigger : triggers) {
    // Some of the set may be missing from the file, hence IF EXISTS. Each trigger is dropped
    // before its successor is created because the names are the same, and going through the vector
    // in order gives the rowid order that the next comparison expects.
    TOVA_CHECK(exec(conn, "DROP TRIGGER IF EXISTS " + quote_identifier(trigger.name)));
    TOVA_CHECK(create_owned_trigger(conn, trigger));
  }
  return Unit{};
}

// The receipt must be valid JSON or the insert fails. The expiry is only stored here; no trigger
// or constraint acts on it.
constexpr std::string_view kContentArchiveUndo = R"SQL(
CREATE TABLE IF NOT EXISTS content_archive_undo (
  id TEXT PRIMARY KEY,
  receipt TEXT NOT NULL CHECK(json_valid(receipt)),
  expires_at_ms INTEGER NOT NULL
) STRICT;
)SQL";

// The columns that point at a stored file, each with an index: counting a file's references and
// the foreign-key check when a file row is deleted would otherwise read every record.
constexpr std::string_view kAssetReferenceIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_ocr_records_image_asset_file ON ocr_records(image_asset_file_pk);
CREATE INDEX IF NOT EXISTS idx_paste_items_asset_file ON paste_items(asset_file_pk);
CREATE INDEX IF NOT EXISTS idx_path_references_backup_asset_file ON path_references(backup_asset_file_pk);
CREATE INDEX IF NOT EXISTS idx_pdf_projects_source_asset_file ON pdf_projects(source_asset_file_pk);
CREATE INDEX IF NOT EXISTS idx_pdf_project_files_asset_file ON pdf_project_files(asset_file_pk);
CREATE INDEX IF NOT EXISTS idx_ai_asset_refs_asset_file ON ai_asset_refs(asset_file_pk);
)SQL";

// The paste items' file names and ids in a trigram index of their own, so that a search finds the
// items whose name or id holds it without reading every item row (the item text sits in the same
// rows, so a scan of the names reads the texts too). It only proposes items: the page statements
// test each one's name and id themselves, as before. Built whole when missing or of another form.
constexpr std::string_view kPasteNamesTable =
    "CREATE VIRTUAL TABLE paste_names_fts USING fts5(filename, id, content='paste_items', "
    "content_rowid='item_pk', tokenize='trigram')";

// The index is an external-content one: it keeps the trigrams but reads the names from
// paste_items. It therefore cannot look up what to remove, and a 'delete' row must carry exactly
// the values that were indexed, or stale entries remain. An update removes the old values and then
// adds the new ones, and it fires only when item_pk, filename or id is assigned, so an edit of the
// text alone leaves the index untouched.
std::vector<OwnedTrigger> paste_name_triggers() {
  return {
      {"paste_names_fts_ai",
       "CREATE TRIGGER paste_names_fts_ai AFTER INSERT ON paste_items BEGIN\n"
       "  INSERT INTO paste_names_fts(rowid, filename, id) VALUES (new.item_pk, new.filename, new.id);\n"
       "END;"},
      {"paste_names_fts_ad",
       "CREATE TRIGGER paste_names_fts_ad AFTER DELETE ON paste_items BEGIN\n"
       "  INSERT INTO paste_names_fts(paste_names_fts, rowid, filename, id)\n"
       "  VALUES ('delete', old.item_pk, old.filename, old.id);\n"
       "END;"},
      {"paste_names_fts_au",
       "CREATE TRIGGER paste_names_fts_au AFTER UPDATE OF item_pk, filename, id ON paste_items BEGIN\n"
       "  INSERT INTO paste_names_fts(paste_names_fts, rowid, filename, id)\n"
       "  VALUES ('delete', old.item_pk, old.filename, old.id);\n"
       "  INSERT INTO paste_names_fts(rowid, filename, id) VALUES (new.item_pk, new.filename, new.id);\n"
       "END;"},
  };
}

// Leaves the name index alone when its table and all three triggers match this build, and
// otherwise builds the whole of it anew. A partial repair would not do, because changes made while
// a trigger was missing are absent from the index.
Result<Unit, StorageError> migrate_paste_name_search(const Connection& conn) {
  static const std::vector<OwnedTrigger> triggers = paste_name_triggers();
  TOVA_TRY(const auto table,
           conn.query_optional<std::string>(
               "SELECT COALESCE(sql, '') FROM sqlite_schema WHERE type = 'table' AND name = 'paste_names_fts'", {},
               [](const db::Statement& s) { return s.get_text(0); }));
  TOVA_TRY(const bool current,
           triggers_current(conn, "name IN ('paste_names_fts_ai','paste_names_fts_ad','paste_names_fts_au')", triggers));
  // The table text is compared with whitespace normalised, so a change of layout alone causes no
  // rebuild, while another tokenizer or column list does.
  if (current && table && normalize_sql_whitespace(*table) == normalize_sql_whitespace(kPasteNamesTable))
    return Unit{};
  // The triggers belong to paste_items, so dropping the index table would leave them behind, and
  // the next write to paste_items would then fail on the missing table.
  for (const auto& trigger : triggers) TOVA_CHECK(exec(conn, "DROP TRIGGER IF EXISTS " + quote_identifier(trigger.name)));
  TOVA_CHECK(conn.execute_batch("DROP TABLE IF EXISTS paste_names_fts"));
  TOVA_CHECK(conn.execute_batch(kPasteNamesTable));
  for (const auto& trigger : triggers) TOVA_CHECK(conn.execute_batch(trigger.sql));
  // The new index is empty and the triggers see only later changes. 'rebuild' makes FTS5 read
  // every row of paste_items through the content option, so existing items can be found as well.
  TOVA_CHECK(conn.execute_batch("INSERT INTO paste_names_fts(paste_names_fts) VALUES ('rebuild')"));
  return Unit{};
}

}  // namespace

Result<std::set<std::string>, StorageError> read_column_names(const Connection& conn, std::string_view table) {
  TOVA_TRY(auto stmt, conn.prepare("PRAGMA table_info(" + quote_identifier(table) + ")"));
  std::set<std::string> names;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    // Column 0 of table_info is the position and column 1 the name.
    TOVA_TRY(auto name, stmt.get_text(1));
    names.insert(std::move(name));
  }
  return names;
}

// Tells whether the file's triggers that meet the condition `family` are exactly the wanted ones,
// by walking both lists side by side in creation order. A different name, text, order or number
// gives false. The condition is placed in the query as raw SQL, so it must come from constants.
// Only the trigger's name and statement are compared, not the view that may belong to it.
Result<bool, StorageError> triggers_current(const Connection& conn, std::string_view family,
                                            const std::vector<OwnedTrigger>& wanted) {
  TOVA_TRY(auto stmt, conn.prepare(fmt::format(
                          "SELECT name, sql FROM sqlite_schema WHERE type='trigger' AND ({}) ORDER BY rowid", family)));
  std::size_t next = 0;
  for (;; ++next) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    // The file holds more triggers of the family than wanted; stopping here also keeps the index
    // below within the vector.
    if (next == wanted.size()) return false;
    const OwnedTrigger& trigger = wanted[next];
    TOVA_TRY(const std::string name, stmt.get_text(0));
    TOVA_TRY(const auto sql, stmt.get_opt_text(1));
    if (name != trigger.name || !sql) return false;
    // The file keeps a CREATE TRIGGER statement as "CREATE TRIGGER " and the text from the name
    // on, without an IF NOT EXISTS or the closing semicolon.
    std::string_view from_name = trigger.sql;
    // Cuts the statement down to the part from the name on. If the name does not occur, find gives
    // npos, and min limits the cut to the whole text, which leaves an empty rest that matches no
    // stored trigger.
    from_name.remove_prefix(std::min(from_name.find(trigger.name), from_name.size()));
    // A wanted text ending in "END;" is compared as "END", the way the file stores it.
    while (!from_name.empty() && (from_name.back() == ';' || from_name.back() == ' ' || from_name.back() == '\n'))
      from_name.remove_suffix(1);
    const std::string stored = "CREATE TRIGGER " + std::string(from_name);
    // The exact comparison settles the usual case without work; only on a difference are both
    // texts normalised, so that mere spacing does not lead to a rebuild.
    if (*sql != stored && normalize_sql_whitespace(*sql) != normalize_sql_whitespace(stored)) return false;
  }
  // Reaching the end of the rows is not enough: with three triggers wanted and two stored, next is
  // 2 and the set is incomplete. An empty wanted list matches a file that has none.
  return next == wanted.size();
}

// Runs every step and reports on the list keys. With ListKeysBuild::Report they are only checked
// and the result says whether they are current; otherwise they are brought up to date and the
// result is true. An error leaves the steps before it applied, so the caller must roll back its
// transaction.
Result<bool, StorageError> run_migrations(const Connection& conn, bool repair_interrupted_ai_work,
                                          ListKeysBuild build) {
  TOVA_CHECK(migrate_record_notes(conn));
  TOVA_CHECK(migrate_ai_history(conn, repair_interrupted_ai_work));
  TOVA_CHECK(migrate_ai_assistant_conversations(conn, repair_interrupted_ai_work));
  TOVA_CHECK(migrate_source_applications(conn));
  TOVA_CHECK(migrate_paste_text_edits(conn));
  TOVA_CHECK(conn.execute_batch(kContentPreferences));
  TOVA_CHECK(migrate_record_activity(conn));
  TOVA_CHECK(migrate_content_groups(conn));
  TOVA_CHECK(conn.execute_batch(kContentArchiveUndo));
  // Has to follow migrate_ai_history, which creates ai_asset_refs: IF NOT EXISTS covers an index
  // that is already there, not a table that is missing.
  TOVA_CHECK(conn.execute_batch(kAssetReferenceIndexes));
  TOVA_CHECK(migrate_paste_name_search(conn));
  // Last: the list keys read the activity and membership tables made above.
  if (build == ListKeysBuild::Report) return list_keys_current(conn);
  TOVA_CHECK(ensure_list_keys(conn));
  return true;
}

}  // namespace tova
