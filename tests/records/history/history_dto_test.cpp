// The transfer form of image records: its key order and omissions, its reading rules, the flags
// it derives, and the image checks of hydration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "records/history/history_dto.h"
#include "records/record_pages/active_history.h"
#include "records/record_pages/seed.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

TEST(HistoryDto, KeyOrderAndOmissions) {
  HistoryRecordDto bare;
  EXPECT_EQ(json::to_compact(serialize_history_record_dto(bare)),
            R"({"id":"","clipboardManuallySaved":false,"clipboardCollected":false,"lanSyncReceived":false,)"
            R"("lanTransferReceived":false,"privacyReviewPending":false,"timestamp":0,"result":"",)"
            R"("hasAnnotation":false,"versions":[],"tagIds":[]})");

  HistoryRecordDto full;
  full.restored_at = 1;
  full.clipboard_collected_at = 2;
  full.image_path = "/p";
  full.image_asset_file_pk = 3;
  full.ocr_status = full.prompt_name = full.prompt_text = full.engine = full.model = "s";
  full.version_count = 4;
  full.latest_version_id = "v";
  full.sort_key = full.row_version = full.favorited_at = 5;
  full.archive_month = "2024-01";
  full.search_note_excerpt = "e";
  const auto keys = keys_of(serialize_history_record_dto(full));
  const std::vector<std::string> order = {
      "restoredAt", "id", "clipboardManuallySaved", "clipboardCollected", "clipboardCollectedAt", "lanSyncReceived",
      "lanTransferReceived", "privacyReviewPending", "timestamp", "result", "imagePath", "imageAssetFilePk",
      "hasAnnotation", "ocrStatus", "promptName", "promptText", "versions", "versionCount", "latestVersionId",
      "engine", "model", "sortKey", "rowVersion", "archiveMonth", "favoritedAt", "tagIds", "searchNoteExcerpt"};
  ASSERT_EQ(keys.size(), order.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], order[i]);

  HistoryVersionDto v{.id = "a", .result = "", .timestamp = 9};
  EXPECT_EQ(json::to_compact(json::encode(v)), R"({"id":"a","result":"","timestamp":9})");
  v.prompt_name = v.prompt_text = v.engine = v.model = "m";
  v.ocr_status = "incomplete";
  EXPECT_EQ(keys_of(json::encode(v)),
            (std::vector<std::string>{"id", "result", "promptName", "promptText", "timestamp", "engine", "model",
                                      "ocrStatus"}));

  HistoryMutationResult mutation;
  EXPECT_EQ(json::to_compact(serialize_history_mutation_result(mutation)), R"({"upserted":[],"removedIds":[]})");
}

TEST(HistoryDto, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"id":"a"})", "missing field `timestamp`"},
      {R"({"timestamp":1})", "missing field `id`"},
      {R"({"id":"a","timestamp":1,"id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","timestamp":1,"unknownKey":3})", nullptr},
      {R"({"id":"a","timestamp":1,"versions":[{"id":"v"}]})", "missing field `timestamp`"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto dto = json::decode<HistoryRecordDto>(*v);
    if (c.error) {
      ASSERT_FALSE(dto) << c.text;
      EXPECT_NE(dto.error().find(c.error), std::string::npos) << dto.error();
    } else {
      EXPECT_TRUE(dto) << c.text << dto.error();
    }
  }
  auto dropped = json::decode<HistoryRecordDto>(
      json::parse(R"({"id":"a","timestamp":1,"searchNoteExcerpt":"x","versions":[{"id":"v","timestamp":2}]})").value());
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->search_note_excerpt.has_value());
  EXPECT_EQ(dropped->result, "");
  EXPECT_EQ(dropped->versions.at(0).result, "");
}

TEST(HistoryDto, FlagsFromUnknownJson) {
  struct Case {
    const char* flags;
    const char* expected_subset;  // compact members that must appear
    const char* absent_key;       // a key that must not appear
  };
  const Case cases[] = {
      {R"({"favoriteAtMs":1.5})", R"("privacyReviewPending":false)", "favoritedAt"},
      {R"({"favoriteAtMs":"123"})", R"("privacyReviewPending":false)", "favoritedAt"},
      {R"({"favoriteAtMs":12})", R"("favoritedAt":12)", nullptr},
      {R"({"clipboard_collection":{"collected_at_ms":0}})", R"("clipboardCollected":true,"clipboardCollectedAt":4000)",
       nullptr},
      {R"({"privacyManagement":{"automatic":true,"reason":"review_required"}})", R"("privacyReviewPending":true)",
       nullptr},
      {R"({"privacyManagement":{"automatic":false,"reason":"review_required"}})", R"("privacyReviewPending":false)",
       nullptr},
      {R"({"lanTransferReceived":true})", R"("lanSyncReceived":true,"lanTransferReceived":true)", nullptr},
      {R"([1,2])", R"("clipboardManuallySaved":false)", "favoritedAt"},
  };
  for (const auto& c : cases) {
    OcrRecordRow row;
    row.id = "rec";
    row.timestamp_ms = 4000;
    row.unknown_json = json::parse(c.flags).value();
    const std::string text = json::to_compact(serialize_history_record_dto(history_record_dto(row, {}, {}, false, {})));
    EXPECT_NE(text.find(c.expected_subset), std::string::npos) << c.flags << " → " << text;
    if (c.absent_key) EXPECT_EQ(text.find(c.absent_key), std::string::npos) << text;
  }
}

struct ImageFixture {
  // A record with a managed image; `users` occurrences share its path.
  OcrRecordRow record_with_image(const std::string& content, int users = 1, bool with_sha = false) {
    const std::string rel = "assets/img/a.png";
    image_pk_ = store_.add_managed_file(rel, content);
    if (with_sha) {
      // The digest as stored in upper case: the comparison ignores ASCII case.
      std::string digest = read_asset_file_checked(image_file()).value().sha256;
      for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      store_.exec("UPDATE asset_files SET sha256=?2 WHERE asset_file_pk=?1", {image_pk_, digest});
    }
    for (int i = 1; i < users; ++i) {
      AssetFileSeed seed;
      seed.managed_path = rel;
      seed.byte_size = static_cast<std::int64_t>(content.size());
      seed.sha256 = std::to_string(i);
      store_.add_asset_file(seed);
    }
    const auto pk = store_.add_image({.id = "img", .image_asset_file_pk = image_pk_});
    auto row = load_history_record(store_.storage(), pk);
    EXPECT_TRUE(row && *row);
    return **row;
  }
  fs::path image_file() const { return store_.data_dir() / "assets/img/a.png"; }

  SeedStore store_;
  std::int64_t image_pk_ = 0;
};

TEST(Hydration, IntactUniqueImageIsShown) {
  ImageFixture t;
  auto& store_ = t.store_;
  std::int64_t image_pk_ = 0;
  auto row = t.record_with_image("pixels");
  image_pk_ = t.image_pk_;
  ::testing::internal::CaptureStderr();
  auto dto = hydrate_history_records(store_.storage(), row);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(dto) << dto.error().display();
  EXPECT_EQ(dto->image_path, t.image_file().string());
  EXPECT_EQ(dto->image_asset_file_pk, image_pk_);
}

TEST(Hydration, SharedPathIsHashedAndShownWhenIntact) {
  ImageFixture t;
  auto row = t.record_with_image("pixels", 2, true);
  auto dto = hydrate_history_records(t.store_.storage(), row);
  ASSERT_TRUE(dto) << dto.error().display();
  EXPECT_EQ(dto->image_path, t.image_file().string());
}

TEST(Hydration, MissingFileGivesNoPathAndNoMessage) {
  ImageFixture t;
  auto& store_ = t.store_;
  std::int64_t image_pk_ = 0;
  auto row = t.record_with_image("pixels");
  image_pk_ = t.image_pk_;
  fs::remove(t.image_file());
  ::testing::internal::CaptureStderr();
  auto dto = hydrate_history_records(store_.storage(), row);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(dto);
  EXPECT_FALSE(dto->image_path);
  EXPECT_EQ(dto->image_asset_file_pk, image_pk_);
}

TEST(Hydration, FailedChecksWriteOneLineAndHideThePath) {
  struct Case {
    const char* name;
    std::function<void(ImageFixture&)> arrange;
    int users;
    const char* message_part;
  };
  const Case cases[] = {
      {"directory", [](ImageFixture& t) {
         fs::remove(t.image_file());
         fs::create_directories(t.image_file());
         t.store_.exec("UPDATE asset_files SET byte_size=NULL");
       }, 1, "资源 occurrence 当前路径不是文件"},
      {"size", [](ImageFixture& t) { write_file(t.image_file(), "longer content"); }, 1, "资源 occurrence 大小已变化"},
      // Same size, other content, path shared: hashed against the stored digest.
      {"content", [](ImageFixture& t) { write_file(t.image_file(), "PIXELS"); }, 2,
       "资源 occurrence 内容已变化，拒绝把旧引用解析为新内容"},
  };
  for (const auto& c : cases) {
    ImageFixture fresh;  // a store of its own
    auto row = fresh.record_with_image("pixels", c.users, true);
    c.arrange(fresh);
    ::testing::internal::CaptureStderr();
    auto dto = hydrate_history_records(fresh.store_.storage(), row);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dto) << c.name << dto.error().display();
    EXPECT_FALSE(dto->image_path) << c.name;
    EXPECT_EQ(err.rfind("历史记录原图校验失败，列表中按无图显示：资源 occurrence", 0), 0u) << c.name << err;
    EXPECT_NE(err.find(c.message_part), std::string::npos) << c.name << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
  }
}

TEST(HistoryDtoLoad, ByIdSkipsDeletedAndNamesTheImage) {
  SeedStore store;
  const auto file = store.add_managed_file("assets/x.png", "x");
  const auto pk = store.add_image({.id = "live", .archived_month = "2024-02", .image_asset_file_pk = file});
  store.add_version(pk, "manual-base:partial-ocr:1", 0, "t", 3);
  store.add_image({.id = "gone", .deleted_at_ms = 1});
  auto read = run_read_transaction(store.storage(), [&](db::Connection& c) -> Result<std::vector<std::optional<HistoryRecordDto>>, StorageError> {
    std::vector<std::optional<HistoryRecordDto>> out;
    for (const char* id : {"live", "gone", "none"}) {
      TOVA_TRY(auto dto, load_history_record_dto(c, store.data_dir(), id));
      out.push_back(std::move(dto));
    }
    return out;
  });
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE((*read)[0]);
  EXPECT_EQ((*read)[0]->image_path, (store.data_dir() / "assets/x.png").string());
  EXPECT_EQ((*read)[0]->archive_month, "2024-02");
  ASSERT_EQ((*read)[0]->versions.size(), 1u);
  EXPECT_EQ((*read)[0]->versions[0].ocr_status, "incomplete");
  EXPECT_FALSE((*read)[1]);
  EXPECT_FALSE((*read)[2]);
}

TEST(HistoryDtoLoad, ResolveImageAssetChecksThePk) {
  SeedStore store;
  const auto file = store.add_managed_file("assets/y.png", "y");
  fs::remove(store.data_dir() / "assets/y.png");
  EXPECT_EQ(resolve_ocr_image_asset(store.storage(), file).value(), file);
  for (std::int64_t bad : {0, -5})
    EXPECT_EQ(resolve_ocr_image_asset(store.storage(), bad).error().display(),
              "数据格式错误：OCR 图片 assetFilePk 必须为正整数：" + std::to_string(bad));
  EXPECT_EQ(resolve_ocr_image_asset(store.storage(), file + 100).error().display(),
            "未找到OCR 图片资源文件：" + std::to_string(file + 100));
}

TEST(HistoryDtoLoad, RegisterRecordImageResolvesRelativePathsUnderTheDataFolder) {
  SeedStore store;
  fs::create_directories(store.data_dir() / "assets");
  write_file(store.data_dir() / "assets/rel.png", "rel");
  ScratchDir outside;
  write_file(outside.path() / "abs.png", "abs");
  auto rel = register_record_image(store.storage(), "assets/rel.png", "ocr_image");
  auto abs = register_record_image(store.storage(), (outside.path() / "abs.png").string(), "ocr_image");
  ASSERT_TRUE(rel) << rel.error().display();
  ASSERT_TRUE(abs) << abs.error().display();
  auto rel_path = run_read_transaction(store.storage(), [&](db::Connection& c) {
    return asset_file_paths(c, store.data_dir(), *rel);
  });
  auto abs_path = run_read_transaction(store.storage(), [&](db::Connection& c) {
    return asset_file_paths(c, store.data_dir(), *abs);
  });
  ASSERT_TRUE(rel_path && *rel_path);
  ASSERT_TRUE(abs_path && *abs_path);
  // Each registration holds the file it was given (an outside file as the store's own copy).
  EXPECT_EQ(read_file(**rel_path), "rel");
  EXPECT_EQ(read_file(**abs_path), "abs");
}

}  // namespace
}  // namespace tova::testing

namespace tova::testing {
namespace {

// The history builders plug into the list pages as their item loaders: plain and pinned-first.
TEST(HistoryDtoLoaders, PagesBuildTheirItemsWithTheHistoryBuilders) {
  SeedStore store;
  const auto pk = store.add_image({.id = "one", .timestamp_ms = 10, .result = "first"});
  store.add_version(pk, "v0", 0, "first", 10);
  store.add_image({.id = "two", .timestamp_ms = 20, .unknown_json = R"({"favoriteAtMs":4})"});
  const HistoryItemLoaders loaders{hydrate_history_record_item, history_record_dto_item};
  for (bool pinned_first : {false, true}) {
    ActiveHistoryArgs args;
    args.pinned_first = pinned_first;
    auto page = query_active_history_page(store.storage(), args, loaders);
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(item_ids(page->items), (std::vector<std::string>{"two", "one"})) << pinned_first;
    EXPECT_EQ(*page->items[0].get("favoritedAt"), json::Value(4));
    const json::Value* versions = page->items[1].get("versions");
    ASSERT_TRUE(versions && versions->is_array());
    EXPECT_EQ(versions->as_array().size(), 1u);
    EXPECT_EQ(json::to_compact(*page->items[1].get("rowVersion")), "1");
  }
}

}  // namespace
}  // namespace tova::testing
