// The pin executor of AI clients and the AI scope checks it runs on a seeded store: positions in
// request order above the highest pin, records already pinned skipped, the refusals with nothing
// left behind, groups that hide a member in "history" only, the full table counting live records,
// and the renumbering at the highest position.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "records/ai_scope.h"
#include "records/history/record_services.h"
#include "records/record_groups/listing.h"
#include "records/record_pages/seed.h"
#include "records/tags_pins/automation_pins.h"
#include "records/tags_pins/pins.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

// Seeds a store, calls the pin executor or the AI scope checks on it, and compares what comes back
// as plain text. Most tests run in one fixture, which fixes the clock so that pin times can be
// compared with kNow, turns the executor's result into a string and reads the pins back as an
// "id=position" listing. The scope checks are also called directly on a read connection, without
// the executor around them. The two refusal texts below keep apart a record that the AI settings
// hide and a record that is visible but does not belong to the chosen pin scope.
constexpr const char* kUnavailable =
    "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
constexpr const char* kNotInScope = "数据格式错误：Record is unavailable in the selected pin scope";

// AI settings with the three workspaces as given, hiding the listed record ids of every kind. The
// filter carries an anonymous placeholder of its own, as the real record filter does.
AiWriteScope ai_settings(const std::vector<std::string>& hidden = {}, bool paste_open = true) {
  // Images and references stay open in this helper; a test that needs images closed builds its own
  // AiWriteScope.
  AiWriteScope settings{.images = true, .paste = paste_open, .references = true, .record_filter = {}};
  json::Array ids;
  for (const auto& id : hidden) ids.emplace_back(id);
  // The lambda owns the id list as JSON text, because it is called after this function has
  // returned. It ignores the record kind, so one hidden id applies to images, paste items and path
  // references alike.
  settings.record_filter = [text = json::to_compact(json::Value(std::move(ids)))](
                               RecordKind) -> Result<RecordFilterSql, StorageError> {
    // With nothing hidden the text is "[]", json_each gives no rows and NOT IN over an empty set
    // is true, so every record passes. The condition names r.id, so the query it is put into has
    // to call its record table r, and the one bound value has to stay in step with the one
    // placeholder.
    return RecordFilterSql{"(r.id NOT IN (SELECT value FROM json_each(?)))", {db::SqlValue(text)}};
  };
  return settings;
}

// Keeps the order of the vector instead of sorting, so a comparison with "p3=2 p1=1 p2=0" checks
// the listing order as well as the positions.
std::string pins_listing(const std::vector<RecordPin>& pins) {
  std::string out;
  for (const auto& p : pins) out += fmt::format("{}{}={}", out.empty() ? "" : " ", p.id, p.position);
  return out;
}

// Each test gets a new fixture object and with it a store of its own, while the clock is shared by
// the whole process and therefore has to be set and cleared around every test.
class AutomationPinsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(std::make_shared<TestClock>(kNow)); }
  void TearDown() override { set_clock(nullptr); }

  // "" on success, else the error's display text.
  std::string apply(const AiWriteScope& settings, RecordKind kind, const std::vector<std::string>& ids,
                    std::string_view scope, bool pinned = true) {
    // The executor is given the storage and not a connection, so a test must not hold a read
    // connection of its own for it. The error text is returned unchanged, which lets the tests
    // tell one refusal from another.
    auto r = apply_automation_pins(store_.storage(), settings, kind, ids, scope, pinned);
    return r ? std::string() : r.error().display();
  }
  std::string pins(std::string_view kind, std::string_view scope) {
    // A failed read is reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The "" returned then looks like an empty listing, but the test has already
    // failed.
    auto list = read_pinned_ids(store_.storage(), kind, scope);
    EXPECT_TRUE(list) << list.error().debug();
    return list ? pins_listing(*list) : std::string();
  }

  SeedStore store_;
};

TEST_F(AutomationPinsTest, NewPinsTakeSuccessivePositionsAboveTheHighest) {
  // The insertion order differs from the order requested below, so positions taken from record
  // keys instead of the request would show.
  for (const char* id : {"p1", "p2", "p3"}) store_.add_paste({.id = id});
  // The LAN session's intent table stays empty: this executor notes none, even under the flag.
  store_.exec("CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT)");
  // Raises the thread's LAN flag until the end of the test; without it the empty intent table
  // would prove nothing.
  LanMarkIntentScope lan_marks;
  // With no pin present the request p2, p1, p3 gets 0, 1 and 2, and the listing shows the highest
  // position first.
  EXPECT_EQ(apply(ai_settings(), RecordKind::Paste, {"p2", "p1", "p3"}, "history"), "");
  EXPECT_EQ(pins("paste", "history"), "p3=2 p1=1 p2=0");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_pins WHERE pinned_at_ms = ?1", {db::SqlValue(kNow)}), 3);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents"), 0);

  // a already pinned at 7 keeps its row and time; b goes above it.
  const auto a = store_.add_image({.id = "a", .timestamp_ms = 1});
  store_.add_image({.id = "b", .timestamp_ms = 2});
  store_.pin("history_pins", a, 7, 11);
  // The highest position is 7 and a is skipped, so b gets 7 + 1 = 8. Time 11 on a's row, checked
  // below, shows that the row was not written again.
  EXPECT_EQ(apply(ai_settings(), RecordKind::Ocr, {"a", "b"}, "history"), "");
  EXPECT_EQ(pins("ocr", "history"), "b=8 a=7");
  EXPECT_EQ(store_.query_i64("SELECT pinned_at_ms FROM history_pins WHERE record_pk = ?1", {db::SqlValue(a)}), 11);

  // Unpinning: a record without a pin changes nothing.
  EXPECT_EQ(apply(ai_settings(), RecordKind::Paste, {"p1", "p2"}, "history", false), "");
  // p1 lost its pin in the call before, so this repeats an unpin and still has to succeed.
  EXPECT_EQ(apply(ai_settings(), RecordKind::Paste, {"p1"}, "history", false), "");
  EXPECT_EQ(pins("paste", "history"), "p3=2");
}

// Puts a valid id before the bad one in several rows, so that a pin written ahead of the refusal
// would be found in the tables.
TEST_F(AutomationPinsTest, RefusalsLeaveNoPin) {
  store_.add_paste({.id = "p1"});
  store_.add_paste({.id = "old", .archived_month = std::string("2024-01")});
  store_.add_paste({.id = "fav", .unknown_json = R"({"favoriteAtMs":3})"});
  // The same value as in "fav", but as a JSON string, which does not make the record a favourite.
  store_.add_paste({.id = "text-fav", .unknown_json = R"({"favoriteAtMs":"3"})"});
  store_.add_image({.id = "trashed", .deleted_at_ms = 5});
  store_.add_paste({.id = "hidden"});
  // One id too many and all of them equal: the expected text is the one for the count, so the
  // count is checked before uniqueness.
  const std::vector<std::string> many(201, "p1");

  struct Case {
    const char* what;
    RecordKind kind;
    std::vector<std::string> ids;
    std::string scope;
    AiWriteScope settings;
    std::string error;
  };
  const std::string choose = "数据格式错误：Choose 1 to 200 record IDs";
  // The expected texts also show the order of the checks. An id of 1,025 bytes is refused for its
  // form and not as a missing record, and the trashed image passes the AI filter, which looks at
  // ids only, before the pin scope turns it down.
  const Case cases[] = {
      {"no id", RecordKind::Paste, {}, "history", ai_settings(), choose},
      {"201 ids, all the same", RecordKind::Paste, many, "history", ai_settings(), choose},
      {"an empty id", RecordKind::Paste, {"p1", ""}, "history", ai_settings(), choose},
      {"an id of 1,025 bytes", RecordKind::Paste, {std::string(1025, 'x')}, "history", ai_settings(), choose},
      {"a hidden record", RecordKind::Paste, {"p1", "hidden"}, "history", ai_settings({"hidden"}), kUnavailable},
      {"no such record", RecordKind::Paste, {"p1", "nope"}, "history", ai_settings(), kUnavailable},
      {"a closed workspace", RecordKind::Paste, {"p1"}, "history", ai_settings({}, false), kUnavailable},
      {"scope in another case", RecordKind::Paste, {"p1"}, "History", ai_settings(),
       "数据格式错误：未知的置顶类型或范围"},
      {"favourites with a u", RecordKind::Paste, {"fav"}, "favourites", ai_settings(),
       "数据格式错误：未知的置顶类型或范围"},
      {"[a, a]", RecordKind::Paste, {"p1", "p1"}, "history", ai_settings(),
       "数据格式错误：Choose 1 to 200 unique record IDs"},
      {"archived in history", RecordKind::Paste, {"p1", "old"}, "history", ai_settings(), kNotInScope},
      {"not archived in archive", RecordKind::Paste, {"old", "p1"}, "archive", ai_settings(), kNotInScope},
      {"not a favourite", RecordKind::Paste, {"fav", "p1"}, "favorites", ai_settings(), kNotInScope},
      {"favoriteAtMs as text", RecordKind::Paste, {"text-fav"}, "favorites", ai_settings(), kNotInScope},
      {"a trashed image the filter lets through", RecordKind::Ocr, {"trashed"}, "history", ai_settings(),
       kNotInScope},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.settings, c.kind, c.ids, c.scope), c.error) << c.what;
    // All cases share one store, so a row left by one would also fail those after it. The sum
    // covers the three paste tables and the image history table, the ones these requests name.
    EXPECT_EQ(store_.query_i64("SELECT (SELECT count(*) FROM paste_pins) + (SELECT count(*) FROM paste_archive_pins)"
                               " + (SELECT count(*) FROM paste_favorite_pins) + (SELECT count(*) FROM history_pins)"),
              0)
        << c.what;
  }
  // The same requests within the rules pass.
  EXPECT_EQ(apply(ai_settings(), RecordKind::Paste, {"old"}, "archive"), "");
  EXPECT_EQ(apply(ai_settings(), RecordKind::Paste, {"fav"}, "favorites"), "");
}

TEST_F(AutomationPinsTest, GroupsWithAHiddenMemberRefuseHistoryPinsOnly) {
  // Legacy paste group g: v (a favourite) and h; content group c: w and the image i.
  const std::string legacy = R"({"favoriteAtMs":4,"recordGroup":{"id":"g","name":"G","position":0}})";
  // Membership of a legacy group is held in the record's own JSON, that of a content group in
  // member rows. Both forms have to be found from a requested record.
  store_.add_paste({.id = "v", .unknown_json = legacy});
  store_.add_paste({.id = "h", .unknown_json = R"({"recordGroup":{"id":"g","name":"G","position":1}})"});
  store_.add_paste({.id = "w"});
  store_.add_paste({.id = "alone"});
  store_.add_image({.id = "i"});
  store_.add_group("content:c", 10);
  store_.add_group_member("paste", "w", "content:c", 0);
  store_.add_group_member("ocr", "i", "content:c", 1);

  // v itself is visible; the hidden h in its group is enough to refuse it.
  EXPECT_EQ(apply(ai_settings({"h"}), RecordKind::Paste, {"v"}, "history"), kUnavailable);
  // The hidden member may be of another kind: image i blocks paste item w. The item named first,
  // alone, has no group and still gets no pin, as the empty listing shows.
  EXPECT_EQ(apply(ai_settings({"i"}), RecordKind::Paste, {"alone", "w"}, "history"), kUnavailable);
  EXPECT_EQ(pins("paste", "history"), "");
  // No group check outside "history"; groups without a requested member are not examined.
  EXPECT_EQ(apply(ai_settings({"h"}), RecordKind::Paste, {"v"}, "favorites"), "");
  EXPECT_EQ(pins("paste", "favorites"), "v=0");
  // Both groups have a hidden member here, yet alone belongs to neither and takes position 0. v
  // and w then follow at 1 and 2 once nothing is hidden.
  EXPECT_EQ(apply(ai_settings({"h", "i"}), RecordKind::Paste, {"alone"}, "history"), "");
  EXPECT_EQ(apply(ai_settings(), RecordKind::Paste, {"v", "w"}, "history"), "");
  EXPECT_EQ(pins("paste", "history"), "w=2 v=1 alone=0");
}

TEST_F(AutomationPinsTest, GroupVisibility) {
  store_.add_paste({.id = "p1", .unknown_json = R"({"recordGroup":{"id":"g1","name":"G","position":0}})"});
  store_.add_paste({.id = "p2"});
  store_.add_image({.id = "o1"});
  // A content group that continues the legacy paste group g1 is listed for paste under "g1".
  store_.exec(
      "INSERT INTO content_groups(id, name, legacy_kind, legacy_id) VALUES ('legacy:paste:g1', 'G', "
      "'paste', 'g1')");
  // o1 is a member of the group but cannot appear in the paste summary below, so the check has to
  // look it up in the member rows.
  store_.add_group_member("paste", "p2", "legacy:paste:g1", 0);
  store_.add_group_member("ocr", "o1", "legacy:paste:g1", 1);
  // Has the same id and name as the continued group, so the listed record ids are what tells the
  // two apart.
  const GroupSummaryDto legacy{.id = "g1", .name = "G", .record_ids = {"p1"}, .favorite_count = 0, .created_at_ms = {}};
  const GroupSummaryDto continued{
      .id = "g1", .name = "G", .record_ids = {"p2"}, .favorite_count = 0, .created_at_ms = {}};
  const GroupSummaryDto empty{.id = "none", .name = "", .record_ids = {}, .favorite_count = 0, .created_at_ms = {}};

  struct Case {
    const char* what;
    // A reference to one of the summaries above, which have to outlive the table of cases.
    const GroupSummaryDto& group;
    AiWriteScope settings;
    bool visible;
  };
  // With images closed the filter would still let o1 through, so the closed workspace alone hides
  // the group. A group without members counts as not visible, although nothing in it is hidden.
  const Case cases[] = {
      {"every member visible", continued, ai_settings(), true},
      {"a member of another kind hidden", continued, ai_settings({"o1"}), false},
      {"images closed", continued,
       AiWriteScope{.images = false, .paste = true, .references = true, .record_filter = ai_settings().record_filter},
       false},
      {"a listed legacy member hidden", legacy, ai_settings({"p1"}), false},
      {"no members", empty, ai_settings(), false},
  };
  auto conn = lock_read_connection(store_.storage());
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    // The result has two layers: a failed check is an error, while a hidden group is a successful
    // answer of false.
    auto visible = check_group_in_ai_scope(**conn, c.settings, RecordKind::Paste, c.group);
    ASSERT_TRUE(visible) << c.what << ": " << visible.error().debug();
    EXPECT_EQ(*visible, c.visible) << c.what;
  }
}

TEST_F(AutomationPinsTest, FullTableCountsLiveRecordsOnly) {
  // Counts i from 0 to 10,000 and so inserts 10,001 images, one more than the limit, leaving
  // o10000 as the record without a pin.
  store_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
      "SELECT 'o' || i, 1000 + i, '', 1000 + i, '{}', 1000 + i, 1000 + i FROM n");
  store_.exec(
      "INSERT INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, record_pk, 1 "
      "FROM ocr_records WHERE id <> 'o10000'");
  // The refusal below means something only when the table is exactly full, hence ASSERT.
  ASSERT_EQ(store_.query_i64("SELECT count(*) FROM history_pins"), 10000);

  EXPECT_EQ(apply(ai_settings(), RecordKind::Ocr, {"o10000"}, "history"), "数据格式错误：每类内容最多置顶 10000 条");
  // A record already pinned is skipped before the count.
  EXPECT_EQ(apply(ai_settings(), RecordKind::Ocr, {"o5"}, "history"), "");
  // A trashed image keeps its pin without taking a place.
  store_.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'o0'");
  // 9,999 live pins plus this one make 10,000, which fits. The table then holds 10,001 rows,
  // because the trashed image's pin stays.
  EXPECT_EQ(apply(ai_settings(), RecordKind::Ocr, {"o10000"}, "history"), "");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM history_pins"), 10001);
}

TEST_F(AutomationPinsTest, RenumbersAtTheHighestPosition) {
  const auto a = store_.add_paste({.id = "a"});
  const auto b = store_.add_paste({.id = "b"});
  store_.add_paste({.id = "c"});
  store_.add_paste({.id = "d"});
  store_.pin("paste_pins", a, 5);
  // The next pin would need 1,000,001, so the two old pins are first closed up to a=0 and b=1, and
  // c and d follow at 2 and 3.
  store_.pin("paste_pins", b, 1000000);
  EXPECT_EQ(apply(ai_settings(), RecordKind::Paste, {"c", "d"}, "history"), "");
  EXPECT_EQ(pins("paste", "history"), "d=3 c=2 b=1 a=0");
}

TEST(AiScopeChecksTest, RecordsAndTheMissingGroupCode) {
  SeedStore store;
  store.add_path_ref({.id = "f1"});
  store.add_path_ref({.id = "f2"});
  auto conn = lock_read_connection(store.storage());
  ASSERT_TRUE(conn);
  // A repeated id is accepted here; refusing duplicates is left to the executor.
  EXPECT_TRUE(check_records_in_ai_scope(**conn, ai_settings(), RecordKind::PathRef, {"f1", "f2", "f1"}));
  // One hidden record refuses the whole list, with the same text as the executor gives.
  auto hidden = check_records_in_ai_scope(**conn, ai_settings({"f2"}), RecordKind::PathRef, {"f1", "f2"});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().display(), kUnavailable);
  // A switched-on workspace without a filter shows nothing.
  AiWriteScope unfiltered{.images = true, .paste = true, .references = true, .record_filter = {}};
  // A missing filter must close the workspace and not be read as "no restriction", even with
  // references switched on.
  EXPECT_FALSE(check_records_in_ai_scope(**conn, unfiltered, RecordKind::PathRef, {"f1"}));
  EXPECT_EQ(image_group_missing_error().display(), "数据格式错误：image_group_not_found");
}

}  // namespace
}  // namespace tova::testing
