// Schema versions, verification and the state a fresh or reopened store is in.

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::exec_batch;
using store_test::open_or_fail;
using store_test::query_i64;
using store_test::query_rows;
using store_test::query_text;
using store_test::raw_connection;
using store_test::StoreTest;
using store_test::write_old_version_db;

// Gives one "type|name|sql" line per schema object, in a fixed order, so that two snapshots can be
// compared with ==. As the SQL text is part of the line, a changed definition shows up as well as
// an added or dropped object.
std::vector<std::string> schema_rows(const db::Connection& conn) {
  return query_rows(conn, "SELECT type, name, sql FROM sqlite_schema ORDER BY type, name");
}

// The type is pasted into the SQL text, not bound, so pass only plain literals such as "table",
// "index" or "trigger".
std::vector<std::string> names_of(const db::Connection& conn, const std::string& type) {
  return query_rows(conn, "SELECT name FROM sqlite_schema WHERE type='" + type + "' ORDER BY name");
}

// A fingerprint of every user row of every table, for "rows unchanged" checks.
std::vector<std::string> all_rows(const db::Connection& conn) {
  std::vector<std::string> out;
  // Two filters are needed to leave out the full-text search data. The virtual table itself, such
  // as ocr_records_fts, is caught by its CREATE VIRTUAL text, since the name pattern wants at
  // least one more character after "fts". Its shadow tables, such as ocr_records_fts_data, have
  // ordinary CREATE TABLE text and are caught by name.
  for (const auto& table : query_rows(conn,
                                      "SELECT name FROM sqlite_schema WHERE type='table' AND sql NOT LIKE "
                                      "'CREATE VIRTUAL%' AND name NOT LIKE '%_fts_%' ORDER BY name")) {
    // The table name in front keeps equal rows of different tables apart. Rows come in scan order,
    // as the query has no ORDER BY, so comparing two whole results also compares that order.
    for (auto& row : query_rows(conn, "SELECT * FROM \"" + table + "\"")) out.push_back(table + ":" + row);
  }
  return out;
}

TEST_F(StoreTest, FreshStoreHasEveryObjectAndTheSeedRows) {
  const auto tables = names_of(writer(), "table");
  // The check goes one way: each listed table must exist, but an unlisted one does not fail the
  // test. EXPECT rather than ASSERT lets one run report every missing name.
  for (const char* t :
       {"assets", "asset_files", "asset_gc_queue", "ocr_records", "ocr_versions", "ocr_records_fts", "paste_items",
        "paste_items_fts", "path_references", "path_references_fts", "pdf_projects", "pdf_project_files", "pdf_pages",
        "pdf_page_versions", "pdf_pages_fts", "annotation_documents", "tags", "ocr_record_tags", "paste_item_tags",
        "path_reference_tags", "favorite_pins", "paste_pins", "path_reference_pins", "history_pins",
        "paste_favorite_pins", "path_reference_favorite_pins", "ocr_archive_pins", "paste_archive_pins",
        "path_reference_archive_pins", "record_notes", "ai_operations", "ai_request_receipts", "ai_changes",
        "ai_field_heads", "ai_group_heads", "ai_group_revisions", "ai_group_snapshots", "ai_private_records",
        "ai_asset_refs", "ai_write_context", "ai_write_scope", "ai_cleanup_suggestions", "ai_assistant_conversations",
        "ai_assistant_messages", "source_app_settings", "source_app_tag_settings", "source_app_integrations",
        "source_apps", "source_app_tags", "source_app_records", "paste_text_edits", "paste_text_versions",
        "paste_text_edit_receipts", "paste_text_privacy_checks", "content_preferences", "record_activity",
        "content_groups", "content_group_members", "content_archive_undo"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  }
  const auto indexes = names_of(writer(), "index");
  for (const char* i : {"ai_operations_time", "ai_changes_operation", "ai_changes_pending", "ai_changes_sequence",
                        "idx_ai_assistant_conversations_updated", "idx_ai_assistant_messages_conv",
                        "idx_record_activity_restore_order", "idx_content_group_members_order",
                        "idx_content_group_legacy"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), i), indexes.end()) << i;
  }

  const auto triggers = names_of(writer(), "trigger");
  // rfind with position 0 matches at the start of the name only. "ai_content_receipt_..." does not
  // begin with "ai_receipt_", so no trigger is counted twice. The first expected sum below is 6 +
  // 54 + 6 + 6 + 27 = 99 and the second is 12. The counts are exact, so adding or removing a
  // capture trigger means updating them even when the name is not in the list further down.
  std::size_t receipts = 0, content_receipts = 0;
  for (const auto& t : triggers) {
    if (t.rfind("ai_receipt_", 0) == 0) ++receipts;
    if (t.rfind("ai_content_receipt_", 0) == 0) ++content_receipts;
  }
  // 6 cleanup; per kind favorite, group, archive, created, deleted, identity, 2 tag links and
  // 9 pins (17), plus text for ocr and paste and the soft delete for ocr; 6 version and tag
  // triggers; 6 fixed and annotation triggers. Then the triggers running one kind and field's
  // capture: cleanup of 2 kinds, 8 fields of ocr and of paste, 7 of path_ref, 2 of tags; and one
  // per kind of content group membership.
  EXPECT_EQ(receipts, 6u + (17u * 3 + 2u + 1u) + 6u + 6u + (2u + 8u + 8u + 7u + 2u));
  EXPECT_EQ(content_receipts, 9u + 3u);
  for (const char* t :
       {"record_notes_ocr_deleted", "record_notes_paste_deleted", "record_notes_path_ref_deleted",
        "cleanup_ocr_deleted", "cleanup_paste_deleted", "source_app_integrations_rebaseline",
        "source_app_ocr_deleted", "source_app_paste_deleted", "source_app_path_ref_deleted", "source_app_tag_deleted",
        "paste_text_selection_changed", "record_activity_delete_ocr", "record_activity_create_paste",
        "record_activity_restore_path_ref", "record_activity_capture_ocr", "content_group_delete_ocr",
        "content_group_delete_paste", "content_group_delete_path_ref", "ai_content_group_delete",
        "ai_content_group_metadata", "ai_receipt_release_assets", "ai_receipt_asset_refs", "ai_receipt_tag_removed",
        "ai_receipt_annotation_insert", "ai_receipt_ocr_records_text", "ai_receipt_paste_items_text",
        "ai_receipt_ocr_soft_deleted", "ai_receipt_path_reference_archive_pins_delete",
        "ai_content_receipt_native_group_path_ref_update"}) {
    EXPECT_NE(std::find(triggers.begin(), triggers.end(), t), triggers.end()) << t;
  }
  // The trigger's name alone would not show which body is installed, so its stored SQL is searched
  // for the column it has to mention.
  EXPECT_EQ(query_text(writer(), "SELECT sql FROM sqlite_schema WHERE name='ai_receipt_release_assets'")
                .find("undo_retained") != std::string::npos,
            true);

  // Comparing the complete row list fails on a missing seed row, a changed value and an extra row
  // alike.
  EXPECT_EQ(query_rows(writer(), "SELECT * FROM source_app_settings"), std::vector<std::string>{"1|1"});
  EXPECT_EQ(query_rows(writer(), "SELECT * FROM source_app_tag_settings"), std::vector<std::string>{"1|1"});
  EXPECT_EQ(query_rows(writer(), "SELECT * FROM source_app_integrations"), std::vector<std::string>{"handy|0|0"});
  // Seeding must not look like a user's edit: a new store starts with no captured change.
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_changes"), 0);
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM content_preferences"), 0);
  // Ordering by cid gives the columns in declaration order, so this pins their positions as well
  // as their names.
  EXPECT_EQ(query_rows(writer(), "SELECT name FROM pragma_table_info('source_apps') ORDER BY cid"),
            (std::vector<std::string>{"id", "name", "path", "platform", "last_seen_at", "excluded", "allow_inferred",
                                      "row_version", "inference_confirmed", "last_evidence"}));
}

TEST_F(StoreTest, ReopeningChangesNoObjectAndNoRow) {
  // All statements run in one write transaction. The literal keys of 1 work because the store is
  // new and the first row of each table gets key 1; inserting anything earlier in this test would
  // break those links.
  ASSERT_TRUE(write_sql({}, {"INSERT INTO tags(id,name,name_key) VALUES('t1','Work','work')",
                             "INSERT INTO assets(kind,created_at_ms) VALUES('image',1)",
                             "INSERT INTO asset_files(asset_pk,managed_path) VALUES(1,'assets/a.png')",
                             "INSERT INTO ocr_records(id,timestamp_ms,result,image_asset_file_pk,sort_key,"
                             "created_at_ms,updated_at_ms) VALUES('r1',10,'hello',1,1,10,10)",
                             "INSERT INTO ocr_record_tags VALUES(1,1)", "INSERT INTO history_pins VALUES(1,0,5)"})
                  .ok());
  // Both snapshots have to be taken while the first store is open, since the reset below ends the
  // connection that writer() refers to.
  const auto schema_before = schema_rows(writer());
  const auto rows_before = all_rows(writer());
  storage_.reset();

  storage_ = open_or_fail(dir_);
  ASSERT_TRUE(storage_);
  EXPECT_EQ(schema_rows(writer()), schema_before);
  // This covers more than the rows inserted above: rows written by triggers and the seed rows must
  // also survive unchanged, so opening may not seed a second time.
  EXPECT_EQ(all_rows(writer()), rows_before);
  EXPECT_EQ(query_i64(writer(), "PRAGMA user_version"), 7);
}

TEST_F(StoreTest, VerificationAcceptsOtherWhitespaceAndExtraObjects) {
  storage_.reset();
  {
    auto conn = raw_connection(dir_);
    exec_batch(conn, "PRAGMA writable_schema=ON");
    // Re-indent one index and one table the way another build might have written them.
    exec(conn,
         "UPDATE sqlite_schema SET sql=replace(replace(sql,' ON ',char(10)||'    ON  '),' WHERE ',char(9)||'WHERE ') "
         "WHERE name='idx_ocr_active_time'");
    // Turns "a, b" into "a,", a line break and three spaces before "b". Whitespace changes only
    // where some already stood, which verification accepts; the tamper case that adds a space
    // where there was none is rejected as a mismatch.
    exec(conn, "UPDATE sqlite_schema SET sql=replace(sql, ', ', ','||char(10)||'   ') WHERE name='tags'");
    exec_batch(conn, "PRAGMA writable_schema=OFF");
    // Neither object has a canonical name, so verification has to pass over them, even though the
    // index sits on a canonical table.
    exec_batch(conn, "CREATE INDEX extra_idx ON ocr_records(model); CREATE TABLE extra_table(x);");
  }
  auto reopened = open_storage(dir_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
}

// One way to damage a valid store, with the complete error text that opening it must then give.
struct Tamper {
  const char* name;
  const char* sql;           // run on the closed store's file
  bool writable_schema;      // edits sqlite_schema directly
  const char* message;
};

TEST_F(StoreTest, VerificationFailuresNameTheFirstBadObjectAndTouchNothing) {
  // Two messages are told apart: an absent name is reported as missing, while a name that exists
  // with other SQL is a definition mismatch. The last case drops a trigger and creates a view of
  // the same name, which must count as a mismatch and not as missing.
  const Tamper cases[] = {
      {"missing index", "DROP INDEX idx_ocr_archive_month_time", false,
       "数据完整性检查失败：schema v7 缺少关键对象 idx_ocr_archive_month_time"},
      {"index with other column order",
       "DROP INDEX idx_paste_active_age; CREATE INDEX idx_paste_active_age ON paste_items(item_pk, modified_at_ms) "
       "WHERE archived_month IS NULL",
       false, "数据完整性检查失败：schema v7 关键对象定义不匹配：idx_paste_active_age"},
      {"index with other condition",
       "DROP INDEX idx_ocr_all_time; CREATE INDEX idx_ocr_all_time ON ocr_records(sort_key DESC, record_pk DESC) "
       "WHERE deleted_at_ms IS NOT NULL",
       false, "数据完整性检查失败：schema v7 关键对象定义不匹配：idx_ocr_all_time"},
      {"table altered", "ALTER TABLE tags ADD COLUMN color TEXT", false,
       "数据完整性检查失败：schema v7 关键对象定义不匹配：tags"},
      {"space inserted before a parenthesis",
       "UPDATE sqlite_schema SET sql=replace(sql,'CHECK(row_version','CHECK (row_version') WHERE name='tags'", true,
       "数据完整性检查失败：schema v7 关键对象定义不匹配：tags"},
      {"trigger missing", "DROP TRIGGER pdf_pages_fts_au", false,
       "数据完整性检查失败：schema v7 缺少关键对象 pdf_pages_fts_au"},
      {"object of another type under a canonical name",
       "DROP TRIGGER paste_items_fts_ad; CREATE VIEW paste_items_fts_ad AS SELECT 1", false,
       "数据完整性检查失败：schema v7 关键对象定义不匹配：paste_items_fts_ad"},
  };
  storage_.reset();
  const auto file = dir_ / kDatabaseFileName;
  // The bytes are copied outside SQLite, so the store has to be closed first; an open connection
  // could still hold or change part of the data.
  const std::string pristine = testing::read_file(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same undamaged file, so damage does not add up and the reported
    // object is the one this case touched. The connections of the previous round are already
    // closed, as they end with the loop body.
    testing::write_file(file, pristine);
    // Declared outside the block so that they outlive the connection. They are filled after the
    // tampering, so the comparison at the end shows that the refused open neither repaired nor
    // altered anything.
    std::vector<std::string> schema, rows;
    {
      auto conn = raw_connection(dir_);
      if (c.writable_schema) exec_batch(conn, "PRAGMA writable_schema=ON");
      exec_batch(conn, c.sql);
      if (c.writable_schema) exec_batch(conn, "PRAGMA writable_schema=OFF");
      schema = schema_rows(conn);
      rows = all_rows(conn);
    }
    auto r = open_storage(dir_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.message);
    auto conn = raw_connection(dir_);
    EXPECT_EQ(schema_rows(conn), schema);
    EXPECT_EQ(all_rows(conn), rows);
  }
}

TEST(SchemaVersions, UnsupportedVersionsAreRefusedAndLeftAlone) {
  // 1 to 3 are older than the oldest version that can be upgraded, 8 is newer than the program's
  // 7, and -1 is no real version. 0 is missing here because it is taken for a new file and has its
  // own test.
  for (std::int64_t version : {1, 2, 3, 8, -1}) {
    SCOPED_TRACE(version);
    testing::ScratchDir scratch;
    {
      auto conn = raw_connection(scratch.path());
      exec_batch(conn, "CREATE TABLE keep(x); INSERT INTO keep VALUES ('row')");
      ASSERT_TRUE(conn.pragma_update("user_version", version).ok());
    }
    auto r = open_storage(scratch.path());
    ASSERT_FALSE(r.ok());
    // as() gives a null pointer when the error is of another kind, so the ASSERT must come before
    // the fields are read.
    const auto* e = r.error().as<StorageError::UnsupportedSchema>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->found, version);
    EXPECT_EQ(e->supported, 7);
    EXPECT_EQ(r.error().display(),
              "数据库 schema 版本 " + std::to_string(version) + " 与当前程序要求的版本 7 不匹配");
    auto conn = raw_connection(scratch.path());
    EXPECT_EQ(query_i64(conn, "PRAGMA user_version"), version);
    // The one expected line proves that no canonical table was created before the version was
    // refused.
    EXPECT_EQ(schema_rows(conn), std::vector<std::string>{"table|keep|CREATE TABLE keep(x)"});
    EXPECT_EQ(query_rows(conn, "SELECT * FROM keep"), std::vector<std::string>{"row"});
  }
}

TEST(SchemaVersions, AForeignFileAtVersionZeroIsRolledBack) {
  testing::ScratchDir scratch;
  {
    auto conn = raw_connection(scratch.path());
    // user_version is never set, so it stays at SQLite's default of 0. The file is therefore set
    // up like a new one until creating tags collides with this table.
    exec_batch(conn, "CREATE TABLE tags(x); INSERT INTO tags VALUES (1)");
  }
  auto r = open_storage(scratch.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "SQLite 错误：table tags already exists");
  auto conn = raw_connection(scratch.path());
  EXPECT_EQ(query_i64(conn, "PRAGMA user_version"), 0);
  // Only the foreign tags table remains, so whatever the setup created before the collision was
  // undone with it.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM sqlite_schema"), 1);
}

TEST(SchemaVersions, OlderVersionsAreUpgradedWithTheirRowsIntact) {
  for (int version : {4, 5, 6}) {
    SCOPED_TRACE(version);
    testing::ScratchDir scratch;
    write_old_version_db(scratch.path(), version);
    {
      auto conn = raw_connection(scratch.path());
      // The rows cover both sides of the pin rule checked below: old-1 is archived in 2024-01,
      // old-2 is active. The keys of 1 again depend on these being the first rows of the file.
      exec_batch(conn,
                 "INSERT INTO assets(kind,created_at_ms) VALUES('image',1);"
                 "INSERT INTO asset_files(asset_pk,managed_path) VALUES(1,'assets/a.png');"
                 "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms,"
                 "archived_month) VALUES('old-1',1,'kept text',1,'{\"favoriteAtMs\":5}',1,2,'2024-01');"
                 "INSERT INTO ocr_records(id,timestamp_ms,sort_key,created_at_ms,updated_at_ms) VALUES('old-2',2,2,2,2);"
                 "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) "
                 "VALUES('p1','text','snippet',1,'a.txt',3);"
                 "INSERT INTO tags(id,name,name_key) VALUES('t','T','t');"
                 "INSERT INTO ocr_record_tags VALUES(1,1);"
                 "INSERT INTO favorite_pins VALUES(1,3,30);");
      // history_pins exists from version 6 on, so inserting into it at 4 or 5 would fail. Record 1
      // (archived) gets 7 and 70, record 2 (active) gets 8 and 80.
      if (version >= 6) exec_batch(conn, "INSERT INTO history_pins VALUES(1,7,70); INSERT INTO history_pins VALUES(2,8,80);");
    }
    // The lambda closes its connection on return, so the upgrade below does not run beside an open
    // reader.
    const auto before = [&] {
      auto conn = raw_connection(scratch.path());
      return all_rows(conn);
    }();

    auto storage = open_or_fail(scratch.path());
    ASSERT_TRUE(storage);
    // A reference into storage, valid only while storage lives.
    const auto& w = storage->writer().conn;
    EXPECT_EQ(query_i64(w, "PRAGMA user_version"), 7);
    EXPECT_TRUE(verify_schema(w).ok());
    // Each old row must still be found, but the lists need not be equal, since the upgrade adds
    // rows of its own. Rows are compared as text with all their columns, so a later schema step
    // that adds a column to one of these tables would fail here.
    for (const auto& row : before) {
      auto after = all_rows(w);
      EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row;
    }
    for (const char* t : {"paste_pins", "path_reference_pins", "paste_favorite_pins", "path_reference_favorite_pins",
                          "paste_archive_pins", "path_reference_archive_pins"})
      EXPECT_EQ(query_i64(w, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
    // Only an archived record's history pin is copied to the archive list, with its values.
    EXPECT_EQ(query_rows(w, "SELECT * FROM ocr_archive_pins"),
              version == 6 ? std::vector<std::string>{"1|7|70"} : std::vector<std::string>{});
    // The pins are copied, not moved: record 1 keeps its history pin 7|70 beside the new archive
    // pin.
    if (version == 6) EXPECT_EQ(query_rows(w, "SELECT * FROM history_pins ORDER BY 1"),
                                (std::vector<std::string>{"1|7|70", "2|8|80"}));
    // The search index still finds the old text.
    EXPECT_EQ(query_i64(w, "SELECT COUNT(*) FROM ocr_records_fts WHERE ocr_records_fts MATCH 'kept'"), 1);
  }
}

TEST(SchemaVersions, AFailedUpgradeKeepsTheOldVersion) {
  testing::ScratchDir scratch;
  write_old_version_db(scratch.path(), 5);
  {
    auto conn = raw_connection(scratch.path());
    // The step from version 5 to 6 creates a table of this name, so it is bound to fail halfway
    // through the upgrade.
    exec_batch(conn, "CREATE TABLE history_pins(x)");
  }
  auto r = open_storage(scratch.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "SQLite 错误：table history_pins already exists");
  auto conn = raw_connection(scratch.path());
  // The version number must not run ahead of the tables: a file marked 6 or 7 after a failed
  // upgrade would not be upgraded again from 5.
  EXPECT_EQ(query_i64(conn, "PRAGMA user_version"), 5);
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name='ocr_archive_pins'"), 0);
}

TEST(SchemaVersions, UpgradeVerifiesBeforeCommit) {
  // A version-4 file whose canonical index differs: the batches apply, verification fails inside
  // the transaction, and the file stays at version 4 without the new tables.
  testing::ScratchDir scratch;
  write_old_version_db(scratch.path(), 4);
  {
    auto conn = raw_connection(scratch.path());
    // The index keeps its canonical name and only its column differs. No upgrade batch collides
    // with it, which leaves verification as the only step that can notice.
    exec_batch(conn, "DROP INDEX idx_asset_gc_due; CREATE INDEX idx_asset_gc_due ON asset_gc_queue(gc_pk)");
  }
  auto r = open_storage(scratch.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "数据完整性检查失败：schema v7 关键对象定义不匹配：idx_asset_gc_due");
  auto conn = raw_connection(scratch.path());
  EXPECT_EQ(query_i64(conn, "PRAGMA user_version"), 4);
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('paste_pins','history_pins')"), 0);
}

TEST(SchemaVersions, VerifySchemaWantsVersionSeven) {
  testing::ScratchDir scratch;
  write_old_version_db(scratch.path(), 6);
  // A raw connection is used because open_storage would upgrade the file to 7 before anything
  // could be checked.
  auto conn = raw_connection(scratch.path());
  auto r = verify_schema(conn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "数据完整性检查失败：期望 schema v7，实际为 v6");
}

TEST_F(StoreTest, IntegrityCheckReportsTheFirstForeignKeyViolation) {
  EXPECT_TRUE(check_database_integrity(writer()).ok());
  // With enforcement on, the insert of a version for the absent record 42 would be refused.
  // Switching it back on does not recheck existing rows, so the dangling one stays for the check
  // to find.
  exec_batch(writer(), "PRAGMA foreign_keys=OFF");
  exec(writer(), "INSERT INTO ocr_versions(id,record_pk,ordinal,result,timestamp_ms) VALUES('v',42,0,'',1)");
  exec_batch(writer(), "PRAGMA foreign_keys=ON");
  const auto rowid = writer().last_insert_rowid();
  auto r = check_database_integrity(writer());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "数据完整性检查失败：外键错误：table=ocr_versions, rowid=Some(" + std::to_string(rowid) + ")");
}

TEST_F(StoreTest, ReopenCheckVerifiesThenChecksIntegrity) {
  // The check takes ownership of the store and hands it back only on success, so storage_ must be
  // refilled from the result before writer() is used again.
  auto checked = check_reopened_storage(std::move(storage_));
  ASSERT_TRUE(checked.ok()) << checked.error().display();
  storage_ = std::move(checked).value();

  exec_batch(writer(), "PRAGMA foreign_keys=OFF");
  // No record 77 exists. The first column doubles as the rowid, which is why the message names 77.
  exec(writer(), "INSERT INTO history_pins VALUES(77,1,1)");
  exec_batch(writer(), "PRAGMA foreign_keys=ON");
  auto broken = check_reopened_storage(std::move(storage_));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display(), "数据完整性检查失败：外键错误：table=history_pins, rowid=Some(77)");

  // open_storage itself runs no integrity check; the reopen check verifies the schema first, so
  // a missing canonical object is reported before the dangling pin.
  storage_ = open_or_fail(dir_);
  // The failed check kept the store, so writer() is usable again only after this reopening.
  ASSERT_TRUE(storage_);
  // The file now has two faults at once, the dangling pin and the missing index, so the message
  // reveals which check runs first.
  exec_batch(writer(), "DROP INDEX idx_asset_gc_due");
  auto missing = check_reopened_storage(std::move(storage_));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "数据完整性检查失败：schema v7 缺少关键对象 idx_asset_gc_due");
}

TEST_F(StoreTest, IntegrityCheckReportsCorruption) {
  // sort_key runs from 1 to 50 while created_at_ms runs from 999 down to 950. The two ranges do
  // not overlap, so index entries built from one column cannot pass for entries of the other.
  for (int i = 1; i <= 50; ++i)
    exec(writer(),
         "INSERT INTO ocr_records(id,timestamp_ms,sort_key,created_at_ms,updated_at_ms) VALUES(?1,?2,?2,?3,?3)",
         {db::SqlValue("r" + std::to_string(i)), db::SqlValue(std::int64_t{i}), db::SqlValue(std::int64_t{1000 - i})});
  storage_.reset();
  {
    // Make an index claim another column than the one its entries were built from.
    auto conn = raw_connection(dir_);
    exec_batch(conn, "PRAGMA writable_schema=ON");
    // Only the stored definition changes; the index's entries are not rebuilt and still hold the
    // sort_key values.
    exec(conn, "UPDATE sqlite_schema SET sql='CREATE INDEX idx_ocr_sort_key_global ON ocr_records(created_at_ms DESC)' "
               "WHERE name='idx_ocr_sort_key_global'");
    exec_batch(conn, "PRAGMA writable_schema=OFF");
  }
  // A new connection reads the edited definition from the file. It is a raw one because
  // open_storage verifies definitions, and this test is about the check of the data itself.
  auto conn = raw_connection(dir_);
  auto r = check_database_integrity(conn);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Integrity);
  // The wording comes from SQLite, so only the index name is looked for, not the complete message.
  EXPECT_NE(r.error().display().find("idx_ocr_sort_key_global"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace tova
