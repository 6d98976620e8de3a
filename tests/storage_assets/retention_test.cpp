/*
 * Checks which records a retention rule selects for archiving, what archiving writes, and how the
 * settings behind the rules are read. The first test only plans: it adds path references with
 * chosen times and compares the planned ids. The second runs the archiving inside a write
 * transaction and looks at the stored month, then at the switches that turn it off. The last goes
 * through settings.json, whose cached content has to be cleared after each change.
 */
#include "fixture.h"
#include "storage/retention_from_settings.h"

namespace tova::testing {
namespace {

constexpr std::int64_t kDay = 86'400'000;

class RetentionTest : public StoreTest {
 protected:
  // A path reference (no soft delete, no extra columns) with a given activity time and group.
  void add_ref(const std::string& id, std::int64_t time, const std::string& group = "") {
    // The group is stored only as JSON in unknown_json, under recordGroup.id. References given the
    // same group name form one unit when places are counted.
    const std::string extra = group.empty() ? "{}" : "{\"recordGroup\":{\"id\":\"" + group + "\"}}";
    exec(fmt::format("INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms, "
                     "unknown_json) VALUES ('{}', '/x/{}', '{}', 1, {}, '{}')",
                     id, id, id, time, extra));
  }
  // The writer connection stays locked until the plan is made. A failed plan is recorded and
  // replaced by an empty one, so the test can go on to its other expectations.
  RetentionPlan plan(const RetentionRule& rule, std::int64_t now, std::vector<std::string> protected_ids = {}) {
    auto conn = lock_writer_connection(storage());
    auto p = list_retention_units(**conn, RecordKind::PathRef, rule, now, protected_ids);
    EXPECT_TRUE(p) << p.error().display();
    return p ? *p : RetentionPlan{};
  }
  static std::vector<std::string> ids(const RetentionPlan& p) {
    std::vector<std::string> out;
    for (const auto& e : p.to_archive) out.push_back(e.id);
    return out;
  }
};

TEST_F(RetentionTest, UnitsCountGroupsOnceAndPinsTakeNoPlace) {
  const std::int64_t now = 100 * kDay;
  add_ref("a", now - 1);
  add_ref("g1", now - 2, "G");
  add_ref("b", now - 3);
  add_ref("g2", now - 4, "G");
  add_ref("c", now - 5);
  add_ref("pinned", now - 6);
  exec("INSERT INTO path_reference_pins (path_ref_pk, position, pinned_at_ms) "
       "SELECT path_ref_pk, 0, 1 FROM path_references WHERE id = 'pinned'");

  // Units newest first: a, {g1,g2}, b, c, pinned. Two places: a and the group stay.
  auto by_count = plan(RetentionRule{true, 2, false, 0}, now);
  EXPECT_EQ(ids(by_count), (std::vector<std::string>{"b", "c"}));
  // The three units left are a, the group and the pinned reference: the pin is counted as
  // remaining although it used none of the two places.
  EXPECT_EQ(by_count.remaining_units, 3u);

  // A protected member keeps its unit and takes a place.
  auto protected_plan = plan(RetentionRule{true, 1, false, 0}, now, {"b"});
  // The single place goes to a. The reference b lies beyond it and stays because it is protected,
  // while the group and c leave.
  EXPECT_EQ(ids(protected_plan), (std::vector<std::string>{"g1", "g2", "c"}));

  // The age test is strictly older than the cutoff; members leave one by one.
  add_ref("edge", now - kDay);
  add_ref("old", now - kDay - 1, "G");
  auto by_age = plan(RetentionRule{false, 0, true, 0}, now);  // 0 days acts as 1
  EXPECT_EQ(ids(by_age), (std::vector<std::string>{"old"}));
}

TEST_F(RetentionTest, ArchivingWritesTheFirstSeenMonth) {
  const std::int64_t now = clock_->now_ms();
  add_ref("jan", now - 40 * kDay);  // early December 2025
  add_ref("new", now);
  RetentionSettings s;
  s.archive_enabled = true;
  // With a limit of 30 days, the reference from 40 days ago is past it and the one from now is
  // not.
  s.path_ref = RetentionRule{false, 0, true, 30};
  auto r = run_write_transaction(storage(), [&](db::Connection& c) { return archive_records_past_retention(c, s, {}); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->path_ref_ids, (std::vector<std::string>{"jan"}));
  EXPECT_EQ(r->path_ref_archived, 1u);
  EXPECT_EQ(query_text("SELECT archived_month FROM path_references WHERE id = 'jan'"),
            retention_archive_month(now - 40 * kDay, now));

  // The main switch wins over the rule, which is still set: a reference 400 days old stays.
  s.archive_enabled = false;
  add_ref("old2", now - 400 * kDay);
  auto off = run_write_transaction(storage(), [&](db::Connection& c) { return archive_records_past_retention(c, s, {}); });
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->path_ref_ids.empty());

  RetentionSettingsKeys keep;
  keep.history_retention_mode = "keep";
  const auto none = retention_settings_from_keys(keep);
  EXPECT_FALSE(none.archive_enabled);
  EXPECT_FALSE(none.ocr.count_limit_enabled);
  RetentionSettingsKeys zero;
  // Zero days is raised to one when the settings are built, in line with the plan above, which
  // treats an age of 0 the same way.
  zero.history_archive_days = 0;
  EXPECT_EQ(retention_settings_from_keys(zero).paste.age_days, 1u);
}

TEST_F(RetentionTest, ReaderOfTheSettingsInForce) {
  // The reader has to be installed before the first load. The values below are the defaults, read
  // before this test writes a settings file.
  install_retention_settings_reader();
  auto defaults = load_retention_settings();
  ASSERT_TRUE(defaults) << defaults.error().display();
  EXPECT_TRUE(defaults->archive_enabled);
  EXPECT_TRUE(defaults->ocr.count_limit_enabled);
  EXPECT_EQ(defaults->ocr.count_limit, 50u);
  EXPECT_EQ(defaults->path_ref.count_limit, 200u);
  EXPECT_FALSE(defaults->paste.count_limit_enabled);

  put("settings.json", "{\"history_retention_mode\":\"keep\"}");
  // Without this the next load could answer from the content read earlier.
  clear_settings_file_cache();
  auto keep = load_retention_settings();
  ASSERT_TRUE(keep) << keep.error().display();
  EXPECT_FALSE(keep->archive_enabled);

  // A file that cannot be parsed must give an error and not fall back to the defaults, which would
  // archive records against an unknown setting.
  put("settings.json", "{not json");
  clear_settings_file_cache();
  auto broken = load_retention_settings();
  ASSERT_FALSE(broken);
  // rfind with position 0 tests only the start of the text, so the parser's own detail after the
  // prefix may vary.
  EXPECT_EQ(broken.error().display().rfind("数据格式错误：读取统一留存设置失败：", 0), 0u) << broken.error().display();
}

}  // namespace
}  // namespace tova::testing
