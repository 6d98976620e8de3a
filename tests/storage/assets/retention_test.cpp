/*
 * Checks which path references a retention rule picks and what archiving them writes, by inserting
 * rows with fixed ages through raw SQL. The fixture turns a rule and a moment into a plan, and the
 * first test compares the planned ids, order included. The second runs the archiving step in a
 * write transaction, reads the month back from the table, and then checks how settings keys become
 * rules.
 */
#include "storage/assets/fixture.h"
#include "storage/retention.h"

namespace tova::testing {
namespace {

constexpr std::int64_t kDay = 86'400'000;

class RetentionTest : public AssetStoreTest {
 protected:
  // A path reference (no soft delete, no extra columns) with a given activity time and group.
  void add_ref(const std::string& id, std::int64_t time, const std::string& group = "") {
    // The id is placed in the SQL and the group in the JSON without escaping, so neither may hold
    // quotes. An empty group leaves the record as a unit of its own.
    const std::string extra = group.empty() ? "{}" : "{\"recordGroup\":{\"id\":\"" + group + "\"}}";
    exec(fmt::format("INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms, "
                     "unknown_json) VALUES ('{}', '/x/{}', '{}', 1, {}, '{}')",
                     id, id, id, time, extra));
  }
  RetentionPlan plan(const RetentionRule& rule, std::int64_t now, std::vector<std::string> protected_ids = {}) {
    auto conn = lock_writer_connection(storage());
    auto p = list_retention_units(**conn, RecordKind::PathRef, rule, now, protected_ids);
    // A helper that returns a value cannot use ASSERT, so a failure is recorded here and an empty
    // plan lets the test go on.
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
  // The pin table is keyed by the integer path_ref_pk, so the row is found through its text id.
  exec("INSERT INTO path_reference_pins (path_ref_pk, position, pinned_at_ms) "
       "SELECT path_ref_pk, 0, 1 FROM path_references WHERE id = 'pinned'");

  // Units newest first: a, {g1,g2}, b, c, pinned. Two places: a and the group stay.
  auto by_count = plan(RetentionRule{true, 2, false, 0}, now);
  EXPECT_EQ(ids(by_count), (std::vector<std::string>{"b", "c"}));
  // Five units less the two archived ones leaves a, the group and the pinned record.
  EXPECT_EQ(by_count.remaining_units, 3u);

  // A protected member keeps its unit and takes a place.
  auto protected_plan = plan(RetentionRule{true, 1, false, 0}, now, {"b"});
  EXPECT_EQ(ids(protected_plan), (std::vector<std::string>{"g1", "g2", "c"}));

  // The age test is strictly older than the cutoff; members leave one by one.
  add_ref("edge", now - kDay);
  add_ref("old", now - kDay - 1, "G");
  auto by_age = plan(RetentionRule{false, 0, true, 0}, now);  // 0 days acts as 1
  // Record edge sits exactly on the cutoff and stays. Record old is 1 ms older and leaves alone,
  // though g1 and g2 share its group.
  EXPECT_EQ(ids(by_age), (std::vector<std::string>{"old"}));
}

TEST_F(RetentionTest, ArchivingWritesTheFirstSeenMonth) {
  const std::int64_t now = clock_->now_ms();
  add_ref("jan", now - 40 * kDay);  // early December 2025
  add_ref("new", now);
  RetentionSettings s;
  s.archive_enabled = true;
  s.path_ref = RetentionRule{false, 0, true, 30};
  auto r = run_write_transaction(storage(), [&](db::Connection& c) { return archive_records_past_retention(c, s, {}); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->path_ref_ids, (std::vector<std::string>{"jan"}));
  EXPECT_EQ(r->path_ref_archived, 1u);
  EXPECT_EQ(query_text("SELECT archived_month FROM path_references WHERE id = 'jan'"),
            retention_archive_month(now - 40 * kDay, now));

  s.archive_enabled = false;
  // At 400 days this record is far past the 30-day rule, so only the archive switch can keep it
  // out.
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
  zero.history_archive_days = 0;
  EXPECT_EQ(retention_settings_from_keys(zero).paste.age_days, 1u);
}

}  // namespace
}  // namespace tova::testing
