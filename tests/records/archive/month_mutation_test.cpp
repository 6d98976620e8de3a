// The two archive-month commands through a dispatcher over a scratch store: what a call takes out,
// brings back and writes, what a failing call leaves behind, and which image and backup files it
// accepts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/archive/commands.h"
#include "records/command_fixture.h"
#include "records/history/record_services.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/tag_edit.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// Runs the month commands in this process against a fresh store for each test, with helpers that
// read the result back by SQL, put files in the data folder and build record JSON.
class MonthMutationTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    // The hook is set through a free function, not on the store, so it has to be in place before a
    // command runs and is cleared again in TearDown.
    install_record_tag_edit_hook();
    start_dispatcher(store_, register_archive_month_commands);
  }
  void TearDown() override {
    RecordCommandTest<>::TearDown();
    set_record_tag_edit_hook(nullptr);
  }

  std::int64_t count(const std::string& sql) { return store_.query_i64(sql); }
  // First column of the first row as text. A query without a row fails the test and gives an empty
  // string, so the caller's comparison still runs.
  std::string text(const std::string& sql) {
    auto conn = lock_read_connection(store_.storage());
    EXPECT_TRUE(conn);
    auto v = (*conn)->query_optional<std::string>(sql, {}, [](const db::Statement& s) { return s.get_text(0); });
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : std::string();
  }
  // A file under the data folder, by its relative path.
  fs::path put(const std::string& relative, const std::string& content) {
    const fs::path path = store_.data_dir() / relative;
    fs::create_directories(path.parent_path());
    write_file(path, content);
    return path;
  }
  // A reference as the UI sends it. `extra` is spliced in before the closing brace and so has to
  // begin with a comma. The archiveMonth of "x" is no valid month: stored rows take their month
  // from the call, not from the record.
  static std::string ref(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","original_path":"/files/)" + id +
           R"(","filename":"f","size":3,"created_at":7,"timestamp":7,"exists":false,"archiveMonth":"x")" + extra +
           "}";
  }
  // The image counterpart; `extra` follows the same rule. The text differs from the stored
  // "stored", which shows later whether a restore used the sent record or the row.
  static std::string image(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","timestamp":5,"result":"text )" + id + R"(")" + extra + "}";
  }

  SeedStore store_;
};

TEST_F(MonthMutationTest, FailingLastUpsertUndoesTheCallAndRegistersNothing) {
  // One record for each way in: "out" is archived in the month and will be removed, "back" is
  // deleted and archived in another month and will be restored, "gone" is the reference to remove.
  store_.add_image({.id = "out", .result = "stored", .archived_month = std::string("2024-05")});
  store_.add_image({.id = "back", .result = "stored", .archived_month = std::string("2023-01"), .deleted_at_ms = 9});
  store_.add_path_ref({.id = "gone", .archived_month = std::string("2024-05")});
  put("assets/img/a.png", "image bytes");
  put("assets/backups/b.bin", "backup bytes");
  const std::int64_t assets_before = count("SELECT count(*) FROM asset_files");

  // Two versions share the id "v", which is refused. The record goes last in upsertRecords, behind
  // a removal, a restore and a good insert that the failure has to undo.
  const std::string bad_image = image("bad", R"(,"versions":[{"id":"v","timestamp":1},{"id":"v","timestamp":2}])");
  // Left open after a comma, so the same text can be closed with the bad record now and without it
  // further down.
  const std::string history_call = R"({"month":"2024-05","removeIds":["out"],"restoreRecords":[)" + image("back") +
                                   R"(],"upsertRecords":[)" + image("new", R"(,"imagePath":"assets/img/a.png")") + ",";
  EXPECT_EQ(fails("mutate_history_archive", history_call + bad_image + "]}"),
            "数据格式错误：图片处理记录 bad 包含空或重复 version id");
  const std::string refs_call = R"({"month":"2024-05","removeIds":["gone"],"restoreRecords":[)" + ref("r1") +
                                R"(],"upsertRecords":[)" + ref("r2", R"(,"backup_path":"assets/backups/b.bin")") + ",";
  // The size is 2^63, one more than the largest SQLite INTEGER. The refusal is the storage limit's
  // own text, not an argument decoding error.
  EXPECT_EQ(fails("mutate_path_ref_archive", refs_call + R"({"id":"r3","original_path":"/x","filename":"f",)"
                                                         R"("size":9223372036854775808,"created_at":1,"timestamp":1,)"
                                                         R"("exists":true,"archiveMonth":"2024-05"}]})"),
            "数据格式错误：文件引用 size 超出 SQLite INTEGER");

  // Nothing of either call may remain: "out" is still live, "back" still carries its deletion
  // time, and of the four reference ids only "gone" has a row.
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE id='out' AND deleted_at_ms IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE id='back' AND deleted_at_ms = 9"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE id IN ('new','bad')"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM path_references WHERE id IN ('gone','r1','r2','r3')"), 1);
  // The files named by the good records were not left registered either, although they exist on
  // disk.
  EXPECT_EQ(count("SELECT count(*) FROM asset_files"), assets_before);

  // The same calls without the failing record: the removed copy as it was, the restored record with
  // its stored text, the new one with its image registered.
  const std::string done = ok("mutate_history_archive", history_call.substr(0, history_call.size() - 1) + "]}");
  // The copy returned to the caller shows the row before its removal, at row version 1; the stored
  // row below is at 2.
  EXPECT_NE(done.find(R"({"removed":[{"id":"out",)"), std::string::npos) << done;
  EXPECT_NE(done.find(R"("rowVersion":1,"archiveMonth":"2024-05")"), std::string::npos) << done;
  // An image is removed by marking it deleted, not by deleting its row. The batch id contains the
  // process id, and the dispatcher runs in the test's own process, so getpid() gives the same
  // number.
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE id='out' AND deleted_at_ms IS NOT NULL AND row_version=2 "
                  "AND delete_batch_id LIKE 'archive-mutation-" +
                  std::to_string(::getpid()) + "-%'"),
            1);
  // Restoring revives the stored row and moves it from 2023-01 to the month of the call, but keeps
  // its own text instead of the "text back" that was sent.
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records WHERE id='back' AND deleted_at_ms IS NULL "
                  "AND archived_month='2024-05' AND result='stored'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records r JOIN asset_files f ON f.asset_file_pk=r.image_asset_file_pk "
                  "WHERE r.id='new' AND r.archived_month='2024-05' AND f.managed_path='assets/img/a.png'"),
            1);
  // Only a.png was added; b.bin belongs to the reference call, which is not repeated.
  EXPECT_EQ(count("SELECT count(*) FROM asset_files"), assets_before + 1);
}

TEST_F(MonthMutationTest, RemovedBackupIsRetainedAndItsCopyRestoresTheReference) {
  // The original path does not exist, so the backup is the only file this reference has left.
  const std::int64_t backup = store_.add_managed_file("assets/backups/kept.bin", "kept");
  store_.add_path_ref({.id = "lan", .original_path = "/nowhere/lan", .created_at_ms = 40,
                       .archived_month = std::string("2024-05"), .unknown_json = R"({"lanSyncReceived":true})"});
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = 'lan'", {db::SqlValue(backup)});
  store_.add_path_ref({.id = "other-month", .archived_month = std::string("2024-04")});
  store_.add_path_ref({.id = "active"});

  // Only "lan" qualifies. Its second mention adds no second copy, and ids that are in another
  // month, active or unknown are passed over without an error.
  auto removed = call("mutate_path_ref_archive",
                      R"({"month":"2024-05","removeIds":["lan","lan","other-month","active","none"],)"
                      R"("restoreRecords":[],"upsertRecords":[]})");
  ASSERT_TRUE(removed) << removed.error().text();
  const auto& list = removed->get("removed")->as_array();
  ASSERT_EQ(list.size(), 1u);
  const json::Value& copy = list[0];
  const std::string backup_path = (store_.data_dir() / "assets/backups/kept.bin").string();
  // The store keeps the backup's path relative to the data folder, but the copy carries it in
  // full, so sending the copy back also tests the way from a full path to the stored file.
  EXPECT_EQ(copy.get("backup_path")->as_string(), backup_path);
  // A LAN-received reference is present by its backup.
  EXPECT_TRUE(copy.get("exists")->as_bool());
  // A reference has no time of its own besides its creation, so timestamp repeats created_at_ms.
  EXPECT_EQ(copy.get("timestamp")->as_uint(), 40u);
  EXPECT_EQ(count("SELECT count(*) FROM path_references WHERE id IN ('other-month','active')"), 2);
  // With its reference removed, the backup would have nothing pointing to it; the retained reason
  // stays on its row and records why it is kept.
  EXPECT_EQ(text("SELECT retained_reason FROM asset_files WHERE asset_file_pk = " + std::to_string(backup)),
            "path_reference_archive_removed");

  // The returned copy, sent back, puts the reference back with its backup.
  ok("mutate_path_ref_archive",
     R"({"month":"2024-05","removeIds":[],"restoreRecords":[)" + json::to_compact(copy) + R"(],"upsertRecords":[]})");
  // The full path is resolved to the existing file row and linked by key, which is why the
  // backup_path column stays NULL.
  EXPECT_EQ(count("SELECT count(*) FROM path_references p JOIN asset_files f "
                  "ON f.asset_file_pk = p.backup_asset_file_pk WHERE p.id='lan' AND p.archived_month='2024-05' "
                  "AND p.backup_path IS NULL AND f.managed_path='assets/backups/kept.bin'"),
            1);
  // The flag left the store as a plain field of the copy and has to be written back into
  // unknown_json.
  EXPECT_EQ(count("SELECT count(*) FROM path_references WHERE id='lan' AND "
                  "json_extract(unknown_json,'$.lanSyncReceived') = 1"),
            1);
}

TEST_F(MonthMutationTest, OverwrittenActiveReferenceKeepsTagsAndFlags) {
  // The stored JSON mixes a collection flag, a favourite time and a member the call never
  // mentions, so the overwrite shows what is merged, removed and left alone.
  const std::int64_t pk = store_.add_path_ref(
      {.id = "act", .unknown_json = R"({"clipboard_collection_manual":true,"favoriteAtMs":5,"privacy":"kept"})"});
  const std::int64_t backup = store_.add_managed_file("assets/backups/old.bin", "old");
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE id = 'act'", {db::SqlValue(backup)});
  store_.tag("path_ref", pk, store_.add_tag("t1", "Work"));
  store_.add_tag("t2", "Other");
  store_.add_path_ref({.id = "stay", .original_path = "/kept"});
  put("assets/backups/skip.bin", "skipped");

  // One call covers three outcomes: "fresh" is new and inserted, "stay" is already stored and so
  // skipped as a restore, and "act" is overwritten as an upsert although it was not archived
  // before.
  ok("mutate_path_ref_archive",
     R"({"month":"2024-05","removeIds":[],"restoreRecords":[)" + ref("fresh", R"(,"tagIds":["t2"],)"
                                                                   R"("clipboardCollected":true,"favoritedAt":0)") +
         "," + ref("stay", R"(,"backup_path":"assets/backups/skip.bin")") + R"(],"upsertRecords":[)" +
         ref("act", R"(,"tagIds":["t2"],"lanTransferReceived":true,"favoritedAt":null)") + "]}");

  // The sent record names no backup, and an upsert takes that literally: the old link is cleared
  // along with the new path and size being written.
  EXPECT_EQ(count("SELECT count(*) FROM path_references WHERE id='act' AND archived_month='2024-05' "
                  "AND original_path='/files/act' AND byte_size=3 AND backup_asset_file_pk IS NULL"),
            1);
  // The null favoritedAt removes favoriteAtMs, and lanTransferReceived sets both LAN flags. The
  // collection flag and "privacy" survive because the record does not send them.
  EXPECT_EQ(text("SELECT unknown_json FROM path_references WHERE id='act'"),
            R"({"clipboard_collection_manual":true,"privacy":"kept","lanSyncReceived":true,"lanTransferReceived":true})");
  // An overwritten reference keeps t1 and ignores the t2 it was sent; tag ids in a record count
  // only when it is inserted.
  EXPECT_EQ(text("SELECT group_concat(t.id) FROM path_reference_tags l JOIN tags t ON t.tag_pk=l.tag_pk "
                 "WHERE l.path_ref_pk=" +
                 std::to_string(pk)),
            "t1");
  // A restored record whose id is stored is skipped, and its backup is not registered.
  EXPECT_EQ(count("SELECT count(*) FROM path_references WHERE id='stay' AND original_path='/kept' "
                  "AND archived_month IS NULL AND backup_asset_file_pk IS NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM asset_files WHERE managed_path='assets/backups/skip.bin'"), 0);
  // An inserted record takes its tags and its collection time.
  EXPECT_EQ(text("SELECT unknown_json FROM path_references WHERE id='fresh'"),
            R"({"clipboard_collection":{"collected_at_ms":7}})");
  EXPECT_EQ(count("SELECT count(*) FROM path_reference_tags l JOIN path_references p USING(path_ref_pk) "
                  "JOIN tags t ON t.tag_pk=l.tag_pk WHERE p.id='fresh' AND t.id='t2'"),
            1);
}

TEST_F(MonthMutationTest, OnlyFilesUnderAssetsOrAlreadyNamedBecomeAssets) {
  // Two files outside the data folder that differ in one point: named.png already has a file row
  // in the store, loose.png has none.
  ScratchDir outside;
  write_file(outside.path() / "loose.png", "loose");
  write_file(outside.path() / "named.png", "named");
  store_.add_asset_file({.external_path = (outside.path() / "named.png").string()});
  put("assets/ok.png", "ok");
  fs::create_directories(store_.data_dir() / "assets/folder");
  // The link lies inside assets but leads to the database, so a check of the written path alone
  // would accept it.
  fs::create_symlink(store_.data_dir() / kDatabaseFileName, store_.data_dir() / "assets/db-link.png");
  const std::string database = (store_.data_dir() / kDatabaseFileName).string();

  struct Case {
    std::string path;
    bool accepted;
  };
  // The database is tried by full path, by bare name, through the link and through "..", since
  // each could slip past a simple prefix check. A folder and an empty path are refused too, as
  // neither names a file.
  const std::vector<Case> cases = {
      {database, false},
      {kDatabaseFileName, false},
      {"assets/db-link.png", false},
      {"assets/folder", false},
      {"assets/../" + std::string(kDatabaseFileName), false},
      {(outside.path() / "loose.png").string(), false},
      {"", false},
      {"assets/ok.png", true},
      {(outside.path() / "named.png").string(), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each path goes through both commands, as an image and as a backup, because the same rule has
    // to hold for the two fields. Every attempt uses a new id, so an earlier accepted record
    // cannot satisfy a later count.
    for (const bool history : {true, false}) {
      SCOPED_TRACE(c.path + (history ? " image" : " backup"));
      const std::string id = "r" + std::to_string(++n);
      const std::string file = R"(")" + c.path + R"(")";
      const std::string record = history ? image(id, R"(,"imagePath":)" + file) : ref(id, R"(,"backup_path":)" + file);
      const std::string args = R"({"month":"2024-05","removeIds":[],"restoreRecords":[],"upsertRecords":[)" + record +
                               "]}";
      const std::int64_t assets_before = count("SELECT count(*) FROM asset_files");
      auto r = call(history ? "mutate_history_archive" : "mutate_path_ref_archive", args);
      const std::string table = history ? "ocr_records" : "path_references";
      if (c.accepted) {
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE id='" + id + "'"), 1);
      } else {
        ASSERT_FALSE(r);
        // The text speaks of an image path for backups as well, and repeats the path exactly as it
        // was sent.
        EXPECT_EQ(r.error().text(), "数据格式错误：图片路径必须位于数据目录的 assets 文件夹内：" + c.path);
        EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE id='" + id + "'"), 0);
        // Refused files must leave neither a record nor a file row behind.
        EXPECT_EQ(count("SELECT count(*) FROM asset_files"), assets_before);
      }
    }
  }
}

TEST_F(MonthMutationTest, RefusalsBeforeAnyWork) {
  struct Case {
    std::string args;
    std::string text;
  };
  // The month is not trimmed, so a leading space refuses it. Record ids made only of white space
  // count as empty, including the ideographic space U+3000. Ids must also be unique across the
  // restore and upsert lists together, not only within one of them.
  const std::vector<Case> cases = {
      {R"({"month":"2024-13","removeIds":[],"restoreRecords":[],"upsertRecords":[]})",
       "数据格式错误：无效的归档月份：2024-13"},
      {R"({"month":" 2024-05","removeIds":[],"restoreRecords":[],"upsertRecords":[]})",
       "数据格式错误：无效的归档月份： 2024-05"},
      {R"({"month":"2024-05","removeIds":[],"restoreRecords":[{"id":" \u3000","timestamp":1}],"upsertRecords":[]})",
       "数据格式错误：archive mutation 记录 id 不能为空"},
      {R"({"month":"2024-05","removeIds":[],"restoreRecords":[{"id":"a","timestamp":1}],)"
       R"("upsertRecords":[{"id":"a ","timestamp":1},{"id":"a","timestamp":1}]})",
       "数据格式错误：archive mutation 包含重复 id：a"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("mutate_history_archive", c.args), c.text) << c.args;
  EXPECT_EQ(count("SELECT count(*) FROM ocr_records"), 0);

  // A record the description refuses fails the decoding, naming the type.
  for (const char* bad : {R"([5])", R"([{"id":"a"}])", R"([{"id":"a","original_path":"/a","filename":"f","size":-1,)"
                                                        R"("created_at":1,"timestamp":1,"exists":true,"archiveMonth":"m"}])"}) {
    // The three bad lists hold a number in place of a record, a record without its required fields
    // and a negative size. The error has to name the argument so the caller can tell which list
    // was at fault.
    auto r = call("mutate_path_ref_archive",
                  std::string(R"({"month":"2024-05","removeIds":[],"upsertRecords":[],"restoreRecords":)") + bad + "}");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("restoreRecords"), std::string::npos) << r.error().text();
  }
  auto typed = call("mutate_path_ref_archive",
                    R"({"month":"2024-05","removeIds":[],"upsertRecords":[],"restoreRecords":[5]})");
  ASSERT_FALSE(typed);
  // For a value of the wrong shape the text also names the expected record type.
  EXPECT_NE(typed.error().text().find("struct PathRefArchiveDto"), std::string::npos) << typed.error().text();
}

// The commands as the UI reaches them: the executable in a scratch home, its answers and the one
// event of a failed call.
class MonthCommandsExecutableTest : public AppHomeTest {};

TEST_F(MonthCommandsExecutableTest, AnswersAndOneEventPerFailure) {
  // The rows are written by plain SQL with few columns, so the answers below also show what the
  // defaults of the rest look like in JSON.
  seed("INSERT INTO ocr_records(id,timestamp_ms,result,archived_month,sort_key,unknown_json,created_at_ms,"
       "updated_at_ms) VALUES ('arch',5,'archived text','2024-03',2,'{}',5,5);"
       "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms,archived_month) "
       "VALUES ('ref','/nowhere/ref','ref',4,6,'2024-03');");
  auto images = invoke("mutate_history_archive",
                       R"({"month":"2024-03","removeIds":["arch"],"restoreRecords":[],"upsertRecords":[]})");
  ASSERT_EQ(images.exit_code, 0) << images.err;
  // The whole output is compared, so a change in member order counts as a failure. Absent image
  // fields are left out, while the reference answer below writes backup_path and favoritedAt as
  // null. The archive tag is listed although the seed links no tag.
  EXPECT_EQ(images.out,
            R"({"removed":[{"id":"arch","clipboardManuallySaved":false,"clipboardCollected":false,)"
            R"("lanSyncReceived":false,"lanTransferReceived":false,"privacyReviewPending":false,"timestamp":5,)"
            R"("result":"archived text","hasAnnotation":false,"versions":[],"sortKey":2,"rowVersion":1,)"
            R"("archiveMonth":"2024-03","tagIds":["system:archive"]}]})"
            "\n");
  auto refs = invoke("mutate_path_ref_archive",
                     R"({"month":"2024-03","removeIds":["ref"],"restoreRecords":[],"upsertRecords":[]})");
  ASSERT_EQ(refs.exit_code, 0) << refs.err;
  EXPECT_EQ(refs.out,
            R"({"removed":[{"id":"ref","clipboardManuallySaved":false,"clipboardCollected":false,)"
            R"("lanSyncReceived":false,"lanTransferReceived":false,"privacyReviewPending":false,)"
            R"("original_path":"/nowhere/ref","backup_path":null,"filename":"ref","size":4,"created_at":6,)"
            R"("timestamp":6,"exists":false,"archiveMonth":"2024-03","tagIds":["system:archive"],)"
            R"("favoritedAt":null}]})"
            "\n");
  // Two successful calls write no events, so whatever the log holds later comes from the failures.
  EXPECT_TRUE(log_lines().empty());

  auto month = invoke("mutate_path_ref_archive",
                      R"({"month":"2024-3","removeIds":[],"restoreRecords":[],"upsertRecords":[]})");
  EXPECT_EQ(month.exit_code, 1);
  // A refusal goes to standard error as the bare text with a line break, and the exit code is 1.
  EXPECT_EQ(month.err, "数据格式错误：无效的归档月份：2024-3\n");
  // upsertRecords is left out: a missing list is a decoding error, not an empty list.
  auto undecodable = invoke("mutate_history_archive", R"({"month":"2024-03","removeIds":[],"restoreRecords":[]})");
  EXPECT_EQ(undecodable.exit_code, 1);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("operation":"history_write")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tova::testing
