// Retention units as the group commands count them, the kinds a retention pass leaves unread, and
// archive months that always have the form YYYY-MM.

#include "storage/retention.h"

#include <limits>
#include <string>
#include <vector>

#include "core/clock.h"
#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::StoreTest;

// Times chosen mid-month, so that no time zone moves them into a neighbouring month.
constexpr std::int64_t kNow = 1'699'920'000'000;     // 2023-11-14 UTC
constexpr std::int64_t kClock = 1'499'990'400'000;   // 2017-07-14 UTC
constexpr std::int64_t kYear987 = -31'006'195'200'000;  // 0987-06-15 UTC

class RetentionPassTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_clock(std::make_shared<TestClock>(kClock));
  }
  void TearDown() override { set_clock(nullptr); }

  void add_paste(const std::string& id, const std::string& unknown_json = "{}", std::int64_t modified_at_ms = 1000) {
    const std::int64_t file = store_test::insert_asset_file(writer(), "assets/paste/" + id + ".txt");
    exec(writer(),
         "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
         "modified_at_ms, unknown_json) VALUES (?1, 'text', 'x', ?2, ?1, 1, 1, ?3, ?4)",
         {db::SqlValue(id), db::SqlValue(file), db::SqlValue(modified_at_ms), db::SqlValue(unknown_json)});
  }
  void add_image(const std::string& id, const std::string& unknown_json = "{}") {
    exec(writer(),
         "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
         "VALUES (?1, 1000, '', 1000, ?2, 1000, 1000)",
         {db::SqlValue(id), db::SqlValue(unknown_json)});
  }
  void add_path_ref(const std::string& id, const std::string& unknown_json = "{}") {
    exec(writer(),
         "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
         "VALUES (?1, '/f/' || ?1, ?1, 1, 1000, ?2)",
         {db::SqlValue(id), db::SqlValue(unknown_json)});
  }
  void add_member(const std::string& kind, const std::string& id, const std::string& group) {
    exec(writer(), "INSERT OR IGNORE INTO content_groups(id, name, created_at_ms) VALUES (?1, 'g', 1)",
         {db::SqlValue(group)});
    exec(writer(), "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES (?1, ?2, ?3, 0)",
         {db::SqlValue(kind), db::SqlValue(id), db::SqlValue(group)});
  }
  std::uint64_t count(RecordKind kind) {
    auto n = count_remaining_units(writer(), kind);
    EXPECT_TRUE(n) << n.error().display();
    return n ? *n : 999;
  }
};

TEST_F(RetentionPassTest, RemainingUnitsCountGroupsOnceAndOnlyActiveRecords) {
  const std::string legacy = R"({"recordGroup":{"id":"L"}})";
  add_paste("p1");
  add_paste("p2", legacy);
  add_paste("p3", legacy);
  add_paste("p4", R"({"recordGroup":{"id":7}})");  // a number forms no group
  add_paste("p5", R"({"recordGroup":{"id":7}})");
  add_paste("p6", legacy);
  add_member("paste", "p6", "C");  // the content group wins over the legacy object
  add_paste("p7");
  add_member("paste", "p7", "C");
  add_paste("p8");
  exec(writer(), "UPDATE paste_items SET archived_month = '2023-01' WHERE id = 'p8'");
  add_paste("p9");
  exec(writer(), "INSERT INTO paste_pins(item_pk, position, pinned_at_ms) SELECT item_pk, 1, 1 FROM paste_items "
                 "WHERE id = 'p9'");
  add_paste("old", "{}", 1);  // far past any age limit: counting applies none

  add_image("i1", R"({"imageGroup":{"id":"L"}})");  // the same group id in another kind counts there
  add_image("i2", R"({"imageGroup":{"id":"L"}})");
  add_image("i3");
  exec(writer(), "UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = 'i3'");
  add_image("i4", R"({"recordGroup":{"id":"L"}})");  // image records group by imageGroup only

  struct Case {
    RecordKind kind;
    std::uint64_t units;
  };
  // paste: p1, {p2,p3}, p4, p5, {p6,p7}, p9 (pinned), old; image: {i1,i2}, i4; none of path_ref.
  for (const Case c : {Case{RecordKind::Paste, 7}, Case{RecordKind::Ocr, 2}, Case{RecordKind::PathRef, 0}})
    EXPECT_EQ(count(c.kind), c.units) << record_kind_name(c.kind);

  // Counting changes nothing.
  EXPECT_EQ(store_test::query_i64(writer(), "SELECT count(*) FROM paste_items WHERE archived_month IS NULL"), 9);
}

TEST_F(RetentionPassTest, AKindWithoutLimitsIsNotRead) {
  add_image("i1");
  add_image("i2");
  add_path_ref("f1");
  // A damaged list key (written past the triggers) makes any read of the paste items fail.
  add_paste("bad");
  exec(writer(), "UPDATE record_list_keys SET activity = NULL, stamp = NULL WHERE kind = 'paste' AND record_id = 'bad'");
  RetentionSettings settings;
  settings.archive_enabled = true;
  settings.evaluated_at_ms = kNow;
  settings.ocr = RetentionRule{true, 1, false, 0};
  settings.path_ref = RetentionRule{false, 0, true, 1};

  auto result = archive_records_past_retention(writer(), settings, {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->ocr_ids, std::vector<std::string>{"i1"});  // equal times: the higher key is newer
  EXPECT_EQ(result->path_ref_ids, std::vector<std::string>{"f1"});
  EXPECT_TRUE(result->paste_ids.empty());

  settings.paste = RetentionRule{false, 0, true, 30};
  auto read = archive_records_past_retention(writer(), settings, {});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().display().starts_with("SQLite 错误：")) << read.error().display();
}

TEST_F(RetentionPassTest, ArchiveMonthsAreAlwaysFourDigitYears) {
  struct Case {
    std::int64_t created_at_ms;
    std::int64_t now_ms;
    const char* month;
  };
  const Case cases[] = {
      {kNow, 1, "2023-11"},
      {0, kNow, "2023-11"},
      {-5, kNow, "2023-11"},
      {0, kYear987, "0987-06"},
      {300'000'000'000'000, kNow, "2017-07"},  // year 11476: the current time instead
      {0, -70'000'000'000'000, "2017-07"},     // before year 0
      {std::numeric_limits<std::int64_t>::max(), kNow, "2017-07"},
      {0, std::numeric_limits<std::int64_t>::min(), "2017-07"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retention_archive_month(c.created_at_ms, c.now_ms), c.month) << c.created_at_ms << " " << c.now_ms;

  // A record first seen beyond year 9999 is archived under the current month.
  add_paste("far", "{}", 300'000'000'000'000);
  RetentionSettings settings;
  settings.archive_enabled = true;
  settings.evaluated_at_ms = kNow;
  settings.paste = RetentionRule{true, 0, false, 0};
  auto result = archive_records_past_retention(writer(), settings, {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->paste_ids, std::vector<std::string>{"far"});
  EXPECT_EQ(store_test::query_text(writer(), "SELECT archived_month FROM paste_items WHERE id = 'far'"), "2017-07");
}

}  // namespace
}  // namespace tova
