// Single-record readers and the shared record functions.

#include "storage/record_rows.h"

#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::exec_batch;
using store_test::insert_asset_file;
using store_test::StoreTest;

json::Value parse_or_null(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

class RecordRowsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    file_ = insert_asset_file(writer(), "assets/images/a.png");
    exec(writer(),
         "INSERT INTO ocr_records(id,timestamp_ms,result,engine,image_asset_file_pk,sort_key,unknown_json,"
         "created_at_ms,updated_at_ms) VALUES('r1',10,'text',NULL,?1,4,'{\"favoriteAtMs\":9}',11,12),"
         "('gone',20,'x','local',NULL,5,'{}',21,22)",
         {db::SqlValue(file_)});
    exec_batch(writer(),
               "UPDATE ocr_records SET deleted_at_ms=30, delete_batch_id='b' WHERE id='gone';"
               "INSERT INTO ocr_versions(id,record_pk,ordinal,result,timestamp_ms) VALUES('v2',1,2,'second',2),"
               "('v1',1,1,'first',1);");
  }
  std::int64_t file_ = 0;
};

TEST_F(RecordRowsTest, ActiveHistoryRecordWithAndWithoutVersions) {
  auto row = fetch_active_history_record(*storage_, "r1", true);
  ASSERT_TRUE(row.ok()) << row.error().display();
  ASSERT_TRUE(*row);
  const OcrRecordRow& r = **row;
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.timestamp_ms, 10);
  EXPECT_EQ(r.result, "text");
  EXPECT_FALSE(r.engine);
  EXPECT_EQ(r.image_asset_file_pk, file_);
  EXPECT_EQ(r.sort_key, 4);
  EXPECT_EQ(r.row_version, 1);
  EXPECT_EQ(r.created_at_ms, 11);
  EXPECT_EQ(r.updated_at_ms, 12);
  EXPECT_EQ(favorite_at_ms(r.unknown_json), 9);
  ASSERT_EQ(r.versions.size(), 2u);
  EXPECT_EQ(r.versions[0].id, "v1");
  EXPECT_EQ(r.versions[1].result, "second");

  auto bare = fetch_active_history_record(*storage_, "r1", false);
  ASSERT_TRUE(bare.ok() && *bare);
  EXPECT_TRUE((*bare)->versions.empty());

  // A soft-deleted record is absent from the active history but readable by its key.
  auto gone = fetch_active_history_record(*storage_, "gone", true);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  auto by_pk = fetch_ocr_record_with_versions(writer(), 2, false);
  ASSERT_TRUE(by_pk.ok() && *by_pk);
  EXPECT_EQ((*by_pk)->deleted_at_ms, 30);
  EXPECT_EQ((*by_pk)->delete_batch_id, std::optional<std::string>("b"));
  EXPECT_EQ((*by_pk)->engine, std::optional<std::string>("local"));
  EXPECT_FALSE(*fetch_active_history_record(*storage_, "missing", false));
}

TEST_F(RecordRowsTest, PasteItemsAndPathReferences) {
  exec_batch(writer(),
             "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,byte_size,line_count,modified_at_ms,"
             "archived_month) VALUES('p1','image',NULL,1,'a.png',100,0,5,'2025-01');"
             "INSERT INTO path_references(id,original_path,backup_asset_file_pk,filename,byte_size,created_at_ms,"
             "unknown_json) VALUES('f1','/home/a.pdf',NULL,'a.pdf',7,8,'{\"sourceModifiedAtMs\":3}');");
  auto p = fetch_paste_item(*storage_, "p1");
  ASSERT_TRUE(p.ok() && *p) << (p.ok() ? "" : p.error().display());
  EXPECT_EQ((*p)->kind, PasteKind::Image);
  EXPECT_FALSE((*p)->text_content);
  EXPECT_EQ((*p)->byte_size, 100);
  EXPECT_EQ((*p)->archived_month, std::optional<std::string>("2025-01"));
  EXPECT_FALSE(*fetch_paste_item(*storage_, "nope"));

  auto f = load_path_reference(*storage_, "f1");
  ASSERT_TRUE(f.ok() && *f);
  EXPECT_EQ((*f)->original_path, "/home/a.pdf");
  EXPECT_FALSE((*f)->backup_asset_file_pk);
  EXPECT_EQ((*f)->unknown_json.get("sourceModifiedAtMs")->as_uint(), 3u);
  EXPECT_FALSE(*fetch_path_reference(writer(), "nope"));
}

TEST_F(RecordRowsTest, BadStoredValuesFailAsConversionErrors) {
  // Constraints keep such values out; an older or foreign writer is simulated with them off.
  exec_batch(writer(), "PRAGMA ignore_check_constraints=ON;"
                       "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,modified_at_ms) "
                       "VALUES('odd','gif','t',1,'f',1);"
                       "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms,unknown_json) "
                       "VALUES('badjson','/p','p',1,1,'{');"
                       "PRAGMA ignore_check_constraints=OFF;");
  auto p = fetch_paste_item(*storage_, "odd");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display(), "SQLite 错误：Conversion error from type Text at index: 2, 数据格式错误：未知 paste kind：gif");
  auto f = load_path_reference(*storage_, "badjson");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind(), StorageError::Kind::Sqlite);
  EXPECT_NE(f.error().display().find("Conversion error from type Text at index: 9, "), std::string::npos)
      << f.error().display();
}

TEST_F(RecordRowsTest, SortKeysRestoreTimesAndNoteConditions) {
  auto next = next_history_sort_key(writer());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 6);
  exec(writer(), "UPDATE ocr_records SET sort_key=9223372036854775807 WHERE id='r1'");
  auto full = next_history_sort_key(writer());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().display(), "数据完整性检查失败：OCR sort_key 已达到 INTEGER 上限");
  exec_batch(writer(), "DELETE FROM ocr_records;");
  EXPECT_EQ(*next_history_sort_key(writer()), 1);

  EXPECT_FALSE(*record_restored_at(writer(), RecordKind::Paste, "none"));
  exec(writer(), "INSERT INTO record_activity VALUES('paste','p',1,NULL,0),('path_ref','f',1,77,1)");
  EXPECT_FALSE(*record_restored_at(writer(), RecordKind::Paste, "p"));
  EXPECT_EQ(*record_restored_at(writer(), RecordKind::PathRef, "f"), 77);

  EXPECT_EQ(note_exists_condition_sql(RecordKind::PathRef),
            "EXISTS(SELECT 1 FROM record_notes rn WHERE rn.kind='path_ref' AND rn.record_id=r.id AND rn.content<>'')");
  EXPECT_EQ(json::to_compact(record_kind_json_value(RecordKind::PathRef)), "\"path_ref\"");
}

TEST(RecordFlags, FavouriteTimes) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> at;
  };
  for (const Case& c : {Case{R"({"favoriteAtMs":12})", 12}, Case{R"({"favoriteAtMs":1.5})", std::nullopt},
                        Case{R"({"favoriteAtMs":0})", std::nullopt}, Case{R"({"favoriteAtMs":-4})", std::nullopt},
                        Case{R"({"favoriteAtMs":"12"})", std::nullopt}, Case{R"([1])", std::nullopt},
                        Case{R"({"favoriteAtMs":18446744073709551615})", std::nullopt}}) {
    EXPECT_EQ(favorite_at_ms(parse_or_null(c.json)), c.at) << c.json;
  }
}

TEST(RecordFlags, LanReceivedByMarkOrByPrefix) {
  const std::string hex(64, 'a');
  struct Case {
    RecordKind kind;
    std::string id;
    const char* json;
    bool received;
  };
  const Case cases[] = {
      {RecordKind::Paste, "lan-live-" + hex, "{}", true},
      {RecordKind::PathRef, "lan-live-" + hex, "{}", false},
      {RecordKind::Paste, "lan-live-" + hex.substr(1) + "A", "{}", false},
      {RecordKind::Paste, "lan-paste-" + hex, "{}", true},
      {RecordKind::Ocr, "lan-" + hex, "{}", true},
      {RecordKind::Ocr, "lan-" + hex + "0", "{}", false},
      {RecordKind::PathRef, "lan-file-" + hex, "{}", true},
      {RecordKind::Ocr, "local", R"({"lanSyncReceived":true})", true},
      {RecordKind::Ocr, "local", R"({"lanTransferReceived":true})", true},
      {RecordKind::Ocr, "local", R"({"lanSyncReceived":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lan_received(c.kind, c.id, parse_or_null(c.json)), c.received) << c.id;
}

TEST(RecordFlags, ClipboardCollectionOrigin) {
  struct Case {
    RecordKind kind;
    const char* id;
    const char* json;
    bool collected;
    std::optional<std::int64_t> at;  // with record time 500
  };
  const Case cases[] = {
      {RecordKind::Ocr, "clipboard-image-1-2-3", "{}", true, 500},
      {RecordKind::PathRef, "clipboard-file-4294967295-9223372036854775807-1", "{}", true, 500},
      {RecordKind::PathRef, "clipboard-file-4294967296-1-1", "{}", false, std::nullopt},
      {RecordKind::Ocr, "clipboard-image-1-2", "{}", false, std::nullopt},
      {RecordKind::Ocr, "clipboard-image-1-2-3-4", "{}", false, std::nullopt},
      {RecordKind::Ocr, "clipboard-image-01-2-3", "{}", false, std::nullopt},
      {RecordKind::Ocr, "clipboard-image-0-2-3", "{}", false, std::nullopt},
      {RecordKind::Ocr, "clipboard-image-1-9223372036854775808-3", "{}", false, std::nullopt},
      {RecordKind::Paste, "clipboard-image-1-2-3", "{}", false, std::nullopt},
      {RecordKind::Paste, "p", R"({"clipboard_collection":{"collected_at_ms":77}})", true, 77},
      {RecordKind::Paste, "p", R"({"clipboard_collection":{"collected_at_ms":0}})", true, 500},
      {RecordKind::Paste, "p", R"({"clipboard_collection":true})", false, std::nullopt},
      {RecordKind::Ocr, "clipboard-image-1-2-3", R"({"clipboard_collection_manual":true})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto json = parse_or_null(c.json);
    EXPECT_EQ(clipboard_collection_origin(c.kind, c.id, json), c.collected) << c.id << " " << c.json;
    EXPECT_EQ(clipboard_collected_at(c.kind, c.id, json, 500), c.at) << c.id << " " << c.json;
  }
}

}  // namespace
}  // namespace tova
