#include "storage/list_keys.h"

#include <fmt/format.h>

#include <vector>

#include "storage/db.h"
#include "storage/record_marks.h"
#include "storage/schema.h"

namespace tova {

namespace {

using db::Connection;

struct KindForm {
  RecordKind kind;
  std::string_view name;
  std::string_view table;
  std::string_view pk;
  std::string_view base;        // the row's own time
  std::string_view live;        // over alias t
  std::string_view group_field;  // the legacy group object in unknown_json
  std::string_view update_columns;  // the columns the keys read
  std::string_view related_columns;  // those the first-seen time, the file and the path read
  std::string_view asset_file;      // the record's file in asset_files, over alias t
  std::string_view path;            // the path it refers to by name, over alias t
};

// The archive month and the soft deletion have small triggers of their own (below): archiving
// by retention moves many records at once and changes nothing else of theirs.
constexpr KindForm kKinds[] = {
    {RecordKind::Ocr, "ocr", "ocr_records", "record_pk", "timestamp_ms", "t.deleted_at_ms IS NULL", "imageGroup",
     "id, timestamp_ms, sort_key, unknown_json, image_asset_file_pk", "id, timestamp_ms, image_asset_file_pk",
     "t.image_asset_file_pk", "NULL"},
    {RecordKind::Paste, "paste", "paste_items", "item_pk", "modified_at_ms", "1", "recordGroup",
     "id, kind, modified_at_ms, unknown_json, asset_file_pk", "id, modified_at_ms, asset_file_pk", "t.asset_file_pk",
     "NULL"},
    {RecordKind::PathRef, "path_ref", "path_references", "path_ref_pk", "created_at_ms", "1", "recordGroup",
     "id, created_at_ms, unknown_json, original_path", "id, created_at_ms, original_path", "NULL",
     "t.original_path"},
};

constexpr std::string_view kKeysTable = R"SQL(CREATE TABLE record_list_keys (
  kind TEXT NOT NULL,
  record_pk INTEGER NOT NULL,
  record_id TEXT NOT NULL,
  archived INTEGER NOT NULL,
  live INTEGER NOT NULL,
  activity INTEGER,
  entered INTEGER,
  list_order INTEGER,
  stamp INTEGER,
  restoration INTEGER NOT NULL,
  favorite INTEGER,
  group_key TEXT,
  marks INTEGER NOT NULL,
  seen INTEGER,
  asset_file INTEGER,
  path TEXT,
  PRIMARY KEY(kind, record_pk)
) STRICT, WITHOUT ROWID)SQL";

constexpr std::string_view kCountsTable = R"SQL(CREATE TABLE record_list_counts (
  kind TEXT NOT NULL,
  archived INTEGER NOT NULL,
  live INTEGER NOT NULL,
  favorite INTEGER NOT NULL,
  marks INTEGER NOT NULL,
  records INTEGER NOT NULL,
  PRIMARY KEY(kind, archived, live, favorite, marks)
) STRICT, WITHOUT ROWID)SQL";

// The indexes, made after the rows are filled (one sort each rather than growing them row by row).
constexpr std::string_view kIndexes[] = {
    "CREATE UNIQUE INDEX idx_record_list_keys_id ON record_list_keys(kind, record_id)",
    // The image lists walk their own sort_key indexes but for favourites and marks.
    "CREATE INDEX idx_record_list_keys_order ON record_list_keys(kind, archived, list_order DESC, record_pk DESC) "
    "WHERE live = 1 AND kind <> 'ocr'",
    "CREATE INDEX idx_record_list_keys_stamp ON record_list_keys(kind, archived, stamp DESC, restoration DESC, "
    "record_pk DESC) WHERE live = 1",
    "CREATE INDEX idx_record_list_keys_units ON record_list_keys(kind, archived, entered DESC, restoration DESC, "
    "record_id) WHERE live = 1",
    "CREATE INDEX idx_record_list_keys_group ON record_list_keys(kind, group_key) WHERE group_key IS NOT NULL",
    // The records with a mark other than the clipboard's (few), and those of the clipboard, which
    // may be most of a library or none of it.
    "CREATE INDEX idx_record_list_keys_marked ON record_list_keys(kind, list_order DESC, record_pk DESC) "
    "WHERE live = 1 AND marks & 95 <> 0",
    "CREATE INDEX idx_record_list_keys_clipboard ON record_list_keys(kind, list_order DESC, record_pk DESC) "
    "WHERE live = 1 AND marks & 32 <> 0",
    "CREATE INDEX idx_record_list_keys_favorite_order ON record_list_keys(kind, archived, list_order DESC, "
    "record_pk DESC) WHERE favorite IS NOT NULL AND live = 1",
    "CREATE INDEX idx_record_list_keys_favorite ON record_list_keys(kind, favorite DESC, restoration DESC, "
    "record_pk DESC) WHERE favorite IS NOT NULL AND live = 1",
    "CREATE INDEX idx_record_list_keys_favorite_units ON record_list_keys(kind, archived, entered DESC, "
    "restoration DESC, record_id) WHERE favorite IS NOT NULL AND live = 1",
    "CREATE INDEX idx_record_list_keys_stamp_favorite ON record_list_keys(kind, archived, stamp DESC, "
    "restoration DESC, record_pk DESC, favorite) WHERE favorite IS NOT NULL AND live = 1",
    // Related records by time, file and path.
    "CREATE INDEX idx_record_list_keys_seen ON record_list_keys(kind, seen) WHERE live = 1",
    "CREATE INDEX idx_record_list_keys_asset ON record_list_keys(kind, asset_file, seen DESC, record_id) "
    "WHERE kind <> 'path_ref' AND live = 1",
    "CREATE INDEX idx_record_list_keys_path ON record_list_keys(path, seen DESC, record_id) "
    "WHERE path IS NOT NULL AND live = 1",
    // Retention walks a kind's active records newest first and folds them into display units.
    "CREATE INDEX idx_record_list_keys_retention ON record_list_keys(kind, activity DESC, restoration DESC, "
    "record_pk DESC, group_key) WHERE kind = 'path_ref' AND archived = 0 AND live = 1",
    // The storage statistics count image records by creation time; no index of the record table
    // holds that time (the other kinds' times have theirs).
    "CREATE INDEX idx_record_list_ocr_counted ON ocr_records(created_at_ms) "
    "WHERE deleted_at_ms IS NULL AND (result <> '' OR ocr_status = 'no_text')",
};

// The storage statistics' counts per UTC hour: per kind, the records the statistics count whose
// time lies in the hour. The statistics add whole hours from here and read the records themselves
// only for the part of an hour at either end of a local day that does not start on the hour.
constexpr std::string_view kHoursTable = R"SQL(CREATE TABLE record_list_hours (
  kind TEXT NOT NULL,
  hour INTEGER NOT NULL,
  records INTEGER NOT NULL,
  PRIMARY KEY(kind, hour)
) STRICT, WITHOUT ROWID)SQL";

struct CountedForm {
  std::string_view name;
  std::string_view table;
  std::string_view time;
  std::string_view counted;  // over alias {0}, besides the time's range
  std::string_view columns;  // the columns that decide whether and where a record counts
};

constexpr CountedForm kCounted[] = {
    {"ocr", "ocr_records", "created_at_ms",
     "{0}.deleted_at_ms IS NULL AND ({0}.result <> '' OR {0}.ocr_status = 'no_text')",
     "created_at_ms, deleted_at_ms, result, ocr_status"},
    {"paste", "paste_items", "modified_at_ms", "1", "modified_at_ms"},
    {"path_ref", "path_references", "created_at_ms", "1", "created_at_ms"},
};

// 1 when the row `row` counts in the hours, else 0.
std::string counted_in_hours(const CountedForm& k, std::string_view row) {
  return fmt::format("(CASE WHEN {0}.{1} >= {2} AND {0}.{1} < {3} AND {4} THEN 1 ELSE 0 END)", row, k.time,
                     kListHoursFirstMs, kListHoursEndMs, fmt::format(fmt::runtime(k.counted), row));
}

std::vector<std::string> hours_trigger_statements() {
  std::vector<std::string> out;
  for (const CountedForm& k : kCounted) {
    auto add = [&](std::string_view row) {
      return fmt::format(
          "INSERT INTO record_list_hours(kind, hour, records) SELECT '{0}', {1}, 1 WHERE {2} = 1 "
          "ON CONFLICT(kind, hour) DO UPDATE SET records = records + 1;",
          k.name, list_hour_sql(fmt::format("{}.{}", row, k.time)), counted_in_hours(k, row));
    };
    auto remove = [&](std::string_view row) {
      const std::string hour = list_hour_sql(fmt::format("{}.{}", row, k.time));
      return fmt::format(
          "UPDATE record_list_hours SET records = records - 1 WHERE {2} = 1 AND kind = '{0}' AND hour = {1};\n"
          "  DELETE FROM record_list_hours WHERE kind = '{0}' AND hour = {1} AND records = 0;",
          k.name, hour, counted_in_hours(k, row));
    };
    out.push_back(fmt::format("CREATE TRIGGER record_list_hours_{0}_insert AFTER INSERT ON {1} BEGIN\n  {2}\nEND",
                              k.name, k.table, add("NEW")));
    out.push_back(fmt::format("CREATE TRIGGER record_list_hours_{0}_delete AFTER DELETE ON {1} BEGIN\n  {2}\nEND",
                              k.name, k.table, remove("OLD")));
    out.push_back(fmt::format(
        "CREATE TRIGGER record_list_hours_{0}_update AFTER UPDATE OF {1} ON {2} WHEN {3} <> {4} OR ({4} = 1 AND "
        "OLD.{5} <> NEW.{5}) BEGIN\n  {6}\n  {7}\nEND",
        k.name, k.columns, k.table, counted_in_hours(k, "OLD"), counted_in_hours(k, "NEW"), k.time, remove("OLD"),
        add("NEW")));
  }
  return out;
}

// A JSON test that never fails on a text that is not JSON: such a row (only possible with the
// CHECK constraints switched off) reads as one without the member.
std::string json_guarded(std::string_view uj, const std::string& expression) {
  return fmt::format("CASE WHEN json_valid({}) THEN {} END", uj, expression);
}

// The key columns of the records of `k` selected by `where` (over alias t), as one SELECT in the
// column order of record_list_keys. The expressions are those of the lists' statements.
std::string key_select(const KindForm& k, std::string_view where) {
  const std::string activity =
      fmt::format("COALESCE(COALESCE(a.restored_at_ms, a.created_at_ms), t.{})", k.base);
  const std::string imported = fmt::format(
      "COALESCE({}, 0)",
      json_guarded("t.unknown_json", "CAST(json_extract(t.unknown_json, '$.lastImportedAtMs') AS INTEGER)"));
  const std::string entered = fmt::format("MAX({}, {})", activity, imported);
  const std::string favorite = json_guarded(
      "t.unknown_json",
      "CASE WHEN json_type(t.unknown_json, '$.favoriteAtMs') = 'integer' AND "
      "json_extract(t.unknown_json, '$.favoriteAtMs') > 0 THEN "
      "CAST(json_extract(t.unknown_json, '$.favoriteAtMs') AS INTEGER) END");
  const std::string legacy = json_guarded(
      "t.unknown_json", fmt::format("CASE WHEN json_type(t.unknown_json, '$.{0}.id') = 'text' THEN 'legacy:{1}:' || "
                                    "json_extract(t.unknown_json, '$.{0}.id') END",
                                    k.group_field, k.name));
  const std::string group = fmt::format(
      "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind = '{}' AND m.record_id = t.id), {})",
      k.name, legacy);
  std::string_view list_order = "e.activity";
  std::string_view stamp = "e.activity";
  if (k.kind == RecordKind::Ocr) list_order = "e.sort_key";
  if (k.kind == RecordKind::PathRef) list_order = stamp = "e.entered";
  // The expressions once per row in a sub-select, the orders and the group mark picked from them.
  // The inner select is materialised so that the group key is computed once for both.
  return fmt::format(
      "SELECT e.kind, e.pk, e.id, e.archived, e.live, e.activity, e.entered, {0}, {1}, e.restoration, e.favorite, "
      "e.group_key, e.marks | CASE WHEN e.group_key IS NOT NULL THEN {13} ELSE 0 END, e.seen, e.asset_file, e.path "
      "FROM (SELECT '{2}' AS kind, t.{3} AS pk, t.id AS id, t.archived_month IS NOT NULL AS archived, {4} AS live, "
      "{5} AS activity, {6} AS entered, {7} AS sort_key, COALESCE(a.restore_order, 0) AS restoration, "
      "{8} AS favorite, {9} AS group_key, {10} AS marks, COALESCE(a.created_at_ms, t.{14}) AS seen, "
      "{15} AS asset_file, {16} AS path FROM {11} t LEFT JOIN record_activity a ON a.kind = '{2}' AND "
      "a.record_id = t.id WHERE {12} LIMIT -1) e WHERE 1",
      list_order, stamp, k.name, k.pk, k.live, activity, entered,
      k.kind == RecordKind::Ocr ? std::string_view("t.sort_key") : std::string_view("NULL"), favorite, group,
      record_marks_sql(k.kind, "t", "NULL"), k.table, where, kMarkGroup, k.base, k.asset_file, k.path);
}

constexpr std::string_view kKeyColumns =
    "kind, record_pk, record_id, archived, live, activity, entered, list_order, stamp, restoration, favorite, "
    "group_key, marks, seen, asset_file, path";

constexpr std::string_view kUpdatedColumns[] = {"record_id", "archived",    "live",     "activity",
                                                "entered",   "list_order",  "stamp",    "restoration",
                                                "favorite",  "group_key",   "marks"};

// Writes the keys of the records `where` selects, replacing their old keys. Keys that stay as they
// were are not written again: a write of every column rewrites every index of the table.
std::string upsert_keys(const KindForm& k, std::string_view where) {
  std::string set;
  std::string changed;
  for (std::string_view column : kUpdatedColumns) {
    set += fmt::format("{}{} = excluded.{}", set.empty() ? "" : ", ", column, column);
    changed += fmt::format("{}record_list_keys.{} IS NOT excluded.{}", changed.empty() ? "" : " OR ", column, column);
  }
  return fmt::format("INSERT INTO record_list_keys({}) {} ON CONFLICT(kind, record_pk) DO UPDATE SET {} WHERE {}",
                     kKeyColumns, key_select(k, where), set, changed);
}

// The first-seen time, the file and the path of the records `where` selects, when they changed.
// Apart from the other keys, so that the writes that change only those (favourites, groups,
// notes) leave the indexes of these alone.
std::string refresh_related(const KindForm& k, std::string_view where) {
  return fmt::format(
      "UPDATE record_list_keys SET seen = s.seen, asset_file = s.asset_file, path = s.path FROM (SELECT t.{1} AS pk, "
      "COALESCE(a.created_at_ms, t.{2}) AS seen, {3} AS asset_file, {4} AS path FROM {5} t LEFT JOIN "
      "record_activity a ON a.kind = '{0}' AND a.record_id = t.id WHERE {6}) s WHERE record_list_keys.kind = '{0}' "
      "AND record_list_keys.record_pk = s.pk AND (record_list_keys.seen IS NOT s.seen OR "
      "record_list_keys.asset_file IS NOT s.asset_file OR record_list_keys.path IS NOT s.path);",
      k.name, k.pk, k.base, k.asset_file, k.path, k.table, where);
}

std::string row_where(const KindForm& k, std::string_view row) { return fmt::format("t.{} = {}.{}", k.pk, row, k.pk); }

// The keys of one record after a write of its row, but for the first-seen time, the file and the
// path; a row of the same id left by a replaced record goes first (the id is unique among the
// keys of a kind, as among the records).
std::string refresh_row(const KindForm& k, std::string_view row) {
  return fmt::format(
      "DELETE FROM record_list_keys WHERE kind = '{0}' AND record_id = {1}.id AND record_pk <> {1}.{2};\n"
      "  {3};",
      k.name, row, k.pk, upsert_keys(k, row_where(k, row)));
}

// The keys of the record with text id `id` (an expression), if it exists.
std::string refresh_id(const KindForm& k, std::string_view id) {
  return upsert_keys(k, fmt::format("t.id = {}", id)) + ";";
}

// Archiving and soft deletion change only a record's scope: `column` set or cleared sets `assignment`.
std::string scope_trigger(const KindForm& k, std::string_view suffix, std::string_view column,
                          std::string_view assignment) {
  return fmt::format(
      "CREATE TRIGGER record_list_keys_{0}_{1} AFTER UPDATE OF {2} ON {3} "
      "WHEN (OLD.{2} IS NULL) IS NOT (NEW.{2} IS NULL) BEGIN\n"
      "  UPDATE record_list_keys SET {4} WHERE kind = '{0}' AND record_pk = NEW.{5};\nEND",
      k.name, suffix, column, k.table, assignment, k.pk);
}

std::vector<std::string> trigger_statements() {
  std::vector<std::string> out;
  for (const KindForm& k : kKinds) {
    out.push_back(fmt::format(
        "CREATE TRIGGER record_list_keys_{0}_insert AFTER INSERT ON {1} BEGIN\n  {2}\n  {3}\nEND",
        k.name, k.table, refresh_row(k, "NEW"), refresh_related(k, row_where(k, "NEW"))));
    out.push_back(fmt::format(
        "CREATE TRIGGER record_list_keys_{0}_update AFTER UPDATE OF {1} ON {2} BEGIN\n"
        "  DELETE FROM record_list_keys WHERE kind = '{0}' AND record_pk = OLD.{3} AND OLD.{3} <> NEW.{3};\n"
        "  {4}\nEND",
        k.name, k.update_columns, k.table, k.pk, refresh_row(k, "NEW")));
    // Apart, so that a write of the other keys' columns alone (a favourite, a group mark) does not
    // read them again. A row the trigger above makes anew has them already.
    out.push_back(fmt::format(
        "CREATE TRIGGER record_list_keys_{0}_update_related AFTER UPDATE OF {1} ON {2} BEGIN\n  {3}\nEND",
        k.name, k.related_columns, k.table, refresh_related(k, row_where(k, "NEW"))));
    out.push_back(scope_trigger(k, "archive", "archived_month", "archived = NEW.archived_month IS NOT NULL"));
    if (k.kind == RecordKind::Ocr)
      out.push_back(scope_trigger(k, "deletion", "deleted_at_ms", "live = NEW.deleted_at_ms IS NULL"));
    out.push_back(fmt::format(
        "CREATE TRIGGER record_list_keys_{0}_delete AFTER DELETE ON {1} BEGIN\n"
        "  DELETE FROM record_list_keys WHERE kind = '{0}' AND record_pk = OLD.{2};\nEND",
        k.name, k.table, k.pk));
    // The activity, the group membership, the note and the cleanup suggestion of a record live in
    // tables of their own, keyed by the record's kind and text id.
    const std::pair<std::string_view, std::string_view> sides[] = {{"record_activity", "activity"},
                                                                   {"content_group_members", "member"},
                                                                   {"record_notes", "note"},
                                                                   {"ai_cleanup_suggestions", "cleanup"}};
    for (const auto& [side, short_name] : sides) {
      // The activity row every new record gets holds the time its keys already have: only a row that
      // changes them is worth reading the record again for.
      const std::string insert_when =
          side == "record_activity"
              ? fmt::format("NEW.kind = '{}' AND EXISTS(SELECT 1 FROM record_list_keys w WHERE w.kind = '{}' AND "
                            "w.record_id = NEW.record_id AND (w.activity IS NOT COALESCE(NEW.restored_at_ms, "
                            "NEW.created_at_ms) OR w.restoration IS NOT NEW.restore_order OR "
                            "w.seen IS NOT NEW.created_at_ms))",
                            k.name, k.name)
              : fmt::format("NEW.kind = '{}'", k.name);
      // A note edited from words to words changes nothing the keys hold.
      const std::string update_when =
          side == "record_notes"
              ? fmt::format("(NEW.kind = '{0}' OR OLD.kind = '{0}') AND (OLD.kind IS NOT NEW.kind OR OLD.record_id IS "
                            "NOT NEW.record_id OR (OLD.content <> '') IS NOT (NEW.content <> ''))",
                            k.name)
              : fmt::format("NEW.kind = '{0}' OR OLD.kind = '{0}'", k.name);
      // The activity row also holds when the record was first seen.
      const bool activity = side == "record_activity";
      const auto refresh = [&k, activity](std::string_view id) {
        std::string sql = refresh_id(k, id);
        if (activity) sql += "\n  " + refresh_related(k, fmt::format("t.id = {}", id));
        return sql;
      };
      out.push_back(fmt::format(
          "CREATE TRIGGER record_list_keys_{0}_{1}_insert AFTER INSERT ON {2} WHEN {3} BEGIN\n  {4}\nEND",
          k.name, short_name, side, insert_when, refresh("NEW.record_id")));
      out.push_back(fmt::format(
          "CREATE TRIGGER record_list_keys_{0}_{1}_update AFTER UPDATE ON {2} WHEN {3} "
          "BEGIN\n  {4}\n  {5}\nEND",
          k.name, short_name, side, update_when, refresh("OLD.record_id"), refresh("NEW.record_id")));
      out.push_back(fmt::format(
          "CREATE TRIGGER record_list_keys_{0}_{1}_delete AFTER DELETE ON {2} WHEN OLD.kind = '{0}' BEGIN\n  {3}\nEND",
          k.name, short_name, side, refresh("OLD.record_id")));
    }
  }
  // The text versions of a paste item are keyed by its integer key.
  const KindForm& paste = kKinds[1];
  const auto refresh_paste = [&](std::string_view row) {
    return upsert_keys(paste, fmt::format("t.item_pk = {}.item_pk", row)) + ";";
  };
  out.push_back(fmt::format("CREATE TRIGGER record_list_keys_paste_version_insert AFTER INSERT ON paste_text_versions "
                            "BEGIN\n  {}\nEND",
                            refresh_paste("NEW")));
  out.push_back(fmt::format("CREATE TRIGGER record_list_keys_paste_version_update AFTER UPDATE OF item_pk ON "
                            "paste_text_versions BEGIN\n  {}\n  {}\nEND",
                            refresh_paste("OLD"), refresh_paste("NEW")));
  out.push_back(fmt::format("CREATE TRIGGER record_list_keys_paste_version_delete AFTER DELETE ON paste_text_versions "
                            "BEGIN\n  {}\nEND",
                            refresh_paste("OLD")));
  // The counts follow the keys, one cell per scope, favourite state and marks.
  constexpr std::string_view kAdd =
      "INSERT INTO record_list_counts(kind, archived, live, favorite, marks, records) VALUES (NEW.kind, NEW.archived, "
      "NEW.live, NEW.favorite IS NOT NULL, NEW.marks, 1) ON CONFLICT(kind, archived, live, favorite, marks) DO UPDATE "
      "SET records = records + 1;";
  constexpr std::string_view kTake =
      "UPDATE record_list_counts SET records = records - 1 WHERE kind = OLD.kind AND archived = OLD.archived AND "
      "live = OLD.live AND favorite = (OLD.favorite IS NOT NULL) AND marks = OLD.marks;";
  out.push_back(fmt::format("CREATE TRIGGER record_list_counts_insert AFTER INSERT ON record_list_keys BEGIN\n  {}\nEND",
                            kAdd));
  out.push_back(fmt::format("CREATE TRIGGER record_list_counts_delete AFTER DELETE ON record_list_keys BEGIN\n  {}\nEND",
                            kTake));
  out.push_back(fmt::format(
      "CREATE TRIGGER record_list_counts_update AFTER UPDATE OF kind, archived, live, favorite, marks ON "
      "record_list_keys WHEN OLD.kind <> NEW.kind OR OLD.archived <> NEW.archived OR OLD.live <> NEW.live OR "
      "(OLD.favorite IS NULL) <> (NEW.favorite IS NULL) OR OLD.marks <> NEW.marks BEGIN\n  {}\n  {}\nEND",
      kTake, kAdd));
  for (std::string& trigger : hours_trigger_statements()) out.push_back(std::move(trigger));
  return out;
}

struct Addition {
  std::string type;
  std::string name;
  std::string sql;
};

// The name of a CREATE statement's object: the word after TABLE/INDEX/TRIGGER (and UNIQUE INDEX).
std::string created_name(std::string_view sql) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < sql.size() && words.size() < 4) {
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < sql.size() && sql[i] != ' ' && sql[i] != '\n' && sql[i] != '(') ++i;
    words.push_back(sql.substr(start, i - start));
  }
  return std::string(words[1] == "UNIQUE" ? words[3] : words[2]);
}

std::vector<Addition> additions() {
  std::vector<Addition> out;
  out.push_back({"table", "record_list_keys", std::string(kKeysTable)});
  out.push_back({"table", "record_list_counts", std::string(kCountsTable)});
  out.push_back({"table", "record_list_hours", std::string(kHoursTable)});
  for (std::string_view index : kIndexes) out.push_back({"index", created_name(index), std::string(index)});
  for (std::string& trigger : trigger_statements()) {
    std::string name = created_name(trigger);
    out.push_back({"trigger", std::move(name), std::move(trigger)});
  }
  return out;
}

const std::vector<Addition>& expected_additions() {
  static const std::vector<Addition> all = additions();
  return all;
}

Result<bool, StorageError> additions_current(const Connection& conn) {
  TOVA_TRY(auto lookup, conn.prepare("SELECT type, sql FROM sqlite_schema WHERE name = ?1"));
  for (const Addition& a : expected_additions()) {
    lookup.reset();
    TOVA_CHECK(lookup.bind(1, a.name));
    TOVA_TRY(const bool found, lookup.step());
    if (!found) return false;
    TOVA_TRY(const std::string type, lookup.get_text(0));
    TOVA_TRY(const auto sql, lookup.get_opt_text(1));
    if (type != a.type || !sql || normalize_sql_whitespace(*sql) != normalize_sql_whitespace(a.sql)) return false;
  }
  return true;
}

}  // namespace

Result<Unit, StorageError> drop_list_keys(const Connection& conn) {
  // Objects of an older form may carry other names: everything on the three tables goes with them,
  // and the triggers of ours on the record tables, and our indexes there, are found by their prefix.
  struct Kind {
    std::string_view type;
    std::string_view names;
  };
  const Kind kinds[] = {
      {"TRIGGER", "type = 'trigger' AND (name LIKE 'record\\_list\\_keys\\_%' ESCAPE '\\' OR "
                  "name LIKE 'record\\_list\\_counts\\_%' ESCAPE '\\' OR "
                  "name LIKE 'record\\_list\\_hours\\_%' ESCAPE '\\')"},
      {"INDEX", "type = 'index' AND name LIKE 'idx\\_record\\_list\\_%' ESCAPE '\\' AND "
                "tbl_name NOT IN ('record_list_keys', 'record_list_counts', 'record_list_hours')"},
  };
  for (const Kind& kind : kinds) {
    TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT name FROM sqlite_schema WHERE {}", kind.names)));
    std::vector<std::string> names;
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(std::string name, stmt.get_text(0));
      names.push_back(std::move(name));
    }
    for (const std::string& name : names)
      TOVA_CHECK(conn.execute_batch(fmt::format("DROP {} IF EXISTS \"{}\"", kind.type, name)));
  }
  TOVA_CHECK(conn.execute_batch("DROP TABLE IF EXISTS record_list_keys; DROP TABLE IF EXISTS record_list_counts; "
                                "DROP TABLE IF EXISTS record_list_hours;"));
  return Unit{};
}

Result<Unit, StorageError> ensure_list_keys(const Connection& conn) {
  TOVA_TRY(const bool current, additions_current(conn));
  if (current) return Unit{};
  TOVA_CHECK(drop_list_keys(conn));
  TOVA_CHECK(conn.execute_batch(kKeysTable));
  TOVA_CHECK(conn.execute_batch(kCountsTable));
  for (const KindForm& k : kKinds)
    TOVA_CHECK(conn.execute_batch(fmt::format("INSERT INTO record_list_keys({}) {}", kKeyColumns, key_select(k, "1"))));
  TOVA_CHECK(conn.execute_batch(
      "INSERT INTO record_list_counts(kind, archived, live, favorite, marks, records) "
      "SELECT kind, archived, live, favorite IS NOT NULL, marks, count(*) FROM record_list_keys GROUP BY 1, 2, 3, 4, 5"));
  TOVA_CHECK(conn.execute_batch(kHoursTable));
  for (const CountedForm& k : kCounted)
    TOVA_CHECK(conn.execute_batch(fmt::format("INSERT INTO record_list_hours(kind, hour, records) SELECT '{}', {}, "
                                              "count(*) FROM {} t WHERE {} = 1 GROUP BY 2",
                                              k.name, list_hour_sql(fmt::format("t.{}", k.time)), k.table,
                                              counted_in_hours(k, "t"))));
  for (std::string_view index : kIndexes) TOVA_CHECK(conn.execute_batch(index));
  for (const std::string& trigger : trigger_statements()) TOVA_CHECK(conn.execute_batch(trigger));
  return Unit{};
}

ListKeysActivityOrder list_keys_activity_order(RecordKind kind) {
  if (kind == RecordKind::PathRef) return {kListKeysRetentionIndex, "activity"};
  return {kListKeysStampIndex, "stamp"};
}

std::string list_hour_sql(std::string_view time) {
  return fmt::format("((({0}) - ((({0}) % 3600000) + 3600000) % 3600000) / 3600000)", time);
}

std::string list_count_sql(RecordKind kind, int archived, int favorite, std::string_view cells) {
  std::string sql = fmt::format(
      "SELECT COALESCE(sum(records), 0) FROM record_list_counts WHERE kind = '{}' AND live = 1",
      record_kind_name(kind));
  if (archived >= 0) sql += fmt::format(" AND archived = {}", archived);
  if (favorite >= 0) sql += fmt::format(" AND favorite = {}", favorite);
  if (!cells.empty()) sql += fmt::format(" AND ({})", cells);
  return sql;
}

}  // namespace tova
