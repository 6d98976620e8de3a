// Pinned-first pages: slices of the cached ordering, the PinnedCursor and its refusals, the
// parameters per page kind.
#include "records/record_pages/pinned_first.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base64.h"
#include "seed.h"

namespace tova {
namespace {

using testing::SeedStore;

// The fourth argument switches the only-favourites filter, which these tests leave off. The
// default limit of 100 is what splits the 250 rows of the first test into pages of 100, 100 and
// 50.
ActivePageQuery prepared(std::string_view kind, std::optional<std::string> search = std::nullopt,
                         std::uint32_t limit = 100) {
  auto query = prepare_history_page_query(kind, search, std::nullopt, false, false, std::nullopt, limit);
  EXPECT_TRUE(query) << query.error().debug();
  return *query;
}

// Encodes hand-written cursor JSON in the same alphabet as real cursors, so that a refused case
// fails on its content and not on its encoding.
std::string b64(std::string_view json) { return base64::encode(json, base64::Alphabet::UrlSafe); }

std::vector<std::string> page_ids(const PinnedFirstPage& page) {
  std::vector<std::string> ids;
  for (const auto& row : page.rows) ids.push_back(row.id);
  return ids;
}

// Follows the cursor through three pages and compares the joined ids with the full order, so a row
// dropped or repeated at a page boundary shows up, as would a break where the pinned rows end.
TEST(PinnedFirstPage, PagesRunFromPinnedIntoUnpinnedWithoutABreak) {
  SeedStore store;
  std::vector<std::string> expected;
  std::vector<std::int64_t> pks;
  for (int i = 0; i < 250; ++i) {
    const std::string id = "r" + std::to_string(i);
    // Pins refer to the primary key, not the id, so pks[i] keeps the key of "r" + i. Creation
    // times rise with i, which makes r249 the newest.
    pks.push_back(store.add_path_ref({.id = id, .created_at_ms = 1000 + i}));
  }
  // Pinned: r10 (position 2) above r20 (position 1); then the rest newest first.
  store.pin("path_reference_pins", pks[20], 1);
  store.pin("path_reference_pins", pks[10], 2);
  expected = {"r10", "r20"};
  for (int i = 249; i >= 0; --i)
    if (i != 10 && i != 20) expected.push_back("r" + std::to_string(i));

  const ActivePageQuery query = prepared("path_ref");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  std::vector<std::size_t> sizes;
  for (int page_no = 0; page_no < 3; ++page_no) {
    auto page = build_pinned_first_page(query, cursor, store.storage());
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(page->total, 250u);
    sizes.push_back(page->rows.size());
    // The map is keyed by id, so its size equals the row count only if no id occurs twice on the
    // page; together the two checks tie each row to exactly one index.
    for (const auto& row : page->rows) EXPECT_EQ(page->display_indices.at(row.id), row.display_index);
    EXPECT_EQ(page->display_indices.size(), page->rows.size());
    const auto ids = page_ids(*page);
    seen.insert(seen.end(), ids.begin(), ids.end());
    cursor = page->next_cursor;
    // Pages 0 and 1 must hand over a cursor. Without one the next round would start again at the
    // first page.
    if (page_no < 2) ASSERT_TRUE(cursor);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_FALSE(cursor);
  EXPECT_EQ(seen, expected);

  // Display indices count down to 1 separately in each group: the two pinned rows get 2 and 1, and
  // the 248 unpinned ones start at 248 with r249.
  auto first = build_pinned_first_page(query, std::nullopt, store.storage());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->display_indices.at("r10"), 2);
  EXPECT_EQ(first->display_indices.at("r20"), 1);
  EXPECT_EQ(first->display_indices.at("r249"), 248);
}

// The next page is found by comparing sort keys with the values held in the cursor, so the row the
// cursor was made from need not exist any more.
TEST(PinnedFirstPage, CursorHoldsAPositionThatSurvivesWrites) {
  SeedStore store;
  for (int i = 0; i < 5; ++i) store.add_paste({.id = "p" + std::to_string(i), .text = "t", .modified_at_ms = 100 + i});
  const ActivePageQuery query = prepared("paste", std::nullopt, 2);
  auto first = build_pinned_first_page(query, std::nullopt, store.storage());
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(page_ids(*first), (std::vector<std::string>{"p4", "p3"}));

  // The cursor is what the UI sends back: the JSON object, keys in order.
  auto bytes = base64::decode(*first->next_cursor, {base64::Alphabet::UrlSafe, false});
  ASSERT_TRUE(bytes);
  const std::string json(bytes->begin(), bytes->end());
  // The cursor describes p3, the last row of the page: time 100 + 3 = 103 and primary key 4 as the
  // fourth row added. An unpinned row carries the largest 64-bit integer as its position, which
  // sorts it behind every pinned row.
  EXPECT_EQ(json, R"({"query":"pins-v4:history:)" + query.query_hash +
                      R"(","position":9223372036854775807,"timestamp":103,"restoration":0,"pk":4})");

  // A new item on top and the deletion of the cursor's own row do not shift the next page.
  store.add_paste({.id = "new", .text = "t", .modified_at_ms = 999});
  store.remove("paste_items", "p3");
  auto second = build_pinned_first_page(query, first->next_cursor, store.storage());
  ASSERT_TRUE(second) << second.error().debug();
  // Below time 103 come p2 at 102 and p1 at 101; "new" at 999 lies before the cursor and is not
  // listed here.
  EXPECT_EQ(page_ids(*second), (std::vector<std::string>{"p2", "p1"}));
  // Five rows, plus "new", minus p3, give five again.
  EXPECT_EQ(second->total, 5u);
}

// The pinned archived row has the oldest time and still leads, while the archived row without a
// pin is left out.
TEST(PinnedFirstPage, ArchivedHistoryPinnedItemsStayInTheActiveList) {
  SeedStore store;
  const auto kept = store.add_paste({.id = "pinned-archived", .text = "t", .modified_at_ms = 1, .archived_month = "2024-01"});
  store.add_paste({.id = "archived", .text = "t", .modified_at_ms = 2, .archived_month = "2024-01"});
  store.add_paste({.id = "live", .text = "t", .modified_at_ms = 3});
  store.pin("paste_pins", kept, 4);
  auto page = build_pinned_first_page(prepared("paste"), std::nullopt, store.storage());
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(page_ids(*page), (std::vector<std::string>{"pinned-archived", "live"}));
  // The row carries the pin position negated, 4 as -4, so ascending order puts the highest pin
  // first and the unpinned rows, with their very large position, last.
  EXPECT_EQ(page->rows.front().pin_position, -4);
}

// Creation times run against the favourite times, so ordering by the wrong one would swap old-fav
// and new-fav. Position 0 still counts as a pin: pinned-fav leads with the lowest favourite time,
// 5. A reference without a favourite time is not listed.
TEST(PinnedFirstPage, FavouriteKindsOrderByFavouriteTimeAndFavouritePins) {
  SeedStore store;
  store.add_path_ref({.id = "old-fav", .created_at_ms = 900, .unknown_json = R"({"favoriteAtMs":10})"});
  store.add_path_ref({.id = "new-fav", .created_at_ms = 100, .unknown_json = R"({"favoriteAtMs":20})"});
  const auto pinned = store.add_path_ref({.id = "pinned-fav", .created_at_ms = 50, .unknown_json = R"({"favoriteAtMs":5})"});
  store.add_path_ref({.id = "plain", .created_at_ms = 999});
  store.pin("path_reference_favorite_pins", pinned, 0);
  auto page = build_pinned_first_page(prepared("path_favorite"), std::nullopt, store.storage());
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(page_ids(*page), (std::vector<std::string>{"pinned-fav", "new-fav", "old-fav"}));
}

// The "_all" kinds share the parameters of their plain kinds. The favourite kinds differ in scope,
// sort expression and statement mode.
TEST(PinnedFirstPage, ParametersPerPageKind) {
  const struct {
    const char* kind;
    const char* record_kind;
    const char* scope;
    const char* sort;
    PageStatementMode mode;
  } cases[] = {
      {"ocr", "ocr", "history", "r.sort_key", PageStatementMode::HistoryCount},
      {"ocr_all", "ocr", "history", "r.sort_key", PageStatementMode::HistoryCount},
      {"paste", "paste", "history", "p.modified_at_ms", PageStatementMode::HistoryCount},
      {"paste_all", "paste", "history", "p.modified_at_ms", PageStatementMode::HistoryCount},
      {"path_ref", "path_ref", "history", "p.created_at_ms", PageStatementMode::HistoryCount},
      {"path_ref_all", "path_ref", "history", "p.created_at_ms", PageStatementMode::HistoryCount},
      {"paste_favorite", "paste", "favorites", "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)",
       PageStatementMode::Count},
      {"path_favorite", "path_ref", "favorites", "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)",
       PageStatementMode::Count},
  };
  for (const auto& c : cases) {
    auto params = pinned_first_params(c.kind);
    ASSERT_TRUE(params) << c.kind;
    EXPECT_EQ(params->record_kind, c.record_kind);
    EXPECT_EQ(params->scope, c.scope);
    EXPECT_EQ(params->sort_expression, c.sort);
    EXPECT_EQ(params->base_mode, c.mode);
  }
  // The general favourites and archive kinds have no pinned-first form and are refused like an
  // empty kind.
  for (const char* kind : {"favorite", "archive", ""}) {
    auto params = pinned_first_params(kind);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().display(), "数据格式错误：未知的置顶查询类型");
  }
}

TEST(PinnedFirstPage, CursorRefusalsComeBeforeAnyStatement) {
  SeedStore store;
  const ActivePageQuery query = prepared("ocr");
  // The tag joins the scope and the query hash, so a cursor is bound to both the list and its
  // filters.
  const std::string q = "pins-v4:history:" + query.query_hash;
  const std::string tail = R"(,"position":1,"timestamp":2,"restoration":0,"pk":3})";
  const std::string good = R"({"query":")" + q + R"(")" + tail;
  // Shape of a keyset cursor: valid JSON with the matching hash, but with other keys than a pinned
  // cursor.
  const std::string active =
      R"({"version":1,"kind":"ocr","querySha256":")" + query.query_hash + R"(","sortValue":1,"primaryKey":2})";
  const std::string filter_changed = "置顶分页筛选已变化，请重新加载";
  const std::string invalid = "无效的置顶分页游标";
  // Text that cannot be read as a cursor gets the invalid message, including a key one above the
  // 64-bit maximum. A readable cursor with another scope, a position below -1000000 or a primary
  // key below 1 gets the filter message. The length is checked before decoding, since 4097
  // characters are not valid base64 either but are reported as too long.
  const struct {
    std::string cursor;
    std::string message;
  } cases[] = {
      {std::string(4097, 'A'), "置顶分页游标过长"},
      {b64(good) + "=", invalid},
      {"!!!!", invalid},
      {b64(active), invalid},
      {b64(R"({"query":")" + q + R"(","extra":1)" + tail), invalid},
      {b64(R"({"query":")" + q + R"(","query":")" + q + R"(")" + tail), invalid},
      {b64(R"({"query":")" + q + R"(","position":1,"timestamp":2,"restoration":0})"), invalid},
      {b64(R"([")" + q + R"(",1,2,0])"), invalid},
      {b64(R"([")" + q + R"(",1,2,0,3,4])"), invalid},
      {b64(R"({"query":")" + q + R"(","position":1,"timestamp":2,"restoration":0,"pk":9223372036854775808})"),
       invalid},
      {b64(R"({"query":"pins-v4:favorites:)" + query.query_hash + R"(")" + tail), filter_changed},
      {b64(R"({"query":")" + q + R"(","position":-1000001,"timestamp":2,"restoration":0,"pk":3})"), filter_changed},
      {b64(R"({"query":")" + q + R"(","position":1,"timestamp":2,"restoration":0,"pk":0})"), filter_changed},
  };
  for (const auto& c : cases) {
    auto page = build_pinned_first_page(query, c.cursor, store.storage());
    ASSERT_FALSE(page) << c.cursor;
    EXPECT_EQ(page.error().display(), "数据格式错误：" + c.message) << c.cursor;
  }
  // Refusals leave the cache untouched: nothing was ordered.
  EXPECT_TRUE((**lock_record_page_cache(store.storage())).entries.empty());

  // The object with surrounding white space and the five-value array are both accepted, as is
  // the lowest pin position.
  for (const std::string& json :
       {" " + good + "\n", R"([")" + q + R"(",1,2,0,3])",
        R"({"query":")" + q + R"(","position":-1000000,"timestamp":2,"restoration":0,"pk":1})"}) {
    // The store is empty, so success here means that the cursor was accepted, not that rows were
    // found.
    auto page = build_pinned_first_page(query, b64(json), store.storage());
    EXPECT_TRUE(page) << json << ": " << page.error().debug();
  }
}

// Three matches with a limit of 1 guarantee a next cursor. Kind and limit are the same in both
// queries, so the search text alone makes the hash, and with it the tag, differ.
TEST(PinnedFirstPage, CursorOfAnotherSearchIsRefused) {
  SeedStore store;
  for (int i = 0; i < 3; ++i) store.add_image({.id = "cat" + std::to_string(i), .timestamp_ms = i + 1, .result = "cat"});
  auto cat = build_pinned_first_page(prepared("ocr", "cat", 1), std::nullopt, store.storage());
  ASSERT_TRUE(cat) << cat.error().debug();
  ASSERT_TRUE(cat->next_cursor);
  auto dog = build_pinned_first_page(prepared("ocr", "dog", 1), cat->next_cursor, store.storage());
  ASSERT_FALSE(dog);
  EXPECT_EQ(dog.error().display(), "数据格式错误：置顶分页筛选已变化，请重新加载");
}

TEST(PinnedCursorRecord, WritesKeysInOrderAndReadsBothForms) {
  const PinnedCursor cursor{"pins-v4:history:x", -3, 1700000000000, 2, 42};
  const std::string text = write_pinned_cursor(cursor);
  EXPECT_EQ(text, R"({"query":"pins-v4:history:x","position":-3,"timestamp":1700000000000,"restoration":2,"pk":42})");
  auto back = parse_pinned_cursor(text);
  ASSERT_TRUE(back) << back.error();
  // Writing the parsed cursor again compares all five fields at once; the array form must lead to
  // the same object text.
  EXPECT_EQ(write_pinned_cursor(*back), text);
  auto array = parse_pinned_cursor(R"(["pins-v4:history:x",-3,1700000000000,2,42])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(write_pinned_cursor(*array), text);
  // Anything after the closing brace makes the cursor unreadable.
  EXPECT_FALSE(parse_pinned_cursor(text + "x"));

  std::map<std::string, std::int64_t> indices;
  insert_display_index(indices, "b", 1);
  insert_display_index(indices, "a", 2);
  // A second index for the same id replaces the first, so "b" ends at 3 and not 1.
  insert_display_index(indices, "b", 3);
  EXPECT_EQ(indices, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 3}}));
}

}  // namespace
}  // namespace tova
