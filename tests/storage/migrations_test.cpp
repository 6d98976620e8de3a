// The migrations that every open runs: repairs of what a crash or an older version left, the
// moves of older layouts, and their idempotency.

#include <fmt/format.h>

#include "core/clock.h"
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
using Rows = std::vector<std::string>;
using db::SqlValue;

// Gives each test a store in dir_ and a clock that moves only when the test moves it, so the times
// that an open writes can be compared as exact numbers. Tests put rows in the state a crash or an
// older layout would leave, open the store again and read back what the open made of them.
class MigrationTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up has already run at this point, so whatever it does happens before the test
    // clock is installed. Only later opens, such as those made by reopen(), see the time set here.
    clock_ = std::make_shared<TestClock>(1'700'000'000'000);
    set_clock(clock_);
  }
  // Takes the test clock out again, so that code running after this test does not go on reading
  // its frozen time.
  void TearDown() override { set_clock(nullptr); }

  // Closes the store, edits its file with a raw connection, and opens it again.
  template <typename F>
  std::unique_ptr<Storage> reopen_after(F&& edit, StorageOpenOptions options = {}) {
    // The store is released before the raw connection edits the file, and the inner block closes
    // that connection before the next open. The open therefore meets the edited file with neither
    // of them still attached. storage_ stays null afterwards unless the caller assigns the result
    // to it.
    storage_.reset();
    {
      auto conn = raw_connection(dir_);
      edit(conn);
    }
    auto r = open_storage(dir_, options);
    // The ASSERT macros return void and cannot be used in a function that returns a pointer. A
    // failed open is recorded with ADD_FAILURE and answered with null instead, so callers test the
    // pointer before using it.
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return nullptr;
    }
    return std::move(r).value();
  }
  void reopen(StorageOpenOptions options = {}) {
    // Assignment alone would run the new open while the old store was still alive, because the old
    // value is destroyed only after the right-hand side has been evaluated. The reset closes it
    // first.
    storage_.reset();
    storage_ = open_or_fail(dir_, options);
    ASSERT_TRUE(storage_);
  }

  // Shared with set_clock(), so a test can move the time after the clock has been installed.
  std::shared_ptr<TestClock> clock_;
};

// A write whose record-creating transaction committed before the process ended is completed at
// the next open with the adding tool's answer; one that created nothing, another tool's write and
// a tool's own failure keep their state.
TEST_F(MigrationTest, InterruptedAddsWhoseRecordCommittedAreCompletedAtOpen) {
  struct Case {
    std::string id, tool, state, error;  // error: "" for NULL
    std::string change;                  // "kind,record_id,field,bundle_id,before_json" or "" for none
    std::string expected;                // state|error|response after the open
  };
  // In the completed rows, requestId is the operation's id, while kind and recordId come from its
  // change row: a1 with change "paste,paste-file-1,..." answers with kind paste and record
  // paste-file-1. Row n2 does have a change, but to the archive field with "false" before it, so
  // it does not count as creating a record. Row n3 has a record change like the adds, but its tool
  // is create_tag.
  const std::vector<Case> cases = {
      {"a1", "add_paste_text", "running", "", "paste,paste-file-1,record,creation,null",
       R"(completed|-|{"requestId":"a1","status":"added","kind":"paste","recordId":"paste-file-1"})"},
      {"a2", "add_image", "running", "", "ocr,ai-2,record,creation,null",
       R"(completed|-|{"requestId":"a2","status":"added","kind":"ocr","recordId":"ai-2"})"},
      {"a3", "add_paste_image", "running", "", "paste,paste-file-3,record,creation,null",
       R"(completed|-|{"requestId":"a3","status":"added","kind":"paste","recordId":"paste-file-3"})"},
      {"a4", "add_file_reference", "running", "", "path_ref,ai-4,record,creation,null",
       R"(completed|-|{"requestId":"a4","status":"added","kind":"path_ref","recordId":"ai-4"})"},
      // Marked interrupted by an earlier start.
      {"a5", "add_paste_text", "failed", "AI_OPERATION_INTERRUPTED", "paste,paste-file-5,record,creation,null",
       R"(completed|-|{"requestId":"a5","status":"added","kind":"paste","recordId":"paste-file-5"})"},
      {"n1", "add_paste_text", "running", "", "", "failed|AI_OPERATION_INTERRUPTED|-"},
      {"n2", "add_paste_text", "running", "", "paste,paste-file-6,archive,creation,false",
       "failed|AI_OPERATION_INTERRUPTED|-"},
      {"n3", "create_tag", "running", "", "paste,paste-file-7,record,record,null", "failed|AI_OPERATION_INTERRUPTED|-"},
      {"n4", "add_paste_text", "failed", "Provide non-empty text, at most 4 MiB",
       "paste,paste-file-8,record,creation,null", "failed|Provide non-empty text, at most 4 MiB|-"},
  };
  int sequence = 0;
  for (const Case& c : cases) {
    // The id also serves as task id and the tool as task name. NULLIF turns the empty string of
    // the table into a real NULL, so a running row has no error at all, not an empty one.
    exec(writer(),
         "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state,error) "
         "VALUES(?1,?1,?2,?2,'fp',5,?3,NULLIF(?4,''))",
         {SqlValue(c.id), SqlValue(c.tool), SqlValue(c.state), SqlValue(c.error)});
    if (c.change.empty()) continue;
    std::vector<std::string> f;
    // Splits the change at its commas. When no comma is left, next becomes the size, so the last
    // field is taken and at then passes the end and stops the loop.
    // "ocr,ai-2,record,creation,null" gives five fields, f[0] to f[4]; a shorter text would make
    // the reads below run past the vector.
    for (std::size_t at = 0, next; at <= c.change.size(); at = next + 1) {
      next = c.change.find(',', at);
      if (next == std::string::npos) next = c.change.size();
      f.push_back(c.change.substr(at, next - at));
    }
    // The third field fills both field and field_key. The last one is stored as JSON text, so a
    // created record has the four letters null in before_json, not an SQL NULL. The sequence goes
    // up only for cases that have a change.
    exec(writer(),
         "INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
         "after_json,sequence) VALUES(?1,?2,?3,?4,?5,?5,?6,'',?7,'{}',?8)",
         {SqlValue("c" + c.id), SqlValue(c.id), SqlValue(f[0]), SqlValue(f[1]), SqlValue(f[2]), SqlValue(f[3]),
          SqlValue(f[4]), SqlValue(std::int64_t{++sequence})});
  }
  // Moved 999 ms past the fixture's start, so an end time given by this open can be told from one
  // given at set-up.
  clock_->set_now_ms(1'700'000'000'999);
  reopen();
  for (const Case& c : cases) {
    // A dash marks NULL. For a5 this also shows that the earlier interruption error is cleared,
    // not just that the state becomes completed.
    EXPECT_EQ(query_rows(writer(), "SELECT state||'|'||COALESCE(error,'-')||'|'||COALESCE(response_json,'-') FROM "
                                   "ai_operations WHERE id='" + c.id + "'"),
              Rows{c.expected})
        << c.id;
  }
  // The end is the open's time, or the one an earlier start gave the row (its creation time here).
  EXPECT_EQ(query_rows(writer(), "SELECT id||'|'||ended_at_ms FROM ai_operations WHERE id IN ('a1','a5','n1') "
                                 "ORDER BY id"),
            (Rows{"a1|1700000000999", "a5|5", "n1|1700000000999"}));
}

// Work that was still running when the store closed cannot go on after a restart, so the open
// gives it a final state. The rows pair unfinished work with finished work, to show that the
// repair leaves the finished rows' state alone.
TEST_F(MigrationTest, InterruptedOperationsAndMessagesAreClosedAtOpen) {
  // The update clears the end time of all three operations, including the completed one, so the
  // open has to supply it. The messages refer to conversation 1, the key given to the first row of
  // the empty conversation table.
  exec_batch(writer(),
             "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state,category,activity_json) "
             "VALUES('read-op','t','T','search','fp',5,'running','read','{\"calls\":1}'),"
             "('write-op','t','T','edit','fp2',6,'running','write','{\"calls\":2}'),"
             "('done-op','t','T','edit','fp3',7,'completed','write','{}');"
             "UPDATE ai_operations SET ended_at_ms=NULL;"
             "INSERT INTO ai_assistant_conversations(id,created_at_ms,updated_at_ms) VALUES('c',1,1);"
             "INSERT INTO ai_assistant_messages(id,conversation_pk,ordinal,role,status,error_message,created_at_ms,"
             "updated_at_ms) VALUES('m1',1,0,'assistant','streaming',NULL,1,1),"
             "('m2',1,1,'assistant','streaming','HTTP 500',1,1),('m3',1,2,'user','completed',NULL,1,1);"
             "INSERT INTO ai_write_context VALUES(1,NULL,'manual','[]',0);"
             "INSERT INTO ai_write_scope VALUES('ocr','x');");
  clock_->set_now_ms(1'700'000'123'456);
  reopen();
  // The two running rows end at the time of the open, but done-op was already completed and gets
  // its creation time, 7. Only the read operation's activity gains the "interrupted" outcome; the
  // write operation's activity stays as it was.
  EXPECT_EQ(query_rows(writer(), "SELECT id,state,COALESCE(error,'-'),ended_at_ms,activity_json FROM ai_operations ORDER BY id"),
            (Rows{"done-op|completed|-|7|{}",
                  "read-op|failed|AI_OPERATION_INTERRUPTED|1700000123456|{\"calls\":1,\"outcome\":\"interrupted\"}",
                  "write-op|failed|AI_OPERATION_INTERRUPTED|1700000123456|{\"calls\":2}"}));
  // A streaming message becomes cancelled, but an error it already has is kept: m2 still says HTTP
  // 500, and only m1, which had none, gets AI_STREAM_INTERRUPTED. The completed m3 keeps its old
  // update time of 1.
  EXPECT_EQ(query_rows(writer(), "SELECT id,status,COALESCE(error_message,'-'),updated_at_ms FROM ai_assistant_messages ORDER BY id"),
            (Rows{"m1|cancelled|AI_STREAM_INTERRUPTED|1700000123456", "m2|cancelled|HTTP 500|1700000123456",
                  "m3|completed|-|1"}));
  // Both tables had a row before the open. They describe a write in progress, so a row left by an
  // ended process must not apply to the next write.
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_write_context"), 0);
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_write_scope"), 0);
  // Write operations' fingerprints are kept as request receipts.
  EXPECT_EQ(query_rows(writer(), "SELECT id, fingerprint FROM ai_request_receipts ORDER BY id"),
            (Rows{"done-op|fp3", "write-op|fp2"}));
}

TEST_F(MigrationTest, ReopeningInTheRunningProcessCanKeepLiveWork) {
  exec_batch(writer(),
             "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES('live','t','T','edit','fp',5,'running');"
             "INSERT INTO ai_assistant_conversations(id,created_at_ms,updated_at_ms) VALUES('c',1,1);"
             "INSERT INTO ai_assistant_messages(id,conversation_pk,ordinal,role,status,created_at_ms,updated_at_ms) "
             "VALUES('m',1,0,'assistant','streaming',1,1);"
             "INSERT INTO ai_write_context VALUES(1,NULL,'manual','[]',0);");
  StorageOpenOptions options;
  // Needed when the same process opens the store again while its own operations and streams are
  // still under way. The default would mark them failed or cancelled, as the test above shows.
  options.repair_interrupted_ai_work = false;
  reopen(options);
  // The missing end time matters as much as the state: the operation is still open and can be
  // finished normally later.
  EXPECT_EQ(query_rows(writer(), "SELECT state, ended_at_ms IS NULL FROM ai_operations"), Rows{"running|1"});
  EXPECT_EQ(query_rows(writer(), "SELECT status FROM ai_assistant_messages"), Rows{"streaming"});
  // The leftover context is cleared either way.
  EXPECT_EQ(query_i64(writer(), "SELECT COUNT(*) FROM ai_write_context"), 0);
}

TEST_F(MigrationTest, OlderChangeRowsAreFilledAndUnbookedGroupChangesSuperseded) {
  // The five changes differ in what ties them to a group. Row g is a group change without label or
  // bundle, a is an archive change inside a group bundle, and b is an archive change of a single
  // record. Row k is a group change with an entry in ai_group_revisions, which g and a lack, and d
  // is already confirmed.
  exec_batch(writer(),
             "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES('op','t','T','edit','fp',5,'completed');"
             "INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
             "after_json,status,undo_retained,sequence) VALUES"
             "('g','op','ocr','r1','group','group','','','null','null','pending',0,1),"
             "('a','op','ocr','r1','archive','archive','group:x','L','null','null','pending',0,2),"
             "('b','op','ocr','r2','archive','archive','archive:r2','L','null','null','pending',0,3),"
             "('k','op','ocr','r3','group','group','group:y','L','null','null','pending',0,4),"
             "('d','op','ocr','r4','text','text','text:r4','L','null','null','confirmed',1,5);"
             "INSERT INTO ai_group_revisions VALUES('k','ocr','y',NULL);");
  reopen();
  // For g, the empty label becomes the record id r1 and the bundle becomes group:r1. Rows g and a
  // have no group revision, so they are superseded and given a resolution time. The pending b and
  // k stay pending and their undo_retained goes from 0 to 1, while the confirmed d keeps the 1 it
  // had.
  EXPECT_EQ(query_rows(writer(), "SELECT id,label,bundle_id,status,COALESCE(reason,'-'),undo_retained,"
                                 "resolved_at_ms IS NOT NULL FROM ai_changes ORDER BY sequence"),
            (Rows{"g|r1|group:r1|superseded|later_history_upgrade|0|1", "a|L|group:x|superseded|later_history_upgrade|0|1",
                  "b|L|archive:r2|pending|-|1|0", "k|L|group:y|pending|-|1|0", "d|L|text:r4|confirmed|-|1|0"}));
  // A completed operation without an end time takes its creation time, here 5, and not the time of
  // the open.
  EXPECT_EQ(query_i64(writer(), "SELECT ended_at_ms FROM ai_operations"), 5);
}

TEST_F(MigrationTest, UndoRetentionOfAVersionWithoutItIsReset) {
  auto storage = reopen_after([](db::Connection& conn) {
    // The flags are set the wrong way round on purpose: the confirmed change has 1 and the pending
    // one 0. The trigger is then replaced by one of the same name whose SQL does not mention
    // undo_retained, as a version without that column's rules would have left it.
    exec_batch(conn,
               "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
               "VALUES('op','t','T','edit','fp',5,'completed');"
               "INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
               "after_json,status,undo_retained,sequence) VALUES"
               "('c','op','ocr','r','text','text','text:r','L','null','null','confirmed',1,1),"
               "('p','op','ocr','r','text','text','text:r','L','null','null','pending',0,2);"
               "DROP TRIGGER ai_receipt_release_assets;"
               "CREATE TRIGGER ai_receipt_release_assets AFTER UPDATE OF status ON ai_changes BEGIN SELECT 1; END;");
  });
  ASSERT_TRUE(storage);
  // The confirmed change loses its flag and the pending one gains it. In the test above the
  // trigger was intact and the confirmed row d kept its 1, so this reset depends on the old
  // trigger being found.
  EXPECT_EQ(query_rows(storage->writer().conn, "SELECT id, undo_retained FROM ai_changes ORDER BY id"),
            (Rows{"c|0", "p|1"}));
  // The open also has to put the current trigger back. Otherwise the next open would take the
  // store for an old one again and repeat the reset.
  EXPECT_NE(query_text(storage->writer().conn,
                       "SELECT sql FROM sqlite_schema WHERE name='ai_receipt_release_assets'").find("undo_retained"),
            std::string::npos);
}

// The triggers the open keeps up to date itself, each family in the order of the file (triggers of
// one table fire in that order; the two families share no table).
constexpr const char* kOwnTriggers =
    "SELECT name, sql FROM sqlite_schema WHERE type='trigger' AND (name LIKE 'ai\\_receipt\\_%' ESCAPE '\\' OR "
    "name LIKE 'ai\\_content\\_%' ESCAPE '\\') ORDER BY name LIKE 'ai\\_content\\_%' ESCAPE '\\', rowid";

TEST_F(MigrationTest, AnOpenOfAnUpToDateStoreWritesNothing) {
  // Rows that every open's repairs look at, none of them needing one once an open has run.
  exec_batch(writer(),
             "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,ended_at_ms,state) "
             "VALUES('op','t','T','edit','fp',5,6,'completed');"
             "INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
             "after_json,status,undo_retained,sequence) VALUES"
             "('p','op','ocr','r','text','text','text:r','L','null','null','pending',0,1),"
             "('c','op','ocr','r','text','text','text:r','L','null','null','confirmed',0,2);"
             "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,created_at_ms,updated_at_ms) "
             "VALUES('r',1,'text',1,1,1);"
             "INSERT INTO tags(id,name,name_key) VALUES('t','a','a');"
             "INSERT INTO ocr_record_tags(record_pk,tag_pk) SELECT record_pk,tag_pk FROM ocr_records,tags;"
             "INSERT INTO content_groups(id,name,created_at_ms) VALUES('g','G',1);"
             "INSERT INTO content_group_members(kind,record_id,group_id,position) VALUES('ocr','r','g',0);");
  // This open may still write: the pending change was inserted with undo_retained 0 and has to
  // become 1. Only the open after it is expected to find nothing to do.
  reopen();
  storage_.reset();

  // Stays open across the next open of the store. SQLite's data_version tells one connection
  // whether another has committed a change since, and its values can be compared only when they
  // are read on the same connection.
  db::Connection outside = raw_connection(dir_);
  const auto schema_version = query_i64(outside, "PRAGMA schema_version");
  const auto data_version = query_i64(outside, "PRAGMA data_version");
  // The rowid is part of the list, so a trigger dropped and made again with the same SQL would
  // still show as a difference.
  const Rows triggers = query_rows(outside, "SELECT rowid, name, sql FROM sqlite_schema WHERE type='trigger' ORDER BY rowid");
  // Keeps the later comparison from passing on an empty or nearly empty list.
  ASSERT_GT(triggers.size(), 150u);
  storage_ = open_or_fail(dir_);
  ASSERT_TRUE(storage_);
  // No commit of the open changed the file: not its schema, not a row.
  EXPECT_EQ(query_i64(outside, "PRAGMA data_version"), data_version);
  EXPECT_EQ(query_i64(outside, "PRAGMA schema_version"), schema_version);
  EXPECT_EQ(query_rows(outside, "SELECT rowid, name, sql FROM sqlite_schema WHERE type='trigger' ORDER BY rowid"),
            triggers);
  EXPECT_EQ(query_rows(writer(), "SELECT id, undo_retained FROM ai_changes ORDER BY id"), (Rows{"c|0", "p|1"}));
}

TEST_F(MigrationTest, CaptureTriggersThatDifferFromThisBuildAreSetRight) {
  // Taken from the store before any damage, as the state that every repair has to restore. The
  // query sorts by rowid but does not return it, so the triggers' order counts while their actual
  // rowids may change.
  const Rows fresh = query_rows(writer(), kOwnTriggers);
  // The exact SQL is needed for the last case, where the trigger comes back with the same text and
  // only its place in the order is wrong.
  const std::string tag_removed =
      query_text(writer(), "SELECT sql FROM sqlite_schema WHERE name='ai_receipt_tag_removed'");
  struct Damage {
    const char* what;
    std::string sql;
  };
  const Damage damages[] = {
      {"a capture trigger dropped", "DROP TRIGGER ai_receipt_tags_created"},
      {"a content group capture trigger dropped", "DROP TRIGGER ai_content_receipt_native_group_ocr_insert"},
      {"a capture trigger altered",
       "DROP TRIGGER ai_receipt_paste_items_favorite; CREATE TRIGGER ai_receipt_paste_items_favorite AFTER UPDATE "
       "ON paste_items BEGIN SELECT 1; END"},
      {"a guard altered",
       "DROP TRIGGER ai_content_group_metadata; CREATE TRIGGER ai_content_group_metadata BEFORE UPDATE ON "
       "content_groups BEGIN SELECT 1; END"},
      {"a capture trigger this build does not make",
       "CREATE TRIGGER ai_receipt_obsolete AFTER INSERT ON tags BEGIN SELECT 1; END"},
      {"the same trigger made again, out of its order",
       "DROP TRIGGER ai_receipt_tag_removed; " + tag_removed},
  };
  for (const Damage& damage : damages) {
    // Each damage is applied to the store repaired in the round before, so the cases build on one
    // another. The result goes into storage_, which writer() reads in the next line.
    storage_ = reopen_after([&](db::Connection& conn) { exec_batch(conn, damage.sql); });
    ASSERT_TRUE(storage_) << damage.what;
    EXPECT_EQ(query_rows(writer(), kOwnTriggers), fresh) << damage.what;
  }
}

TEST_F(MigrationTest, OlderLayoutsAreMovedAndMissingColumnsAdded) {
  auto storage = reopen_after([](db::Connection& conn) {
    // The old switch is stored as 0 although its column defaults to 1, and the row in
    // source_app_tag_settings is deleted. A 0 found there after the open can then only have been
    // carried over from the old column.
    exec_batch(conn,
               // The auto-tag switch of an older version lived in source_app_settings.
               "DROP TABLE source_app_settings;"
               "CREATE TABLE source_app_settings(singleton INTEGER PRIMARY KEY CHECK(singleton=1), enabled INTEGER "
               "NOT NULL CHECK(enabled IN (0,1)), auto_tag_enabled INTEGER NOT NULL DEFAULT 1) STRICT;"
               "INSERT INTO source_app_settings VALUES(1,1,0);"
               "DELETE FROM source_app_tag_settings;"
               // Older source_apps and ai tables without their later columns.
               "DROP TABLE source_app_tags; DROP TABLE source_app_records; DROP TABLE source_apps;"
               "CREATE TABLE source_apps(id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, platform TEXT "
               "NOT NULL, last_seen_at INTEGER, excluded INTEGER NOT NULL DEFAULT 0, allow_inferred INTEGER NOT NULL "
               "DEFAULT 0, row_version INTEGER NOT NULL DEFAULT 1) STRICT;"
               "INSERT INTO source_apps(id,name,path,platform) VALUES('a','A','/a','linux');"
               "DROP TABLE ai_write_context;"
               "CREATE TABLE ai_write_context(singleton INTEGER PRIMARY KEY CHECK(singleton=1), operation_id TEXT, "
               "source TEXT NOT NULL, approved_json TEXT NOT NULL);");
  });
  ASSERT_TRUE(storage);
  const auto& w = storage->writer().conn;
  // The row reads 1|0, singleton and the moved switch. The old table must then have lost its
  // auto_tag_enabled column and kept the other two.
  EXPECT_EQ(query_rows(w, "SELECT * FROM source_app_tag_settings"), Rows{"1|0"});
  EXPECT_EQ(query_rows(w, "SELECT name FROM pragma_table_info('source_app_settings')"), (Rows{"singleton", "enabled"}));
  // The application row survives the change of layout. Of the added columns, inference_confirmed
  // starts at 0 and last_evidence at NULL.
  EXPECT_EQ(query_rows(w, "SELECT id, inference_confirmed, last_evidence IS NULL FROM source_apps"), Rows{"a|0|1"});
  // Sorted by column position: sequence_start comes last, after the four columns that the old
  // table had.
  EXPECT_EQ(query_rows(w, "SELECT name FROM pragma_table_info('ai_write_context') ORDER BY cid"),
            (Rows{"singleton", "operation_id", "source", "approved_json", "sequence_start"}));
  // The write path works on the migrated table.
  EXPECT_TRUE(run_write_transaction(*storage, [](db::Connection&) -> Result<Unit, StorageError> { return Unit{}; }).ok());
}

TEST_F(MigrationTest, AViewInPlaceOfAnEditTableFailsTheOpenAndChangesNothing) {
  storage_.reset();
  {
    auto conn = raw_connection(dir_);
    // The privacy checks table is dropped along with the versions table, and a running operation
    // is added. Each leaves something that a partly completed open would change: a table made
    // again, or an operation marked as interrupted.
    exec_batch(conn, "DROP TABLE paste_text_privacy_checks; DROP TABLE paste_text_versions;"
                     "CREATE VIEW paste_text_versions AS SELECT 1 AS id;"
                     "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                     "VALUES('live','t','T','edit','fp',5,'running');");
  }
  const std::string before = testing::read_file(dir_ / kDatabaseFileName);
  auto r = open_storage(dir_);
  ASSERT_FALSE(r.ok());
  // The whole sentence is compared, so the open must fail for this reason and not over some other
  // damage to the file.
  EXPECT_EQ(r.error().display(), "数据完整性检查失败：paste edit history schema is not a table");
  auto conn = raw_connection(dir_);
  // Without a failed open, this operation would now be failed, as in the tests of interrupted
  // work. Still running means that no repair was kept.
  EXPECT_EQ(query_text(conn, "SELECT state FROM ai_operations"), "running");
  EXPECT_EQ(query_text(conn, "SELECT type FROM sqlite_schema WHERE name='paste_text_versions'"), "view");
  // The dropped table must not come back either: tables made before the failure was noticed may
  // not stay in the file.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name='paste_text_privacy_checks'"), 0);
}

// Every column that points at a stored file leads an index: counting a file's references and the
// foreign-key check on deleting a file row would otherwise read every record of a large library.
TEST_F(MigrationTest, EveryReferenceToAStoredFileIsIndexed) {
  auto& w = writer();
  // The tables are read from the schema itself, so a table added later is checked without changing
  // this test.
  const Rows tables = query_rows(w, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  std::size_t references = 0;
  for (const std::string& table : tables) {
    const Rows columns = query_rows(
        w, fmt::format("SELECT \"from\" FROM pragma_foreign_key_list('{}') WHERE \"table\" = 'asset_files'", table));
    for (const std::string& column : columns) {
      ++references;
      // Looks at the first column, seqno 0, of each index on the table. A column that comes second
      // in an index does not count, since such an index cannot serve a search by that column
      // alone. The count must be exactly 1, so a second index that starts with the same column
      // fails too.
      EXPECT_EQ(query_i64(w, fmt::format("SELECT count(*) FROM pragma_index_list('{0}') AS l "
                                         "WHERE (SELECT name FROM pragma_index_info(l.name) WHERE seqno = 0) = '{1}'",
                                         table, column)),
                1)
          << table << "." << column;
    }
  }
  // The record tables, annotations, PDF projects, AI history and the file's own bookkeeping.
  EXPECT_GE(references, 9u);
}

TEST_F(MigrationTest, TablesOfTheMigrationsBehaveAsDescribed) {
  auto& w = writer();
  // Notes, activity and group membership go with their record, per kind.
  const auto file = store_test::insert_asset_file(w, "assets/x");
  // Both records have the id "same" on purpose, so that the triggers have to match on kind as well
  // as on id.
  exec_batch(w, "INSERT INTO ocr_records(id,timestamp_ms,sort_key,created_at_ms,updated_at_ms,archived_month) "
                "VALUES('same',11,1,1,1,'2025-01');"
                "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms) VALUES('same','/p','p',1,33);"
                "INSERT INTO record_notes VALUES('ocr','same','note',1,1),('path_ref','same','n',1,1);"
                "INSERT INTO content_groups(id,name) VALUES('g','G');"
                "INSERT INTO content_group_members VALUES('ocr','same','g',0),('path_ref','same','g',1);");
  // Nothing was inserted into record_activity here; its rows appear with the records. The creation
  // time is timestamp_ms, 11, for the ocr record, and created_at_ms, 33, for the file reference.
  EXPECT_EQ(query_rows(w, "SELECT kind,record_id,created_at_ms,COALESCE(restored_at_ms,'-'),restore_order "
                          "FROM record_activity ORDER BY kind"),
            (Rows{"ocr|same|11|-|0", "path_ref|same|33|-|0"}));
  // Restoring from the archive stamps the activity row.
  exec(w, "UPDATE ocr_records SET archived_month=NULL WHERE id='same'");
  // The time is only checked to be above zero, while restore_order has gone from 0 to exactly 1.
  EXPECT_EQ(query_rows(w, "SELECT restored_at_ms > 0, restore_order FROM record_activity WHERE kind='ocr'"),
            Rows{"1|1"});
  exec(w, "DELETE FROM ocr_records WHERE id='same'");
  // Only the ocr rows go. The file reference with the same id keeps its note, activity and group
  // membership.
  EXPECT_EQ(query_rows(w, "SELECT kind FROM record_notes"), Rows{"path_ref"});
  EXPECT_EQ(query_rows(w, "SELECT kind FROM record_activity"), Rows{"path_ref"});
  EXPECT_EQ(query_rows(w, "SELECT kind FROM content_group_members"), Rows{"path_ref"});

  // Source applications: the main switch raises every integration's revision on a real change.
  exec_batch(w, "UPDATE source_app_settings SET enabled=0; UPDATE source_app_settings SET enabled=1;"
                "UPDATE source_app_settings SET enabled=1;");
  // Three updates but two changes: 1 to 0 and 0 to 1 count, and setting 1 over 1 does not, so the
  // revision is 2.
  EXPECT_EQ(query_i64(w, "SELECT revision FROM source_app_integrations WHERE id='handy'"), 2);
  // Paste text edits: a text change drops the chosen version.
  exec_batch(w, "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) "
                "VALUES('p','text','a'," + std::to_string(file) + ",'f',1);"
                "INSERT INTO paste_text_edits(item_pk,selected_version_id) VALUES(1,'v1');"
                "UPDATE paste_items SET text_content='a';");
  // The update wrote the same text 'a' again, so the revision stays 0 and the chosen version v1 is
  // kept.
  EXPECT_EQ(query_rows(w, "SELECT revision, COALESCE(selected_version_id,'-') FROM paste_text_edits"), Rows{"0|v1"});
  exec(w, "UPDATE paste_items SET text_content='b'");
  // From 'a' to 'b' is a real change: the revision goes to 1 and the selected version becomes
  // NULL, shown as a dash.
  EXPECT_EQ(query_rows(w, "SELECT revision, COALESCE(selected_version_id,'-') FROM paste_text_edits"), Rows{"1|-"});
  // Constraints of the migrated tables.
  EXPECT_FALSE(w.execute("INSERT INTO content_preferences VALUES(1,'[]','grid')").ok());
  EXPECT_FALSE(w.execute("INSERT INTO content_groups(id,name,legacy_kind) VALUES('x','X','ocr')").ok());
  EXPECT_FALSE(w.execute("INSERT INTO ai_cleanup_suggestions VALUES('path_ref','x','r','v','suggested',1)").ok());
  // This row has key 2 and an empty source, where the rows accepted in the tests above have key 1
  // and the source 'manual'.
  EXPECT_FALSE(w.execute("INSERT INTO ai_write_context VALUES(2,NULL,'','[]',0)").ok());
  EXPECT_FALSE(w.execute("INSERT INTO ai_assistant_messages(id,conversation_pk,ordinal,role,created_at_ms,updated_at_ms) "
                         "VALUES('m',1,0,'system',1,1)").ok());
}

}  // namespace
}  // namespace tova
