// The favourite image list: who is listed, its order and keyset, its refusals, the two ways of the
// page body giving the same page, the cached keys against the per-page statements, and the display
// indices of a page.
#include <gtest/gtest.h>

#include <functional>

#include "records/record_pages/favorite_history.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova {
namespace {

using testing::SeedStore;

// Uses only the id of the row and reads the item again from the store it is given. It captures
// nothing, so the same hydrator works for any store.
HistoryRecordHydrator seed_hydrator() {
  return [](Storage& storage, OcrRecordRow record) { return testing::load_seed_item(storage, "ocr", record.id); };
}

std::vector<std::string> ids_of(const FavoriteHistoryRows& read) {
  std::vector<std::string> ids;
  for (const auto& row : read.rows) ids.push_back(row.record.id);
  return ids;
}

// error() is read only once ok() is false. A failed read is reported and becomes an empty page,
// which also ends a walk because it has no next position.
FavoriteHistoryRows read_page(SeedStore& store, const FavoriteHistoryPageArgs& args) {
  auto read = query_favorite_history_page(store.storage(), args);
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().debug());
  return read.ok() ? std::move(read).value() : FavoriteHistoryRows{};
}

// Writes the time as a bare JSON number, which SQLite reports as an integer; the text and real
// cases below spell out their JSON by hand.
std::string fav(std::int64_t ms) { return "{\"favoriteAtMs\":" + std::to_string(ms) + "}"; }

TEST(FavoriteHistory, ListsPositiveIntegerFavoritesNotPinnedNewestFirst) {
  SeedStore store;
  store.add_image({.id = "zero", .unknown_json = fav(0)});
  store.add_image({.id = "negative", .unknown_json = fav(-5)});
  store.add_image({.id = "text", .unknown_json = R"({"favoriteAtMs":"500"})"});
  store.add_image({.id = "real", .unknown_json = R"({"favoriteAtMs":500.5})"});
  store.add_image({.id = "none"});
  const auto pinned = store.add_image({.id = "pinned", .unknown_json = fav(900)});
  store.pin("favorite_pins", pinned, 1);
  store.add_image({.id = "deleted", .deleted_at_ms = 1, .unknown_json = fav(800)});
  store.add_image({.id = "archived", .archived_month = "2025-02", .unknown_json = fav(300)});
  store.add_image({.id = "tie-low", .unknown_json = fav(400)});
  // Added after tie-low with the same time and expected before it, so equal times fall back to the
  // record key, highest first.
  store.add_image({.id = "tie-high", .unknown_json = fav(400)});
  store.add_image({.id = "newest", .unknown_json = fav(600)});

  FavoriteHistoryPageArgs args;
  args.page_size = 10;
  FavoriteHistoryRows all = read_page(store, args);
  // Archived records stay in the list. Zero, negative, non-integer and missing times drop out, as
  // do pinned and deleted records.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"newest", "tie-high", "tie-low", "archived"}));
  EXPECT_EQ(all.total, 4u);
  EXPECT_FALSE(all.next_position);
  EXPECT_EQ(all.rows[0].favorite_at_ms, 600);

  // Inclusive bounds; a page that ends between two equal favourite times continues between them.
  args.start_timestamp = 300;
  args.end_timestamp = 400;
  args.page_size = 2;
  FavoriteHistoryRows first = read_page(store, args);
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"tie-high", "tie-low"}));
  // The total covers the whole range of three records, not the two on this page.
  EXPECT_EQ(first.total, 3u);
  ASSERT_TRUE(first.next_position);
  // The position is that of the last listed row, tie-low at 400, so the next page starts strictly
  // after it.
  EXPECT_EQ(first.next_position->sort_value, 400);
  args.cursor = first.next_position;
  EXPECT_EQ(ids_of(read_page(store, args)), (std::vector<std::string>{"archived"}));

  // Page size 3: exactly three listed gives no next position; four give one at the third.
  args = {};
  args.page_size = 3;
  args.start_timestamp = 400;
  // Three records have a time of at least 400, exactly a full page, so a full page alone must not
  // announce another one.
  EXPECT_FALSE(read_page(store, args).next_position);
  args.start_timestamp = 300;
  FavoriteHistoryRows four = read_page(store, args);
  ASSERT_TRUE(four.next_position);
  EXPECT_EQ(four.next_position->sort_value, 400);
  EXPECT_EQ(four.next_position->primary_key, four.rows[2].record.record_pk);
}

TEST(FavoriteHistory, SearchesAndRefusals) {
  SeedStore store;
  const auto a = store.add_image({.id = "a", .result = "some words", .unknown_json = fav(2)});
  store.add_version(a, "a1", 1, "v", 1);
  store.add_image({.id = "b", .result = "other", .unknown_json = fav(1)});
  store.add_note("ocr", "b", "words in a note");

  // The searches are a longer word, a two-character one below the full-text length, and one with
  // surrounding blanks that must be trimmed. Each has to find a by its text and b by its note.
  for (const std::string search : {"words", "wo", "  words\t"}) {
    FavoriteHistoryPageArgs args;
    args.page_size = 10;
    args.search = search;
    FavoriteHistoryRows read = read_page(store, args);
    EXPECT_EQ(ids_of(read), (std::vector<std::string>{"a", "b"})) << search;
    ASSERT_EQ(read.rows[0].record.versions.size(), 1u);
  }
  FavoriteHistoryPageArgs blank;
  // A search of blanks alone counts as no search, so both favourites are listed.
  blank.search = " ";
  blank.include_versions = false;
  FavoriteHistoryRows read = read_page(store, blank);
  EXPECT_EQ(read.total, 2u);
  EXPECT_TRUE(read.rows[0].record.versions.empty());

  FavoriteHistoryPageArgs long_search;
  // 4097 bytes remain after the blank is trimmed, one more than allowed.
  long_search.search = " " + std::string(4097, 'x');
  auto refused = query_favorite_history_page(store.storage(), long_search);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "数据格式错误：收藏搜索超过 4096 字节");
  FavoriteHistoryPageArgs reversed;
  reversed.start_timestamp = 2;
  reversed.end_timestamp = 1;
  refused = query_favorite_history_page(store.storage(), reversed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "数据格式错误：收藏开始时间不能晚于结束时间");
}

TEST(FavoriteHistory, StatementsCarryTheirParametersInOrder) {
  ActivePageQuery query;
  query.kind = "favorite";
  query.search = "ab";
  query.start_timestamp = 10;
  query.end_timestamp = 20;
  query.cursor = ActiveCursorPosition{15, 7};
  query.limit = 3;
  auto rows = favorite_history_sql(query, PageStatementMode::KeyRows);
  ASSERT_TRUE(rows.ok());
  // The order is the time range, the search text twice, the cursor's time and key, then 3 + 1 for
  // the limit. The extra row can tell whether another page follows.
  EXPECT_EQ(rows->params, (std::vector<db::SqlValue>{std::int64_t{10}, std::int64_t{20}, std::string("ab"),
                                                     std::string("ab"), std::int64_t{15}, std::int64_t{7},
                                                     std::int64_t{4}}));
  EXPECT_EQ(rows->sql.rfind("SELECT r.id, CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER), r.record_pk", 0),
            0u);
  auto count = favorite_history_sql(query, PageStatementMode::Count);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->sql.rfind("SELECT count(*) FROM ocr_records r", 0), 0u);
  // Leaving the cursor out makes the total count the whole list, not what remains after the
  // current page.
  EXPECT_EQ(count->params.size(), 4u);  // no cursor, no limit
  EXPECT_EQ(count->sql.find("ORDER BY"), std::string::npos);
}

// Every page of a walk by both read forms: ids, favourite times, totals and next positions.
struct WalkedPage {
  std::vector<std::string> ids;
  std::vector<std::int64_t> times;
  std::uint64_t total = 0;
  std::optional<ActiveCursorPosition> next;
  // Lets whole walks be compared as vectors, totals and next positions included.
  bool operator==(const WalkedPage&) const = default;
};

// Follows the next positions from page to page. args is a copy, so the form and the moving cursor
// do not reach the caller's case, and the same case can be walked again.
std::vector<WalkedPage> walk_pages(SeedStore& store, FavoriteHistoryPageArgs args, FavoriteReadForm form,
                                   const std::function<void(std::size_t)>& between = {}) {
  args.form = form;
  std::vector<WalkedPage> pages;
  // The cap ends the loop should a position fail to advance. The longest walk here, one record per
  // page, takes 28 pages: 40 records less 6 without a favourite time, 4 deleted and 2 pinned.
  for (std::size_t n = 0; n < 60; ++n) {
    FavoriteHistoryRows read = read_page(store, args);
    WalkedPage page{ids_of(read), {}, read.total, read.next_position};
    for (const auto& row : read.rows) page.times.push_back(row.favorite_at_ms);
    pages.push_back(std::move(page));
    if (!read.next_position) break;
    args.cursor = read.next_position;
    // Runs after the cursor has been taken and before the next read, so a change falls exactly
    // between two pages.
    if (between) between(n);
  }
  return pages;
}

TEST(FavoriteHistory, CachedKeysGiveThePagesOfThePerPageStatements) {
  SeedStore store;
  for (int i = 0; i < 40; ++i) {
    // Ties every third record, some deleted, archived, pinned or not favourites at all.
    const std::string id = "r" + std::to_string(i);
    // The integer division makes the ties: i = 33, 34 and 35 all get 1000 + 11 * 10 = 1110.
    const std::string json = i % 7 == 3 ? "{}" : fav(1000 + (i / 3) * 10);
    const auto pk = store.add_image({.id = id,
                                     .result = i % 2 ? "cat " + id : "dog " + id,
                                     .archived_month = i % 9 == 2 ? std::optional<std::string>("2025-03") : std::nullopt,
                                     .deleted_at_ms = i % 11 == 4 ? std::optional<std::int64_t>(1) : std::nullopt,
                                     .unknown_json = json});
    if (i % 13 == 5) store.pin("favorite_pins", pk, i);
  }
  // The text of r8 says "dog", so only this note makes it match "ca" or "cat".
  store.add_note("ocr", "r8", "a cat in the note");

  struct Case {
    const char* name;
    FavoriteHistoryPageArgs args;
  };
  const std::vector<Case> cases = {
      {"all, one per page", {.page_size = 1}},
      {"all, three per page", {.page_size = 3}},
      {"time range", {.start_timestamp = 1020, .end_timestamp = 1090, .page_size = 4}},
      {"short search", {.search = "ca", .page_size = 5}},
      {"full-text search", {.search = "cat", .page_size = 2}},
      {"no versions", {.page_size = 7, .include_versions = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto statements = walk_pages(store, c.args, FavoriteReadForm::Statements);
    EXPECT_EQ(walk_pages(store, c.args, FavoriteReadForm::CachedKeys), statements);
    // Twice: the second walk is served from the cache.
    EXPECT_EQ(walk_pages(store, c.args, FavoriteReadForm::CachedKeys), statements);
    EXPECT_GT(statements.front().total, 0u);
  }

  // A change between two pages reaches the cached keys: after the first page (r39, r36, r35; r37 is
  // deleted), r34, the first record of the second, stops being a favourite and a new one is added at the top.
  auto change = [&](std::size_t n) {
    if (n != 0) return;
    // A JSON null is no integer, so r34 leaves the list while its record stays live.
    store.set_unknown_member("ocr_records", "r34", "favoriteAtMs", "null");
    store.add_image({.id = "late", .unknown_json = fav(5000)});
  };
  FavoriteHistoryPageArgs args{.page_size = 3};
  const auto cached = walk_pages(store, args, FavoriteReadForm::CachedKeys, change);
  // The first walk changed the data, so it is put back before the second one. The time of r34 is
  // again 1000 + (34 / 3) * 10 = 1110.
  store.exec("DELETE FROM ocr_records WHERE id = 'late'");
  store.set_unknown_member("ocr_records", "r34", "favoriteAtMs", "1110");
  const auto statements = walk_pages(store, args, FavoriteReadForm::Statements, change);
  EXPECT_EQ(cached, statements);
  ASSERT_GE(cached.size(), 2u);
  EXPECT_EQ(cached[1].total, cached[0].total);  // one left, one came
  EXPECT_EQ(cached[0].ids, (std::vector<std::string>{"r39", "r36", "r35"}));
  // "late" sorts above the cursor, so it counts in the total but appears on no later page. r31 is
  // absent because it has no favourite time.
  EXPECT_EQ(cached[1].ids, (std::vector<std::string>{"r33", "r32", "r30"}));
}

TEST(FavoriteHistory, BothWaysGiveTheSamePagesWithDisplayIndices) {
  SeedStore store;
  const auto tag = store.add_tag("t", "T");
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "f" + std::to_string(i);
    const auto pk = store.add_image({.id = id, .result = "cat " + id, .unknown_json = fav(i * 10)});
    store.tag("ocr", pk, tag);
  }
  // Two members of one group count once.
  store.add_group("g", 1);
  store.add_group_member("ocr", "f1", "g");
  store.add_group_member("ocr", "f2", "g");

  auto walk = [&](std::optional<std::vector<std::string>> tags) {
    FavoriteHistoryArgs args;
    args.tag_ids = tags;
    args.limit = 2;
    std::vector<std::string> ids;
    std::map<std::string, std::int64_t> indices;
    for (int pages = 0;; ++pages) {
      // Five records at two per page take three pages; the check stops a cursor that never ends.
      EXPECT_LT(pages, 4);
      if (pages >= 4) break;
      auto page = build_favorite_history_page(store.state(), args, seed_hydrator());
      EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error());
      if (!page.ok()) break;
      // The total counts records, so the group of f1 and f2 adds 2 here although it takes one
      // display index.
      EXPECT_EQ(page->total, 5u);
      for (const auto& id : testing::item_ids(page->items)) ids.push_back(id);
      indices.insert(page->display_indices.begin(), page->display_indices.end());
      if (!page->next_cursor) break;
      args.cursor = page->next_cursor;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"f5", "f4", "f3", "f2", "f1"}));
    // The numbers come from the whole list rather than the page: the group is 1, then f3, f4 and
    // f5 follow with 2 to 4.
    EXPECT_EQ(indices,
              (std::map<std::string, std::int64_t>{{"f5", 4}, {"f4", 3}, {"f3", 2}, {"f2", 1}, {"f1", 1}}));
  };
  walk(std::nullopt);
  walk(std::vector<std::string>{"t"});

  // A cursor of the list without tags does not fit the list with them.
  FavoriteHistoryArgs args;
  args.limit = 2;
  auto page = build_favorite_history_page(store.state(), args, seed_hydrator());
  ASSERT_TRUE(page.ok());
  args.cursor = page->next_cursor;
  // Both lists hold the same five records, so the refusal rests on the query and not on the rows.
  args.tag_ids = std::vector<std::string>{"t"};
  auto refused = build_favorite_history_page(store.state(), args, seed_hydrator());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "数据格式错误：active cursor 与当前查询不匹配");

  // Note excerpts follow a search.
  store.add_note("ocr", "f3", "a dog note");
  FavoriteHistoryArgs search;
  // No record text contains "dog", so f3 is found by its note alone.
  search.search = "dog";
  auto found = build_favorite_history_page(store.state(), search, seed_hydrator());
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->items.size(), 1u);
  EXPECT_EQ(found->items[0].get("searchNoteExcerpt")->as_string(), "a dog note");
  // f3 is 1 here but 2 in the full list, as the numbering follows the searched list.
  EXPECT_EQ(found->display_indices, (std::map<std::string, std::int64_t>{{"f3", 1}}));
}

}  // namespace
}  // namespace tova
