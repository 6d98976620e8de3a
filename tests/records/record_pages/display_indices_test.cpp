// Display indices of image records for a list of ids.
#include "records/record_pages/display_indices.h"

#include <gtest/gtest.h>

#include "records/record_pages/page_query.h"
#include "records/record_pages/statements.h"
#include "seed.h"

namespace tova {
namespace {

using Indices = std::map<std::string, std::int64_t>;
using testing::SeedStore;

PageStatement history_filter(std::string_view kind = "ocr") {
  auto query = prepare_history_page_query(kind, std::nullopt, std::nullopt, false, false, std::nullopt, std::nullopt);
  EXPECT_TRUE(query) << query.error().debug();
  auto statement = ocr_page_sql(*query, PageStatementMode::HistoryCount);
  EXPECT_TRUE(statement) << statement.error().debug();
  return *statement;
}

Indices indices(SeedStore& store, const std::vector<std::string>& ids, std::string_view scope = "history",
                const PageStatement& filter = history_filter(),
                std::string_view stamp = "r.sort_key") {
  auto result = query_display_indices(store.storage(), scope, filter, stamp, ids);
  if (!result) {
    ADD_FAILURE() << result.error().debug();
    return {};
  }
  return *result;
}

TEST(DisplayIndices, PinnedAndUnpinnedAreNumberedApartFromTheBottom) {
  SeedStore store;
  std::map<std::string, std::int64_t> pk;
  for (auto [id, t] : {std::pair{"p1", 10}, {"p2", 20}, {"u1", 30}, {"u2", 40}, {"u3", 50}})
    pk[id] = store.add_image({.id = id, .timestamp_ms = t});
  store.pin("history_pins", pk["p1"], 9);
  store.pin("history_pins", pk["p2"], 1);
  EXPECT_EQ(indices(store, {"u3", "p2", "p1", "u1", "u2"}),
            (Indices{{"p1", 2}, {"p2", 1}, {"u1", 1}, {"u2", 2}, {"u3", 3}}));
}

TEST(DisplayIndices, ListsOnlyRecordsOfTheFilteredListOncePerId) {
  SeedStore store;
  store.add_image({.id = "live", .timestamp_ms = 10});
  store.add_image({.id = "archived", .timestamp_ms = 20, .archived_month = "2024-01"});
  store.add_image({.id = "deleted", .timestamp_ms = 30, .deleted_at_ms = 5});
  EXPECT_EQ(indices(store, {"live", "archived", "deleted", "unknown", "live"}), (Indices{{"live", 1}}));
  EXPECT_EQ(indices(store, {"live", "archived"}, "history", history_filter("ocr_all")),
            (Indices{{"archived", 2}, {"live", 1}}));
}

TEST(DisplayIndices, EmptyIdListReadsNothing) {
  SeedStore store;
  // A statement that could not even be prepared is never reached.
  auto result = query_display_indices(store.storage(), "history", {"SELECT count(*) FROM no_such_table r", {}},
                                      "r.sort_key", {});
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(result->empty());
  auto failing = query_display_indices(store.storage(), "history", {"SELECT count(*) FROM no_such_table r", {}},
                                       "r.sort_key", {"a"});
  EXPECT_FALSE(failing);
}

TEST(DisplayIndices, GroupsCountOnceAndHistoryDatesThemByTheirCreation) {
  SeedStore store;
  // The group's members are the oldest records, but the group was created last: under "history"
  // the whole unit is on top. Content and legacy groups alike.
  store.add_image({.id = "m1", .timestamp_ms = 1});
  store.add_image({.id = "m2", .timestamp_ms = 2});
  store.add_image({.id = "m3", .timestamp_ms = 3});
  store.add_image({.id = "single", .timestamp_ms = 50});
  store.add_image({.id = "l1", .timestamp_ms = 4, .unknown_json = testing::legacy_group_json("imageGroup", "L", 40)});
  store.add_image({.id = "l2", .timestamp_ms = 5, .unknown_json = testing::legacy_group_json("imageGroup", "L")});
  store.add_group("grp", 100);
  for (const char* id : {"m1", "m2", "m3"}) store.add_group_member("ocr", id, "grp");

  const std::vector<std::string> all{"m1", "m2", "m3", "single", "l1", "l2"};
  EXPECT_EQ(indices(store, all), (Indices{{"m1", 3}, {"m2", 3}, {"m3", 3}, {"single", 2}, {"l1", 1}, {"l2", 1}}));

  // Under another scope the given stamp orders and group creation times take no part.
  const PageStatement all_live{"SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL", {}};
  EXPECT_EQ(indices(store, all, "archive", all_live, "r.timestamp_ms"),
            (Indices{{"m1", 1}, {"m2", 1}, {"m3", 1}, {"single", 3}, {"l1", 2}, {"l2", 2}}));
}

TEST(DisplayIndices, FavouritesUseTheirStampAndFavouritePins) {
  SeedStore store;
  const auto a = store.add_image({.id = "a", .timestamp_ms = 30, .unknown_json = R"({"favoriteAtMs":1})"});
  store.add_image({.id = "b", .timestamp_ms = 20, .unknown_json = R"({"favoriteAtMs":3})"});
  store.add_image({.id = "c", .timestamp_ms = 10, .unknown_json = R"({"favoriteAtMs":2})"});
  store.pin("favorite_pins", a, 0);
  const PageStatement favourites{
      "SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL "
      "AND json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > ?",
      {db::SqlValue(std::int64_t{0})}};
  EXPECT_EQ(indices(store, {"a", "b", "c"}, "favorites", favourites,
                    "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER)"),
            (Indices{{"a", 1}, {"b", 2}, {"c", 1}}));
}

}  // namespace
}  // namespace tova
