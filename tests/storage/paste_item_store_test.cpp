// The paste item row writer and reader, and the text saver that writes through them.

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/retention.h"
#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::insert_asset_file;
using store_test::query_i64;
using store_test::query_text;
using store_test::StoreTest;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

PasteItemWrite text_item(std::string id, std::int64_t asset_file_pk) {
  PasteItemWrite item;
  item.id = std::move(id);
  item.filename = "a.txt";
  item.text_content = "hello";
  item.asset_file_pk = asset_file_pk;
  item.byte_size = 5;
  item.line_count = 1;
  item.modified_at_ms = 100;
  return item;
}

class PasteItemStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    file_ = insert_asset_file(writer(), "assets/paste/a.txt");
    other_file_ = insert_asset_file(writer(), "assets/paste/b.png");
  }
  void TearDown() override {
    set_record_privacy_step(nullptr);
    set_retention_settings_reader(nullptr);
  }
  Result<Unit, StorageError> upsert(const PasteItemWrite& item, const std::string& unknown_json = "{}") {
    AiWriteContext manual;
    manual.source = kWriteSourceManual;
    return write(manual, [&](db::Connection& conn) { return upsert_paste_item(conn, item, parse(unknown_json)); });
  }
  std::string row(const std::string& id) {
    const auto rows = store_test::query_rows(
        writer(), "SELECT kind, coalesce(text_content,'NULL'), asset_file_pk, filename, byte_size, line_count, "
                  "modified_at_ms, coalesce(archived_month,'NULL'), unknown_json FROM paste_items WHERE id = '" +
                      id + "'");
    return rows.empty() ? "<none>" : rows.front();
  }
  std::int64_t file_ = 0;
  std::int64_t other_file_ = 0;
};

TEST_F(PasteItemStoreTest, InsertDropsPrivacyStateAndUpdateKeepsFlags) {
  ASSERT_TRUE(upsert(text_item("p1", file_), R"({"favoriteAtMs":7,"privacyManagement":{"state":"clear"},"x":[1]})"));
  EXPECT_EQ(row("p1"), "text|hello|" + std::to_string(file_) + R"(|a.txt|5|1|100|NULL|{"favoriteAtMs":7,"x":[1]})");
  const std::int64_t pk = query_i64(writer(), "SELECT item_pk FROM paste_items WHERE id='p1'");

  // An archived item saved again: same row, new content, flags as they were, back in the list
  // (and the store notes the restore).
  exec(writer(), "UPDATE paste_items SET archived_month='2024-01', "
                 "unknown_json=json_set(unknown_json,'$.clipboard_collection',json('{}')) WHERE id='p1'");
  PasteItemWrite image;
  image.id = "p1";
  image.filename = "b.png";
  image.asset_file_pk = other_file_;
  image.byte_size = 9;
  image.line_count = 0;
  image.modified_at_ms = 200;
  image.kind = PasteKind::Image;
  ASSERT_TRUE(upsert(image, R"({"ignored":true})"));
  EXPECT_EQ(row("p1"), "image|NULL|" + std::to_string(other_file_) +
                           R"(|b.png|9|0|200|NULL|{"favoriteAtMs":7,"x":[1],"clipboard_collection":{}})");
  EXPECT_EQ(query_i64(writer(), "SELECT item_pk FROM paste_items WHERE id='p1'"), pk);
  EXPECT_EQ(query_i64(writer(), "SELECT restored_at_ms IS NOT NULL FROM record_activity WHERE record_id='p1'"), 1);

  // A value that is not an object is stored as given; an empty text is a text.
  PasteItemWrite empty = text_item("p2", file_);
  empty.text_content = "";
  ASSERT_TRUE(upsert(empty, "[1,2]"));
  EXPECT_EQ(row("p2"), "text||" + std::to_string(file_) + "|a.txt|5|1|100|NULL|[1,2]");
}

// Writing an item again with the text it holds leaves the full-text index untouched (its trigger
// re-indexes the whole text, old and new, whenever the column is assigned), while a changed text
// is re-indexed; either way the index agrees with the rows.
TEST_F(PasteItemStoreTest, SameTextKeepsTheFullTextIndexAndAChangedTextIsReindexed) {
  const std::string big(200'000, 'q');
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
    bool reindexed;
  };
  const Case cases[] = {
      {"same short text", "hello world", "hello world", false},
      {"same large text", big + " tail", big + " tail", false},
      {"changed text", "hello world", "goodbye moon", true},
      {"text dropped for an image", "hello world", std::nullopt, true},
      {"image again", std::nullopt, std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PasteItemWrite item = text_item("same-" + std::to_string(n++), file_);
    auto shape = [&](const std::optional<std::string>& text) {
      item.text_content = text;
      item.kind = text ? PasteKind::Text : PasteKind::Image;
      item.byte_size = text ? text->size() : 9;
    };
    shape(c.first);
    ASSERT_TRUE(upsert(item));
    const auto index_state = [&] {
      return query_text(writer(), "SELECT count(*) || ':' || total(length(block)) FROM paste_items_fts_data");
    };
    const std::string before = index_state();
    shape(c.second);
    item.modified_at_ms = 300;
    item.filename = "renamed.txt";
    ASSERT_TRUE(upsert(item));
    EXPECT_EQ(index_state() != before, c.reindexed);
    EXPECT_EQ(row(item.id).substr(0, 4), c.second ? "text" : "imag");
    EXPECT_EQ(query_i64(writer(), "SELECT modified_at_ms FROM paste_items WHERE id='" + item.id + "'"), 300);
    exec(writer(), "INSERT INTO paste_items_fts(paste_items_fts, rank) VALUES ('integrity-check', 1)");
    if (c.second) {
      EXPECT_EQ(query_i64(writer(), "SELECT count(*) FROM paste_items_fts f JOIN paste_items p ON p.item_pk = "
                                    "f.rowid WHERE paste_items_fts MATCH '\"" + c.second->substr(c.second->size() - 4) +
                                        "\"' AND p.id = '" + item.id + "'"),
                1);
    }
    if (c.first && c.first != c.second) {
      EXPECT_EQ(query_i64(writer(), "SELECT count(*) FROM paste_items_fts f JOIN paste_items p ON p.item_pk = "
                                    "f.rowid WHERE paste_items_fts MATCH '\"" + c.first->substr(0, 5) +
                                        "\"' AND p.id = '" + item.id + "'"),
                0);
    }
  }
}

TEST_F(PasteItemStoreTest, RefusalsWriteNothing) {
  constexpr std::uint64_t kTooBig = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  struct Case {
    std::string name;
    PasteItemWrite item;
    std::string error;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto change, std::string error) {
    PasteItemWrite item = text_item("bad", file_);
    change(item);
    cases.push_back({std::move(name), std::move(item), std::move(error)});
  };
  add("blank id", [](PasteItemWrite& i) { i.id = " \t"; }, "数据格式错误：paste id/filename 不能为空");
  add("ideographic space name", [](PasteItemWrite& i) { i.filename = "\u3000"; },
      "数据格式错误：paste id/filename 不能为空");
  // The id is checked before the text.
  add("blank id without text", [](PasteItemWrite& i) { i.id = ""; i.text_content.reset(); },
      "数据格式错误：paste id/filename 不能为空");
  add("text without text", [](PasteItemWrite& i) { i.text_content.reset(); },
      "数据格式错误：文本 paste 必须包含数据库正文");
  add("byte size", [&](PasteItemWrite& i) { i.byte_size = kTooBig; }, "数据格式错误：paste byte_size 超出 SQLite INTEGER");
  add("line count", [&](PasteItemWrite& i) { i.line_count = kTooBig; },
      "数据格式错误：paste line_count 超出 SQLite INTEGER");
  for (const auto& c : cases) {
    auto r = upsert(c.item);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  auto no_asset = upsert(text_item("bad", 9999));
  ASSERT_FALSE(no_asset);
  EXPECT_TRUE(no_asset.error().as<StorageError::Sqlite>()) << no_asset.error().display();
  EXPECT_EQ(query_i64(writer(), "SELECT count(*) FROM paste_items"), 0);
}

TEST_F(PasteItemStoreTest, PrivacyStepRunsAfterEitherWriteAndItsFailureRollsBack) {
  std::vector<std::string> seen;
  bool refuse = false;
  set_record_privacy_step([&](const db::Connection& conn, RecordKind kind, std::string_view id,
                              const std::optional<std::string>& origin) -> StorageResult<Unit> {
    // The row is already written when the step looks at it.
    auto count = conn.query_i64("SELECT count(*) FROM paste_items WHERE id = ?1", {db::SqlValue(std::string(id))});
    seen.push_back(std::string(record_kind_name(kind)) + ":" + std::string(id) + ":" + origin.value_or("-") + ":" +
                   std::to_string(count.ok() ? *count : -1));
    if (refuse) return err(StorageError::invalid_data("privacy"));
    return Unit{};
  });
  ASSERT_TRUE(upsert(text_item("p1", file_)));
  ASSERT_TRUE(upsert(text_item("p1", file_)));
  EXPECT_EQ(seen, (std::vector<std::string>{"paste:p1:clipboard:1", "paste:p1:clipboard:1"}));

  refuse = true;
  PasteItemWrite changed = text_item("p1", file_);
  changed.text_content = "changed";
  auto r = upsert(changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "数据格式错误：privacy");
  EXPECT_EQ(query_text(writer(), "SELECT text_content FROM paste_items WHERE id='p1'"), "hello");
}

TEST_F(PasteItemStoreTest, FetchByPrimaryKey) {
  ASSERT_TRUE(upsert(text_item("p1", file_), R"({"favoriteAtMs":3})"));
  const std::int64_t pk = query_i64(writer(), "SELECT item_pk FROM paste_items WHERE id='p1'");
  auto found = fetch_paste_item_by_pk(*storage_, pk);
  ASSERT_TRUE(found.ok()) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, "p1");
  EXPECT_EQ((*found)->kind, PasteKind::Text);
  EXPECT_EQ((*found)->text_content, "hello");
  EXPECT_EQ((*found)->asset_file_pk, file_);
  EXPECT_EQ((*found)->modified_at_ms, 100);
  EXPECT_FALSE((*found)->archived_month);
  EXPECT_EQ(favorite_at_ms((*found)->unknown_json), 3);

  auto none = fetch_paste_item_by_pk(*storage_, pk + 1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// The text saver archives by age and by the paste count only: other kinds' count limits wait for
// their own saves.
TEST_F(PasteItemStoreTest, TextSaverAppliesOnlyThePasteCountLimit) {
  RetentionSettingsKeys keys;
  keys.history_retention_mode = "archive";
  keys.enable_max_history_count = true;
  keys.max_history_count = 1;
  keys.enable_text_paste_history_limit = true;
  keys.text_paste_history_limit = 1;
  keys.enable_path_ref_history_limit = true;
  keys.path_ref_history_limit = 1;
  set_retention_settings_reader([keys] { return Result<RetentionSettingsKeys, std::string>(keys); });
  for (int i = 0; i < 3; ++i) {
    exec(writer(),
         "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
         "VALUES(?1,?2,'x',?2,'{}',?2,?2)",
         {db::SqlValue("ocr" + std::to_string(i)), db::SqlValue(std::int64_t{10 + i})});
    exec(writer(),
         "INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms,unknown_json) "
         "VALUES(?1,?2,'f',1,?3,'{}')",
         {db::SqlValue("ref" + std::to_string(i)), db::SqlValue("/tmp/ref" + std::to_string(i)),
          db::SqlValue(std::int64_t{10 + i})});
  }
  ASSERT_TRUE(upsert(text_item("old", file_)));
  exec(writer(), "UPDATE record_activity SET created_at_ms = 1 WHERE record_id = 'old'");

  std::vector<std::string> privacy;
  set_record_privacy_step([&](const db::Connection&, RecordKind, std::string_view id,
                              const std::optional<std::string>& origin) -> StorageResult<Unit> {
    privacy.push_back(std::string(id) + ":" + origin.value_or("-"));
    return Unit{};
  });
  json::Object flags;
  flags.set("privacyManagement", json::Value("forged"));
  flags.set("source", json::Value("test"));
  auto saved = store_text_as_managed_asset(*storage_, "new text", flags, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().display();

  EXPECT_EQ(query_i64(writer(), "SELECT count(*) FROM ocr_records WHERE archived_month IS NULL"), 3);
  EXPECT_EQ(query_i64(writer(), "SELECT count(*) FROM path_references WHERE archived_month IS NULL"), 3);
  EXPECT_EQ(query_text(writer(), "SELECT coalesce(archived_month,'active') FROM paste_items WHERE id=?1",
                       {db::SqlValue(saved->item_id)}),
            "active");
  EXPECT_NE(query_text(writer(), "SELECT coalesce(archived_month,'active') FROM paste_items WHERE id='old'"),
            "active");
  EXPECT_EQ(query_text(writer(), "SELECT unknown_json FROM paste_items WHERE id=?1", {db::SqlValue(saved->item_id)}),
            R"({"source":"test"})");
  EXPECT_EQ(privacy, std::vector<std::string>{saved->item_id + ":clipboard"});
}

}  // namespace
}  // namespace tova
