/*
 * Checks the JSON items that an archive listing shows for paste items and path references. Each
 * test seeds a store, fetches a row and passes it to the loader of its kind, then compares the
 * encoded text, whole or by fragment, so key names, key order and nulls are fixed as well.
 * paste_json and path_json turn a refusal into text that starts with "error: ", which lets one
 * string comparison serve both outcomes. They fetch the row anew on each call, so a change made to
 * the store in between shows up in the next item.
 */
#include "records/record_pages/archive_items.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/record_pages/seed.h"

namespace tova {
namespace {

using db::SqlValue;
using testing::SeedStore;

constexpr std::string_view kMonth = "2024-05";

// Two things are tested before the double dereference: that the query succeeded and that it found
// a row. The expectation does not stop the test, so the id must have been seeded. Despite the name
// the row may be active, which the refusal test relies on.
PasteItemRow archived_paste_row(SeedStore& s, const std::string& id) {
  auto row = fetch_paste_item(s.storage(), id);
  EXPECT_TRUE(row && *row);
  return **row;
}

PathReferenceRow path_row(SeedStore& s, const std::string& id) {
  auto row = load_path_reference(s.storage(), id);
  EXPECT_TRUE(row && *row);
  return **row;
}

std::string paste_json(SeedStore& s, const std::string& id) {
  auto item = load_archived_paste_item(s.storage(), archived_paste_row(s, id));
  return item ? json::encode_text(*item) : "error: " + item.error().display();
}

std::string path_json(SeedStore& s, const std::string& id) {
  auto item = load_archived_path_reference(s.storage(), path_row(s, id));
  return item ? json::encode_text(*item) : "error: " + item.error().display();
}

TEST(ArchivedPasteItem, KeysInOrderWithTheirSources) {
  SeedStore s;
  const std::int64_t pk =
      s.add_paste({.id = "p1", .text = "hello", .modified_at_ms = 10, .archived_month = std::string(kMonth)});
  // The store keeps the file path relative, while the item carries it joined to the data
  // directory. Nothing was written there, hence "missing", yet the preview still comes from the
  // stored text.
  const std::string path = (s.data_dir() / "assets/paste/seed-1").string();
  EXPECT_EQ(paste_json(s, "p1"),
            R"({"createdAt":10,"lastEditedAt":null,"versionCount":0,"selectedVersionId":null,"id":"p1",)"
            R"("clipboardCollected":false,"lanSyncReceived":false,"lanTransferReceived":false,)"
            R"("privacyReviewPending":false,"path":")" +
                path +
                R"(","filename":"p1.txt","kind":"text","preview":"hello","size":5,"line_count":1,"modified":10,)"
                R"("favoritedAt":null,"fileStatus":"missing","archiveMonth":"2024-05","tagIds":["system:archive"]})");

  // Activity times, the edit summary and the favourite time.
  s.set_activity("paste", "p1", 7, 9, 1);
  // This row supplies lastEditedAt and selectedVersionId. versionCount comes from counting the
  // version rows added next, so the two tables are filled separately.
  s.exec("INSERT INTO paste_text_edits(item_pk, last_edited_at_ms, selected_version_id) VALUES (?1, 44, 'v2')",
         {SqlValue(pk)});
  for (int i = 1; i <= 2; ++i)
    s.exec(
        "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) VALUES (?1, ?2, ?3, 1, 'x')",
        {SqlValue("v" + std::to_string(i)), SqlValue(pk), SqlValue(std::int64_t{i})});
  s.set_unknown_member("paste_items", "p1", "favoriteAtMs", "123");
  const std::string json = paste_json(s, "p1");
  // rfind with position 0 can match only at the start, which makes this a prefix test. restoredAt
  // appears now that it has a value and was left out before, unlike lastEditedAt, which was
  // written as null.
  EXPECT_EQ(
      json.rfind(R"({"createdAt":7,"restoredAt":9,"lastEditedAt":44,"versionCount":2,"selectedVersionId":"v2",)", 0),
      0u)
      << json;
  EXPECT_NE(json.find(R"("favoritedAt":123,)"), std::string::npos);
}

TEST(ArchivedPasteItem, FlagsPreviewAndFileStatus) {
  SeedStore s;
  // An id counts as a LAN transfer when lan-live- is followed by 64 lower-case hex digits. The
  // second case has the right length, 63 + 1, but ends in an upper-case A and is not recognised;
  // the third shows that a stored flag is enough without such an id.
  const std::string hex64(64, 'a');
  struct Case {
    std::string id;
    std::string unknown_json;
    std::string expected;  // a fragment of the item's JSON
  };
  // A favourite time must be a positive whole number, so 0, -4 and 1.5 all give null. A review is
  // pending only when automatic is true and the reason is model_pending together; each of the last
  // two cases breaks one of these conditions.
  const std::vector<Case> cases = {
      {"lan-live-" + hex64, "{}", R"("lanTransferReceived":true)"},
      {"lan-live-" + std::string(63, 'a') + "A", "{}", R"("lanTransferReceived":false)"},
      {"p-flag", R"({"lanTransferReceived":true})", R"("lanTransferReceived":true)"},
      {"p-fav0", R"({"favoriteAtMs":0})", R"("favoritedAt":null)"},
      {"p-favneg", R"({"favoriteAtMs":-4})", R"("favoritedAt":null)"},
      {"p-favreal", R"({"favoriteAtMs":1.5})", R"("favoritedAt":null)"},
      {"p-pending", R"({"privacyManagement":{"automatic":true,"reason":"model_pending"}})",
       R"("privacyReviewPending":true)"},
      {"p-other", R"({"privacyManagement":{"automatic":true,"reason":"other"}})", R"("privacyReviewPending":false)"},
      {"p-manual", R"({"privacyManagement":{"automatic":false,"reason":"model_pending"}})",
       R"("privacyReviewPending":false)"},
  };
  for (const auto& c : cases) {
    s.add_paste({.id = c.id, .text = "t", .archived_month = std::string(kMonth), .unknown_json = c.unknown_json});
    EXPECT_NE(paste_json(s, c.id).find(c.expected), std::string::npos) << c.id << ": " << paste_json(s, c.id);
  }

  // The limit is inclusive and counts characters: 200 of 200 stay untouched, 201 lose one and gain
  // the ellipsis, and "äöü" is cut after two letters although each takes two bytes.
  EXPECT_EQ(truncate_preview(std::string(200, 'x'), 200), std::string(200, 'x'));
  EXPECT_EQ(truncate_preview(std::string(201, 'x'), 200), std::string(200, 'x') + "…");
  EXPECT_EQ(truncate_preview("äöü", 2), "äö…");

  // A present, intact file is ready; one whose size changed is changed (still listed).
  const std::int64_t file = s.add_managed_file("assets/paste/real.txt", "hello");
  s.add_paste({.id = "p-file", .text = "hello", .archived_month = std::string(kMonth)});
  // Points the item at the file really written above, in place of the one it was seeded with.
  s.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE id = 'p-file'", {SqlValue(file)});
  EXPECT_NE(paste_json(s, "p-file").find(R"("fileStatus":"ready")"), std::string::npos);
  // The temporary stream truncates the file and closes it at the end of this statement, so the 13
  // new bytes are on disk before the status is read. The recorded size is still 5.
  std::ofstream(s.data_dir() / "assets/paste/real.txt") << "hello, longer";
  EXPECT_NE(paste_json(s, "p-file").find(R"("fileStatus":"changed")"), std::string::npos);

  // An image item whose file is gone is listed as missing.
  s.add_paste({.id = "p-image", .archived_month = std::string(kMonth), .kind = "image"});
  // An image has no text to preview and gets a fixed label instead.
  EXPECT_NE(paste_json(s, "p-image").find(R"("kind":"image","preview":"[图片]")"), std::string::npos);
  EXPECT_NE(paste_json(s, "p-image").find(R"("fileStatus":"missing")"), std::string::npos);
}

TEST(ArchivedPasteItem, Refusals) {
  SeedStore s;
  s.add_paste({.id = "active", .text = "t"});
  EXPECT_EQ(paste_json(s, "active"), "error: 数据完整性检查失败：paste item active 缺少 archived_month");
  // Blank means spaces and tabs as well, and is told apart from an id that is well formed but
  // unknown, which is reported as not found.
  auto blank = load_item_tag_ids(s.storage(), RecordKind::Paste, " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "数据格式错误：粘贴内容记录 ID 不能为空");
  auto missing = load_item_tag_ids(s.storage(), RecordKind::PathRef, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "未找到文件引用：nope");
}

TEST(PathRefArchiveDto, KeysExistenceAndCollection) {
  SeedStore s;
  s.add_path_ref(
      {.id = "r1", .original_path = "/nonexistent/r1", .created_at_ms = 50, .archived_month = std::string(kMonth)});
  EXPECT_EQ(path_json(s, "r1"),
            R"({"id":"r1","clipboardManuallySaved":false,"clipboardCollected":false,"lanSyncReceived":false,)"
            R"("lanTransferReceived":false,"privacyReviewPending":false,"original_path":"/nonexistent/r1",)"
            R"("backup_path":null,"filename":"r1","size":1,"created_at":50,"timestamp":50,"exists":false,)"
            R"("archiveMonth":"2024-05","tagIds":["system:archive"],"favoritedAt":null})");

  // The backup is what is examined for a reference received over LAN.
  std::filesystem::create_directories(s.data_dir() / "backups");
  std::ofstream(s.data_dir() / "backups/r.bin") << "x";
  // Both references have a missing original and the same existing backup. They differ in the LAN
  // flag alone, so that flag decides which of the two paths "exists" speaks about.
  for (const std::string id : {"lan", "local"}) {
    s.add_path_ref({.id = id,
                    .original_path = "/nonexistent/" + id,
                    .archived_month = std::string(kMonth),
                    .unknown_json = id == "lan" ? R"({"lanSyncReceived":true})" : "{}"});
    s.exec("UPDATE path_references SET backup_path = 'backups/r.bin' WHERE id = ?1", {SqlValue(id)});
  }
  EXPECT_NE(path_json(s, "lan").find(R"("exists":true)"), std::string::npos) << path_json(s, "lan");
  EXPECT_NE(path_json(s, "local").find(R"("exists":false)"), std::string::npos);
  EXPECT_NE(path_json(s, "local").find(R"("backup_path":")" + (s.data_dir() / "backups/r.bin").string() + "\""),
            std::string::npos);

  // A collection time of 0 is not taken as a time: the item still counts as collected, and the
  // time falls back to the creation time 77.
  s.add_path_ref({.id = "col",
                  .created_at_ms = 77,
                  .archived_month = std::string(kMonth),
                  .unknown_json = R"({"clipboard_collection":{"collected_at_ms":0}})"});
  EXPECT_NE(path_json(s, "col").find(R"("clipboardCollected":true,"clipboardCollectedAt":77,)"), std::string::npos);
  s.add_path_ref(
      {.id = "man", .archived_month = std::string(kMonth), .unknown_json = R"({"clipboard_collection_manual":true})"});
  // The fragment runs on into the next key on purpose: it shows that no clipboardCollectedAt is
  // written between the two when a reference was saved by hand.
  EXPECT_NE(path_json(s, "man").find(R"("clipboardManuallySaved":true,"clipboardCollected":false,"lanSync)"),
            std::string::npos);

  s.add_path_ref({.id = "live"});
  EXPECT_EQ(path_json(s, "live"), "error: 数据完整性检查失败：文件引用 live 缺少 archived_month");
}

}  // namespace
}  // namespace tova
