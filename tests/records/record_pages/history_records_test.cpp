// The items of pinned-first image history pages: ids in order through one JSON parameter, the
// summary columns, and the image checks on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "records/record_pages/history_records.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova {
namespace {

using testing::SeedStorage;
using testing::SeedStore;

// A small stand-in for the history records' DTO builder: the members this code reads or places
// around, in the DTO's key order.
Result<json::Value, StorageError> test_dto(const OcrRecordRow& record, std::vector<std::string> tag_ids,
                                           std::vector<OcrVersionRow> versions, bool has_annotation,
                                           std::optional<std::int64_t> restored_at) {
  // The key-order checks below read these members back in the order they are appended here.
  // restoredAt and imageAssetFilePk are left out, not written as null, when the record has none,
  // so positions shift between records.
  json::Object o;
  if (restored_at) o.append("restoredAt", json::Value(static_cast<long long>(*restored_at)));
  o.append("id", json::Value(record.id));
  o.append("privacyReviewPending", json::Value(false));
  o.append("result", json::Value(record.result));
  if (record.image_asset_file_pk)
    o.append("imageAssetFilePk", json::Value(static_cast<long long>(*record.image_asset_file_pk)));
  o.append("hasAnnotation", json::Value(has_annotation));
  json::Array version_ids;
  // Just the ids are kept, so a test can compare the versions and their order as one short JSON
  // text.
  for (const auto& v : versions) version_ids.emplace_back(v.id);
  o.append("versions", json::Value(std::move(version_ids)));
  o.append("sortKey", json::Value(static_cast<long long>(record.sort_key)));
  json::Array tags;
  for (auto& t : tag_ids) tags.emplace_back(std::move(t));
  o.append("tagIds", json::Value(std::move(tags)));
  return json::Value(std::move(o));
}

std::vector<std::string> keys_of(const json::Value& item) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : item.as_object()) keys.push_back(k);
  return keys;
}

// A failed load is recorded as a test failure and then returned as an empty vector. Tests that
// index into the result therefore assert its size first.
std::vector<json::Value> load(SeedStore& store, const std::vector<std::string>& ids, bool include_versions = true) {
  auto items = load_history_page_records(store.storage(), ids, include_versions, test_dto);
  EXPECT_TRUE(items.ok()) << (items.ok() ? "" : items.error().debug());
  return items.ok() ? std::move(items).value() : std::vector<json::Value>{};
}

TEST(HistoryPageRecords, IdsKeepTheirOrderOnceAndSkipUnknownAndDeleted) {
  SeedStore store;
  store.add_image({.id = "a", .timestamp_ms = 1});
  store.add_image({.id = "b", .timestamp_ms = 2});
  store.add_image({.id = "c", .timestamp_ms = 3, .deleted_at_ms = 9});

  // Traced: b and a are taken in request order, the second b is dropped, c is left out for its
  // deletion time, and nobody matches no record.
  EXPECT_EQ(testing::item_ids(load(store, {"b", "a", "b", "c", "nobody"})), (std::vector<std::string>{"b", "a"}));
  // No ids is a valid request: load() also expects success, so an error cannot pass for the empty
  // page.
  EXPECT_TRUE(load(store, {}).empty());
}

TEST(HistoryPageRecords, SummaryColumnsAndVersionCountsWithoutVersions) {
  SeedStore store;
  // Versions and tags are attached by the key returned here, while the activity and the note
  // further down go by the id "a".
  const auto a = store.add_image({.id = "a", .timestamp_ms = 1});
  store.add_image({.id = "plain", .timestamp_ms = 2});
  // v2 goes in before v1, and Beta before Alpha, so the ordered lists expected below cannot come
  // from insertion order.
  store.add_version(a, "v2", 2, "second", 20);
  store.add_version(a, "v1", 1, "first", 10);
  store.tag("ocr", a, store.add_tag("t-b", "Beta"));
  store.tag("ocr", a, store.add_tag("t-a", "Alpha"));
  // Of the three numbers, 77 is the restore time, and it is the one that comes back as restoredAt.
  store.set_activity("ocr", "a", 5, 77, 3);
  // The note shows up as the tag system:note, behind the user's own tags.
  store.add_note("ocr", "a", "a note");

  auto with = load(store, {"a"});
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(json::to_compact(*with[0].get("versions")), R"(["v1","v2"])");
  EXPECT_EQ(json::to_compact(*with[0].get("tagIds")), R"(["t-a","t-b","system:note"])");
  EXPECT_EQ(with[0].get("restoredAt")->as_uint(), 77u);
  // The count is a substitute for the versions, so it is missing when they are loaded.
  EXPECT_EQ(with[0].get("versionCount"), nullptr);

  // Without versions the builder gets an empty list, and the count 2 and the latest id v2 are
  // added to the item it returned.
  auto without = load(store, {"a", "plain"}, false);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(json::to_compact(*without[0].get("versions")), "[]");
  EXPECT_EQ(without[0].get("versionCount")->as_uint(), 2u);
  EXPECT_EQ(without[0].get("latestVersionId")->as_string(), "v2");
  // Placed where the DTO's key order puts them: after the versions, before the sort key.
  EXPECT_EQ(keys_of(without[0]), (std::vector<std::string>{"restoredAt", "id", "privacyReviewPending", "result",
                                                           "hasAnnotation", "versions", "versionCount",
                                                           "latestVersionId", "sortKey", "tagIds"}));
  // A record with no versions still says 0, but has no latestVersionId key at all.
  EXPECT_EQ(without[1].get("versionCount")->as_uint(), 0u);
  EXPECT_EQ(without[1].get("latestVersionId"), nullptr);
}

TEST(HistoryPageRecords, ImagePathOnlyForAPresentRegularFileOfTheRecordedSize) {
  SeedStore store;
  namespace fs = std::filesystem;
  // Five bytes are written; the cases below each spoil one condition and leave the others as they
  // are here.
  const auto intact = store.add_managed_file("assets/ocr/2026/01/intact.png", "12345");
  const auto gone = store.add_managed_file("assets/ocr/2026/01/gone.png", "12345");
  // The row stays and still claims the file; just the disk disagrees.
  fs::remove(store.data_dir() / "assets/ocr/2026/01/gone.png");
  const auto resized = store.add_managed_file("assets/ocr/2026/01/resized.png", "12345");
  // Six bytes now stand where five were recorded.
  testing::write_file(store.data_dir() / "assets/ocr/2026/01/resized.png", "123456");
  const auto absent = store.add_managed_file("assets/ocr/2026/01/absent.png", "12345");
  // Here the file is intact on disk and the row's flag alone withholds the path.
  store.exec("UPDATE asset_files SET is_present = 0 WHERE asset_file_pk = ?1", {db::SqlValue(absent)});
  // The directory exists, since files were written beneath it. No size is recorded, so a size
  // mismatch cannot be what refuses it.
  const auto folder = store.add_asset_file({.managed_path = "assets/ocr", .byte_size = std::nullopt});
  fs::create_directories(store.data_dir() / "outside");
  testing::write_file(store.data_dir() / "outside/target.png", "12345");
  // The link is followed: its target is a regular file of five bytes, the size recorded for the
  // link, so the path is given.
  fs::create_symlink(store.data_dir() / "outside/target.png", store.data_dir() / "outside/link.png");
  const auto linked = store.add_asset_file(
      {.external_path = (store.data_dir() / "outside/link.png").string(), .byte_size = 5});

  struct Case {
    std::string id;
    std::int64_t file;
    bool has_path;
  };
  const std::vector<Case> cases = {{"intact", intact, true},  {"gone", gone, false},   {"resized", resized, false},
                                   {"absent", absent, false}, {"folder", folder, false}, {"linked", linked, true}};
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    // Records are added and requested in the order of the cases, so items[i] belongs to cases[i].
    store.add_image({.id = c.id, .image_asset_file_pk = c.file});
    ids.push_back(c.id);
  }

  ::testing::internal::CaptureStderr();
  auto items = load(store, ids);
  // A missing, resized, absent or non-regular file is an ordinary state and writes nothing to
  // stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(items[i].get("imagePath") != nullptr, cases[i].has_path);
    // The file key stays even where the path is withheld, so an item can name a file it cannot
    // show.
    EXPECT_NE(items[i].get("imageAssetFilePk"), nullptr);
  }
  EXPECT_EQ(items[0].get("imagePath")->as_string(),
            (store.data_dir() / "assets/ocr/2026/01/intact.png").string());
  // With no restoredAt, the keys before it are id, privacyReviewPending and result, which puts
  // imagePath at index 3.
  EXPECT_EQ(keys_of(items[0])[3], "imagePath");  // before imageAssetFilePk
}

TEST(HistoryPageRecords, AnUntrustedPathWritesOneLineAndListsTheRecordWithoutImage) {
  SeedStore store;
  // The path leaves the data directory through "..", so it is refused from its text, whether or
  // not such a file exists.
  const auto climbing = store.add_asset_file({.managed_path = "../elsewhere.png", .byte_size = 1});
  // A row with neither path can only come from outside the schema's checks.
  store.exec("PRAGMA ignore_check_constraints = ON");
  const auto neither = store.add_asset_file({.managed_path = std::nullopt, .external_path = std::nullopt});
  // The checks are switched back on at once, so the rows added afterwards are held to the schema
  // again.
  store.exec("PRAGMA ignore_check_constraints = OFF");
  store.add_image({.id = "climbing", .image_asset_file_pk = climbing});
  store.add_image({.id = "neither", .image_asset_file_pk = neither});

  ::testing::internal::CaptureStderr();
  // "neither" is asked for first, and the two log lines are expected in that same order.
  auto items = load(store, {"neither", "climbing"});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].get("imagePath"), nullptr);
  EXPECT_EQ(items[1].get("imagePath"), nullptr);
  // The whole of stderr is compared, so a repeated or extra line fails too. The first message
  // names the row by its key, having no path to show; the second quotes the path.
  EXPECT_EQ(logged, "历史记录原图校验失败，列表中按无图显示：数据完整性检查失败：资源文件既没有 managed_path 也没有 "
                    "external_path：asset_file_pk=" +
                        std::to_string(neither) +
                        "\n"
                        "历史记录原图校验失败，列表中按无图显示：数据完整性检查失败：managed_path "
                        "不是安全的相对路径：../elsewhere.png\n");
}

TEST(HistoryPageRecords, AStoreWithoutDataFolderRefusesManagedImagesOnly) {
  SeedStore store(SeedStorage::InMemory);
  // The relative path is well formed; what fails is that an in-memory store has no folder to
  // resolve it against.
  const auto managed = store.add_asset_file({.managed_path = "assets/ocr/x.png", .byte_size = 1});
  testing::ScratchDir outside;
  testing::write_file(outside.path() / "x.png", "1");
  const auto external = store.add_asset_file({.external_path = (outside.path() / "x.png").string(), .byte_size = 1});
  store.add_image({.id = "managed", .image_asset_file_pk = managed});
  store.add_image({.id = "external", .image_asset_file_pk = external});

  // One managed image fails the whole page, including the external record ahead of it. The loader
  // is called directly because load() would report the expected error as a failure.
  auto refused = load_history_page_records(store.storage(), {"external", "managed"}, true, test_dto);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "数据格式错误：当前存储没有磁盘数据目录，无法解析 managed asset");

  // Alone, the external record loads, as its absolute path needs no data folder.
  auto items = load(store, {"external"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].get("imagePath")->as_string(), (outside.path() / "x.png").string());
}

}  // namespace
}  // namespace tova
