// delete_records_with_files through the in-process dispatcher: the setting refuses before anything
// else, the id checks, distinct ids in byte order, soft-deleted image records out of reach, and
// which files the collection pass deletes and which stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/clipboard_fixture.h"
#include "core/json.h"

namespace tova::testing {
namespace {

// Seeds records and files, deletes by id through the dispatcher, and compares the compact JSON
// answer with what is left in the tables and on disk. The fixture's SetUp switches all three
// delete-immediately flags on, so a test about refusal has to switch one off itself. In the
// answers, keptFiles counts files that stay because something still holds them, while a file that
// could not be collected appears in fileErrors instead.
class DeleteWithFilesTest : public ClipboardCleanupFixture {
 protected:
  // `ids_json` is spliced in verbatim, so a test can pass blank, repeated or very many ids; it
  // must already be a JSON array.
  std::string call_delete(const std::string& kind, const std::string& ids_json) {
    return ok("delete_records_with_files", R"({"kind":")" + kind + R"(","ids":)" + ids_json + "}");
  }
  std::string refuse_delete(const std::string& kind, const std::string& ids_json) {
    return fails("delete_records_with_files", R"({"kind":")" + kind + R"(","ids":)" + ids_json + "}");
  }
  // Builds ids i0, i1 and so on: n = 2 gives ["i0","i1"]. `extra` is raw JSON added at the end,
  // with a comma only when ids precede it.
  static std::string many_ids(std::size_t n, const std::string& extra = "") {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"i" : "\"i") + std::to_string(i) + "\"";
    if (!extra.empty()) out += (n ? "," : "") + extra;
    return out + "]";
  }
};

constexpr const char* kIdRefusal = "数据格式错误：删除请求需包含有效 ID，单次最多 10000 条";
constexpr const char* kSettingOff = "该分类尚未开启立即删除文件";

TEST_F(DeleteWithFilesTest, SettingOffRefusesBeforeAnythingElse) {
  // Only the paste flag is off; the ocr call at the end passes because its own flag is on.
  set_flags(true, false, true);
  store_.add_paste({.id = "p", .text = "x"});
  // Even an empty list, or one the id check would refuse, meets the setting first.
  EXPECT_EQ(refuse_delete("paste", "[]"), kSettingOff);
  EXPECT_EQ(refuse_delete("paste", many_ids(10001)), kSettingOff);
  EXPECT_EQ(refuse_delete("paste", R"(["p"])"), kSettingOff);
  EXPECT_EQ(count("paste_items"), 1);
  // Another kind's setting is its own.
  EXPECT_EQ(call_delete("ocr", "[]"), R"({"removedIds":[],"deletedFiles":0,"keptFiles":0,"fileErrors":[]})");
}

TEST_F(DeleteWithFilesTest, IdChecks) {
  // Two ids that differ only in a leading space, to show that ids are matched untrimmed even
  // though a blank id is refused.
  store_.add_path_ref({.id = "a"});
  store_.add_path_ref({.id = " a"});
  struct Case {
    std::string ids;
    bool refused;
  };
  // 10001 is one above the limit and 10000 is just allowed. One blank id refuses the whole
  // request, even next to the valid "a". The accepted list names only unknown ids, which are
  // passed over without an error, so its answer is empty.
  const std::vector<Case> cases = {
      {many_ids(10001), true},
      {R"(["a", " \t "])", true},
      {R"([""])", true},
      {"[\"\u3000\"]", true},  // ideographic space only
      {many_ids(10000), false},
  };
  for (const auto& c : cases) {
    if (c.refused)
      EXPECT_EQ(refuse_delete("path", c.ids), kIdRefusal) << c.ids.substr(0, 40);
    else
      EXPECT_EQ(call_delete("path", c.ids), R"({"removedIds":[],"deletedFiles":0,"keptFiles":0,"fileErrors":[]})");
  }
  // Both rows are still there, so the refused list that named "a" deleted nothing before it
  // failed.
  EXPECT_EQ(count("path_references"), 2);
  // A leading space is part of the id: only " a" goes.
  EXPECT_EQ(call_delete("path", R"([" a"])"), R"({"removedIds":[" a"],"deletedFiles":0,"keptFiles":0,"fileErrors":[]})");
  EXPECT_EQ(count("path_references"), 1);
  // Another kind text is an argument error.
  const std::string text = refuse_delete("path_ref", "[]");
  // rfind with position 0 matches only at the start, so this is a prefix test and the rest of the
  // message is left open.
  EXPECT_EQ(text.rfind("invalid args `kind` for command `delete_records_with_files`", 0), 0u) << text;
}

TEST_F(DeleteWithFilesTest, DistinctIdsInByteOrderAndSoftDeletedOutOfReach) {
  store_.add_image({.id = "B"});
  store_.add_image({.id = "A"});
  store_.add_image({.id = "gone", .deleted_at_ms = 5});
  // B is asked for twice but reported once, and A comes before B although it was requested later.
  // "gone" and "missing" are dropped without an error.
  EXPECT_EQ(call_delete("ocr", R"(["B","gone","A","B","missing"])"),
            R"({"removedIds":["A","B"],"deletedFiles":0,"keptFiles":0,"fileErrors":[]})");
  // The row left over is the soft-deleted "gone".
  EXPECT_EQ(count("ocr_records"), 1);
}

TEST_F(DeleteWithFilesTest, SharedImageAndItsAnnotation) {
  // Both files are registered first because the document and the records refer to them by key. No
  // record uses the rendered image; only the document does.
  const auto image = add_file("assets/ocr/s.png", "shared");
  const auto rendered = add_file("assets/annotations/s.png", "rendered");
  add_annotation(image, rendered);
  store_.add_image({.id = "one", .image_asset_file_pk = image});
  store_.add_image({.id = "two", .image_asset_file_pk = image});
  // One of two users goes: the image and its document stay.
  EXPECT_EQ(call_delete("ocr", R"(["one"])"), R"({"removedIds":["one"],"deletedFiles":0,"keptFiles":1,"fileErrors":[]})");
  // keptFiles was 1 above: the shared image counts, the rendered image behind its document does
  // not.
  EXPECT_EQ(annotations(), 1);
  // The last one goes: document, image and rendered image all go.
  EXPECT_EQ(call_delete("ocr", R"(["two"])"), R"({"removedIds":["two"],"deletedFiles":2,"keptFiles":0,"fileErrors":[]})");
  // The two deleted files are the image and the rendered image, which lost its last reference
  // together with the document.
  EXPECT_EQ(annotations(), 0);
  EXPECT_FALSE(on_disk("assets/ocr/s.png"));
  EXPECT_FALSE(on_disk("assets/annotations/s.png"));
}

TEST_F(DeleteWithFilesTest, SoftDeletedRecordStillHoldsTheImage) {
  const auto image = add_file("assets/ocr/s.png", "shared");
  store_.add_image({.id = "live", .image_asset_file_pk = image});
  // The soft-deleted row still points at the image, and that reference is enough to keep the file.
  store_.add_image({.id = "trash", .image_asset_file_pk = image, .deleted_at_ms = 3});
  EXPECT_EQ(call_delete("ocr", R"(["live"])"), R"({"removedIds":["live"],"deletedFiles":0,"keptFiles":1,"fileErrors":[]})");
  EXPECT_TRUE(on_disk("assets/ocr/s.png"));
}

TEST_F(DeleteWithFilesTest, PathBackupGoesReferencedFileStays) {
  // This file lies inside the data directory but is never registered as an asset; the record only
  // names it as its original path.
  const auto outside = store_.data_dir() / "outside.txt";
  write_file(outside, "original");
  const auto backup = add_file("assets/path/b.txt", "backup");
  // The backup is attached by a separate UPDATE through the returned key. The second record has no
  // backup and adds nothing to either file count.
  const auto with = store_.add_path_ref({.id = "with", .original_path = outside.string()});
  store_.exec("UPDATE path_references SET backup_asset_file_pk = ?1 WHERE path_ref_pk = ?2",
              {db::SqlValue(backup), db::SqlValue(with)});
  store_.add_path_ref({.id = "without"});
  EXPECT_EQ(call_delete("path", R"(["with","without"])"),
            R"({"removedIds":["with","without"],"deletedFiles":1,"keptFiles":0,"fileErrors":[]})");
  EXPECT_FALSE(on_disk("assets/path/b.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(DeleteWithFilesTest, RetainedAndExternalFilesAreKept) {
  const auto retained = add_file("assets/paste/r.txt", "r");
  // The retention mark is set before the deletion, so this file is kept although its only record
  // goes.
  store_.exec("UPDATE asset_files SET retained_at_ms = 1, retained_reason = 'user' WHERE asset_file_pk = ?1",
              {db::SqlValue(retained)});
  // A file known by an external path only; it is counted as kept.
  AssetFileSeed external;
  external.external_path = "/elsewhere/e.txt";
  const auto ext = store_.add_asset_file(external);
  const auto p1 = store_.add_paste({.id = "p1", .text = "x"});
  const auto p2 = store_.add_paste({.id = "p2", .text = "y"});
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE item_pk = ?2", {db::SqlValue(retained), db::SqlValue(p1)});
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE item_pk = ?2", {db::SqlValue(ext), db::SqlValue(p2)});
  EXPECT_EQ(call_delete("paste", R"(["p1","p2"])"),
            R"({"removedIds":["p1","p2"],"deletedFiles":0,"keptFiles":2,"fileErrors":[]})");
  EXPECT_TRUE(on_disk("assets/paste/r.txt"));
  // Neither file was left waiting in the queue, so a later collector run finds nothing to take
  // here.
  EXPECT_EQ(count("asset_gc_queue"), 0);
}

TEST_F(DeleteWithFilesTest, PassFailureIsReportedRecordsStayDeleted) {
  const auto a = add_file("assets/paste/a.txt", "a");
  const auto b = add_file("assets/paste/b.txt", "b");
  const auto pa = store_.add_paste({.id = "pa", .text = "x"});
  const auto pb = store_.add_paste({.id = "pb", .text = "y"});
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE item_pk = ?2", {db::SqlValue(a), db::SqlValue(pa)});
  store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE item_pk = ?2", {db::SqlValue(b), db::SqlValue(pb)});
  // Done after registration, so the content on disk no longer matches the stored size and SHA-256
  // and the collector will not take it.
  write_file(store_.data_dir() / "assets/paste/b.txt", "changed on disk");
  // Parsed instead of compared as a whole, because the wording of the file error is not fixed by
  // this test.
  auto answer = json::parse(call_delete("paste", R"(["pa","pb"])"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::to_compact(*answer->get("deletedFiles")), "1");
  EXPECT_EQ(json::to_compact(*answer->get("keptFiles")), "0");
  // a.txt is deleted, and b.txt counts as an error and not as a kept file.
  EXPECT_EQ(answer->get("fileErrors")->as_array().size(), 1u);
  // Both records are gone, including the one whose file could not be collected.
  EXPECT_EQ(count("paste_items"), 0);
  EXPECT_TRUE(on_disk("assets/paste/b.txt"));
}

}  // namespace
}  // namespace tova::testing
