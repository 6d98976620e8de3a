#include "storage/list_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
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
  std::string_view related_columns;  // the row's columns the first-seen time, the file and the path read
  std::string_view asset_file;      // the record's file in asset_files, over alias t
  std::string_view path;            // the path it refers to by name, over alias t
  std::string_view tag_table;       // its user tags, by its integer key (column `pk`) and tag_pk
};

// The archive month and the soft deletion have small triggers of their own (below): archiving
// by retention moves many records at once and changes nothing else of theirs.
constexpr KindForm kKinds[] = {
    {RecordKind::Ocr, "ocr", "ocr_records", "record_pk", "timestamp_ms", "t.deleted_at_ms IS NULL", "imageGroup",
     "timestamp_ms, image_asset_file_pk", "t.image_asset_file_pk", "NULL", "ocr_record_tags"},
    {RecordKind::Paste, "paste", "paste_items", "item_pk", "modified_at_ms", "1", "recordGroup",
     "modified_at_ms, asset_file_pk", "t.asset_file_pk", "NULL", "paste_item_tags"},
    {RecordKind::PathRef, "path_ref", "path_references", "path_ref_pk", "created_at_ms", "1", "recordGroup",
     "created_at_ms, original_path", "NULL", "t.original_path", "path_reference_tags"},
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

// One row per record and tag it carries: a user tag (mark 0, tag its tag_pk) or a mark of a system
// tag (mark its bit, tag 0), with the keys its lists read, so that a list of one tag walks that
// tag's records in order and a count of a user tag reads a few rows. The content browser's unit
// order (entered, restoration, record_id) rides along, so that its page of a tag walks that too.
constexpr std::string_view kTagsTable = R"SQL(CREATE TABLE record_list_tags (
  kind TEXT NOT NULL,
  record_pk INTEGER NOT NULL,
  mark INTEGER NOT NULL,
  tag INTEGER NOT NULL,
  archived INTEGER NOT NULL,
  live INTEGER NOT NULL,
  list_order INTEGER,
  favorite INTEGER,
  entered INTEGER,
  restoration INTEGER NOT NULL,
  record_id TEXT NOT NULL,
  PRIMARY KEY(kind, record_pk, mark, tag)
) STRICT, WITHOUT ROWID)SQL";

constexpr std::string_view kTagCountsTable = R"SQL(CREATE TABLE record_list_tag_counts (
  kind TEXT NOT NULL,
  tag INTEGER NOT NULL,
  archived INTEGER NOT NULL,
  live INTEGER NOT NULL,
  favorite INTEGER NOT NULL,
  records INTEGER NOT NULL,
  PRIMARY KEY(kind, tag, archived, live, favorite)
) STRICT, WITHOUT ROWID)SQL";

// The indexes of few rows (grouped records, favourites), made before the keys are filled: grown as
// the rows come rather than by a pass over the whole table each.
constexpr std::string_view kSmallIndexes[] = {
    "CREATE INDEX idx_record_list_keys_group ON record_list_keys(kind, group_key) WHERE group_key IS NOT NULL",
    "CREATE INDEX idx_record_list_keys_favorite_order ON record_list_keys(kind, archived, list_order DESC, "
    "record_pk DESC) WHERE favorite IS NOT NULL AND live = 1",
    "CREATE INDEX idx_record_list_keys_favorite ON record_list_keys(kind, favorite DESC, restoration DESC, "
    "record_pk DESC) WHERE favorite IS NOT NULL AND live = 1",
    "CREATE INDEX idx_record_list_keys_favorite_units ON record_list_keys(kind, archived, entered DESC, "
    "restoration DESC, record_id) WHERE favorite IS NOT NULL AND live = 1",
    "CREATE INDEX idx_record_list_keys_stamp_favorite ON record_list_keys(kind, archived, stamp DESC, "
    "restoration DESC, record_pk DESC, favorite) WHERE favorite IS NOT NULL AND live = 1",
    // When a record was first seen, of those first seen at another time than their stamp (restored
    // ones; path references imported again).
    "CREATE INDEX idx_record_list_keys_seen ON record_list_keys(kind, seen) WHERE live = 1 AND seen IS NOT stamp",
};

// The other indexes, made after the rows are filled (one sort each rather than growing them row by
// row).
constexpr std::string_view kIndexes[] = {
    "CREATE UNIQUE INDEX idx_record_list_keys_id ON record_list_keys(kind, record_id)",
    // The image lists walk their own sort_key indexes but for favourites and marks.
    "CREATE INDEX idx_record_list_keys_order ON record_list_keys(kind, archived, list_order DESC, record_pk DESC) "
    "WHERE live = 1 AND kind <> 'ocr'",
    "CREATE INDEX idx_record_list_keys_stamp ON record_list_keys(kind, archived, stamp DESC, restoration DESC, "
    "record_pk DESC) WHERE live = 1",
    "CREATE INDEX idx_record_list_keys_units ON record_list_keys(kind, archived, entered DESC, restoration DESC, "
    "record_id) WHERE live = 1",
    // Related records by file and path.
    "CREATE INDEX idx_record_list_keys_asset ON record_list_keys(kind, asset_file, seen DESC, record_id) "
    "WHERE kind <> 'path_ref' AND live = 1",
    "CREATE INDEX idx_record_list_keys_path ON record_list_keys(path, seen DESC, record_id) "
    "WHERE path IS NOT NULL AND live = 1",
    // Retention walks a kind's active records newest first and folds them into display units.
    "CREATE INDEX idx_record_list_keys_retention ON record_list_keys(kind, activity DESC, restoration DESC, "
    "record_pk DESC, group_key) WHERE kind = 'path_ref' AND archived = 0 AND live = 1",
    // A tag's records in list order, and its favourites by favourite time.
    "CREATE INDEX idx_record_list_tags_order ON record_list_tags(kind, mark, tag, archived, list_order DESC, "
    "record_pk DESC) WHERE live = 1",
    "CREATE INDEX idx_record_list_tags_favorite ON record_list_tags(kind, mark, tag, favorite DESC, record_pk DESC) "
    "WHERE favorite IS NOT NULL AND live = 1",
    // A tag's records in the content browser's unit order, all of them and its favourites.
    "CREATE INDEX idx_record_list_tags_units ON record_list_tags(kind, mark, tag, archived, entered DESC, "
    "restoration DESC, record_id) WHERE live = 1",
    "CREATE INDEX idx_record_list_tags_favorite_units ON record_list_tags(kind, mark, tag, archived, entered DESC, "
    "restoration DESC, record_id) WHERE favorite IS NOT NULL AND live = 1",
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
  std::string_view time_index;  // the table's index of every record's time, read in place of its rows
};

constexpr CountedForm kCounted[] = {
    {"ocr", "ocr_records", "created_at_ms",
     "{0}.deleted_at_ms IS NULL AND ({0}.result <> '' OR {0}.ocr_status = 'no_text')",
     "created_at_ms, deleted_at_ms, result, ocr_status", {}},
    {"paste", "paste_items", "modified_at_ms", "1", "modified_at_ms", "idx_paste_all_time"},
    {"path_ref", "path_references", "created_at_ms", "1", "created_at_ms", "idx_path_refs_all_time"},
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

// The expressions of the keys that read only the record's own row `row` (an alias or NEW/OLD).
std::string imported_sql(std::string_view row) {
  const std::string uj = fmt::format("{}.unknown_json", row);
  return fmt::format("COALESCE({}, 0)",
                     json_guarded(uj, fmt::format("CAST(json_extract({}, '$.lastImportedAtMs') AS INTEGER)", uj)));
}

std::string favorite_sql(std::string_view row) {
  const std::string uj = fmt::format("{}.unknown_json", row);
  return json_guarded(uj, fmt::format("CASE WHEN json_type({0}, '$.favoriteAtMs') = 'integer' AND "
                                      "json_extract({0}, '$.favoriteAtMs') > 0 THEN "
                                      "CAST(json_extract({0}, '$.favoriteAtMs') AS INTEGER) END",
                                      uj));
}

std::string legacy_group_sql(const KindForm& k, std::string_view row) {
  const std::string uj = fmt::format("{}.unknown_json", row);
  return json_guarded(uj, fmt::format("CASE WHEN json_type({0}, '$.{1}.id') = 'text' THEN 'legacy:{2}:' || "
                                      "json_extract({0}, '$.{1}.id') END",
                                      uj, k.group_field, k.name));
}

// The group key of record `row`: its content group, else its legacy group.
std::string group_key_sql(const KindForm& k, std::string_view row) {
  return fmt::format(
      "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind = '{}' AND m.record_id = {}.id), {})",
      k.name, row, legacy_group_sql(k, row));
}

// The marks but the group's, of record `row`.
std::string own_marks_sql(const KindForm& k, std::string_view row) { return record_marks_sql(k.kind, row, "NULL"); }

// One column of the keys and its expression over the record `t` and its activity row `a`.
struct KeyColumn {
  std::string_view name;
  std::string expression;
};

// Columns of the keys that change together, and whether they read the activity row.
struct KeyGroup {
  std::vector<KeyColumn> columns;
  bool activity = false;
  std::string_view name;  // in the names of its refreshing trigger and view
};

std::string activity_sql(const KindForm& k) {
  return fmt::format("COALESCE(COALESCE(a.restored_at_ms, a.created_at_ms), t.{})", k.base);
}

std::string entered_sql(const KindForm& k) { return fmt::format("MAX({}, {})", activity_sql(k), imported_sql("t")); }

// The orders: the activity time (and its restoration), and the times the lists order by.
KeyGroup times_group(const KindForm& k) {
  std::string list_order = activity_sql(k);
  std::string stamp = activity_sql(k);
  if (k.kind == RecordKind::Ocr) list_order = "t.sort_key";
  if (k.kind == RecordKind::PathRef) list_order = stamp = entered_sql(k);
  return KeyGroup{{{"activity", activity_sql(k)},
                   {"entered", entered_sql(k)},
                   {"list_order", list_order},
                   {"stamp", stamp},
                   {"restoration", "COALESCE(a.restore_order, 0)"}},
                  true,
                  "times"};
}

// The group key and the marks (the group's bit among them).
KeyGroup marks_group(const KindForm& k) {
  return KeyGroup{{{"group_key", group_key_sql(k, "t")},
                   {"marks", fmt::format("{} | CASE WHEN {} IS NOT NULL THEN {} ELSE 0 END", own_marks_sql(k, "t"),
                                         group_key_sql(k, "t"), kMarkGroup)}},
                  false,
                  "marks"};
}

// When the record was first seen, its file and its path (what related records are found by).
KeyGroup related_group(const KindForm& k) {
  return KeyGroup{{{"seen", fmt::format("COALESCE(a.created_at_ms, t.{})", k.base)},
                   {"asset_file", std::string(k.asset_file)},
                   {"path", std::string(k.path)}},
                  true,
                  "related"};
}

std::string activity_join(const KindForm& k) {
  return fmt::format("LEFT JOIN record_activity a ON a.kind = '{}' AND a.record_id = t.id", k.name);
}

// How key_select reads a record: whole, or by its own row alone (the fill of a whole table), the
// tables beside it read as holding nothing for it (group memberships, notes, cleanup suggestions,
// text versions: their few records are read whole afterwards) and the members of an empty
// unknown_json read as absent once per statement rather than once per row.
enum class KeyRead { Whole, OwnRow };

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `expression` over t, with the JSON functions of an empty unknown_json turned into constants
// (those of a literal; SQLite computes them once).
std::string empty_json_once(const std::string& expression) {
  if (expression.find("t.unknown_json") == std::string::npos) return expression;
  return fmt::format("CASE WHEN t.unknown_json = '{{}}' THEN {} ELSE {} END",
                     replaced(expression, "t.unknown_json", "'{}'"), expression);
}

// The key columns of the records of `k` selected by `where` (over alias t), as one SELECT in the
// column order of record_list_keys. The expressions are those of the lists' statements.
std::string key_select(const KindForm& k, std::string_view where, KeyRead read = KeyRead::Whole) {
  const bool own_row = read == KeyRead::OwnRow;
  const auto column = [own_row](const std::string& expression) {
    return own_row ? empty_json_once(expression) : expression;
  };
  std::string times_columns;
  for (const KeyColumn& c : times_group(k).columns)
    times_columns += fmt::format("{} AS {}, ", column(c.expression), c.name);
  std::string related_columns;
  for (const KeyColumn& c : related_group(k).columns) related_columns += fmt::format(", {} AS {}", c.expression, c.name);
  const std::string group_key = own_row ? legacy_group_sql(k, "t") : group_key_sql(k, "t");
  const std::string marks = own_row ? record_row_marks_sql(k.kind, "t") : own_marks_sql(k, "t");
  // The expressions once per row in a sub-select, the group mark added from the group key there.
  // Reading a whole record, the inner select is materialised so that the group key is computed once
  // for both (it reads the group memberships).
  return fmt::format(
      "SELECT e.kind, e.pk, e.id, e.archived, e.live, e.activity, e.entered, e.list_order, e.stamp, e.restoration, "
      "e.favorite, e.group_key, e.marks | CASE WHEN e.group_key IS NOT NULL THEN {0} ELSE 0 END, e.seen, "
      "e.asset_file, e.path FROM (SELECT '{1}' AS kind, t.{2} AS pk, t.id AS id, t.archived_month IS NOT NULL AS "
      "archived, {3} AS live, {4}{5} AS favorite, {6} AS group_key, {7} AS marks{8} FROM {9} t {10} WHERE {11}{12}) "
      "e WHERE 1",
      kMarkGroup, k.name, k.pk, k.live, times_columns, column(favorite_sql("t")), column(group_key),
      column(marks), related_columns, k.table, activity_join(k), where, own_row ? "" : " LIMIT -1");
}

constexpr std::string_view kKeyColumns =
    "kind, record_pk, record_id, archived, live, activity, entered, list_order, stamp, restoration, favorite, "
    "group_key, marks, seen, asset_file, path";

// Writes the keys of the records `where` selects, replacing their old keys. Keys that stay as they
// were are not written again: a write of a column rewrites every index that holds it.
std::string upsert_keys(const KindForm& k, std::string_view where) {
  std::string set;
  std::string changed;
  constexpr std::string_view kSet[] = {"record_id",  "archived",   "live",     "activity", "entered",
                                       "list_order", "stamp",      "restoration", "favorite", "group_key",
                                       "marks",      "seen",       "asset_file", "path"};
  for (std::string_view column : kSet) {
    set += fmt::format("{}{} = excluded.{}", set.empty() ? "" : ", ", column, column);
    changed += fmt::format("{}record_list_keys.{} IS NOT excluded.{}", changed.empty() ? "" : " OR ", column, column);
  }
  return fmt::format("INSERT INTO record_list_keys({}) {} ON CONFLICT(kind, record_pk) DO UPDATE SET {} WHERE {};",
                     kKeyColumns, key_select(k, where), set, changed);
}

// The columns of `group` of the records `where` selects, when they changed: a write that changes
// one group leaves the indexes of the others alone.
std::string refresh_group(const KindForm& k, const KeyGroup& group, std::string_view where) {
  std::string select = fmt::format("SELECT t.{} AS pk", k.pk);
  std::string set;
  std::string changed;
  for (const KeyColumn& c : group.columns) {
    select += fmt::format(", {} AS {}", c.expression, c.name);
    set += fmt::format("{}{} = s.{}", set.empty() ? "" : ", ", c.name, c.name);
    changed += fmt::format("{}record_list_keys.{} IS NOT s.{}", changed.empty() ? "" : " OR ", c.name, c.name);
  }
  return fmt::format(
      "UPDATE record_list_keys SET {} FROM ({} FROM {} t {} WHERE {}) s WHERE record_list_keys.kind = '{}' AND "
      "record_list_keys.record_pk = s.pk AND ({});",
      set, select, k.table, group.activity ? activity_join(k) : "", where, k.name, changed);
}

// The refreshes are the largest statements here, and many triggers run the same one for another
// record. Each runs once, as the INSTEAD OF trigger of a view of its own that the triggers insert
// the record into: a connection then parses it once instead of once per trigger. The view's
// record_key is the record's integer key or its text id (RefreshBy), and for the refresh of a
// whole row, record_id its id beside its key.
enum class RefreshBy { Key, Id };

std::string refresh_view(const KindForm& k, std::string_view what, RefreshBy by) {
  return fmt::format("record_list_refresh_{}_{}_{}", k.name, what, by == RefreshBy::Key ? "key" : "id");
}

// The refresh of `group` of the record `value` names (`by`), as a trigger calls it.
std::string call_refresh(const KindForm& k, const KeyGroup& group, RefreshBy by, std::string_view value) {
  return fmt::format("INSERT INTO {}(record_key) VALUES ({});", refresh_view(k, group.name, by), value);
}

// The keys of one record after its row `row` was written anew.
std::string call_refresh_row(const KindForm& k, std::string_view row) {
  return fmt::format("INSERT INTO {}(record_key, record_id) VALUES ({}.{}, {}.id);",
                     refresh_view(k, "row", RefreshBy::Key), row, k.pk, row);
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

// Whether expressions over OLD and NEW (pairs of the same expression) that read the members of their
// unknown_json named in them ('$.name') differ. The members are read only when one of the two texts
// holds one of those names, or an escape (a name may be written with escapes): a write of another
// member (a favourite) leaves them unread.
std::string json_values_changed(const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> names;
  std::string differ;
  for (const auto& [old_value, new_value] : values) {
    differ += fmt::format("{}{} IS NOT {}", differ.empty() ? "" : " OR ", old_value, new_value);
    for (std::size_t at = new_value.find("'$."); at != std::string::npos; at = new_value.find("'$.", at + 3)) {
      std::size_t end = at + 3;
      while (end < new_value.size() &&
             (std::isalnum(static_cast<unsigned char>(new_value[end])) != 0 || new_value[end] == '_'))
        ++end;
      std::string name = new_value.substr(at + 3, end - at - 3);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  std::string held = "instr(OLD.unknown_json, '\\') > 0 OR instr(NEW.unknown_json, '\\') > 0";
  for (const std::string& name : names)
    held += fmt::format(" OR instr(OLD.unknown_json, '{0}') > 0 OR instr(NEW.unknown_json, '{0}') > 0", name);
  return fmt::format("(({}) AND ({}))", held, differ);
}

// A write of a record's own row that keeps its key and id: a trigger per group of keys, fired by a
// write of the columns the group reads and only when their value for the group changed.
void add_row_triggers(std::vector<std::string>& out, const KindForm& k) {
  const std::string same = fmt::format("OLD.{0} = NEW.{0} AND OLD.id IS NEW.id", k.pk);
  const std::string row = fmt::format("NEW.{}", k.pk);
  struct Part {
    std::string_view suffix;
    std::string columns;
    std::string changed;  // over OLD and NEW
    std::string body;
  };
  std::string time_columns = fmt::format("{}, unknown_json", k.base);
  std::string time_changed = fmt::format("OLD.{0} IS NOT NEW.{0} OR {1}", k.base,
                                         json_values_changed({{imported_sql("OLD"), imported_sql("NEW")}}));
  if (k.kind == RecordKind::Ocr) {
    time_columns += ", sort_key";
    time_changed += " OR OLD.sort_key IS NOT NEW.sort_key";
  }
  // The marks the row decides, and for paste items the kind (a text item's versions mark one).
  std::string mark_columns = "unknown_json";
  std::string marks_changed =
      json_values_changed({{legacy_group_sql(k, "OLD"), legacy_group_sql(k, "NEW")},
                           {record_row_marks_sql(k.kind, "OLD"), record_row_marks_sql(k.kind, "NEW")}});
  if (k.kind == RecordKind::Paste) {
    mark_columns += ", kind";
    marks_changed += " OR OLD.kind IS NOT NEW.kind";
  }
  const Part parts[] = {
      {"times", time_columns, time_changed, call_refresh(k, times_group(k), RefreshBy::Key, row)},
      // The favourite time reads the row alone.
      {"favorite", "unknown_json", fmt::format("{} IS NOT {}", favorite_sql("OLD"), favorite_sql("NEW")),
       fmt::format("UPDATE record_list_keys SET favorite = {} WHERE kind = '{}' AND record_pk = NEW.{};",
                   favorite_sql("NEW"), k.name, k.pk)},
      {"marks", mark_columns, marks_changed, call_refresh(k, marks_group(k), RefreshBy::Key, row)},
      {"related", std::string(k.related_columns), "1", call_refresh(k, related_group(k), RefreshBy::Key, row)},
  };
  for (const Part& part : parts)
    out.push_back(fmt::format("CREATE TRIGGER record_list_keys_{0}_update_{1} AFTER UPDATE OF {2} ON {3} WHEN {4} AND "
                              "({5}) BEGIN\n  {6}\nEND",
                              k.name, part.suffix, part.columns, k.table, same, part.changed, part.body));
}

// The marks' bits as rows (column `bit`).
std::string mark_bits() {
  std::string out;
  for (const std::int64_t bit : {kMarkNote, kMarkPasteVersions, kMarkAiCleanup, kMarkSync, kMarkTransfer,
                                 kMarkClipboard, kMarkGroup})
    out += fmt::format("{}SELECT {}{}", out.empty() ? "" : " UNION ALL ", bit, out.empty() ? " AS bit" : "");
  return out;
}

constexpr std::string_view kTagColumns =
    "kind, record_pk, mark, tag, archived, live, list_order, favorite, entered, restoration, record_id";

// The tag rows follow the links of the user tags, and the keys they copy: a key row brings its
// tags, takes them away, and passes on its scope, order and favourite time; its marks bring and take
// their own rows. A user tag's rows are counted per scope and favourite state.
std::vector<std::string> tag_trigger_statements() {
  std::vector<std::string> out;
  std::string linked;
  for (const KindForm& k : kKinds) {
    const auto link_row = [&](std::string_view row) {
      return fmt::format(
          "INSERT INTO record_list_tags({0}) SELECT kind, record_pk, 0, {1}.tag_pk, archived, live, list_order, "
          "favorite, entered, restoration, record_id FROM record_list_keys WHERE kind = '{2}' AND record_pk = {1}.{3} ON CONFLICT DO NOTHING;",
          kTagColumns, row, k.name, k.pk);
    };
    const auto unlink_row = [&](std::string_view row) {
      return fmt::format(
          "DELETE FROM record_list_tags WHERE kind = '{0}' AND record_pk = {1}.{2} AND mark = 0 AND tag = {1}.tag_pk;",
          k.name, row, k.pk);
    };
    out.push_back(fmt::format("CREATE TRIGGER record_list_tags_{0}_link_insert AFTER INSERT ON {1} BEGIN\n  {2}\nEND",
                              k.name, k.tag_table, link_row("NEW")));
    out.push_back(fmt::format("CREATE TRIGGER record_list_tags_{0}_link_delete AFTER DELETE ON {1} BEGIN\n  {2}\nEND",
                              k.name, k.tag_table, unlink_row("OLD")));
    out.push_back(fmt::format("CREATE TRIGGER record_list_tags_{0}_link_update AFTER UPDATE ON {1} BEGIN\n  {2}\n  "
                              "{3}\nEND",
                              k.name, k.tag_table, unlink_row("OLD"), link_row("NEW")));
    linked += fmt::format(
        "\n  INSERT INTO record_list_tags({0}) SELECT NEW.kind, NEW.record_pk, 0, l.tag_pk, NEW.archived, NEW.live, "
        "NEW.list_order, NEW.favorite, NEW.entered, NEW.restoration, NEW.record_id FROM {1} l WHERE NEW.kind = '{2}' AND l.{3} = NEW.record_pk ON CONFLICT DO "
        "NOTHING;",
        kTagColumns, k.tag_table, k.name, k.pk);
  }
  const auto add_marks = [](std::string_view bits) {
    return fmt::format(
        "INSERT INTO record_list_tags({0}) SELECT NEW.kind, NEW.record_pk, b.bit, 0, NEW.archived, NEW.live, "
        "NEW.list_order, NEW.favorite, NEW.entered, NEW.restoration, NEW.record_id FROM ({1}) b WHERE ({2}) & b.bit <> 0 ON CONFLICT DO NOTHING;",
        kTagColumns, mark_bits(), bits);
  };
  out.push_back(fmt::format("CREATE TRIGGER record_list_tags_keys_insert AFTER INSERT ON record_list_keys BEGIN{}\n  "
                            "{}\nEND",
                            linked, add_marks("NEW.marks")));
  out.push_back("CREATE TRIGGER record_list_tags_keys_delete AFTER DELETE ON record_list_keys BEGIN\n"
                "  DELETE FROM record_list_tags WHERE kind = OLD.kind AND record_pk = OLD.record_pk;\nEND");
  // Each column goes to the tag rows on its own: an UPDATE rewrites the entries of every index that
  // names a column it sets, changed or not, and a favourite or an archiving changes one column.
  for (std::string_view column : {"archived", "live", "list_order", "favorite", "entered", "restoration", "record_id"})
    out.push_back(fmt::format(
        "CREATE TRIGGER record_list_tags_keys_update_{0} AFTER UPDATE OF {0} ON record_list_keys WHEN OLD.{0} IS NOT "
        "NEW.{0} BEGIN\n  UPDATE record_list_tags SET {0} = NEW.{0} WHERE kind = NEW.kind AND record_pk = "
        "NEW.record_pk;\nEND",
        column));
  out.push_back(fmt::format(
      "CREATE TRIGGER record_list_tags_keys_marks AFTER UPDATE OF marks ON record_list_keys WHEN OLD.marks <> "
      "NEW.marks BEGIN\n"
      "  DELETE FROM record_list_tags WHERE kind = NEW.kind AND record_pk = NEW.record_pk AND mark <> 0 AND "
      "NEW.marks & mark = 0;\n  {}\nEND",
      add_marks("NEW.marks & ~OLD.marks")));
  constexpr std::string_view kAdd =
      "INSERT INTO record_list_tag_counts(kind, tag, archived, live, favorite, records) VALUES (NEW.kind, NEW.tag, "
      "NEW.archived, NEW.live, NEW.favorite IS NOT NULL, 1) ON CONFLICT(kind, tag, archived, live, favorite) DO UPDATE "
      "SET records = records + 1;";
  constexpr std::string_view kTake =
      "UPDATE record_list_tag_counts SET records = records - 1 WHERE kind = OLD.kind AND tag = OLD.tag AND "
      "archived = OLD.archived AND live = OLD.live AND favorite = (OLD.favorite IS NOT NULL);";
  out.push_back(fmt::format(
      "CREATE TRIGGER record_list_tags_counts_insert AFTER INSERT ON record_list_tags WHEN NEW.mark = 0 BEGIN\n  {}\nEND",
      kAdd));
  out.push_back(fmt::format(
      "CREATE TRIGGER record_list_tags_counts_delete AFTER DELETE ON record_list_tags WHEN OLD.mark = 0 BEGIN\n  {}\nEND",
      kTake));
  out.push_back(fmt::format(
      "CREATE TRIGGER record_list_tags_counts_update AFTER UPDATE OF archived, live, favorite ON record_list_tags "
      "WHEN OLD.mark = 0 AND (OLD.archived <> NEW.archived OR OLD.live <> NEW.live OR (OLD.favorite IS NULL) <> "
      "(NEW.favorite IS NULL)) BEGIN\n  {}\n  {}\nEND",
      kTake, kAdd));
  return out;
}

// The CREATE statements of the refreshing views and of their triggers.
struct RefreshProcedure {
  std::string view;
  std::string trigger;
};

std::vector<RefreshProcedure> refresh_procedures() {
  std::vector<RefreshProcedure> out;
  const auto add = [&out](const KindForm& k, std::string_view what, RefreshBy by, std::string_view columns,
                          const std::string& body) {
    const std::string view = refresh_view(k, what, by);
    out.push_back({fmt::format("CREATE VIEW {}({}) AS SELECT {} WHERE 0", view, columns,
                               columns.find(',') == std::string_view::npos ? "NULL" : "NULL, NULL"),
                   fmt::format("CREATE TRIGGER record_list_keys_{}_refresh_{}_{} INSTEAD OF INSERT ON {} BEGIN\n  "
                               "{}\nEND",
                               k.name, what, by == RefreshBy::Key ? "key" : "id", view, body)});
  };
  for (const KindForm& k : kKinds) {
    // A row of the same id left by a replaced record goes first (the id is unique among the keys
    // of a kind, as among the records).
    add(k, "row", RefreshBy::Key, "record_key, record_id",
        fmt::format("DELETE FROM record_list_keys WHERE kind = '{0}' AND record_id = NEW.record_id AND record_pk <> "
                    "NEW.record_key;\n  {1}",
                    k.name, upsert_keys(k, fmt::format("t.{} = NEW.record_key", k.pk))));
    for (const KeyGroup& group : {times_group(k), marks_group(k), related_group(k)}) {
      add(k, group.name, RefreshBy::Key, "record_key",
          refresh_group(k, group, fmt::format("t.{} = NEW.record_key", k.pk)));
      add(k, group.name, RefreshBy::Id, "record_key", refresh_group(k, group, "t.id = NEW.record_key"));
    }
  }
  return out;
}

std::vector<std::string> trigger_statements() {
  std::vector<std::string> out;
  for (const KindForm& k : kKinds) {
    out.push_back(fmt::format("CREATE TRIGGER record_list_keys_{0}_insert AFTER INSERT ON {1} BEGIN\n  {2}\nEND",
                              k.name, k.table, call_refresh_row(k, "NEW")));
    // A new key or id: the record's keys are made anew.
    out.push_back(fmt::format(
        "CREATE TRIGGER record_list_keys_{0}_update AFTER UPDATE OF {3}, id ON {2} WHEN OLD.{3} <> NEW.{3} OR "
        "OLD.id IS NOT NEW.id BEGIN\n"
        "  DELETE FROM record_list_keys WHERE kind = '{0}' AND record_pk = OLD.{3} AND OLD.{3} <> NEW.{3};\n"
        "  {1}\nEND",
        k.name, call_refresh_row(k, "NEW"), k.table, k.pk));
    add_row_triggers(out, k);
    out.push_back(scope_trigger(k, "archive", "archived_month", "archived = NEW.archived_month IS NOT NULL"));
    if (k.kind == RecordKind::Ocr)
      out.push_back(scope_trigger(k, "deletion", "deleted_at_ms", "live = NEW.deleted_at_ms IS NULL"));
    out.push_back(fmt::format(
        "CREATE TRIGGER record_list_keys_{0}_delete AFTER DELETE ON {1} BEGIN\n"
        "  DELETE FROM record_list_keys WHERE kind = '{0}' AND record_pk = OLD.{2};\nEND",
        k.name, k.table, k.pk));
    // The activity, the group membership, the note and the cleanup suggestion of a record live in
    // tables of their own, keyed by the record's kind and text id; each changes its own keys.
    struct Side {
      std::string_view table;
      std::string_view short_name;
      std::vector<KeyGroup> groups;
    };
    const Side sides[] = {{"record_activity", "activity", {times_group(k), related_group(k)}},
                          {"content_group_members", "member", {marks_group(k)}},
                          {"record_notes", "note", {marks_group(k)}},
                          {"ai_cleanup_suggestions", "cleanup", {marks_group(k)}}};
    for (const Side& side : sides) {
      // The activity row every new record gets holds the time its keys already have: only a row that
      // changes them is worth reading the record again for.
      const std::string insert_when =
          side.table == "record_activity"
              ? fmt::format("NEW.kind = '{}' AND EXISTS(SELECT 1 FROM record_list_keys w WHERE w.kind = '{}' AND "
                            "w.record_id = NEW.record_id AND (w.activity IS NOT COALESCE(NEW.restored_at_ms, "
                            "NEW.created_at_ms) OR w.restoration IS NOT NEW.restore_order OR "
                            "w.seen IS NOT NEW.created_at_ms))",
                            k.name, k.name)
              : fmt::format("NEW.kind = '{}'", k.name);
      // A note edited from words to words changes nothing the keys hold.
      const std::string update_when =
          side.table == "record_notes"
              ? fmt::format("(NEW.kind = '{0}' OR OLD.kind = '{0}') AND (OLD.kind IS NOT NEW.kind OR OLD.record_id IS "
                            "NOT NEW.record_id OR (OLD.content <> '') IS NOT (NEW.content <> ''))",
                            k.name)
              : fmt::format("NEW.kind = '{0}' OR OLD.kind = '{0}'", k.name);
      const auto refresh = [&k, &side](std::string_view id) {
        std::string sql;
        for (const KeyGroup& group : side.groups)
          sql += (sql.empty() ? "" : "\n  ") + call_refresh(k, group, RefreshBy::Id, id);
        return sql;
      };
      out.push_back(fmt::format(
          "CREATE TRIGGER record_list_keys_{0}_{1}_insert AFTER INSERT ON {2} WHEN {3} BEGIN\n  {4}\nEND",
          k.name, side.short_name, side.table, insert_when, refresh("NEW.record_id")));
      out.push_back(fmt::format(
          "CREATE TRIGGER record_list_keys_{0}_{1}_update AFTER UPDATE ON {2} WHEN {3} "
          "BEGIN\n  {4}\n  {5}\nEND",
          k.name, side.short_name, side.table, update_when, refresh("OLD.record_id"), refresh("NEW.record_id")));
      out.push_back(fmt::format(
          "CREATE TRIGGER record_list_keys_{0}_{1}_delete AFTER DELETE ON {2} WHEN OLD.kind = '{0}' BEGIN\n  {3}\nEND",
          k.name, side.short_name, side.table, refresh("OLD.record_id")));
    }
  }
  // The text versions of a paste item (keyed by its integer key) decide one of its marks.
  const KindForm& paste = kKinds[1];
  const auto refresh_paste = [&](std::string_view row) {
    return call_refresh(paste, marks_group(paste), RefreshBy::Key, fmt::format("{}.item_pk", row));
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
  for (std::string& trigger : tag_trigger_statements()) out.push_back(std::move(trigger));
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
  std::string normalized;  // `sql` with its white space normalised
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
  out.push_back({"table", "record_list_keys", std::string(kKeysTable), {}});
  out.push_back({"table", "record_list_counts", std::string(kCountsTable), {}});
  out.push_back({"table", "record_list_hours", std::string(kHoursTable), {}});
  out.push_back({"table", "record_list_tags", std::string(kTagsTable), {}});
  out.push_back({"table", "record_list_tag_counts", std::string(kTagCountsTable), {}});
  for (std::string_view index : kSmallIndexes) out.push_back({"index", created_name(index), std::string(index), {}});
  for (std::string_view index : kIndexes) out.push_back({"index", created_name(index), std::string(index), {}});
  for (RefreshProcedure& p : refresh_procedures()) {
    std::string view = created_name(p.view);
    out.push_back({"view", std::move(view), std::move(p.view), {}});
    std::string trigger = created_name(p.trigger);
    out.push_back({"trigger", std::move(trigger), std::move(p.trigger), {}});
  }
  for (std::string& trigger : trigger_statements()) {
    std::string name = created_name(trigger);
    out.push_back({"trigger", std::move(name), std::move(trigger), {}});
  }
  return out;
}

const std::vector<Addition>& expected_additions() {
  static const std::vector<Addition> all = [] {
    std::vector<Addition> out = additions();
    for (Addition& a : out) a.normalized = normalize_sql_whitespace(a.sql);
    return out;
  }();
  return all;
}

Result<bool, StorageError> additions_current(const Connection& conn) {
  TOVA_TRY(const auto stored, read_stored_schema(conn));
  for (const Addition& a : expected_additions()) {
    const auto found = stored.find(a.name);
    if (found == stored.end()) return false;
    const StoredSchemaRow& row = found->second;
    if (row.type != a.type || !row.sql) return false;
    if (*row.sql != a.sql && normalize_sql_whitespace(*row.sql) != a.normalized) return false;
  }
  return true;
}

}  // namespace

Result<bool, StorageError> list_keys_current(const Connection& conn) { return additions_current(conn); }

Result<Unit, StorageError> drop_list_keys(const Connection& conn) {
  // Objects of an older form may carry other names: everything on the tables goes with them,
  // and the triggers of ours on the record tables, and our indexes there, are found by their prefix.
  struct Kind {
    std::string_view type;
    std::string_view names;
  };
  const Kind kinds[] = {
      {"TRIGGER", "type = 'trigger' AND (name LIKE 'record\\_list\\_keys\\_%' ESCAPE '\\' OR "
                  "name LIKE 'record\\_list\\_counts\\_%' ESCAPE '\\' OR "
                  "name LIKE 'record\\_list\\_hours\\_%' ESCAPE '\\' OR "
                  "name LIKE 'record\\_list\\_tags\\_%' ESCAPE '\\')"},
      {"VIEW", "type = 'view' AND name LIKE 'record\\_list\\_refresh\\_%' ESCAPE '\\'"},
      {"INDEX", "type = 'index' AND name LIKE 'idx\\_record\\_list\\_%' ESCAPE '\\' AND "
                "tbl_name NOT IN ('record_list_keys', 'record_list_counts', 'record_list_hours', 'record_list_tags', "
                "'record_list_tag_counts')"},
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
                                "DROP TABLE IF EXISTS record_list_hours; DROP TABLE IF EXISTS record_list_tags; "
                                "DROP TABLE IF EXISTS record_list_tag_counts;"));
  return Unit{};
}

namespace {

// Inserts with `insert` each distinct row of `select` (integer columns) after `kind`, and then how
// many times it came: a count in one pass, without the sort of a grouping statement.
Result<Unit, StorageError> insert_tallies(const Connection& conn, std::string_view kind, const std::string& select,
                                          std::string_view insert) {
  TOVA_TRY(auto rows, conn.prepare(select));
  std::map<std::vector<std::int64_t>, std::int64_t> tallies;
  std::vector<std::int64_t> row(static_cast<std::size_t>(rows.column_count()));
  for (;;) {
    TOVA_TRY(const bool more, rows.step());
    if (!more) break;
    for (std::size_t c = 0; c < row.size(); ++c) row[c] = rows.column_int64(static_cast<int>(c));
    ++tallies[row];
  }
  TOVA_TRY(auto out, conn.prepare(insert));
  for (const auto& [values, count] : tallies) {
    out.reset();
    std::vector<db::SqlValue> params{db::SqlValue(std::string(kind))};
    for (const std::int64_t v : values) params.emplace_back(v);
    params.emplace_back(count);
    TOVA_CHECK(out.bind_all(params));
    TOVA_CHECK(out.step());
  }
  return Unit{};
}

}  // namespace

Result<Unit, StorageError> ensure_list_keys(const Connection& conn) {
  TOVA_TRY(const bool current, additions_current(conn));
  if (current) return Unit{};
  TOVA_CHECK(drop_list_keys(conn));
  TOVA_CHECK(conn.execute_batch(kKeysTable));
  for (std::string_view index : kSmallIndexes) TOVA_CHECK(conn.execute_batch(index));
  TOVA_CHECK(conn.execute_batch(kCountsTable));
  // Every record by its own row, then those the tables beside the records name, whole.
  for (const KindForm& k : kKinds) {
    TOVA_CHECK(conn.execute_batch(
        fmt::format("INSERT INTO record_list_keys({}) {}", kKeyColumns, key_select(k, "1", KeyRead::OwnRow))));
    TOVA_CHECK(conn.execute_batch(upsert_keys(
        k, fmt::format("t.id IN (SELECT record_id FROM content_group_members WHERE kind = '{0}' UNION ALL SELECT "
                       "record_id FROM record_notes WHERE kind = '{0}' UNION ALL SELECT record_id FROM "
                       "ai_cleanup_suggestions WHERE kind = '{0}')",
                       k.name))));
  }
  TOVA_CHECK(conn.execute_batch(
      upsert_keys(kKinds[1], "t.item_pk IN (SELECT item_pk FROM paste_text_versions)")));
  for (const KindForm& k : kKinds)
    TOVA_CHECK(insert_tallies(conn, k.name,
                              fmt::format("SELECT archived, live, favorite IS NOT NULL, marks FROM record_list_keys "
                                          "WHERE kind = '{}'",
                                          k.name),
                              "INSERT INTO record_list_counts(kind, archived, live, favorite, marks, records) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  // Each record's tags: its user tags' links, and its marks.
  TOVA_CHECK(conn.execute_batch(kTagsTable));
  TOVA_CHECK(conn.execute_batch(kTagCountsTable));
  for (const KindForm& k : kKinds) {
    TOVA_CHECK(conn.execute_batch(fmt::format(
        "INSERT INTO record_list_tags({0}) SELECT k.kind, k.record_pk, 0, l.tag_pk, k.archived, k.live, k.list_order, "
        "k.favorite, k.entered, k.restoration, k.record_id FROM {1} l CROSS JOIN record_list_keys k ON k.kind = '{2}' AND k.record_pk = l.{3}",
        kTagColumns, k.tag_table, k.name, k.pk)));
    TOVA_CHECK(insert_tallies(conn, k.name,
                              fmt::format("SELECT tag, archived, live, favorite IS NOT NULL FROM record_list_tags "
                                          "WHERE kind = '{}' AND mark = 0",
                                          k.name),
                              "INSERT INTO record_list_tag_counts(kind, tag, archived, live, favorite, records) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  }
  TOVA_CHECK(conn.execute_batch(fmt::format(
      "INSERT INTO record_list_tags({}) SELECT k.kind, k.record_pk, b.bit, 0, k.archived, k.live, k.list_order, "
      "k.favorite, k.entered, k.restoration, k.record_id FROM record_list_keys k CROSS JOIN ({}) b WHERE k.marks <> 0 AND k.marks & b.bit <> 0",
      kTagColumns, mark_bits())));
  TOVA_CHECK(conn.execute_batch(kHoursTable));
  for (const CountedForm& k : kCounted)
    TOVA_CHECK(insert_tallies(
        conn, k.name,
        fmt::format("SELECT {} FROM {} t{} WHERE {} = 1", list_hour_sql(fmt::format("t.{}", k.time)), k.table,
                    k.time_index.empty() ? std::string() : fmt::format(" INDEXED BY {}", k.time_index),
                    counted_in_hours(k, "t")),
        "INSERT INTO record_list_hours(kind, hour, records) VALUES (?1, ?2, ?3)"));
  for (std::string_view index : kIndexes) TOVA_CHECK(conn.execute_batch(index));
  for (const RefreshProcedure& p : refresh_procedures()) {
    TOVA_CHECK(conn.execute_batch(p.view));
    TOVA_CHECK(conn.execute_batch(p.trigger));
  }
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

std::string list_tag_count_sql(RecordKind kind, std::string_view tag, int archived, int favorite) {
  std::string sql = fmt::format(
      "SELECT COALESCE(sum(records), 0) FROM record_list_tag_counts WHERE kind = '{}' AND tag = ({}) AND live = 1",
      record_kind_name(kind), tag);
  if (archived >= 0) sql += fmt::format(" AND archived = {}", archived);
  if (favorite >= 0) sql += fmt::format(" AND favorite = {}", favorite);
  return sql;
}

}  // namespace tova
