// The archive overview: month counts per kind and the history scope summary, in process and through
// the shipped executable.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "records/archive/commands.h"
#include "records/archive/overview.h"
#include "records/command_fixture.h"
#include "records/record_pages/seed.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

// Seeds records into a scratch store and compares whole JSON replies as text, so the order of keys
// and months counts as much as the numbers. The in-process tests share a fixture that starts the
// dispatcher first; each test then adds its records and calls a command, which has to read the
// rows as they stand at that moment. The last test runs the executable on a seeded home instead,
// and also covers the storage statistics and the way a refusal is reported.
const std::string kFav = R"({"favoriteAtMs":5})";

class ArchiveOverviewTest : public RecordCommandTest<> {
 protected:
  void SetUp() override { start_dispatcher(store_, register_archive_overview_commands); }
  std::string summary() { return ok("get_history_scope_summary"); }
  SeedStore store_;
};

TEST_F(ArchiveOverviewTest, EmptyStore) {
  // A kind without archived records keeps its key with an empty array. The third key is pathRef
  // here but path_ref in the summary below.
  EXPECT_EQ(ok("list_archive_months"), R"({"ocr":[],"paste":[],"pathRef":[]})");
  const std::string none = R"({"archiveCount":0,"activeFavorites":false,"archivedFavorites":false})";
  EXPECT_EQ(summary(), R"({"ocr":)" + none + R"(,"paste":)" + none + R"(,"path_ref":)" + none + "}");
}

TEST_F(ArchiveOverviewTest, MonthsNewestFirstWithoutSoftDeletedImages) {
  // The older month goes in first, so plain insertion order could not give the newest-first reply.
  store_.add_image({.id = "a", .result = "x", .archived_month = std::string("2023-12")});
  store_.add_image({.id = "b", .result = "x", .archived_month = std::string("2024-01")});
  store_.add_image({.id = "c", .result = "x", .archived_month = std::string("2024-01")});
  // The one record of 2022-05: if soft-deleted images were counted, a third ocr month would
  // appear.
  store_.add_image({.id = "gone", .result = "x", .archived_month = std::string("2022-05"), .deleted_at_ms = 9});
  store_.add_image({.id = "active", .result = "x"});
  store_.add_paste({.id = "p", .text = "x", .archived_month = std::string("weird")});  // passed on unchanged
  store_.add_path_ref({.id = "r", .archived_month = std::string("2024-02")});
  EXPECT_EQ(ok("list_archive_months"),
            R"({"ocr":[{"month":"2024-01","count":2},{"month":"2023-12","count":1}],)"
            R"("paste":[{"month":"weird","count":1}],"pathRef":[{"month":"2024-02","count":1}]})");
  // The 3 are a, b and c; the soft-deleted image and the one without a month stay out.
  EXPECT_EQ(json::to_compact(*call("get_history_scope_summary", "{}")->get("ocr")),
            R"({"archiveCount":3,"activeFavorites":false,"archivedFavorites":false})");
}

TEST_F(ArchiveOverviewTest, FavouriteFlagsPerScope) {
  // One row drives all three kinds: the same JSON, month and pin go to an image, a paste item and
  // a path reference, and expected is the summary of a single kind.
  struct Case {
    const char* name;
    std::string json;
    bool archived;
    bool pinned;
    bool deleted;
    const char* expected;
  };
  // A pinned archived favourite sets both flags, since the pin also shows it among the active
  // records. Of the favoriteAtMs values only the positive integer 5 counts; 0, -3, 5.0, "5" and
  // true do not. Four of these five are archived and pinned, so a value wrongly accepted would
  // turn both flags on.
  for (const Case& c : std::vector<Case>{
           {"active favourite", kFav, false, false, false, R"({"archiveCount":0,"activeFavorites":true,"archivedFavorites":false})"},
           {"archived favourite", kFav, true, false, false, R"({"archiveCount":1,"activeFavorites":false,"archivedFavorites":true})"},
           {"pinned archived favourite", kFav, true, true, false, R"({"archiveCount":1,"activeFavorites":true,"archivedFavorites":true})"},
           {"pinned soft-deleted favourite", kFav, false, true, true, R"({"archiveCount":0,"activeFavorites":false,"archivedFavorites":false})"},
           {"zero", R"({"favoriteAtMs":0})", true, true, false, R"({"archiveCount":1,"activeFavorites":false,"archivedFavorites":false})"},
           {"negative", R"({"favoriteAtMs":-3})", true, true, false, R"({"archiveCount":1,"activeFavorites":false,"archivedFavorites":false})"},
           {"real", R"({"favoriteAtMs":5.0})", true, true, false, R"({"archiveCount":1,"activeFavorites":false,"archivedFavorites":false})"},
           {"text", R"({"favoriteAtMs":"5"})", true, true, false, R"({"archiveCount":1,"activeFavorites":false,"archivedFavorites":false})"},
           {"true", R"({"favoriteAtMs":true})", false, false, false, R"({"archiveCount":0,"activeFavorites":false,"archivedFavorites":false})"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case reuses the ids i, p and r, and an archiveCount of 1 holds only once the previous
    // case's records are gone.
    store_.exec("DELETE FROM ocr_records");
    store_.exec("DELETE FROM paste_items");
    store_.exec("DELETE FROM path_references");
    const std::optional<std::string> month = c.archived ? std::optional<std::string>("2024-01") : std::nullopt;
    const auto img = store_.add_image({.id = "i", .result = "x", .archived_month = month,
                                       .deleted_at_ms = c.deleted ? std::optional<std::int64_t>(7) : std::nullopt,
                                       .unknown_json = c.json});
    const auto paste = store_.add_paste({.id = "p", .text = "x", .archived_month = month, .unknown_json = c.json});
    const auto ref = store_.add_path_ref({.id = "r", .archived_month = month, .unknown_json = c.json});
    if (c.pinned) {
      store_.pin("history_pins", img, 0);
      store_.pin("paste_pins", paste, 0);
      store_.pin("path_reference_pins", ref, 0);
    }
    auto r = call("get_history_scope_summary", "{}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::to_compact(*r->get("ocr")), c.expected);
    // In the soft-deleted case the paste item and path reference are still live pinned favourites,
    // so the expected false flags fit the image alone.
    if (!c.deleted) {
      // No soft delete for the other kinds: they follow the image record's row.
      EXPECT_EQ(json::to_compact(*r->get("paste")), c.expected);
      EXPECT_EQ(json::to_compact(*r->get("path_ref")), c.expected);
    }
  }
}

// The commands in the shipped executable.
class ArchiveOverviewInvokeTest : public AppHomeTest {};

TEST_F(ArchiveOverviewInvokeTest, ThroughInvoke) {
  // The time is 2024-12-30 00:00 UTC, a Monday.
  seed("INSERT INTO path_references(id,original_path,filename,byte_size,created_at_ms,archived_month) "
       "VALUES ('r','/files/r','r',1,1735516800000,'2024-12');");
  auto months = invoke("list_archive_months", "{}");
  ASSERT_EQ(months.exit_code, 0) << months.err;
  EXPECT_EQ(json::to_compact(*json::parse(months.out)),
            R"({"ocr":[],"paste":[],"pathRef":[{"month":"2024-12","count":1}]})");
  // An offset of -480 means local time is eight hours ahead: Monday 08:00, in ISO week 2025-W01,
  // although the archived month is 2024-12. With the sign reversed it would be Sunday the 29th, in
  // 2024-W52.
  auto stats = invoke("get_storage_stats", R"({"granularity":"week","rangeDays":0,"timezoneOffsetMinutes":-480})");
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  EXPECT_EQ(json::to_compact(*json::parse(stats.out)),
            R"({"buckets":[{"key":"2025-W01","ocr":0,"paste":0,"pathRef":1}],"totals":{"ocr":0,"paste":0,"pathRef":1}})");
  auto bad = invoke("get_storage_stats", R"({"granularity":"hour","rangeDays":0,"timezoneOffsetMinutes":0})");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "不支持的统计粒度：hour（应为 day/week/month）\n");
  // The count covers all three invocations, as they share one home.
  EXPECT_EQ(log_lines().size(), 1u);
}

}  // namespace
}  // namespace tova::testing
