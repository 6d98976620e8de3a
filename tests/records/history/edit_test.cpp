// Writing back edited image records and their manual text revisions, through the dispatcher on a
// seeded store: the row-version and storage-revision guards, archiving by month, the image path
// rule, the request ids and the replay memory, and what a refusal leaves unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands/local_change.h"
#include "records/command_fixture.h"
#include "records/commands.h"
#include "records/history/edit.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// A missing member and one that is not a string both give "<absent>", so a failed comparison
// prints a readable value instead of following a null pointer, and an empty string stays distinct
// from no member.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string("<absent>");
}

class EditCommandsTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    img_pk_ = store_.add_image({.id = "img", .result = "old text", .sort_key = 10});
    // The deleted record has a higher sort key than "img", which matters to the move to the front,
    // and it is the target of the calls that must treat a deleted record as not found.
    store_.add_image({.id = "gone", .result = "x", .sort_key = 50, .deleted_at_ms = 7});
    // The test shares the flag with the dispatcher's commands. Reading it with exchange(false)
    // also clears it, so a later check speaks only of the calls made since.
    lan_ = std::make_shared<LocalChangeFlag>();
    states_.manage<LocalChangeFlag>(lan_);
    start_dispatcher(store_, register_records_commands);
  }

  // An update of "img" carrying `extra` members after id and timestamp.
  CommandResult update(const std::string& extra, bool move_to_front = false) {
    // The extra text is pasted in raw and must start with a comma. The row version is left to it,
    // so each test states its own guard: passing ,"rowVersion":1 puts that member right after the
    // result.
    return call("update_history_record", R"({"record":{"id":"img","timestamp":1000,"result":"new text")" + extra +
                                             R"(},"moveToFront":)" + (move_to_front ? "true" : "false") + "}");
  }
  // The ids of a list command's page items, each followed by a comma.
  std::string listed_ids(const std::string& name, const std::string& args) {
    auto page = call(name, args);
    // A failed call becomes part of the returned text, so the comparison in the test fails and
    // shows the cause.
    if (!page) return "error: " + page.error().text();
    std::string out;
    for (const auto& item : page->get("items")->as_array()) out += text_of(item, "id") + ",";
    return out;
  }
  std::int64_t row_version() { return store_.query_i64("SELECT row_version FROM ocr_records WHERE id='img'"); }
  std::int64_t versions() {
    // Versions are counted by record key because a version id is unique only within its record.
    return store_.query_i64("SELECT COUNT(*) FROM ocr_versions WHERE record_pk=?1", {db::SqlValue(img_pk_)});
  }
  // The id and text go into the JSON unescaped, so they must not need escaping. Extra members
  // follow the text and bring their own leading comma. Revision 0 is what a freshly seeded store
  // reports.
  std::string save_args(std::int64_t row_version, const std::string& request_id, const std::string& new_text,
                        const std::string& extra = "", std::uint64_t revision = 0) {
    return R"({"recordId":"img","expectedRowVersion":)" + std::to_string(row_version) +
           R"(,"storageRevision":)" + std::to_string(revision) + R"(,"requestId":")" + request_id +
           R"(","text":")" + new_text + "\"" + extra + "}";
  }

  SeedStore store_;
  std::int64_t img_pk_ = 0;
  std::shared_ptr<LocalChangeFlag> lan_;
};

TEST_F(EditCommandsTest, UpdateNeedsAValidRowVersionBeforeAnyStorage) {
  // Zero, negative and left out are refused alike, so a caller that forgets the row version cannot
  // overwrite a record unguarded.
  for (const char* extra : {R"(,"rowVersion":0)", R"(,"rowVersion":-3)", ""}) {
    // An unknown id too: the refusal comes before the lookup.
    auto r = call("update_history_record",
                  std::string(R"({"record":{"id":"nope","timestamp":1)") + extra + R"(},"moveToFront":false})");
    ASSERT_FALSE(r) << extra;
    EXPECT_EQ(r.error(), "update_history_record 需要有效的 rowVersion") << extra;
  }
  EXPECT_EQ(row_version(), 1);
  EXPECT_FALSE(lan_->raised.load());
}

TEST_F(EditCommandsTest, UpdateWritesOnceAndRefusesTheStaleVersion) {
  // This version is not among those sent below. It has to be gone afterwards, because an update
  // replaces the whole set and does not merge into it.
  store_.add_version(img_pk_, "old-version", 0, "old text", 900);
  // The versions are sent as b, then a. Sorting by id or newest first would give a ordinal 0, so b
  // at 0 and a at 1 shows that the position in the request counts.
  auto first = update(R"(,"rowVersion":1,"engine":"e","versions":[{"id":"b","result":"B","timestamp":5},)"
                      R"({"id":"a","result":"A","timestamp":9,"ocrStatus":"incomplete"}])");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(lan_->raised.exchange(false));
  const auto& upserted = first->get("upserted")->as_array();
  ASSERT_EQ(upserted.size(), 1u);
  EXPECT_EQ(text_of(upserted[0], "result"), "new text");
  EXPECT_EQ(first->get("removedIds")->as_array().size(), 0u);
  // The undo token belongs to deletes; here the member is left out, not sent as null.
  EXPECT_EQ(first->get("undoToken"), nullptr);
  EXPECT_EQ(row_version(), 2);
  EXPECT_EQ(store_.query_i64("SELECT sort_key FROM ocr_records WHERE id='img'"), 10);
  // Versions replaced in the order sent; the incomplete one carries its marker.
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM ocr_versions WHERE record_pk=?1 AND ((ordinal=0 AND id='b' AND "
                             "unknown_json='{}') OR (ordinal=1 AND id='a' AND "
                             "json_extract(unknown_json,'$.ocrStatus')='incomplete'))",
                             {db::SqlValue(img_pk_)}),
            2);
  // The query above counts just the rows that match. This total shows that no third one, the old
  // version, is left beside them.
  EXPECT_EQ(versions(), 2);

  // This sends row version 1 again while the row is at 2. It carries no versions, so if the guard
  // let it through, the two stored ones would be at risk; the count below shows they stay.
  auto again = update(R"(,"rowVersion":1)");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "图片处理记录已被其他操作修改：id=img, expected=1, actual=2");
  EXPECT_EQ(row_version(), 2);
  EXPECT_EQ(versions(), 2);
  EXPECT_FALSE(lan_->raised.load());
}

TEST_F(EditCommandsTest, MoveToFrontPassesDeletedAndArchivedKeys) {
  store_.add_image({.id = "arch", .sort_key = 70, .archived_month = "2024-01"});
  ASSERT_TRUE(update(R"(,"rowVersion":1,"sortKey":3)", true));
  // The keys in the store are 10 for "img", 50 for the deleted record and 70 for the archived one,
  // so the new key is 70 + 1 = 71. The 3 sent as sortKey has no effect. Counting active records
  // alone would place "img" below the others once they come back.
  EXPECT_EQ(store_.query_i64("SELECT sort_key FROM ocr_records WHERE id='img'"), 71);
}

TEST_F(EditCommandsTest, ArchiveAndUnarchiveByMonth) {
  auto archived = update(R"(,"rowVersion":1,"archiveMonth":"2024-05")");
  ASSERT_TRUE(archived) << archived.error();
  // Archiving answers from the view of the active history: the id is reported as removed and no
  // record is sent, while the row itself stays and is found under its month.
  EXPECT_EQ(json::to_compact(*archived), R"({"upserted":[],"removedIds":["img"]})");
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM ocr_records WHERE id='img' AND archived_month='2024-05'"), 1);
  EXPECT_EQ(listed_ids("query_ocr_archive", R"({"month":"2024-05"})"), "img,");
  EXPECT_EQ(listed_ids("query_active_history", "{}"), "");
  EXPECT_EQ(listed_ids("query_active_history", R"({"includeArchived":true})"), "img,");

  // No archive month in the request means none in the row. An edit of an archived record must
  // therefore send its month again, or the record returns to the active history.
  auto active = update(R"(,"rowVersion":2)");
  ASSERT_TRUE(active) << active.error();
  ASSERT_EQ(active->get("upserted")->as_array().size(), 1u);
  EXPECT_EQ(active->get("upserted")->as_array()[0].get("archiveMonth"), nullptr);
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM ocr_records WHERE id='img' AND archived_month IS NULL"), 1);
  EXPECT_EQ(listed_ids("query_ocr_archive", R"({"month":"2024-05"})"), "");
  EXPECT_EQ(listed_ids("query_active_history", "{}"), "img,");
}

TEST_F(EditCommandsTest, UpdateRefusalsChangeNothing) {
  // This asset exists, so the cases that use it fail because of their record: a deleted or blank
  // id is reported even when the image reference is good.
  const std::string asset = std::to_string(store_.add_asset_file({.external_path = "/x"}));
  struct Case {
    // Unlike the extra text of update(), these members come without a leading comma.
    std::string record;  // the members after "timestamp"
    std::string error;
  };
  // A month needs two digits and a value up to 12, so both 2024-5 and 2024-13 fail. The last case
  // is different in kind: its repeated version id is caught by the table's unique constraint,
  // while the versions are being written, so what was already done in that update has to be rolled
  // back.
  const Case cases[] = {
      {R"("id":"img","rowVersion":1,"archiveMonth":"2024-13")", "数据格式错误：无效的归档月份：2024-13"},
      {R"("id":"img","rowVersion":1,"archiveMonth":"2024-5")", "数据格式错误：无效的归档月份：2024-5"},
      {R"("id":"img","rowVersion":1,"versions":[{"id":" ","result":"","timestamp":1}])",
       "数据格式错误：OCR 版本 id 不能为空"},
      {R"("id":"nope","rowVersion":1)", "未找到图片处理记录：nope"},
      {R"("id":"gone","rowVersion":1)", "未找到图片处理记录：gone"},
      {R"("id":"gone","rowVersion":1,"imageAssetFilePk":)" + asset,
       "未找到图片处理记录：gone"},
      {R"("id":" ","rowVersion":1,"imageAssetFilePk":)" + asset, "数据格式错误：图片处理记录 id 不能为空"},
      {R"("id":"img","rowVersion":1,"imageAssetFilePk":0)", "数据格式错误：OCR 图片 assetFilePk 必须为正整数：0"},
      {R"("id":"img","rowVersion":1,"imageAssetFilePk":999)", "未找到OCR 图片资源文件：999"},
      {R"("id":"img","rowVersion":1,"versions":[{"id":"v","result":"","timestamp":1},{"id":"v","result":"","timestamp":2}])",
       "SQLite 错误：UNIQUE constraint failed: ocr_versions.record_pk, ocr_versions.id"},
  };
  store_.add_version(img_pk_, "kept", 0, "kept", 1);
  for (const auto& c : cases) {
    // Moving to the front is requested in each case, so a refusal that still wrote something would
    // also show in the sort key, checked as 10 below.
    auto r = call("update_history_record",
                  R"({"record":{"timestamp":1,)" + c.record + R"(},"moveToFront":true})");
    ASSERT_FALSE(r) << c.record;
    EXPECT_EQ(r.error(), c.error) << c.record;
  }
  EXPECT_EQ(row_version(), 1);
  // The version "kept" must survive the repeated-id case, where a replacement of the set had
  // begun.
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM ocr_records WHERE id='img' AND sort_key=10 AND "
                             "result='old text' AND archived_month IS NULL"),
            1);
  EXPECT_FALSE(lan_->raised.load());
}

TEST(EditUpdateBody, StoredUpdateIsReportedCommittedWhenTheReadBackFails) {
  // Without a data folder the managed image cannot be checked: the hydration after the commit fails.
  SeedStore store(SeedStorage::InMemory);
  // A managed path is resolved against the data folder, which an in-memory store does not have.
  // The write itself does not need the path, so it can succeed where the read-back cannot.
  const auto asset = store.add_asset_file({.managed_path = "assets/a.png", .sha256 = "00", .byte_size = 1});
  store.add_image({.id = "img", .image_asset_file_pk = asset});
  HistoryRecordDto dto;
  dto.id = "img";
  dto.result = "changed";
  bool committed = false;
  auto r = update_history_record_tx(store.storage(), dto, 1, false, committed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset");
  // The error alone would suggest that nothing was stored. The flag is what tells the caller about
  // the commit, so that follow-up work for a stored change is still done.
  EXPECT_TRUE(committed);
  EXPECT_EQ(store.query_i64("SELECT row_version FROM ocr_records WHERE id='img' AND result='changed'"), 2);

  // The flag starts as true to show that the function resets it. Row version 1 is stale by now, as
  // the first update moved the row to 2, so this call stores nothing.
  committed = true;
  EXPECT_FALSE(update_history_record_tx(store.storage(), dto, 1, false, committed));
  EXPECT_FALSE(committed);
}

// ---------------------------------------------------------------------------------------------
// The image path rule.

class ImagePathTest : public EditCommandsTest {
 protected:
  void SetUp() override {
    EditCommandsTest::SetUp();
    fs::create_directories(data() / "assets" / "sub");
    write(data() / "assets" / "sub" / "ok.png", "png bytes");
    // This is a real file inside the data folder but outside assets, so its refusal comes from its
    // place and not from its absence.
    write(data() / "settings.json", "{}");
  }
  fs::path data() const { return store_.data_dir(); }
  static void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  std::int64_t asset_files() { return store_.query_i64("SELECT COUNT(*) FROM asset_files"); }
};

TEST_F(ImagePathTest, OnlyRegularFilesUnderAssetsAreAccepted) {
  // This link lies inside assets but leads out of it. A check of the path text alone would accept
  // it.
  fs::create_symlink(data() / "pelkaro.sqlite3", data() / "assets" / "db-link");
  fs::create_symlink(data() / "assets" / "sub" / "ok.png", data() / "ok-link.png");
  struct Case {
    std::string path;
    bool accepted;
  };
  // Relative paths start at the data folder. Dot segments are resolved before the place is judged:
  // sub/../sub stays inside assets, while assets/../settings.json leaves it despite its first
  // segment. Folders, missing files and the empty path are refused with the same error as a file
  // outside.
  const Case cases[] = {
      {(data() / "assets" / "sub" / "ok.png").string(), true},
      {"assets/sub/ok.png", true},
      {(data() / "assets" / "sub" / ".." / "sub" / "ok.png").string(), true},
      // A link outside assets/ whose target is inside is judged by its target.
      {(data() / "ok-link.png").string(), true},
      {(data() / "pelkaro.sqlite3").string(), false},
      {"settings.json", false},
      {"assets/../settings.json", false},
      {(data() / "assets" / "db-link").string(), false},
      {(data() / "assets").string(), false},
      {(data() / "assets" / "sub").string(), false},
      {"assets/none.png", false},
      {"/etc/hostname", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = edit_record_image_in_assets(data(), c.path);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().display();
      // The absolute, relative, dotted and linked spellings all come back as the one real path.
      EXPECT_EQ(*r, data() / "assets" / "sub" / "ok.png") << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      // The message quotes the path as it was sent, not the resolved one.
      EXPECT_EQ(r.error().display(), "数据格式错误：图片路径必须位于数据目录的 assets 文件夹内：" + c.path);
    }
  }
}

TEST_F(ImagePathTest, UpdateRegistersAnAssetsFileAndRefusesTheDatabase) {
  const std::int64_t before = asset_files();
  const std::string db_path = (data() / "pelkaro.sqlite3").string();
  auto refused = update(R"(,"rowVersion":1,"imagePath":")" + db_path + "\"");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据格式错误：图片路径必须位于数据目录的 assets 文件夹内：" + db_path);
  // A refused path leaves no asset row behind, and the row version stays at 1 for the next update
  // to use.
  EXPECT_EQ(asset_files(), before);
  EXPECT_EQ(row_version(), 1);

  auto saved = update(R"(,"rowVersion":1,"imagePath":"assets/sub/ok.png")");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(asset_files(), before + 1);
  const std::int64_t pk = store_.query_i64("SELECT image_asset_file_pk FROM ocr_records WHERE id='img'");
  // The file is registered by its path relative to the data folder.
  EXPECT_EQ(store_.query_i64("SELECT COUNT(*) FROM asset_files WHERE asset_file_pk=?1 AND "
                             "managed_path='assets/sub/ok.png'",
                             {db::SqlValue(pk)}),
            1);
  // A record that has its image keeps it, whatever path comes along: no check, no registration.
  auto kept = update(R"(,"rowVersion":2,"imagePath":")" + db_path + "\"");
  // This is the same path that was refused above. It passes because the record already has an
  // image, so the path is not looked at; the update itself still goes through.
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(store_.query_i64("SELECT image_asset_file_pk FROM ocr_records WHERE id='img'"), pk);
  EXPECT_EQ(asset_files(), before + 1);
}

// ---------------------------------------------------------------------------------------------
// Text revisions.

TEST_F(EditCommandsTest, SnapshotThenSaveWritesTheBaseAndTheEdit) {
  // These values show what each version inherits: the base takes the prompt name and the
  // incomplete status, the edit takes the engine. The direct UPDATE leaves the row version at 1,
  // which the save below relies on.
  store_.exec("UPDATE ocr_records SET ocr_status='incomplete', engine='eng', prompt_name='P' WHERE id='img'");
  auto snapshot = call("get_ocr_text_edit_snapshot", R"({"recordId":"img"})");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->get("storageRevision")->as_uint(), 0u);
  EXPECT_EQ(text_of(*snapshot->get("record"), "id"), "img");

  auto saved = call("save_ocr_text_revision", save_args(1, "req-1", "new"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(lan_->raised.exchange(false));
  EXPECT_EQ(text_of(*saved, "result"), "new");
  EXPECT_EQ(text_of(*saved, "promptName"), "Manual edit");
  EXPECT_EQ(text_of(*saved, "engine"), "eng");
  // A manual edit clears the incomplete status of the record; only the base version keeps it.
  EXPECT_EQ(saved->get("ocrStatus"), nullptr);
  EXPECT_EQ(saved->get("rowVersion")->as_uint(), 2u);
  const auto& vs = saved->get("versions")->as_array();
  ASSERT_EQ(vs.size(), 2u);
  // The marker in the middle of the id records that the base text was incomplete: manual-base,
  // then partial-ocr, then the request id req-1.
  EXPECT_EQ(text_of(vs[0], "id"), "manual-base:partial-ocr:req-1");
  EXPECT_EQ(text_of(vs[0], "result"), "old text");
  EXPECT_EQ(text_of(vs[0], "promptName"), "P");
  EXPECT_EQ(text_of(vs[0], "ocrStatus"), "incomplete");
  EXPECT_EQ(text_of(vs[1], "id"), "manual-edit:req-1");

  // The same request again: the same record, nothing written, even with a stale row version.
  auto replay = call("save_ocr_text_revision", save_args(1, "req-1", "new"));
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(row_version(), 2);
  EXPECT_EQ(versions(), 2);
  // A request id stays bound to its first text. Row version 2 is current here, so the different
  // text is the reason for the refusal.
  auto reused = call("save_ocr_text_revision", save_args(2, "req-1", "other"));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), "数据格式错误：ocr_text_request_reused");
  // A new request id is no replay, so the row version counts again: 1 was sent and the row is at
  // 2.
  auto stale = call("save_ocr_text_revision", save_args(1, "req-2", "other"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "ocr_text_conflict");

  // Against an older version: its text is the base, its engine the new one's.
  store_.exec("UPDATE ocr_versions SET engine='base-eng' WHERE id='manual-base:partial-ocr:req-1'");
  auto from_base = call("save_ocr_text_revision",
                        save_args(2, "req-3", "new", R"(,"baseVersionId":"manual-base:partial-ocr:req-1")"));
  // The text "new" already is the record's current text, yet the save is accepted: with a base
  // version named, the text is compared with that version, which holds "old text".
  ASSERT_TRUE(from_base) << from_base.error();
  EXPECT_EQ(text_of(from_base->get("versions")->as_array().back(), "engine"), "base-eng");
  // The base has ordinal 0 and the first edit 1, so the new edit gets 2. The named base is already
  // stored and is not written a second time.
  EXPECT_EQ(store_.query_i64("SELECT ordinal FROM ocr_versions WHERE id='manual-edit:req-3'"), 2);
}

TEST_F(EditCommandsTest, SaveGuardsChangeNothing) {
  // Exactly the largest accepted size; one more byte is refused below.
  const std::string at_limit(kMaxOcrTextBytes, 'a');
  struct Case {
    std::string args;
    std::string error;
  };
  // Each case spoils one part of a save that would otherwise pass, and so pins one guard. Row
  // version 0 is an ordinary conflict here, without the special message the record update has for
  // it. The unchanged check compares with the record's own text when no base version is named.
  const Case cases[] = {
      {save_args(1, "r", "new", "", 1), "ocr_text_storage_changed"},
      {save_args(1, "r", "   "), "数据格式错误：ocr_text_invalid"},
      {save_args(1, "r", at_limit + "a"), "数据格式错误：ocr_text_invalid"},
      {save_args(1, "", "new"), "数据格式错误：ocr_text_request_invalid"},
      {save_args(1, std::string(81, 'r'), "new"), "数据格式错误：ocr_text_request_invalid"},
      {save_args(1, "a_b", "new"), "数据格式错误：ocr_text_request_invalid"},
      {save_args(1, "a b", "new"), "数据格式错误：ocr_text_request_invalid"},
      {save_args(1, "r", "new", R"(,"baseVersionId":"nope")"), "数据格式错误：ocr_text_base_missing"},
      {save_args(1, "r", "old text"), "数据格式错误：ocr_text_unchanged"},
      {save_args(0, "r", "new"), "ocr_text_conflict"},
      {R"({"recordId":"gone","expectedRowVersion":1,"storageRevision":0,"requestId":"r","text":"x"})",
       "ocr_text_missing"},
  };
  for (const auto& c : cases) {
    auto r = call("save_ocr_text_revision", c.args);
    // One case carries over 4 MiB of text, so the failure message shows just the start of the
    // arguments.
    ASSERT_FALSE(r) << c.args.substr(0, 120);
    EXPECT_EQ(r.error(), c.error) << c.args.substr(0, 120);
  }
  EXPECT_EQ(row_version(), 1);
  // No refused save may leave its base version behind without the edit.
  EXPECT_EQ(versions(), 0);
  EXPECT_FALSE(lan_->raised.load());

  auto missing = call("get_ocr_text_edit_snapshot", R"({"recordId":"gone"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ocr_text_missing");

  // The limits themselves are accepted: 80 request bytes, 4 MiB of text.
  auto big = call("save_ocr_text_revision", save_args(1, std::string(80, 'r'), at_limit));
  ASSERT_TRUE(big) << big.error();
  // SQLite's length() counts characters of a text, which equals the bytes here because the text is
  // plain ASCII.
  EXPECT_EQ(store_.query_i64("SELECT length(result) FROM ocr_records WHERE id='img'"),
            static_cast<std::int64_t>(kMaxOcrTextBytes));
}

TEST_F(EditCommandsTest, RevisionAfterADataFolderMoveIsRefused) {
  auto snapshot = call("get_ocr_text_edit_snapshot", R"({"recordId":"img"})");
  ASSERT_TRUE(snapshot);
  const auto revision = snapshot->get("storageRevision")->as_uint();
  // The record and its row version stay as they were, so the revision is the one guard that can
  // notice the change of store. A moved store may well hold the same id at the same row version.
  store_.state().generation().fetch_add(1);  // what the data folder move does once the new store is in
  auto r = call("save_ocr_text_revision", save_args(1, "r", "new", "", revision));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ocr_text_storage_changed");
  EXPECT_EQ(versions(), 0);
  auto fresh = call("get_ocr_text_edit_snapshot", R"({"recordId":"img"})");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->get("storageRevision")->as_uint(), revision + 1);
  EXPECT_TRUE(call("save_ocr_text_revision", save_args(1, "r", "new", "", revision + 1)));
}

TEST_F(EditCommandsTest, PendingAiChangeNeedsTheUsersApproval) {
  store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
              "VALUES ('op','t','t','edit_text','f',1,'done')");
  // The change refers to the operation inserted above. Its pending status on the text of "img" is
  // what blocks the save until the user approves it.
  store_.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
              "after_json,status,sequence) VALUES ('chg','op','ocr','img','text','text','b','l','null','null',"
              "'pending',1)");
  // A pool thread left with another context must not lend it to the save.
  auto unapproved = call("save_ocr_text_revision", save_args(1, "r1", "new"));
  ASSERT_FALSE(unapproved);
  // The refusal arrives with the prefix of an SQLite error, so callers see it as a storage error
  // and not as one of the ocr_text codes.
  EXPECT_EQ(unapproved.error(), "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(versions(), 0);
  // Naming the pending change approves it for this one save. The request id r1 can be used again
  // because the refused save stored nothing.
  auto approved = call("save_ocr_text_revision", save_args(1, "r1", "new", R"(,"aiReview":{"changeIds":["chg"]})"));
  ASSERT_TRUE(approved) << approved.error();
}

TEST(EditBodies, NeverInheritTheThreadsWriteContext) {
  SeedStore store;
  store.add_image({.id = "img", .result = "old"});
  store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES ('op','t','t','edit_text','f',1,'done')");
  store.exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
             "after_json,status,sequence) VALUES ('chg','op','ocr','img','text','text','b','l','null','null',"
             "'pending',1)");
  // A context some earlier work left on this thread: manual, approving the pending change.
  AiWriteContext left;
  left.source = kWriteSourceManual;
  // If the save took over this context, the approval in it would let the write pass. The refusal
  // below shows that only the approvals in the save's own arguments count.
  left.approved = {"chg"};
  AiWriteContextGuard leftover{left};

  SaveOcrTextRevisionArgs args;
  args.record_id = "img";
  args.expected_row_version = 1;
  args.request_id = "r";
  args.text = "new";
  // This matches the storage revision the arguments start with, so the save gets past that guard
  // and reaches the review check.
  std::atomic<std::uint64_t> revision{0};
  bool committed = true;
  auto save = save_ocr_text_revision_tx(store.storage(), revision, args, committed);
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_FALSE(committed);
  // The function must also put the thread's context back, even when its write fails.
  EXPECT_EQ(current_ai_write_context().approved, std::vector<std::string>{"chg"});

  // The update writes with the default source, which the review guard does not stop; an inherited
  // manual context without that approval would have been refused.
  left.approved.clear();
  AiWriteContextGuard unapproved{left};
  HistoryRecordDto dto;
  dto.id = "img";
  dto.result = "updated";
  // Row version 1 still holds because the refused save changed nothing.
  auto update = update_history_record_tx(store.storage(), dto, 1, false, committed);
  ASSERT_TRUE(update) << update.error().display();
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceManual);
}

TEST(EditHelpers, BaseVersionPromptName) {
  // The marker is added for the exact status "incomplete" alone. Another case of the letters or no
  // status gives the plain form, prefix and request id.
  EXPECT_EQ(base_version_prompt_name("manual-base", "r", std::string("incomplete")), "manual-base:partial-ocr:r");
  EXPECT_EQ(base_version_prompt_name("manual-base", "r", std::string("Incomplete")), "manual-base:r");
  EXPECT_EQ(base_version_prompt_name("manual-base", "r", std::nullopt), "manual-base:r");
}

}  // namespace
}  // namespace tova::testing
