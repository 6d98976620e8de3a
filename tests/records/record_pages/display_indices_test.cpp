// Display indices of image records for a list of ids.
#include "records/record_pages/display_indices.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "records/record_pages/favorite_history.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/statements.h"
#include "seed.h"

namespace tova {
namespace {

using Indices = std::map<std::string, std::int64_t>;
using testing::SeedStore;

// A list is handed to query_display_indices as its count(*) statement, whose conditions decide
// which records are numbered. This one has no search, tags, favourites or groups restriction, so
// the kind alone selects the records: "ocr" leaves archived ones out and "ocr_all" includes them.
PageStatement history_filter(std::string_view kind = "ocr") {
  auto query = prepare_history_page_query(kind, std::nullopt, std::nullopt, false, false, std::nullopt, std::nullopt);
  EXPECT_TRUE(query) << query.error().debug();
  auto statement = ocr_page_sql(*query, PageStatementMode::HistoryCount);
  EXPECT_TRUE(statement) << statement.error().debug();
  return *statement;
}

// A failed query is recorded as a test failure and answered with an empty map, which lets the
// tests compare the result in one expression. The defaults number the history list by r.sort_key.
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
  // The pin values run against the timestamps: p1 is older but has 9, p2 is newer and has 1. That
  // p1 gets index 2 and p2 gets 1 shows that the pin value orders the pinned records.
  store.pin("history_pins", pk["p1"], 9);
  store.pin("history_pins", pk["p2"], 1);
  // The unpinned records start again at 1 with the oldest, and the order of the requested ids has
  // no effect.
  EXPECT_EQ(indices(store, {"u3", "p2", "p1", "u1", "u2"}),
            (Indices{{"p1", 2}, {"p2", 1}, {"u1", 1}, {"u2", 2}, {"u3", 3}}));
}

TEST(DisplayIndices, ListsOnlyRecordsOfTheFilteredListOncePerId) {
  SeedStore store;
  store.add_image({.id = "live", .timestamp_ms = 10});
  store.add_image({.id = "archived", .timestamp_ms = 20, .archived_month = "2024-01"});
  store.add_image({.id = "deleted", .timestamp_ms = 30, .deleted_at_ms = 5});
  // Ids that the filter does not select are left out of the map instead of getting a zero, and
  // "live", asked for twice, has one entry.
  EXPECT_EQ(indices(store, {"live", "archived", "deleted", "unknown", "live"}), (Indices{{"live", 1}}));
  // With archived records in the list, "live" keeps 1 and "archived", the newer one at 20, gets 2.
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
  // The same statement with one id fails, so the success above came from the empty list and not
  // from the SQL.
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
  // Only l1 carries the legacy group's creation time of 40; l2 has none and must still be numbered
  // with it.
  store.add_image({.id = "l1", .timestamp_ms = 4, .unknown_json = testing::legacy_group_json("imageGroup", "L", 40)});
  store.add_image({.id = "l2", .timestamp_ms = 5, .unknown_json = testing::legacy_group_json("imageGroup", "L")});
  store.add_group("grp", 100);
  for (const char* id : {"m1", "m2", "m3"}) store.add_group_member("ocr", id, "grp");

  const std::vector<std::string> all{"m1", "m2", "m3", "single", "l1", "l2"};
  // The units from the bottom are the legacy group created at 40, single at 50 and grp created at
  // 100. Six ids share three numbers because members carry the number of their unit.
  EXPECT_EQ(indices(store, all), (Indices{{"m1", 3}, {"m2", 3}, {"m3", 3}, {"single", 2}, {"l1", 1}, {"l2", 1}}));

  // Under another scope the given stamp orders and group creation times take no part.
  const PageStatement all_live{"SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL", {}};
  // By member timestamps the order from the bottom is grp (at most 3), the legacy group (at most
  // 5) and single at 50, so grp falls from 3 to 1.
  EXPECT_EQ(indices(store, all, "archive", all_live, "r.timestamp_ms"),
            (Indices{{"m1", 1}, {"m2", 1}, {"m3", 1}, {"single", 3}, {"l1", 2}, {"l2", 2}}));
}

TEST(DisplayIndices, FavouritesUseTheirStampAndFavouritePins) {
  SeedStore store;
  const auto a = store.add_image({.id = "a", .timestamp_ms = 30, .unknown_json = R"({"favoriteAtMs":1})"});
  store.add_image({.id = "b", .timestamp_ms = 20, .unknown_json = R"({"favoriteAtMs":3})"});
  store.add_image({.id = "c", .timestamp_ms = 10, .unknown_json = R"({"favoriteAtMs":2})"});
  // The pin makes a numbered apart from the others. Without it, the favourite time of 1 would put
  // a at the bottom and move c to 2 and b to 3.
  store.pin("favorite_pins", a, 0);
  // This filter brings a parameter of its own, which has to be bound along with the requested ids.
  const PageStatement favourites{
      "SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL "
      "AND json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > ?",
      {db::SqlValue(std::int64_t{0})}};
  EXPECT_EQ(indices(store, {"a", "b", "c"}, "favorites", favourites,
                    "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER)"),
            (Indices{{"a", 1}, {"b", 2}, {"c", 1}}));
}

// A list with every feature that shapes the numbering: content groups (one partly pinned, one
// without a creation time), a legacy group, archived and deleted records, pins of both scopes,
// favourites with tied times, tags, a note, restored records and tied stamps.
class DisplayIndicesVariety : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 30; ++i) {
      const std::string id = fmt::format("i{:02}", i);
      std::string unknown = "{}";
      if (i == 20) unknown = testing::legacy_group_json("imageGroup", "L", 15);
      if (i == 21 || i == 22) unknown = testing::legacy_group_json("imageGroup", "L");
      // i % 7 gives only seven timestamps, from 100 to 160, for 30 records: i00, i07, i14, i21 and
      // i28 all have 100.
      pk_[id] = store_.add_image({.id = id,
                                  .timestamp_ms = 100 + (i % 7) * 10,  // ties broken by the key
                                  .result = i % 3 == 0 ? "monthly report" : (i % 3 == 1 ? "ab cd" : "other"),
                                  .unknown_json = unknown});
      ids_.push_back(id);
    }
    // g1 mixes states: i02 is pinned in the history, i03 is archived and i01 is neither, so a
    // filter can select just a part of the group.
    store_.add_group("g1", 500);
    for (const char* id : {"i01", "i02", "i03"}) store_.add_group_member("ocr", id, "g1");
    store_.add_group("g2", std::nullopt);
    for (const char* id : {"i10", "i11"}) store_.add_group_member("ocr", id, "g2");
    store_.archive("ocr_records", "i05", "2024-01");
    store_.archive("ocr_records", "i03", "2024-02");
    store_.remove("ocr_records", "i06");
    store_.pin("history_pins", pk_["i02"], 3);
    store_.pin("history_pins", pk_["i07"], 5);
    store_.pin("history_pins", pk_["i15"], 1);
    // i04 and i08 share the favourite time 7, while i10 and i11 sit in one group with different
    // times, 9 and 2.
    for (auto [id, at] : {std::pair{"i04", 7}, {"i08", 7}, {"i10", 9}, {"i11", 2}, {"i13", 5}, {"i20", 1}})
      store_.set_unknown_member("ocr_records", id, "favoriteAtMs", std::to_string(at));
    store_.pin("favorite_pins", pk_["i13"], 0);
    const auto tag = store_.add_tag("tag-a", "alpha");
    for (const char* id : {"i01", "i02", "i04", "i08", "i10", "i20", "i25"}) store_.tag("ocr", pk_[id], tag);
    store_.add_note("ocr", "i09", "a report about notes");
    store_.set_activity("ocr", "i14", 120, 900, 2);
    store_.set_activity("ocr", "i16", 120, 900, 1);
    // The unknown id must get no number, and the repeated ones must neither add a second entry nor
    // shift the others.
    ids_.insert(ids_.end(), {"unknown", "i01", "i10"});  // unknown and repeated ids
  }

  // The one-statement answer on a pooled connection.
  Indices reference(std::string_view scope, const PageStatement& filter, std::string_view stamp) {
    auto statement = display_indices_statement(scope, filter, stamp, ids_);
    EXPECT_TRUE(statement) << statement.error().debug();
    // The guard ends with this function, so the read connection is given back before the caller
    // runs the query under test.
    auto guard = lock_read_connection(store_.storage());
    EXPECT_TRUE(guard) << guard.error().debug();
    auto stmt = (**guard).prepare(statement->sql);
    EXPECT_TRUE(stmt) << stmt.error().debug();
    EXPECT_TRUE(stmt->bind_all(statement->params));
    Indices out;
    while (stmt->step().value()) out.insert_or_assign(stmt->get_text(0).value(), stmt->get_i64(1).value());
    return out;
  }

  // The cache lock lasts for this one expression, so a test can call this between queries without
  // holding the cache.
  std::size_t cached_entries() { return lock_record_page_cache(store_.storage()).value()->entries.size(); }

  SeedStore store_;
  std::map<std::string, std::int64_t> pk_;
  std::vector<std::string> ids_;
};

TEST_F(DisplayIndicesVariety, EveryFilterGivesTheOneStatementAnswer) {
  using Tags = std::optional<std::vector<std::string>>;
  const std::optional<std::string> searches[] = {std::nullopt, "ab", "report"};
  const Tags tag_filters[] = {std::nullopt, std::vector<std::string>{"tag-a"}};
  std::size_t numbered = 0;
  // 2 kinds, 3 searches, 2 tag filters and 2 x 2 flags give 48 history cases; the second loop adds
  // 6 for the favourites list.
  for (const char* kind : {"ocr", "ocr_all"})
    for (const auto& search : searches)
      for (const auto& tags : tag_filters)
        for (const bool only_favorites : {false, true})
          for (const bool groups_only : {false, true}) {
            SCOPED_TRACE(fmt::format("{} search={} tags={} favourites={} groups={}", kind, search.value_or("-"),
                                     tags.has_value(), only_favorites, groups_only));
            auto query =
                prepare_history_page_query(kind, search, tags, only_favorites, groups_only, std::nullopt, std::nullopt);
            ASSERT_TRUE(query) << query.error().debug();
            auto filter = ocr_page_sql(*query, PageStatementMode::HistoryCount);
            ASSERT_TRUE(filter) << filter.error().debug();
            const Indices expected = reference("history", *filter, "r.sort_key");
            EXPECT_EQ(indices(store_, ids_, "history", *filter), expected);
            numbered += expected.size();
          }
  for (const auto& search : searches)
    for (const auto& tags : tag_filters) {
      SCOPED_TRACE(fmt::format("favourites search={} tags={}", search.value_or("-"), tags.has_value()));
      auto query = prepare_active_page_query(page_kind::kFavorite, search, std::nullopt, std::nullopt, tags,
                                             std::nullopt, std::nullopt);
      ASSERT_TRUE(query) << query.error().debug();
      auto filter = favorite_history_sql(*query, PageStatementMode::Count);
      ASSERT_TRUE(filter) << filter.error().debug();
      // This is the expression that favorite_history_sql selects as the favourite time, so the
      // numbers follow the same value as the list.
      constexpr std::string_view stamp = "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER)";
      const Indices expected = reference("favorites", *filter, stamp);
      EXPECT_EQ(indices(store_, ids_, "favorites", *filter, stamp), expected);
      numbered += expected.size();
    }
  EXPECT_GT(numbered, 100u);  // the cases number real lists, not empty ones
}

TEST_F(DisplayIndicesVariety, ReusesThePinnedFirstPageOrderingUntilTheDataChanges) {
  for (const bool only_favorites : {false, true}) {
    SCOPED_TRACE(only_favorites);
    // Starting from an empty cache makes the count below exact: the one entry is what building the
    // page has just stored.
    lock_record_page_cache(store_.storage()).value()->entries.clear();
    auto page_query = prepare_history_page_query("ocr", std::nullopt, std::vector<std::string>{"tag-a"},
                                                 only_favorites, false, std::nullopt, 3);
    ASSERT_TRUE(page_query) << page_query.error().debug();
    auto page = build_pinned_first_page(*page_query, std::nullopt, store_.storage());
    ASSERT_TRUE(page) << page.error().debug();
    ASSERT_EQ(cached_entries(), 1u);

    // The indices command prepares its query without cursor or limit.
    auto query = prepare_history_page_query("ocr", std::nullopt, std::vector<std::string>{"tag-a"}, only_favorites,
                                            false, std::nullopt, std::nullopt);
    ASSERT_TRUE(query) << query.error().debug();
    auto filter = ocr_page_sql(*query, PageStatementMode::HistoryCount);
    ASSERT_TRUE(filter) << filter.error().debug();
    std::vector<std::string> page_ids;
    for (const auto& row : page->rows) page_ids.push_back(row.id);
    // The page was built with a limit of 3 and the indices without one. Equal answers and an
    // unchanged entry count show that the limit takes no part in finding the cached ordering.
    EXPECT_EQ(indices(store_, page_ids, "history", *filter), page->display_indices);
    EXPECT_EQ(cached_entries(), 1u);  // served from the page's ordering

    // A write empties the cache; the next answer follows the data.
    const std::string fresh = fmt::format("fresh{}", only_favorites);
    const auto fresh_pk = store_.add_image({.id = fresh, .timestamp_ms = 1000});
    // The tag, and the favourite time set next, let the new record pass the filters of both
    // rounds.
    store_.tag("ocr", fresh_pk, store_.query_i64("SELECT tag_pk FROM tags WHERE id = 'tag-a'"));
    store_.set_unknown_member("ocr_records", fresh, "favoriteAtMs", "11");
    ids_.push_back(fresh);
    // The filter built before the write can be reused because it holds SQL and parameters, not
    // results.
    const Indices after = indices(store_, ids_, "history", *filter);
    EXPECT_EQ(after, reference("history", *filter, "r.sort_key"));
    EXPECT_TRUE(after.contains(fresh));
  }
}

}  // namespace
}  // namespace tova
