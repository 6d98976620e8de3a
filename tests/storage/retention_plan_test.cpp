// The retention engine's own rules: which count limits a changed setting brings, the mask of
// count kinds, the confirmed-preview check of a plan and the outcome's key order.

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "storage/retention.h"
#include "storage/store_fixture.h"

namespace tova {
namespace {

using store_test::exec;
using store_test::StoreTest;

RetentionSettingsKeys all_on() {
  RetentionSettingsKeys k;
  k.enable_max_history_days = true;
  k.history_archive_days = 0;  // acts as 1
  k.enable_max_history_count = true;
  k.enable_text_paste_history_limit = true;
  k.enable_path_ref_history_limit = true;
  return k;
}

TEST(RetentionChangeTest, EachKeyWritesItsValueAndBringsItsCountLimits) {
  struct Case {
    const char* json;
    bool ocr, paste, path_ref;
  };
  const Case cases[] = {
      {R"({"key":"history_retention_mode","value":"archive"})", true, true, true},
      {R"({"key":"history_archive_days","value":7})", false, false, false},
      {R"({"value":true,"key":"enable_max_history_days"})", false, false, false},
      {R"({"key":"max_history_count","value":9})", true, false, false},
      {R"({"key":"enable_max_history_count","value":true})", true, false, false},
      {R"({"key":"text_paste_history_limit","value":9})", false, true, false},
      {R"({"key":"enable_text_paste_history_limit","value":true})", false, true, false},
      {R"({"key":"path_ref_history_limit","value":4294967295})", false, false, true},
      {R"({"key":"enable_path_ref_history_limit","value":true})", false, false, true},
  };
  for (const auto& c : cases) {
    auto change = json::decode<RetentionChange>(*json::parse(c.json));
    ASSERT_TRUE(change) << c.json << ": " << change.error();
    RetentionSettingsKeys keys = all_on();
    const RetentionSettings p = apply_retention_change(keys, *change);
    EXPECT_TRUE(p.archive_enabled) << c.json;
    EXPECT_EQ(p.ocr.count_limit_enabled, c.ocr) << c.json;
    EXPECT_EQ(p.paste.count_limit_enabled, c.paste) << c.json;
    EXPECT_EQ(p.path_ref.count_limit_enabled, c.path_ref) << c.json;
    // The age limit applies to every kind whatever the key.
    for (RecordKind kind : {RecordKind::Ocr, RecordKind::Paste, RecordKind::PathRef})
      EXPECT_TRUE(p.rule(kind).age_limit_enabled) << c.json;
  }

  RetentionSettingsKeys keys = all_on();
  auto days = json::decode<RetentionChange>(*json::parse(R"({"key":"history_archive_days","value":7})"));
  apply_retention_change(keys, *days);
  EXPECT_EQ(keys.history_archive_days, 7u);
  auto limit = json::decode<RetentionChange>(*json::parse(R"({"key":"path_ref_history_limit","value":12})"));
  EXPECT_EQ(apply_retention_change(keys, *limit).path_ref.count_limit, 12u);
  EXPECT_EQ(keys.path_ref_history_limit, 12u);
  auto keep = json::decode<RetentionChange>(*json::parse(R"({"key":"history_retention_mode","value":"keep"})"));
  EXPECT_FALSE(apply_retention_change(keys, *keep).archive_enabled);
  EXPECT_EQ(keys.history_retention_mode, "keep");
}

TEST(RetentionChangeTest, ReadingRefusesWrongForms) {
  for (const char* bad : {
           R"({"key":"history_archive_days"})",                       // missing value
           R"({"value":3})",                                          // missing key
           R"({"key":"history_days","value":3})",                     // unknown key
           R"({"key":"history_archive_days","value":"3"})",           // text for a number
           R"({"key":"history_archive_days","value":-1})",            // negative
           R"({"key":"history_archive_days","value":1.5})",           // fractional
           R"({"key":"max_history_count","value":4294967296})",       // above u32
           R"({"key":"enable_max_history_count","value":1})",         // number for a switch
           R"({"key":"history_retention_mode","value":"Keep"})",      // only exactly keep/archive
       })
    EXPECT_FALSE(json::decode<RetentionChange>(*json::parse(bad))) << bad;
  // Ranges are the save's business, not the reader's.
  EXPECT_TRUE(json::decode<RetentionChange>(*json::parse(R"({"key":"history_archive_days","value":0})")));
}

TEST(RetentionPolicyTest, ModeAndCountKindMask) {
  RetentionSettingsKeys keys = all_on();
  keys.history_retention_mode = "anything";  // only exactly "keep" switches retention off
  const RetentionSettings none = retention_settings_from_keys(keys, 0);
  EXPECT_TRUE(none.archive_enabled);
  EXPECT_FALSE(none.ocr.count_limit_enabled || none.paste.count_limit_enabled || none.path_ref.count_limit_enabled);
  EXPECT_EQ(none.ocr.age_days, 1u);
  const auto twice = retention_count_kinds({RecordKind::Paste, RecordKind::Paste});
  const RetentionSettings paste = retention_settings_from_keys(keys, twice);
  EXPECT_TRUE(paste.paste.count_limit_enabled);
  EXPECT_FALSE(paste.ocr.count_limit_enabled || paste.path_ref.count_limit_enabled);
  keys.enable_text_paste_history_limit = false;  // a listed kind whose switch is off stays unlimited
  EXPECT_FALSE(retention_settings_from_keys(keys, twice).paste.count_limit_enabled);
  keys.history_retention_mode = "keep";
  EXPECT_FALSE(retention_settings_from_keys(keys).archive_enabled);
}

TEST(RetentionOutcomeTest, SnakeCaseKeysInOrder) {
  const RetentionOutcome o{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(json::to_compact(json::encode(o)),
            R"({"ocr_archived":1,"ocr_remaining":2,"paste_archived":3,"paste_remaining":4,)"
            R"("path_ref_archived":5,"path_ref_remaining":6})");
}

class RetentionPlanTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_clock(std::make_shared<TestClock>(1'700'000'000'000));
    for (int i = 0; i < 3; ++i)
      exec(writer(),
           "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
           "VALUES (?1, ?2, '', ?2, '{}', ?2, ?2)",
           {db::SqlValue("o" + std::to_string(i)), db::SqlValue(std::int64_t{1'600'000'000'000} + i)});
  }
  void TearDown() override { set_clock(nullptr); }
  std::int64_t archived() {
    auto n = writer().query_optional<std::int64_t>("SELECT COUNT(*) FROM ocr_records WHERE archived_month IS NOT NULL",
                                                  {}, [](const db::Statement& s) { return s.get_i64(0); });
    return n && *n ? **n : -1;
  }
};

TEST_F(RetentionPlanTest, PreviewChangedIsRefusedAndTheRemainderCountsAfterArchiving) {
  RetentionSettingsKeys keys;
  keys.enable_max_history_count = true;
  keys.max_history_count = 1;
  const RetentionSettings policy = retention_settings_from_keys(keys, retention_count_kind(RecordKind::Ocr));

  exec(writer(), "BEGIN IMMEDIATE");
  auto changed = apply_retention_plan(writer(), policy, RetentionExpectation{1, 0, 0});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "数据格式错误：RETENTION_PREVIEW_CHANGED");
  exec(writer(), "ROLLBACK");
  EXPECT_EQ(archived(), 0);

  exec(writer(), "BEGIN IMMEDIATE");
  auto outcome = apply_retention_plan(writer(), policy, RetentionExpectation{2, 0, 0});
  ASSERT_TRUE(outcome) << outcome.error().display();
  exec(writer(), "COMMIT");
  EXPECT_EQ(*outcome, (RetentionOutcome{2, 1, 0, 0, 0, 0}));
  EXPECT_EQ(archived(), 2);
}

}  // namespace
}  // namespace tova
