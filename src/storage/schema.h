// The schema of the record database: the canonical statements of version 7 (part of the file
// format), their verification, and the idempotent migrations that every open runs after them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

class Storage;
struct GuardedConnection;

inline constexpr std::int64_t kSchemaVersion = 7;

// The seven canonical batches, index 0 = batch 1. Batches 1-4 form version 4; batch N (5..7)
// brings version N.
const std::vector<std::string_view>& canonical_schema_batches();

// One row of the verified object set.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;
};

// Brings the writer's database to version 7, verifies it and runs the migrations. Locks the
// writer's mutex itself.
Result<Unit, StorageError> ensure_schema(GuardedConnection& writer, bool repair_interrupted_ai_work);
// Compares the canonical objects with a database; neither locks nor writes.
Result<Unit, StorageError> verify_schema(const db::Connection& conn);
// The check of a store reopened at a new place after a data directory move: verify_schema, then
// check_database_integrity, each under the writer lock. A failure drops the store.
Result<std::unique_ptr<Storage>, StorageError> check_reopened_storage(std::unique_ptr<Storage> storage);
// "PRAGMA integrity_check", then "PRAGMA foreign_key_check".
Result<Unit, StorageError> check_database_integrity(const db::Connection& conn);
// The verified object set of a fresh canonical build, ordered by type, then name.
Result<std::vector<SchemaObject>, StorageError> read_schema_objects(const db::Connection& conn);
// Splits at every run of Unicode white space and joins the pieces with one space.
std::string normalize_sql_whitespace(std::string_view sql);
// One row of sqlite_schema as a lookup by its name finds it.
struct StoredSchemaRow {
  std::string type;
  std::optional<std::string> sql;
};
// Every row of the file's sqlite_schema by name, read in one pass (the table has no index on the
// name: each lookup by name reads all of it). Of rows sharing a name, the first in the file.
Result<std::unordered_map<std::string, StoredSchemaRow>, StorageError> read_stored_schema(const db::Connection& conn);

// What the migrations do with list keys that are missing or of another form: build them, or leave
// them and report it (the open then runs the migrations again to build them, in a transaction of
// their own journal mode).
enum class ListKeysBuild { Now, Report };
// The migrations, in one transaction the caller has begun. `now_ms` stamps the repairs. True when
// the list keys are current at the end (always after ListKeysBuild::Now).
Result<bool, StorageError> run_migrations(const db::Connection& conn, bool repair_interrupted_ai_work,
                                          ListKeysBuild build = ListKeysBuild::Now);
Result<std::set<std::string>, StorageError> read_column_names(const db::Connection& conn,
                                                              std::string_view table);

// The change-capture trigger generator and the trigger sets built with it.
struct AiChangeTriggerSpec {
  std::string name_suffix;
  std::string table;
  std::string event;      // "AFTER INSERT", "AFTER UPDATE", "BEFORE DELETE"
  std::string condition;  // SQL over OLD/NEW, or "1"
  std::string kind;       // ocr, paste, path_ref, tag
  std::string record_id;  // SQL yielding the record id
  std::string field;      // record, text, identity, favorite, group, archive, tags, pin, cleanup, content_group
  std::string field_key;  // SQL yielding the field key
  std::string before;     // SQL yielding the JSON text before
  std::string after;      // SQL yielding the JSON text after
};
// The full name of a capture trigger ("ai_receipt_…", or "ai_content_receipt_…" for content groups).
std::string ai_change_trigger_name(const AiChangeTriggerSpec& spec);
// The CREATE TRIGGER statement of one capture trigger.
std::string ai_change_trigger_sql(const AiChangeTriggerSpec& spec);
// Every capture trigger of the AI history, in creation order (all but the content group ones).
std::vector<AiChangeTriggerSpec> ai_history_capture_triggers();
// The three content group membership capture triggers (ocr, paste, path_ref, each insert,
// update, delete).
std::vector<AiChangeTriggerSpec> content_group_capture_triggers();
// A trigger the migrations keep in the file: its name and its CREATE TRIGGER statement, and for
// an INSTEAD OF trigger the statements that make its view anew, run before it is created.
struct OwnedTrigger {
  std::string name;
  std::string sql;
  std::string view = {};
};
// Every trigger named "ai_receipt_…", in creation order: the capture triggers of the AI history,
// then the fixed ones (asset references, release, tag removal, annotations).
std::vector<OwnedTrigger> ai_receipt_triggers();
// The content group membership capture triggers, then the two content group guards.
std::vector<OwnedTrigger> ai_content_group_triggers();
// True when the file's triggers chosen by `family` (an SQL condition on sqlite_schema's columns)
// are exactly `wanted`: the same names in the same order of creation, each with the same SQL up to
// white space. Only then can an open leave them as they are.
Result<bool, StorageError> triggers_current(const db::Connection& conn, std::string_view family,
                                            const std::vector<OwnedTrigger>& wanted);

}  // namespace tova
