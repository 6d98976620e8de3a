// The triggers that keep the list keys and the AI history run each large statement once, in a
// trigger of a view of its own, where the previous build repeated it in every trigger. The same
// writes on a store holding each form must leave the same rows in every table, and a store holding
// the previous form gets the current one at its next open and keeps working.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "support/gzip_text.h"

namespace tova {
namespace {

using namespace store_test;
namespace fs = std::filesystem;

// The list keys', AI capture and AI content group triggers as the previous build made them.
const fs::path kPreviousTriggers =
    fs::path(TOVALINE_SOURCE_DIR) / "tests" / "storage" / "fixtures" / "previous_record_triggers.sql.gz";

// The condition is spliced into the query as it stands, so it may also carry an ORDER BY, as
// every_row uses it. The names are gathered into a list of their own before the function returns,
// which lets a caller drop schema objects while it goes over them.
std::vector<std::string> names_where(const db::Connection& conn, const std::string& where) {
  std::vector<std::string> names;
  for (const std::string& row : query_rows(conn, "SELECT name FROM sqlite_schema WHERE " + where)) names.push_back(row);
  return names;
}

// An underscore matches any one character in LIKE, so each one is escaped to mean itself; the
// doubled backslash in C++ is a single one in SQL. The name prefix alone decides what belongs to
// this set: it is dropped by install_previous_form and compared after the reopen, so a trigger
// under another prefix would be neither.
constexpr const char* kOwnTriggers =
    "type = 'trigger' AND (name LIKE 'ai\\_receipt\\_%' ESCAPE '\\' OR name LIKE 'ai\\_content\\_receipt\\_%' "
    "ESCAPE '\\' OR name LIKE 'record\\_list\\_keys\\_%' ESCAPE '\\')";
// The views exist in the current form only: the first test asserts that the store with the
// previous form has none under these prefixes.
constexpr const char* kOwnViews =
    "type = 'view' AND (name LIKE 'ai\\_capture\\_%' ESCAPE '\\' OR name LIKE 'record\\_list\\_refresh\\_%' ESCAPE "
    "'\\')";

// Puts the previous build's form of those triggers in place of the current one.
void install_previous_form(const db::Connection& conn) {
  // The fixture is read before anything is dropped, so an unreadable file leaves the store with
  // its current triggers. ASSERT_TRUE leaves only this function, which has to return void for it;
  // the failure is still recorded for the test that is running.
  const auto previous = testing::read_gzip_text(kPreviousTriggers);
  ASSERT_TRUE(previous) << kPreviousTriggers;
  // SQLite drops a view's triggers together with the view. Taking the triggers first means each
  // listed name still exists when its own DROP runs, and the views go afterwards with none of
  // these triggers left on them.
  for (const std::string& name : names_where(conn, kOwnTriggers)) exec_batch(conn, "DROP TRIGGER \"" + name + "\"");
  for (const std::string& name : names_where(conn, kOwnViews)) exec_batch(conn, "DROP VIEW \"" + name + "\"");
  exec_batch(conn, *previous);
}

// One write: its SQL, run in a transaction of its own as `source` (empty: no write context) of
// operation `operation`, with `approved` the approved changes' JSON array (SQL over ai_changes).
struct Write {
  // Names who is writing, as stored in the ai_write_context row. When it is empty, run() inserts
  // no such row, and `operation` and `approved` are then not used at all.
  std::string source;
  std::string sql;
  // The operation has to be one that kSetup inserts into ai_operations. Its first entry adds
  // op-edit and op-add for this.
  std::string operation = "op-edit";
  // This is an SQL expression and not a bound value, which is why the default carries its own
  // quotes inside the C++ string. A subquery works as well: the "manual approved" write collects
  // the ids of the changes that are pending at the moment its context row is inserted, before its
  // own SQL runs.
  std::string approved = "'[]'";
};

// Runs `w` on `conn`; the error a trigger raised, if any, is the outcome ("" when it committed).
std::string run(const db::Connection& conn, const Write& w) {
  // The context row, the write and the removal of the context share this transaction, so a failure
  // takes back all three. IMMEDIATE takes the write lock here rather than at the first statement
  // that writes.
  exec_batch(conn, "BEGIN IMMEDIATE");
  // The context has to be in place before the write, since triggers fire while the write's
  // statements run. The operation and the source are bound as parameters; only `approved` is
  // joined into the text, because it has to be evaluated as SQL.
  if (!w.source.empty())
    exec(conn,
         "INSERT INTO ai_write_context(singleton, operation_id, source, approved_json, sequence_start) "
         "VALUES (1, ?1, ?2, " + w.approved + ", 0)",
         {db::SqlValue(w.operation), db::SqlValue(w.source)});
  // The result is kept and not asserted, because a write that a trigger refuses is a valid outcome
  // here: the caller only asks that both stores answer alike.
  const auto r = conn.execute_batch(w.sql);
  if (!r.ok()) {
    // The rollback also removes the context row and whatever part of a batch of several statements
    // had already run, so the next write starts without a context.
    exec_batch(conn, "ROLLBACK");
    // The whole message is returned, so two stores that both refuse a write but word the error
    // differently do not count as equal.
    return r.error().display();
  }
  // The context row is removed before the commit, so it is not visible to the next write. With an
  // empty source there is no row and the DELETE changes nothing.
  exec_batch(conn, "DELETE FROM ai_write_context WHERE 1; COMMIT");
  return {};
}

// Every row of every table, each table's rows sorted, with what differs by chance alone named the
// same way in both stores: a change's random id by its sequence, other random tokens as one word,
// times the clock gave (the writes below give none after 2024) as one word.
constexpr std::int64_t kClockTimes = 1704067200000;  // 2024-01-01

// Reads the tables found in the schema rather than a fixed list, so a new table or column is
// compared without a change here. The result is keyed by table name, with each row flattened to
// one string whose values are separated by a bar.
std::map<std::string, std::vector<std::string>> every_row(const db::Connection& conn) {
  std::map<std::string, std::string> change_ids;
  // Each row reads as id, bar, sequence: "abc|7" maps "abc" to "change#7". The sequence stays in
  // the result, so the stores must still record their changes in the same order, and a column that
  // refers to a change must refer to the same one in both.
  for (const std::string& row : query_rows(conn, "SELECT id, sequence FROM ai_changes"))
    change_ids[row.substr(0, row.find('|'))] = "change#" + row.substr(row.find('|') + 1);
  // Only a value that is an id or a token as a whole is replaced; longer text that contains one is
  // kept as it is. The lookup of change ids comes before the token test, so an id that also looks
  // like a token keeps its sequence instead of becoming the common word.
  const auto normalized = [&](const std::string& value) {
    if (auto it = change_ids.find(value); it != change_ids.end()) return it->second;
    // A token is exactly 32 characters of lowercase hex. Ids chosen by the writes, such as
    // 'paste-1' or 'cg-1', fail on length and are compared literally.
    const bool random_hex = value.size() == 32 && std::all_of(value.begin(), value.end(), [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                            });
    return random_hex ? std::string("token") : value;
  };
  std::map<std::string, std::vector<std::string>> out;
  // Tables with the sqlite_ prefix belong to SQLite itself and are left out. The ORDER BY travels
  // inside the condition, after its last term.
  for (const std::string& table :
       names_where(conn, "type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name")) {
    auto stmt = conn.prepare("SELECT * FROM \"" + table + "\"");
    EXPECT_TRUE(stmt.ok()) << table;
    // This function returns a value, so it cannot use ASSERT_TRUE; the failed expectation is
    // recorded and the table is skipped.
    if (!stmt.ok()) continue;
    // The entry is made before the first row is read, so an empty table appears with no rows
    // instead of being absent, and expect_same_after can tell the two apart.
    std::vector<std::string>& rows = out[table];
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more.ok()) << table;
      // A step gives either an error or whether there is a row. Both the error and the end of the
      // rows leave the loop, and the expectation above has already recorded the error.
      if (!more.ok() || !*more) break;
      std::string line;
      for (int c = 0; c < stmt->column_count(); ++c) {
        // NULL gets a word of its own because its text form would otherwise look the same as an
        // empty string, and the triggers may well store one where the other is meant to be.
        std::string value = stmt->column_is_null(c) ? "NULL" : normalized(stmt->column_text(c));
        const std::string name = stmt->column_name(c);
        // Only columns whose name ends in "_ms" are treated as times. The latest time the writes
        // give is 1700004000000, below the limit, so it is compared exactly; a value the clock
        // gave, such as 1760000000000, becomes "clock" in both stores. The length test keeps the
        // position passed to compare from wrapping below zero.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "_ms") == 0 && value != "NULL" &&
            stmt->column_int64(c) >= kClockTimes)
          value = "clock";
        line += (c ? "|" : "") + value;
      }
      rows.push_back(std::move(line));
    }
    // A SELECT without ORDER BY promises no order, and the two forms may insert the same rows in a
    // different one. Sorting comes after the replacements, since random ids would otherwise decide
    // the order.
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// The records, their tables beside them and the AI operations the writes below name.
const std::vector<Write> kSetup = {
    {"",
     "INSERT INTO assets(kind, content_sha256, created_at_ms) VALUES ('image', NULL, 1), ('image', NULL, 1), "
     "('image', NULL, 1), ('image', NULL, 1);"
     "INSERT INTO asset_files(asset_pk, managed_path) SELECT asset_pk, 'files/' || asset_pk FROM assets;"
     "INSERT OR IGNORE INTO tags(id, name, name_key) VALUES ('system:private', 'private', 'system:private');"
     "INSERT INTO tags(id, name, name_key) VALUES ('tag-a', 'A', 'a'), ('tag-b', 'B', 'b');"
     "INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state) VALUES "
     "('op-edit', 't', 'edit', 'set_favorite', 'f1', 1, 'running'), "
     "('op-add', 't', 'add', 'add_paste_text', 'f2', 1, 'running');"},
    {"", "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
         "VALUES ('ocr-1', 1700000000000, 'first text', 10, '{}', 1700000000000, 1700000000000), "
         "('ocr-2', 1700000100000, '', 20, '{\"imageGroup\":{\"id\":\"g-old\"},\"lanSyncReceived\":true}', "
         "1700000100000, 1700000100000)"},
    {"ai", "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
           "modified_at_ms) VALUES ('paste-1', 'text', 'hello there', 1, 'a.txt', 11, 1, 1700000200000)",
     "op-add"},
    {"manual", "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
               "VALUES ('paste-2', 'image', NULL, 2, 'b.png', 1700000300000, '{\"recordGroup\":{\"id\":\"g-p\"}}')"},
    {"", "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) VALUES "
         "('path-1', '/home/u/a.pdf', 'a.pdf', 5, 1700000400000, '{\"lastImportedAtMs\":1700000500000}'), "
         "('path-2', '/home/u/b.pdf', 'b.pdf', 6, 1700000600000, '{}')"},
};

// Every column and table the triggers watch, written by each source.
const std::vector<Write> kWrites = {
    // The record rows' own columns.
    {"ai", "UPDATE ocr_records SET result = 'changed by ai' WHERE id = 'ocr-1'"},
    {"manual", "UPDATE ocr_records SET result = 'manual over pending' WHERE id = 'ocr-1'"},
    {"manual", "UPDATE ocr_records SET result = 'manual approved' WHERE id = 'ocr-1'", "op-edit",
     "(SELECT json_group_array(id) FROM ai_changes WHERE status = 'pending')"},
    {"ai", "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 1700000700000) "
           "WHERE id = 'ocr-2'"},
    {"", "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', json('{\"id\":\"g-new\"}')) "
         "WHERE id = 'ocr-2'"},
    {"ai", "UPDATE ocr_records SET unknown_json = json_remove(unknown_json, '$.imageGroup') WHERE id = 'ocr-2'"},
    {"", "UPDATE ocr_records SET sort_key = 30, timestamp_ms = 1700000800000 WHERE id = 'ocr-1'"},
    {"ai", "UPDATE ocr_records SET archived_month = '2023-11' WHERE id = 'ocr-1'"},
    {"undo", "UPDATE ocr_records SET archived_month = NULL WHERE id = 'ocr-1'"},
    {"ai", "UPDATE ocr_records SET ocr_status = 'no_text', engine = 'e', image_asset_file_pk = 3 WHERE id = 'ocr-2'"},
    {"", "UPDATE ocr_records SET deleted_at_ms = 1700000900000 WHERE id = 'ocr-2'"},
    {"", "UPDATE ocr_records SET deleted_at_ms = NULL WHERE id = 'ocr-2'"},
    {"ai", "UPDATE paste_items SET text_content = 'hello again', byte_size = 11 WHERE id = 'paste-1'"},
    {"privacy", "UPDATE paste_items SET filename = 'c.txt', modified_at_ms = 1700001000000 WHERE id = 'paste-1'"},
    {"ai", "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.recordGroup.id', 'g-q') "
           "WHERE id = 'paste-2'"},
    {"", "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.clipboard_collection', json('{}')) "
         "WHERE id = 'paste-1'"},
    {"ai", "UPDATE path_references SET original_path = '/home/u/c.pdf', backup_path = '/b', filename = 'c.pdf' "
           "WHERE id = 'path-1'"},
    {"", "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.lastImportedAtMs', 1700001100000), "
         "created_at_ms = 1700001200000 WHERE id = 'path-2'"},
    {"ai", "UPDATE path_references SET archived_month = '2023-12' WHERE id = 'path-2'"},
    // A new text id and a new integer key.
    {"", "UPDATE ocr_records SET id = 'ocr-1b' WHERE id = 'ocr-1'"},
    {"", "UPDATE paste_items SET item_pk = 40 WHERE id = 'paste-2'"},
    // The tables beside the records.
    {"", "INSERT OR REPLACE INTO record_activity(kind, record_id, created_at_ms) VALUES ('ocr', 'ocr-1b', 1690000000000), "
         "('paste', 'paste-1', 1700000200000), ('path_ref', 'path-1', 1690000100000)"},
    {"", "UPDATE record_activity SET restored_at_ms = 1700002000000, restore_order = 3 WHERE record_id = 'ocr-1b'"},
    {"", "DELETE FROM record_activity WHERE record_id = 'path-1'"},
    {"ai", "INSERT INTO content_groups(id, name, created_at_ms) VALUES ('cg-1', 'Group', 1700003000000); "
           "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES "
           "('ocr', 'ocr-2', 'cg-1', 0), ('paste', 'paste-1', 'cg-1', 1), ('path_ref', 'path-2', 'cg-1', 2)"},
    {"manual", "UPDATE content_group_members SET position = 5 WHERE record_id = 'paste-1'"},
    {"", "UPDATE content_group_members SET position = 6 WHERE record_id = 'paste-1'"},
    {"ai", "DELETE FROM content_group_members WHERE record_id = 'path-2'"},
    {"", "UPDATE content_groups SET name = 'Renamed' WHERE id = 'cg-1'"},
    {"", "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES "
         "('ocr', 'ocr-1b', 'a note', 1, 1), ('paste', 'paste-2', '', 1, 1), ('path_ref', 'path-2', 'n', 1, 1)"},
    {"", "UPDATE record_notes SET content = 'now words', row_version = 2 WHERE record_id = 'paste-2'"},
    {"", "DELETE FROM record_notes WHERE record_id = 'path-2'"},
    {"ai", "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) "
           "VALUES ('ocr', 'ocr-2', 'r', 'v1', 'suggested', 1), ('paste', 'paste-1', 'r', 'v1', 'suggested', 1)"},
    {"", "UPDATE ai_cleanup_suggestions SET state = 'kept' WHERE record_id = 'paste-1'"},
    {"ai", "DELETE FROM ai_cleanup_suggestions WHERE record_id = 'ocr-2'"},
    {"", "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) "
         "SELECT 'v-1', item_pk, 1, 1, 'old words' FROM paste_items WHERE id = 'paste-1'"},
    {"", "UPDATE paste_text_versions SET item_pk = 40 WHERE id = 'v-1'"},
    {"", "DELETE FROM paste_text_versions WHERE id = 'v-1'"},
    {"ai", "INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) SELECT 'ov-1', record_pk, 1, "
           "'earlier', 1 FROM ocr_records WHERE id = 'ocr-2'"},
    {"", "UPDATE ocr_versions SET result = 'earlier still' WHERE id = 'ov-1'"},
    {"", "DELETE FROM ocr_versions WHERE id = 'ov-1'"},
    // Tags, their links and the private tag.
    {"ai", "INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT r.record_pk, t.tag_pk FROM ocr_records r, tags t "
           "WHERE r.id = 'ocr-2' AND t.id IN ('tag-a', 'system:private')"},
    {"ai", "INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT p.item_pk, t.tag_pk FROM paste_items p, tags t "
           "WHERE t.id = 'tag-b'"},
    {"privacy", "INSERT INTO path_reference_tags(path_ref_pk, tag_pk) SELECT p.path_ref_pk, t.tag_pk FROM "
                "path_references p, tags t WHERE t.id = 'system:private'"},
    {"", "DELETE FROM paste_item_tags WHERE item_pk = 40"},
    {"ai", "UPDATE tags SET name = 'B2', name_key = 'b2' WHERE id = 'tag-b'"},
    {"", "INSERT INTO tags(id, name, name_key) VALUES ('tag-c', 'C', 'c')"},
    {"", "DELETE FROM tags WHERE id = 'tag-c'"},
    // Pins of every scope and kind.
    {"ai", "INSERT INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, 0, 5 FROM ocr_records "
           "WHERE id = 'ocr-2'; INSERT INTO favorite_pins(record_pk, position, pinned_at_ms) SELECT record_pk, 1, 5 "
           "FROM ocr_records WHERE id = 'ocr-2'; INSERT INTO ocr_archive_pins(record_pk, position, pinned_at_ms) "
           "SELECT record_pk, 2, 5 FROM ocr_records WHERE id = 'ocr-1b'"},
    {"", "UPDATE history_pins SET position = 3, pinned_at_ms = 6"},
    {"ai", "DELETE FROM favorite_pins"},
    {"ai", "INSERT INTO paste_pins(item_pk, position, pinned_at_ms) VALUES (40, 0, 5); INSERT INTO "
           "paste_favorite_pins(item_pk, position, pinned_at_ms) VALUES (40, 1, 5); INSERT INTO "
           "paste_archive_pins(item_pk, position, pinned_at_ms) SELECT item_pk, 2, 5 FROM paste_items WHERE id = "
           "'paste-1'"},
    {"manual", "UPDATE paste_pins SET position = 4"},
    {"", "DELETE FROM paste_archive_pins"},
    {"ai", "INSERT INTO path_reference_pins(path_ref_pk, position, pinned_at_ms) SELECT path_ref_pk, 0, 5 FROM "
           "path_references WHERE id = 'path-1'; INSERT INTO path_reference_favorite_pins(path_ref_pk, position, "
           "pinned_at_ms) SELECT path_ref_pk, 1, 5 FROM path_references WHERE id = 'path-1'; INSERT INTO "
           "path_reference_archive_pins(path_ref_pk, position, pinned_at_ms) SELECT path_ref_pk, 2, 5 FROM "
           "path_references WHERE id = 'path-2'"},
    {"", "UPDATE path_reference_favorite_pins SET pinned_at_ms = 9"},
    {"undo", "DELETE FROM path_reference_pins"},
    {"ai", "UPDATE paste_items SET archived_month = '2023-10' WHERE id = 'paste-2'"},
    // A record that replaces another of its id, and deletions.
    {"", "DELETE FROM paste_item_tags; DELETE FROM paste_pins; DELETE FROM paste_favorite_pins; "
         "DELETE FROM paste_items WHERE id = 'paste-2'"},
    {"ai", "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES "
           "('paste-2', 'text', 'again', 4, 'd.txt', 1700004000000)"},
    {"ai", "DELETE FROM ocr_records WHERE id = 'ocr-1b'"},
    {"", "DELETE FROM path_references WHERE id = 'path-1'"},
    {"", "DELETE FROM content_groups WHERE id = 'cg-1'"},
};

// Holds two stores that differ only in the form of their triggers and takes both through the same
// writes. Each test compares outcomes and table contents through expect_same_after.
class TriggerFormsTest : public ::testing::Test {
 protected:
  // Both stores are created by the same open, and only then does one of them get the previous
  // triggers, so everything else in the two schemas starts out equal. The assertion comes before
  // the pointer is used.
  void SetUp() override {
    current_dir_ = scratch_.path() / "current";
    previous_dir_ = scratch_.path() / "previous";
    current_ = open_or_fail(current_dir_);
    previous_ = open_or_fail(previous_dir_);
    ASSERT_TRUE(current_ && previous_);
    install_previous_form(previous_->writer().conn);
  }

  // Runs `writes` on both stores; every outcome and every table must be the same.
  void expect_same_after(const std::vector<Write>& writes) {
    // The writes build on each other and must keep their order: ocr-1 is renamed to ocr-1b halfway
    // through, and later entries use the new id. Outcomes are compared after each write, the
    // tables once after the whole list, so a difference in rows has to be traced back to its write
    // by hand.
    for (const Write& w : writes)
      EXPECT_EQ(run(current_->writer().conn, w), run(previous_->writer().conn, w)) << w.source << ": " << w.sql;
    const auto current = every_row(current_->writer().conn);
    const auto previous = every_row(previous_->writer().conn);
    for (const auto& [table, rows] : previous) {
      // The assertion stops here when a table is absent, because the next line reads through the
      // iterator.
      const auto found = current.find(table);
      ASSERT_NE(found, current.end()) << table;
      EXPECT_EQ(found->second, rows) << table;
    }
  }

  // Members are destroyed in reverse order of declaration, so both stores close before the scratch
  // folder that holds their files goes away.
  testing::ScratchDir scratch_;
  // The folders are kept as members so that a test can close a store and open it again in the same
  // place.
  fs::path current_dir_, previous_dir_;
  std::unique_ptr<Storage> current_, previous_;
};

TEST_F(TriggerFormsTest, TheSameWritesLeaveTheSameRowsInEitherForm) {
  // The previous form is in place and every write below reaches the tables the triggers keep.
  ASSERT_TRUE(names_where(previous_->writer().conn, kOwnViews).empty());
  // The tables are compared once after the setup and again after the writes, so a difference that
  // the initial rows already cause shows up by itself.
  expect_same_after(kSetup);
  expect_same_after(kWrites);
  // Two tables that are both empty would also compare as equal. These counts prove that the
  // triggers really filled the tables that the comparison is about. Checking one store is enough,
  // since the rows were just found to be the same in both.
  for (const char* table : {"record_list_keys", "record_list_tags", "ai_changes", "ai_field_heads",
                            "ai_private_records", "ai_group_heads", "ai_group_revisions", "ai_group_snapshots"})
    EXPECT_GT(query_i64(current_->writer().conn, std::string("SELECT count(*) FROM ") + table), 0) << table;
  // Shows that the writes also take some change to the superseded state, so the comparison covers
  // that path and not just newly captured changes.
  EXPECT_GT(query_i64(current_->writer().conn, "SELECT count(*) FROM ai_changes WHERE status = 'superseded'"), 0);
}

TEST_F(TriggerFormsTest, AStoreOfThePreviousFormOpensIntoTheCurrentOneAndKeepsWorking) {
  // The setup runs before the reopen, so the store with the previous form already holds rows its
  // old triggers made, and the current triggers then have to carry on from those.
  expect_same_after(kSetup);
  // Both open again, so that both get the repairs of an open.
  current_.reset();
  previous_.reset();
  // Both pointers were reset first because the right side of an assignment runs before the old
  // object is destroyed. Without that, a second store would open on the folder while the first was
  // still open.
  current_ = open_or_fail(current_dir_);
  previous_ = open_or_fail(previous_dir_);
  ASSERT_TRUE(current_ && previous_);
  // The SQL text is selected along with the names, so a trigger left in its previous form under an
  // unchanged name is also found. The order by type and name makes the two lists comparable line
  // by line.
  const std::string schema = "SELECT type, name, sql FROM sqlite_schema WHERE (" + std::string(kOwnTriggers) +
                             ") OR (" + kOwnViews + ") ORDER BY type, name";
  EXPECT_EQ(query_rows(previous_->writer().conn, schema), query_rows(current_->writer().conn, schema));
  // Runs the full list on the upgraded store, where equal rows show that the replaced triggers
  // work on old data as well as being present.
  expect_same_after(kWrites);
}

}  // namespace
}  // namespace tova
