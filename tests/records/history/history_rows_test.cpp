// The row layer of the image history on a seeded store: sort keys over every row, new records and
// versions, whole-record writes, the flags written and the OCR status read from version ids.
#include <gtest/gtest.h>

#include <limits>

#include "records/history/history_rows.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

template <typename F>
auto write(SeedStore& store, F&& work) {
  return run_write_transaction(store.storage(), std::forward<F>(work));
}

HistoryRecordDto dto_with(std::string id, std::int64_t timestamp) {
  HistoryRecordDto dto;
  dto.id = std::move(id);
  dto.timestamp = timestamp;
  return dto;
}

TEST(HistoryRows, NextSortKeyCountsDeletedAndArchivedRows) {
  SeedStore store;
  auto next = [&] { return write(store, [](db::Connection& c) { return next_ocr_sort_key(c); }); };
  EXPECT_EQ(next().value(), 1);
  store.add_image({.id = "a", .sort_key = 5});
  store.add_image({.id = "deleted", .sort_key = 40, .deleted_at_ms = 9});
  EXPECT_EQ(next().value(), 41);
  store.add_image({.id = "archived", .sort_key = 70, .archived_month = "2024-01"});
  EXPECT_EQ(next().value(), 71);
  store.add_image({.id = "top", .sort_key = std::numeric_limits<std::int64_t>::max()});
  auto overflow = next();
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "数据完整性检查失败：OCR sort_key 已达到 INTEGER 上限");
}

TEST(HistoryRows, InsertRecordKeepsInputAndDropsPrivacyFlags) {
  SeedStore store;
  store.add_image({.id = "old", .sort_key = 9});
  NewOcrRecord rec;
  rec.id = "r1";
  rec.timestamp_ms = 0;
  rec.result = "text";
  rec.unknown_json = json::parse(R"({"privacyManagement":{"automatic":true},"keep":1})").value();
  rec.versions = {{.id = "v0", .result = "a"}, {.id = "v1", .result = "b"}, {.id = "v2", .result = "c"}};
  auto pk = write(store, [&](db::Connection& c) { return insert_ocr_record(c, rec); });
  ASSERT_TRUE(pk) << pk.error().display();
  EXPECT_EQ(store.query_i64("SELECT sort_key FROM ocr_records WHERE id='r1'"), 10);
  EXPECT_EQ(store.query_i64("SELECT timestamp_ms FROM ocr_records WHERE id='r1'"), 0);
  EXPECT_EQ(store.query_i64("SELECT created_at_ms = updated_at_ms AND created_at_ms > 0 FROM ocr_records WHERE id='r1'"), 1);
  EXPECT_EQ(store.query_i64("SELECT unknown_json = '{\"keep\":1}' FROM ocr_records WHERE id='r1'"), 1);
  EXPECT_EQ(store.query_i64("SELECT group_concat(ordinal || id, ',') = '0v0,1v1,2v2' FROM "
                            "(SELECT * FROM ocr_versions WHERE record_pk=?1 ORDER BY ordinal)",
                            {*pk}),
            1);

  // An explicit key is kept even when another row holds it.
  NewOcrRecord same = rec;
  same.id = "r2";
  same.sort_key = 10;
  same.versions.clear();
  ASSERT_TRUE(write(store, [&](db::Connection& c) { return insert_ocr_record(c, same); }));
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records WHERE sort_key=10"), 2);

  // A blank version id fails the whole insert (the transaction rolls back).
  NewOcrRecord blank = rec;
  blank.id = "r3";
  blank.versions = {{.id = "ok"}, {.id = " \t"}};
  auto failed = write(store, [&](db::Connection& c) { return insert_ocr_record(c, blank); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "数据格式错误：OCR 版本 id 不能为空");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records WHERE id='r3'"), 0);
}

TEST(HistoryRows, UpsertInsertsOrOverwritesInPlace) {
  SeedStore store;
  HistoryRecordDto dto = dto_with("u1", 777);
  dto.result = "first";
  dto.versions = {{.id = "a", .result = "x", .timestamp = 1, .ocr_status = "incomplete"},
                  {.id = "A", .result = "y", .timestamp = 2}};
  ASSERT_TRUE(write(store, [&](db::Connection& c) { return upsert_history_record(c, dto, std::nullopt, false); }));
  EXPECT_EQ(store.query_i64("SELECT created_at_ms FROM ocr_records WHERE id='u1'"), 777);
  EXPECT_EQ(store.query_i64("SELECT row_version FROM ocr_records WHERE id='u1'"), 1);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_versions WHERE unknown_json='{\"ocrStatus\":\"incomplete\"}'"), 1);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_versions WHERE unknown_json='{}'"), 1);

  // Existing id without overwrite: nothing written.
  HistoryRecordDto other = dto_with("u1", 5);
  other.result = "second";
  ASSERT_TRUE(write(store, [&](db::Connection& c) { return upsert_history_record(c, other, std::nullopt, false); }));
  EXPECT_EQ(store.query_i64("SELECT result='first' FROM ocr_records WHERE id='u1'"), 1);

  // Overwrite of a soft-deleted row with an image link: undeleted, version raised, versions
  // replaced, times and flags kept, image link cleared.
  store.exec("UPDATE ocr_records SET deleted_at_ms=5, delete_batch_id='b', image_asset_file_pk=NULL, "
             "unknown_json='{\"favoriteAtMs\":3}' WHERE id='u1'");
  other.versions = {{.id = "only", .result = "z", .timestamp = 3}};
  ASSERT_TRUE(write(store, [&](db::Connection& c) { return upsert_history_record(c, other, std::nullopt, true); }));
  EXPECT_EQ(store.query_i64("SELECT deleted_at_ms IS NULL AND delete_batch_id IS NULL AND row_version=2 AND "
                            "timestamp_ms=777 AND created_at_ms=777 AND result='second' AND "
                            "unknown_json='{\"favoriteAtMs\":3}' AND image_asset_file_pk IS NULL "
                            "FROM ocr_records WHERE id='u1'"),
            1);
  EXPECT_EQ(store.query_i64("SELECT group_concat(id)='only' FROM ocr_versions"), 1);
}

TEST(HistoryRows, UpsertRefusesBadInputBeforeWriting) {
  SeedStore store;
  struct Case {
    HistoryRecordDto dto;
    const char* text;
  };
  HistoryRecordDto blank = dto_with("  ", 1);
  HistoryRecordDto month = dto_with("m", 1);
  month.archive_month = "2024-13";
  HistoryRecordDto dup = dto_with("d", 1);
  dup.versions = {{.id = "v"}, {.id = "v"}};
  HistoryRecordDto spaces = dto_with("s", 1);
  spaces.versions = {{.id = "   "}};
  HistoryRecordDto tags = dto_with("t", 1);
  tags.tag_ids = {"tag-1"};
  const Case cases[] = {
      {blank, "数据格式错误：图片处理记录 id 不能为空"},
      {month, "数据格式错误：无效的归档月份：2024-13"},
      {dup, "数据格式错误：图片处理记录 d 包含空或重复 version id"},
      {spaces, "数据格式错误：图片处理记录 s 包含空或重复 version id"},
      {tags, nullptr},  // refused, never silently dropped
  };
  for (const auto& c : cases) {
    auto r = write(store, [&](db::Connection& conn) { return upsert_history_record(conn, c.dto, std::nullopt, false); });
    ASSERT_FALSE(r) << c.dto.id;
    if (c.text) EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM ocr_records"), 0);
}

TEST(HistoryRows, RecordFlagsJson) {
  struct Case {
    void (*set)(HistoryRecordDto&);
    const char* expected;
  };
  const Case cases[] = {
      {[](HistoryRecordDto& d) { d.clipboard_manually_saved = d.clipboard_collected = true; },
       R"({"clipboard_collection_manual":true})"},
      {[](HistoryRecordDto& d) { d.clipboard_collected = true; }, R"({"clipboard_collection":{"collected_at_ms":50}})"},
      {[](HistoryRecordDto& d) {
         d.clipboard_collected = true;
         d.clipboard_collected_at = 7;
       },
       R"({"clipboard_collection":{"collected_at_ms":7}})"},
      {[](HistoryRecordDto& d) { d.favorited_at = 0; }, R"({})"},
      {[](HistoryRecordDto& d) { d.favorited_at = 9; }, R"({"favoriteAtMs":9})"},
      {[](HistoryRecordDto& d) { d.lan_transfer_received = true; },
       R"({"lanTransferReceived":true,"lanSyncReceived":true})"},
      {[](HistoryRecordDto& d) { d.lan_sync_received = true; }, R"({"lanSyncReceived":true})"},
      {[](HistoryRecordDto& d) { d.privacy_review_pending = true; }, R"({})"},
  };
  for (const auto& c : cases) {
    HistoryRecordDto dto = dto_with("f", 50);
    c.set(dto);
    EXPECT_EQ(json::to_compact(record_flags_json(dto)), c.expected);
  }
}

TEST(HistoryRows, VersionOcrStatusFromMarkers) {
  const json::Value empty = json::Object{};
  const json::Value says = json::parse(R"({"ocrStatus":"incomplete"})").value();
  const json::Value other_case = json::parse(R"({"ocrStatus":"Incomplete"})").value();
  struct Case {
    const char* id;
    const json::Value* flags;
    bool incomplete;
  };
  const Case cases[] = {
      {"partial-ocr:1", &empty, true},
      {"ai-edit:partial-ocr:1", &empty, true},
      {"ai-base:partial-ocr:1", &empty, true},
      {"manual-base:partial-ocr:1", &empty, true},
      {"manual-edit:partial-ocr:1", &empty, false},
      {"manual-edit:partial-ocr:1", &says, true},
      {"ai-edit:ai-base:partial-ocr:1", &empty, false},  // one prefix only
      {"plain", &says, true},
      {"plain", &other_case, false},
      {"plain", &empty, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_ocr_status(c.id, *c.flags).has_value(), c.incomplete) << c.id << json::to_compact(*c.flags);
  EXPECT_EQ(json::to_compact(incomplete_ocr_marker(std::string("incomplete"))), R"({"ocrStatus":"incomplete"})");
  EXPECT_EQ(json::to_compact(incomplete_ocr_marker(std::string("Incomplete"))), "{}");
}

}  // namespace
}  // namespace tova::testing
