// Favourites of single records of every kind: the first positive integer time kept, every other
// stored value replaced, clearing with the favourite pin, the LAN mark intents (flag and temporary
// table both needed) and the refusals that leave the store as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "records/history/record_services.h"
#include "records/record_groups/favorites.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

struct KindRow {
  RecordKind kind;
  const char* table;
  const char* favorite_pins;
  const char* history_pins;
};
constexpr KindRow kKinds[] = {
    {RecordKind::Ocr, "ocr_records", "favorite_pins", "history_pins"},
    {RecordKind::Paste, "paste_items", "paste_favorite_pins", "paste_pins"},
    {RecordKind::PathRef, "path_references", "path_reference_favorite_pins", "path_reference_pins"},
};

class RecordFavoriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(std::make_shared<TestClock>(kNow));
    pks_[0] = store.add_image({.id = "r"});
    pks_[1] = store.add_paste({.id = "r", .text = "text"});
    pks_[2] = store.add_path_ref({.id = "r"});
  }
  void TearDown() override { set_clock(nullptr); }

  std::int64_t pk(const KindRow& k) { return pks_[static_cast<int>(k.kind)]; }

  Result<Unit, StorageError> set(RecordKind kind, const std::string& id, bool favorite) {
    return run_write_transaction(store.storage(), [&](db::Connection& conn) {
      return set_record_favorite(conn, kind, id, favorite);
    });
  }
  // One text read on a pooled connection, as the UI would see it after the commit.
  std::string read_text(const std::string& sql) {
    auto guard = lock_read_connection(store.storage());
    EXPECT_TRUE(guard);
    auto text = (*guard)->query_text(sql);
    EXPECT_TRUE(text) << sql << ": " << text.error().display();
    return text ? *text : std::string();
  }
  std::string flags(const KindRow& k) {
    return read_text(std::string("SELECT unknown_json FROM ") + k.table + " WHERE id = 'r'");
  }
  void set_flags(const KindRow& k, const std::string& json) {
    store.exec(std::string("UPDATE ") + k.table + " SET unknown_json = ?1 WHERE id = 'r'", {db::SqlValue(json)});
  }
  std::int64_t pins(const char* table) { return store.query_i64(std::string("SELECT count(*) FROM ") + table); }
  std::int64_t intents() { return store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents"); }
  // The record rows and every pin table, to show that a refusal wrote nothing.
  std::string snapshot() {
    return read_text(
        "SELECT (SELECT group_concat(id || ':' || unknown_json, '|') FROM ocr_records) || '#' || "
        "(SELECT group_concat(id || ':' || unknown_json, '|') FROM paste_items) || '#' || "
        "(SELECT group_concat(id || ':' || unknown_json, '|') FROM path_references) || '#' || "
        "(SELECT count(*) FROM favorite_pins) || (SELECT count(*) FROM paste_favorite_pins) || "
        "(SELECT count(*) FROM path_reference_favorite_pins)");
  }

  SeedStore store;
  std::int64_t pks_[3] = {};
};

TEST_F(RecordFavoriteTest, OnlyAPositiveIntegerCountsAsAnEarlierFavourite) {
  store.exec(
      "CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, PRIMARY KEY(kind, id, marker))");
  LanMarkIntentScope marks;
  struct Case {
    const char* stored;  // the favoriteAtMs member, "" for none
    const char* after;
    bool noted;
  };
  const std::string now = std::to_string(kNow);
  const Case cases[] = {
      {"42", "42", false},
      {"", now.c_str(), true},
      {"0", now.c_str(), true},
      {"-4", now.c_str(), true},
      {"1.5", now.c_str(), true},
      {"7.0", now.c_str(), true},
      {"\"12\"", now.c_str(), true},  // a text compares above every number in SQLite
      {"null", now.c_str(), true},
  };
  for (const auto& k : kKinds) {
    for (const auto& c : cases) {
      const std::string member = *c.stored ? std::string(R"(,"favoriteAtMs":)") + c.stored : std::string();
      set_flags(k, R"({"keep":1)" + member + "}");
      store.exec("DELETE FROM temp.tovaline_lan_mark_intents");
      auto r = set(k.kind, "r", true);
      ASSERT_TRUE(r) << k.table << " " << c.stored << ": " << r.error().display();
      EXPECT_EQ(flags(k), std::string(R"({"keep":1,"favoriteAtMs":)") + c.after + "}") << k.table << " " << c.stored;
      EXPECT_EQ(intents(), c.noted ? 1 : 0) << k.table << " " << c.stored;
    }
    // Setting again keeps the first time and notes nothing.
    set_clock(std::make_shared<TestClock>(kNow + 5));
    store.exec("DELETE FROM temp.tovaline_lan_mark_intents");
    ASSERT_TRUE(set(k.kind, "r", true));
    EXPECT_EQ(flags(k), std::string(R"({"keep":1,"favoriteAtMs":)") + now + "}") << k.table;
    EXPECT_EQ(intents(), 0) << k.table;
    set_clock(std::make_shared<TestClock>(kNow));
  }
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents WHERE marker <> 'favorite'"), 0);
}

TEST_F(RecordFavoriteTest, ClearingDeletesOnlyTheFavouritePin) {
  for (const auto& k : kKinds) {
    ASSERT_TRUE(set(k.kind, "r", true)) << k.table;
    store.pin(k.favorite_pins, pk(k), 3);
    store.pin(k.history_pins, pk(k), 4);
    auto cleared = set(k.kind, "r", false);
    ASSERT_TRUE(cleared) << k.table << ": " << cleared.error().display();
    EXPECT_EQ(flags(k), "{}") << k.table;
    EXPECT_EQ(pins(k.favorite_pins), 0) << k.table;
    EXPECT_EQ(pins(k.history_pins), 1) << k.table;  // a history pin is no favourite pin

    // A record that is no favourite loses a stray favourite pin all the same.
    set_flags(k, R"({"favoriteAtMs":"12"})");
    store.pin(k.favorite_pins, pk(k), 5);
    ASSERT_TRUE(set(k.kind, "r", false)) << k.table;
    EXPECT_EQ(flags(k), "{}") << k.table;
    EXPECT_EQ(pins(k.favorite_pins), 0) << k.table;
  }
}

TEST_F(RecordFavoriteTest, IntentsNeedTheFlagAndTheTemporaryTable) {
  for (const auto& k : kKinds) {
    // Flag set, no LAN session table: the favourite is written, nothing else happens.
    {
      LanMarkIntentScope marks;
      ASSERT_TRUE(set(k.kind, "r", true)) << k.table;
    }
    ASSERT_TRUE(set(k.kind, "r", false));
  }
  store.exec(
      "CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, PRIMARY KEY(kind, id, marker))");
  for (const auto& k : kKinds) {
    const auto noted = [&] {
      return store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents WHERE kind = ?1 AND id = 'r' "
                             "AND marker = 'favorite'",
                             {db::SqlValue(std::string(record_kind_name(k.kind)))});
    };
    ASSERT_FALSE(lan_mark_intent_flag());
    ASSERT_TRUE(set(k.kind, "r", true)) << k.table;  // table there, flag unset
    EXPECT_EQ(noted(), 0) << k.table;
    ASSERT_TRUE(set(k.kind, "r", false));
    {
      LanMarkIntentScope marks;
      ASSERT_TRUE(set(k.kind, "r", true)) << k.table;
      ASSERT_TRUE(set(k.kind, "r", false)) << k.table;  // clearing notes nothing
    }
    EXPECT_EQ(noted(), 1) << k.table;
  }
  EXPECT_EQ(intents(), 3);
}

TEST_F(RecordFavoriteTest, RefusalsWriteNothing) {
  // A damaged row, written past the JSON check.
  store.exec("PRAGMA ignore_check_constraints = 1");
  store.add_paste({.id = "bad", .text = "x", .unknown_json = "{not json"});
  store.exec("PRAGMA ignore_check_constraints = 0");
  store.add_image({.id = "gone", .deleted_at_ms = 9});
  store.pin("paste_favorite_pins", pks_[1], 1);
  store.pin("path_reference_favorite_pins", pks_[2], 1);
  const std::string before = snapshot();
  struct Case {
    RecordKind kind;
    const char* id;
    bool favorite;
    std::int64_t clock_ms;
    const char* text;  // the display text, or its beginning when it ends in "…"
  };
  const Case cases[] = {
      {RecordKind::Paste, "missing", true, kNow, "SQLite 错误：Query returned no rows"},
      {RecordKind::PathRef, "missing", false, kNow, "SQLite 错误：Query returned no rows"},
      {RecordKind::Ocr, "missing", true, kNow, "未找到图片处理记录：missing"},
      {RecordKind::Ocr, "gone", false, kNow, "未找到图片处理记录：gone"},
      {RecordKind::Paste, "bad", true, kNow, "SQLite 错误：…"},
      // The clearing statement holds only for a clock after 1970; otherwise no row changes.
      {RecordKind::Paste, "r", false, 0, "数据格式错误：image_group_record_unavailable"},
      {RecordKind::PathRef, "r", false, -1, "数据格式错误：image_group_record_unavailable"},
  };
  for (const auto& c : cases) {
    set_clock(std::make_shared<TestClock>(c.clock_ms));
    auto r = set(c.kind, c.id, c.favorite);
    ASSERT_FALSE(r) << c.id;
    const std::string text = c.text;
    const std::string shown = r.error().display();
    if (text.ends_with("…"))
      EXPECT_TRUE(shown.starts_with(text.substr(0, text.size() - std::string("…").size()))) << shown;
    else
      EXPECT_EQ(shown, text) << c.id;
    EXPECT_EQ(snapshot(), before) << c.id;
  }
}

}  // namespace
}  // namespace tova::testing
