// The paste item view: its JSON, its flags and preview, and the file status of text and image items.

#include "records/paste_snippets/items.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/record_pages/seed.h"

namespace tova {
namespace {

using db::SqlValue;
using testing::SeedStorage;
using testing::SeedStore;

// The lookup has two layers, a result and an optional inside it, so a failed query and an unknown
// id are both reported here. The default row handed back on failure lets the calling test run on
// without dereferencing an empty value.
PasteItemRow paste_row(SeedStore& s, const std::string& id) {
  auto row = fetch_paste_item(s.storage(), id);
  EXPECT_TRUE(row && *row) << id;
  return row && *row ? **row : PasteItemRow{};
}

// Reads the row afresh on each call, so SQL run just before it shows in the answer. A failed load
// comes back as text starting with "error: ", which lets a caller compare a refusal with the same
// string check as a normal view.
std::string view_json(SeedStore& s, const std::string& id) {
  auto dto = load_paste_items(s.storage(), paste_row(s, id));
  return dto ? json::to_compact(paste_item_json(*dto)) : "error: " + dto.error().display();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PasteItemView, KeysInOrderAndUnsetKeysLeftOut) {
  SeedStore s;
  // The edit and version tables refer to the item by this numeric key, while activity rows use the
  // text id, so the test needs both.
  const std::int64_t pk = s.add_paste({.id = "p1", .text = "hello", .modified_at_ms = 10});
  const std::string path = (s.data_dir() / "assets/paste/seed-1").string();
  // No activity row: the creation time falls back to the modification time, no restore time.
  s.exec("DELETE FROM record_activity WHERE kind = 'paste' AND record_id = 'p1'");
  // Two kinds of unset value appear here: lastEditedAt and selectedVersionId are written as null,
  // while restoredAt, favoritedAt and archiveMonth have no key at all. The asset row names a path
  // but no file was put there, hence "missing".
  EXPECT_EQ(view_json(s, "p1"),
            R"({"createdAt":10,"lastEditedAt":null,"versionCount":0,"selectedVersionId":null,"id":"p1",)"
            R"("clipboardCollected":false,"lanSyncReceived":false,"lanTransferReceived":false,)"
            R"("privacyReviewPending":false,"path":")" +
                path +
                R"(","filename":"p1.txt","kind":"text","preview":"hello","size":5,"line_count":1,"modified":10,)"
                R"("fileStatus":"missing","tagIds":[]})");

  // Every optional key set.
  s.set_activity("paste", "p1", 7, 9, 1);
  s.exec("INSERT INTO paste_text_edits(item_pk, last_edited_at_ms, selected_version_id) VALUES (?1, 44, 'v2')",
         {SqlValue(pk)});
  // The view counts these rows, so versionCount goes from 0 to 2, and their presence also brings
  // the system:paste-versions tag. The second row, v2, is the one the edit row has selected.
  for (int i = 1; i <= 2; ++i)
    s.exec(
        "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) VALUES (?1, ?2, ?3, 1, 'x')",
        {SqlValue("v" + std::to_string(i)), SqlValue(pk), SqlValue(std::int64_t{i})});
  // The last argument is JSON text, so this stores the number 123. A stored string "123" would not
  // count as a favourite time, as the p-favstr case further down shows.
  s.set_unknown_member("paste_items", "p1", "favoriteAtMs", "123");
  s.archive("paste_items", "p1", "2024-05");
  // With an activity row present, createdAt is its 7 and no longer the modification time 10, which
  // still appears under "modified".
  EXPECT_EQ(view_json(s, "p1"),
            R"({"createdAt":7,"restoredAt":9,"lastEditedAt":44,"versionCount":2,"selectedVersionId":"v2","id":"p1",)"
            R"("clipboardCollected":false,"lanSyncReceived":false,"lanTransferReceived":false,)"
            R"("privacyReviewPending":false,"path":")" +
                path +
                R"(","filename":"p1.txt","kind":"text","preview":"hello","size":5,"line_count":1,"modified":10,)"
                R"("favoritedAt":123,"archiveMonth":"2024-05","fileStatus":"missing",)"
                R"("tagIds":["system:paste-versions","system:archive"]})");

  // An item deleted before its view is built.
  const PasteItemRow row = paste_row(s, "p1");
  // The row was copied before the removal, so the loader holds complete but stale data. It has to
  // notice that the item is gone and fail, not build a view from the copy.
  s.remove("paste_items", "p1");
  auto gone = load_paste_items(s.storage(), row);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "未找到粘贴内容记录：p1");
}

TEST(PasteItemView, FlagsPreviewAndSizes) {
  // Sixty-four lowercase hex digits are what the LAN id rules accept after the prefix; one
  // uppercase digit or a 65th digit makes the id an ordinary one.
  const std::string hex64(64, 'a');
  struct Case {
    std::string id;
    std::string unknown_json;
    std::string expected;  // a fragment of the item's JSON
  };
  // A transfer always shows as a sync too, whether it comes from the id or from the stored flag,
  // but not the reverse. For favourites, the fragment places "modified" directly before
  // "fileStatus", which proves the favoritedAt key is absent and not merely null. Only a positive
  // integer within the signed 64-bit range counts: 9223372036854775808 is one past the largest
  // such value and is dropped.
  const std::vector<Case> cases = {
      {"lan-live-" + hex64, "{}", R"("lanSyncReceived":true,"lanTransferReceived":true)"},
      {"lan-paste-" + hex64, "{}", R"("lanSyncReceived":true,"lanTransferReceived":false)"},
      {"lan-live-" + std::string(63, 'a') + "A", "{}", R"("lanSyncReceived":false,"lanTransferReceived":false)"},
      {"lan-live-" + hex64 + "0", "{}", R"("lanSyncReceived":false,"lanTransferReceived":false)"},
      {"p-sync", R"({"lanSyncReceived":true})", R"("lanSyncReceived":true,"lanTransferReceived":false)"},
      {"p-transfer", R"({"lanTransferReceived":true})", R"("lanSyncReceived":true,"lanTransferReceived":true)"},
      {"p-collected", R"({"clipboard_collection":{}})", R"("clipboardCollected":true)"},
      {"p-collected-str", R"({"clipboard_collection":"yes"})", R"("clipboardCollected":false)"},
      {"p-manual", R"({"clipboard_collection":{},"clipboard_collection_manual":true})",
       R"("clipboardCollected":false)"},
      {"p-pending", R"({"privacyManagement":{"automatic":true,"reason":"review_required"}})",
       R"("privacyReviewPending":true)"},
      {"p-not-auto", R"({"privacyManagement":{"automatic":false,"reason":"too_large"}})",
       R"("privacyReviewPending":false)"},
      {"p-fav", R"({"favoriteAtMs":5})", R"("modified":1000,"favoritedAt":5,"fileStatus")"},
      {"p-fav0", R"({"favoriteAtMs":0})", R"("modified":1000,"fileStatus")"},
      {"p-favneg", R"({"favoriteAtMs":-5})", R"("modified":1000,"fileStatus")"},
      {"p-favreal", R"({"favoriteAtMs":1.5})", R"("modified":1000,"fileStatus")"},
      {"p-favstr", R"({"favoriteAtMs":"123"})", R"("modified":1000,"fileStatus")"},
      {"p-favbig", R"({"favoriteAtMs":9223372036854775808})", R"("modified":1000,"fileStatus")"},
      // Flags that are not an object count for nothing; the id rules still apply.
      {"p-array", R"([{"clipboard_collection":{}}])",
       R"("clipboardCollected":false,"lanSyncReceived":false,"lanTransferReceived":false,)"
       R"("privacyReviewPending":false)"},
      {"lan-live-" + std::string(64, 'b'), R"([1])", R"("lanSyncReceived":true,"lanTransferReceived":true)"},
  };
  SeedStore s;
  for (const auto& c : cases) {
    s.add_paste({.id = c.id, .text = "t", .unknown_json = c.unknown_json});
    const std::string json = view_json(s, c.id);
    EXPECT_TRUE(contains(json, c.expected)) << c.id << ": " << json;
  }

  // Previews: 200 characters whole, 201 cut with "…"; counted in characters, line breaks kept.
  const std::string two_hundred = std::string(199, 'x') + "\n";
  // This is 201 characters in 204 bytes: 199 letters, two bytes for é and three for 漢. Cutting
  // after 200 characters keeps é whole, while cutting after 200 bytes would split it in the
  // middle.
  const std::string wide = std::string(199, 'x') + "é漢";
  struct Preview {
    std::string text;
    std::string preview;
  };
  const std::vector<Preview> previews = {
      {two_hundred, two_hundred},
      {two_hundred + "y", two_hundred + "…"},
      {wide, std::string(199, 'x') + "é…"},
      {"  padded \n", "  padded \n"},
      {"", ""},
  };
  // The view is built directly from a row in memory from here on, without the store. Everything
  // the loader would look up (tags, file, activity times) is passed in by hand.
  PasteItemRow row;
  row.id = "p";
  row.filename = "p.txt";
  for (const auto& p : previews) {
    row.text_content = p.text;
    EXPECT_EQ(paste_item_dto(row, {}, PasteItemFile{}, RecordActivityTimes{}, std::nullopt).preview, p.preview);
  }
  // A row with no text at all previews like one with empty text.
  row.text_content.reset();
  EXPECT_EQ(paste_item_dto(row, {}, PasteItemFile{}, RecordActivityTimes{}, std::nullopt).preview, "");
  // An image has no text to show, so a fixed label stands in its place.
  row.kind = PasteKind::Image;
  // The view's time is unsigned, so a negative stored time must become 0; a plain conversion would
  // wrap it to a huge number.
  row.modified_at_ms = -3;
  row.byte_size = 12;
  const PasteItemDto image = paste_item_dto(row, {"t1"}, PasteItemFile{"/x/p.png", PasteFileStatus::Changed},
                                            RecordActivityTimes{4, std::nullopt}, std::nullopt);
  EXPECT_EQ(image.preview, "[图片]");
  EXPECT_EQ(image.kind, "image");
  EXPECT_EQ(image.modified, 0u);
  EXPECT_EQ(image.size, 12u);
  EXPECT_EQ(image.file_status, "changed");
  EXPECT_EQ(image.path, "/x/p.png");
  EXPECT_EQ(image.created_at, 4);
  EXPECT_FALSE(image.search_note_excerpt);
}

// Text and image items alike are listed whatever became of their file; the path is the one their
// asset row names.
TEST(PasteItemFile, StatusOfTextAndImageItems) {
  SeedStore s;
  struct Case {
    std::string kind;
    std::string state;  // "ready", "missing", "changed", "dir"
  };
  // Both kinds go through the same four states, so a rule applied to only one kind shows up as a
  // failing pair.
  const std::vector<Case> cases = {{"text", "ready"},  {"text", "missing"},  {"text", "changed"}, {"text", "dir"},
                                   {"image", "ready"}, {"image", "missing"}, {"image", "changed"}, {"image", "dir"}};
  for (const auto& c : cases) {
    const std::string id = c.kind + "-" + c.state;
    const std::string relative = "assets/paste/2024/05/" + id + (c.kind == "text" ? ".txt" : ".png");
    const std::int64_t file = s.add_managed_file(relative, "content");
    s.add_paste({.id = id, .text = "content", .kind = c.kind});
    // Points the item at the file created above in place of whatever asset the seeding gave it.
    // Without this the status would describe another path.
    s.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE id = ?2", {SqlValue(file), SqlValue(id)});
    const auto full = s.data_dir() / relative;
    // The file is disturbed only after its asset row was written, so the row still describes the
    // original content and there is something to compare against.
    if (c.state == "missing") std::filesystem::remove(full);
    // Opening the stream truncates the file, and the new text is 25 bytes against the recorded 7,
    // so the two differ in length as well as in content.
    if (c.state == "changed") std::ofstream(full) << "content, edited elsewhere";
    // A directory with the file's name does exist at the path, so it is reported as "changed", not
    // "missing".
    if (c.state == "dir") {
      std::filesystem::remove(full);
      std::filesystem::create_directory(full);
    }
    auto resolved = resolve_paste_item_file(s.storage(), paste_row(s, id));
    ASSERT_TRUE(resolved) << id << ": " << resolved.error().display();
    EXPECT_EQ(resolved->path, full) << id;
    EXPECT_EQ(paste_file_status_text(resolved->status), c.state == "dir" ? "changed" : c.state) << id;
    const std::string json = view_json(s, id);
    EXPECT_TRUE(contains(json, R"("path":")" + full.string() + R"(")")) << json;
  }

  // An external file.
  testing::AssetFileSeed outside;
  // An external path is returned exactly as stored, with no data folder put in front, and a file
  // that isn't there is a status and not an error.
  outside.external_path = "/nonexistent/tovaline/outside.png";
  const std::int64_t external = s.add_asset_file(outside);
  s.add_paste({.id = "image-external", .kind = "image"});
  s.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE id = 'image-external'", {SqlValue(external)});
  auto resolved = resolve_paste_item_file(s.storage(), paste_row(s, "image-external"));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->path, "/nonexistent/tovaline/outside.png");
  EXPECT_EQ(resolved->status, PasteFileStatus::Missing);
}

TEST(PasteItemFile, ManagedFileNeedsADataFolder) {
  // A store in memory has no folder to resolve the asset's relative path against. The whole view
  // fails in that case; it isn't returned with an empty path.
  SeedStore s(SeedStorage::InMemory);
  s.add_paste({.id = "p", .text = "x"});
  EXPECT_EQ(view_json(s, "p"), "error: 数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset");
}

}  // namespace
}  // namespace tova
