// Content items: the loader's text cuts, the pin scopes in their order, the group id rules, the
// content times inside `record`, the output order, the paste file checks (shared assets checked
// once per call, a text file changed or missing, an image file missing without failing), the
// backup path rule, and the written key order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "records/content_browser/items.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

// The prefix and 32 hexadecimal characters; the tests below use this id for a group row and expect
// it back unchanged as an item's group id.
const std::string kItemsGroup = "content:" + std::string(32, 'a');

// Here n counts pieces, not bytes: repeat("字", 300) is 300 characters but 900 bytes of UTF-8,
// which lets the cut tests tell a character limit from a byte limit.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class ContentItemsTest : public ::testing::Test {
 protected:
  // Each call takes its own read connection and gives it back on return. The checks are EXPECT
  // because ASSERT can't be used in a function that returns a value; a failed load marks the test
  // failed and then yields an empty list.
  std::vector<ContentItem> load(const std::vector<RecordRef>& refs, bool summary = true) {
    auto conn = lock_read_connection(store.storage());
    EXPECT_TRUE(conn);
    auto items = load_content_items(store.storage(), **conn, refs, summary);
    EXPECT_TRUE(items) << (items ? "" : items.error().display());
    return items ? std::move(items).value() : std::vector<ContentItem>{};
  }
  ContentItem one(RecordKind kind, const std::string& id, bool summary = true) {
    auto items = load({{kind, id}}, summary);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? ContentItem{} : items.front();
  }
  // Compact JSON keeps a key holding null ("null") apart from a key that was not written
  // ("<absent>", which is no JSON text). Strings come back with their quotes.
  static std::string member(const ContentItem& item, std::string_view key) {
    const json::Value* v = item.record.get(key);
    return v ? json::to_compact(*v) : std::string("<absent>");
  }
  // A paste item on an asset of its own or a given one.
  std::int64_t paste_on(const std::string& id, std::int64_t asset_file_pk, const std::string& kind = "text") {
    PasteSeed seed;
    seed.id = id;
    seed.text = "x";
    seed.kind = kind;
    const std::int64_t pk = store.add_paste(seed);
    // The link is set after the insert, so several items can be put on one asset row; the returned
    // key is the item's, not the asset's.
    store.exec("UPDATE paste_items SET asset_file_pk=?1 WHERE item_pk=?2", {db::SqlValue(asset_file_pk), db::SqlValue(pk)});
    return pk;
  }

  // GoogleTest builds a new fixture for each test, so ids may repeat between tests without meeting
  // each other's rows.
  SeedStore store;
};

TEST_F(ContentItemsTest, OcrResultCutInSummaryOnly) {
  // The NUL is added as a counted string, since a "\0" literal would be read as empty. The text is
  // 351 characters long, and its first 300 are 150 a's, the NUL and 149 b's: the NUL counts as one
  // character and does not end the text.
  const std::string nul_text = repeat("a", 150) + std::string(1, '\0') + repeat("b", 200);
  struct Case {
    std::string id, result, summary_result;
  };
  const std::vector<Case> cases{
      {"c300", repeat("字", 300), repeat("字", 300)},
      {"c301", repeat("字", 301), repeat("字", 300) + "…"},
      {"nul", nul_text, nul_text.substr(0, 300) + "…"},
  };
  for (const auto& c : cases) store.add_image({.id = c.id, .result = c.result});
  const std::int64_t pk = store.add_image({.id = "versions", .result = repeat("v", 400)});
  // Added with v2 first and with the smaller last argument, so neither insertion order nor that
  // value gives the v1, v2 order expected below.
  store.add_version(pk, "v2", 2, "second", 10);
  store.add_version(pk, "v1", 1, "first", 20);

  for (const auto& c : cases) {
    const ContentItem item = one(RecordKind::Ocr, c.id);
    EXPECT_EQ(item.record.get("result")->as_string(), c.summary_result) << c.id;
  }
  // A summary keeps the versions key but leaves its array empty, even though two versions are
  // stored.
  EXPECT_EQ(member(one(RecordKind::Ocr, "versions"), "versions"), "[]");
  const ContentItem full = one(RecordKind::Ocr, "versions", false);
  EXPECT_EQ(full.record.get("result")->as_string(), repeat("v", 400));
  const auto& versions = full.record.get("versions")->as_array();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].get("id")->as_string(), "v1");
  EXPECT_EQ(versions[1].get("id")->as_string(), "v2");
}

TEST_F(ContentItemsTest, PastePreviewOf201Characters) {
  // Each é takes two bytes, so p200 is 400 bytes long and must still come back whole. One
  // character more and the preview is the first 200 plus the ellipsis, 201 characters in all.
  store.add_paste({.id = "p200", .text = repeat("é", 200)});
  store.add_paste({.id = "p201", .text = repeat("é", 201)});
  EXPECT_EQ(one(RecordKind::Paste, "p200").record.get("preview")->as_string(), repeat("é", 200));
  EXPECT_EQ(one(RecordKind::Paste, "p201").record.get("preview")->as_string(), repeat("é", 200) + "…");
}

TEST_F(ContentItemsTest, PinsInScopeOrderGroupsAndTimes) {
  const std::int64_t all = store.add_paste({.id = "all", .text = "t", .modified_at_ms = 700});
  // Pinned in the reverse of the expected order, so the scopes must come out in a fixed order and
  // not in the order the pins were made.
  store.pin("paste_archive_pins", all, 1);
  store.pin("paste_favorite_pins", all, 1);
  store.pin("paste_pins", all, 1);
  const std::int64_t two = store.add_path_ref({.id = "two", .created_at_ms = 800});
  store.pin("path_reference_archive_pins", two, 1);
  store.pin("path_reference_favorite_pins", two, 1);
  store.add_group(kItemsGroup, 5);
  store.add_group_member("paste", "all", kItemsGroup);
  store.exec("UPDATE paste_items SET unknown_json=?1 WHERE id='all'", {db::SqlValue(legacy_group_json("recordGroup", "old"))});
  // A legacy group id must be a text: the number 7 gives no group at all.
  store.add_path_ref({.id = "numeric", .unknown_json = R"({"recordGroup":{"id":7}})"});
  // Image records carry their legacy mark under imageGroup, and the resulting id is built from the
  // kind and the mark's id: g1 becomes legacy:ocr:g1.
  store.add_image({.id = "legacy", .unknown_json = legacy_group_json("imageGroup", "g1")});
  // The record's own time is 800; the activity row's 900 must replace it as the creation time, and
  // 950 becomes the restore time.
  store.set_activity("path_ref", "two", 900, 950, 3);

  const ContentItem a = one(RecordKind::Paste, "all");
  EXPECT_EQ(a.pins, (std::vector<std::string>{"history", "favorites", "archive"}));
  EXPECT_EQ(a.group_id, kItemsGroup);  // the content group wins over the legacy object
  // No activity is set for this item, so its own time of 700 stands and the restore time is
  // written as null, not left out.
  EXPECT_EQ(a.created_at, 700);
  EXPECT_EQ(a.restored_at, std::nullopt);
  EXPECT_EQ(member(a, "createdAt"), "700");
  EXPECT_EQ(member(a, "restoredAt"), "null");

  const ContentItem t = one(RecordKind::PathRef, "two");
  EXPECT_EQ(t.pins, (std::vector<std::string>{"favorites", "archive"}));
  EXPECT_EQ(t.created_at, 900);
  EXPECT_EQ(member(t, "restoredAt"), "950");
  EXPECT_EQ(one(RecordKind::PathRef, "numeric").group_id, std::nullopt);
  EXPECT_EQ(one(RecordKind::Ocr, "legacy").group_id, "legacy:ocr:g1");
}

TEST_F(ContentItemsTest, OutputFollowsInputOnceAndSkipsAbsentRecords) {
  store.add_image({.id = "a"});
  store.add_image({.id = "gone", .deleted_at_ms = 5});
  store.add_paste({.id = "b", .text = "b"});
  store.add_path_ref({.id = "c"});
  // Seven references give three items. The kind is part of a record's identity, so paste "a" finds
  // nothing while ocr "a" does; the second path_ref "c" is dropped and the first keeps its place.
  const auto items = load({{RecordKind::PathRef, "c"},
                           {RecordKind::Ocr, "gone"},
                           {RecordKind::Paste, "a"},  // exists only as an image record
                           {RecordKind::Ocr, "a"},
                           {RecordKind::PathRef, "c"},
                           {RecordKind::Paste, "b"},
                           {RecordKind::Ocr, "missing"}});
  std::vector<std::string> got;
  for (const auto& item : items) got.push_back(std::string(record_kind_name(item.reference.kind)) + ":" + item.reference.id);
  EXPECT_EQ(got, (std::vector<std::string>{"path_ref:c", "ocr:a", "paste:b"}));
  // An empty request is a success with no items; a failed load would also return an empty list,
  // but load() would have reported it.
  EXPECT_TRUE(load({}).empty());
}

// Counts the occurrence checks' "same file" statement, one per verification.
int count_sharing_checks(void* counter, const char* sql) {
  // Matches on the statement's text, so rewording that query in the loader brings the count to 0
  // and this must be changed along with it.
  if (std::string_view(sql).find("count(*) FROM asset_files WHERE managed_path") != std::string_view::npos)
    ++*static_cast<int*>(counter);
  return 0;
}

TEST_F(ContentItemsTest, SharedPasteAssetVerifiedOncePerCall) {
  const std::int64_t shared = store.add_managed_file("assets/paste/shared.txt", "hello");
  const std::int64_t own = store.add_managed_file("assets/paste/own.txt", "own");
  paste_on("s1", shared);
  paste_on("s2", shared);
  paste_on("o1", own);

  // The fixture's load() is not used here because the trace has to sit on the very connection the
  // loader runs on.
  auto conn = lock_read_connection(store.storage());
  ASSERT_TRUE(conn);
  int checks = 0;
  // The statement event fires each time a statement starts to run, so a prepared statement that is
  // reused still counts once per run.
  sqlite3_trace_v2(
      (*conn)->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* counter, void* stmt, void*) -> int {
        return count_sharing_checks(counter, sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
      },
      &checks);
  auto items = load_content_items(store.storage(), **conn,
                                  std::vector<RecordRef>{{RecordKind::Paste, "s1"}, {RecordKind::Paste, "s2"}, {RecordKind::Paste, "o1"}},
                                  true);
  // The trace is removed before any ASSERT can leave the test: it holds a pointer to the local
  // counter, while the connection belongs to the store and outlives it.
  sqlite3_trace_v2((*conn)->handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(checks, 2);  // the shared file once, the own file once
  // The second item on the shared file must get its status too, although no check of its own ran.
  for (const auto& item : *items) EXPECT_EQ(item.record.get("fileStatus")->as_string(), "ready");
}

TEST_F(ContentItemsTest, PasteFileStatusReadyChangedMissing) {
  const std::int64_t ready = store.add_managed_file("assets/paste/ready.txt", "12345");
  const std::int64_t changed = store.add_managed_file("assets/paste/changed.txt", "12345");
  const std::int64_t missing = store.add_managed_file("assets/paste/missing.txt", "12345");
  const std::int64_t image = store.add_managed_file("assets/paste/image.png", "png");
  // The files are altered only after they were registered, so the asset rows still describe the
  // first contents: five bytes recorded, three on disk.
  write_file(store.data_dir() / "assets/paste/changed.txt", "123");
  std::filesystem::remove(store.data_dir() / "assets/paste/missing.txt");
  std::filesystem::remove(store.data_dir() / "assets/paste/image.png");
  paste_on("ready", ready);
  paste_on("changed", changed);
  paste_on("missing", missing);
  paste_on("image", image, "image");

  struct Case {
    std::string id, status, path;
  };
  const std::vector<Case> cases{
      {"ready", "ready", "assets/paste/ready.txt"},
      {"changed", "changed", "assets/paste/changed.txt"},
      {"missing", "missing", "assets/paste/missing.txt"},
      // An image item whose file is gone is listed with its recorded path instead of failing.
      {"image", "missing", "assets/paste/image.png"},
  };
  for (const auto& c : cases) {
    const ContentItem item = one(RecordKind::Paste, c.id);
    EXPECT_EQ(item.record.get("fileStatus")->as_string(), c.status) << c.id;
    // The path is the full one under the data directory, whatever the status.
    EXPECT_EQ(item.record.get("path")->as_string(), (store.data_dir() / c.path).string()) << c.id;
  }
}

TEST_F(ContentItemsTest, ImagePathAndBackupPath) {
  const std::int64_t image = store.add_managed_file("assets/img/a.png", "png");
  store.add_image({.id = "with", .image_asset_file_pk = image});
  store.exec("PRAGMA foreign_keys=OFF");
  store.add_image({.id = "lost", .image_asset_file_pk = 9999});
  store.exec("PRAGMA foreign_keys=ON");
  struct Case {
    std::string id;
    std::optional<std::string> backup;
    std::string expected;
  };
  // A relative path is joined to the data directory, an absolute one is kept as it is, and one
  // that climbs out of the directory gives null, as does having none.
  const std::vector<Case> cases{
      {"relative", "backups/r.bin", json::quoted((store.data_dir() / "backups/r.bin").string())},
      {"absolute", "/elsewhere/a.bin", "\"/elsewhere/a.bin\""},
      {"climbing", "../outside.bin", "null"},
      {"none", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    store.add_path_ref({.id = c.id});
    if (c.backup) store.exec("UPDATE path_references SET backup_path=?1 WHERE id=?2", {db::SqlValue(*c.backup), db::SqlValue(c.id)});
  }
  EXPECT_EQ(one(RecordKind::Ocr, "with").record.get("imagePath")->as_string(),
            (store.data_dir() / "assets/img/a.png").string());
  // An image whose asset row is missing has no imagePath key at all, unlike backup_path, which is
  // written as null.
  EXPECT_EQ(member(one(RecordKind::Ocr, "lost"), "imagePath"), "<absent>");
  for (const auto& c : cases) EXPECT_EQ(member(one(RecordKind::PathRef, c.id), "backup_path"), c.expected) << c.id;
}

TEST_F(ContentItemsTest, WrittenKeyOrder) {
  store.add_path_ref({.id = "k", .created_at_ms = 42});
  std::string out;
  serialize_content_items(load({{RecordKind::PathRef, "k"}}), out);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(out.rfind(R"([{"reference":{"kind":"path_ref","id":"k"},"record":{)", 0), 0u) << out;
  // The leading brace closes the record object, so these keys must follow it in this order; the
  // record's own members are not checked here.
  EXPECT_NE(out.find(R"(},"createdAt":42,"restoredAt":null,"groupId":null,"pins":[]}])"), std::string::npos) << out;
}

}  // namespace
}  // namespace tova::testing
