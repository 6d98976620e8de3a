#include "records/record_pages/path_ref_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records/record_pages/seed.h"

namespace tova {
namespace {

using testing::item_ids;
using testing::load_seed_item;
using testing::SeedStore;
using Ids = std::vector<std::string>;

// The seed items of a page's rows, one call per page; `calls` counts the calls and `seen` keeps the
// ids of the rows each call received.
struct SeedLoader {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<std::vector<Ids>> seen = std::make_shared<std::vector<Ids>>();

  PathReferenceItemsLoader loader() const {
    return [calls = calls, seen = seen](
               Storage& storage, std::vector<PathReferenceRow> rows) -> Result<std::vector<json::Value>, StorageError> {
      ++*calls;
      Ids ids;
      std::vector<json::Value> items;
      for (const auto& row : rows) {
        ids.push_back(row.id);
        TOVA_TRY(auto item, load_seed_item(storage, "path_ref", row.id));
        items.push_back(std::move(item));
      }
      seen->push_back(std::move(ids));
      return items;
    };
  }
};

PathReferenceItemsLoader seed_loader() { return SeedLoader{}.loader(); }

// Filtered order and scope: the activity time (restore, creation, import) newest first; archived
// references only in "path_ref_all" and the favourites; favourites by favourite time.
TEST(PathReferencePages, FilteredOrderAndScopes) {
  SeedStore s;
  s.add_path_ref({.id = "old", .created_at_ms = 100});
  s.add_path_ref({.id = "mid", .created_at_ms = 200, .unknown_json = R"({"favoriteAtMs":5})"});
  s.add_path_ref({.id = "new", .created_at_ms = 300});
  s.add_path_ref({.id = "reimported", .created_at_ms = 50, .unknown_json = R"({"lastImportedAtMs":400})"});
  s.add_path_ref({.id = "restored", .created_at_ms = 10});
  s.add_path_ref(
      {.id = "archived", .created_at_ms = 1000, .archived_month = "2024-05", .unknown_json = R"({"favoriteAtMs":9})"});
  s.add_path_ref({.id = "fraction", .created_at_ms = 1, .unknown_json = R"({"favoriteAtMs":1.5})"});
  s.add_path_ref({.id = "text", .created_at_ms = 2, .unknown_json = R"({"favoriteAtMs":"123"})"});
  s.set_activity("path_ref", "restored", 10, 350, 1);

  auto active = query_active_path_reference_page(s.state(), {.limit = 3}, seed_loader());
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(item_ids(active->items), (Ids{"reimported", "restored", "new"}));
  EXPECT_EQ(active->total, 7u);
  EXPECT_TRUE(active->display_indices.empty());
  auto next = query_active_path_reference_page(s.state(), {.cursor = active->next_cursor, .limit = 10}, seed_loader());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(item_ids(next->items), (Ids{"mid", "old", "text", "fraction"}));
  EXPECT_FALSE(next->next_cursor);

  auto all = query_active_path_reference_page(s.state(), {.include_archived = true, .limit = 2}, seed_loader());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(item_ids(all->items), (Ids{"archived", "reimported"}));
  EXPECT_EQ(all->total, 8u);
  // A cursor of "path_ref_all" is refused by "path_ref", and one of the active list by the favourites.
  auto crossed = query_active_path_reference_page(s.state(), {.cursor = all->next_cursor}, seed_loader());
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error(), "数据格式错误：active cursor 与当前查询不匹配");
  crossed = query_favorite_path_reference_page(s.state(), {.cursor = active->next_cursor}, seed_loader());
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error(), "数据格式错误：active cursor 与当前查询不匹配");

  auto favs = query_favorite_path_reference_page(s.state(), {}, seed_loader());
  ASSERT_TRUE(favs) << favs.error();
  EXPECT_EQ(item_ids(favs->items), (Ids{"archived", "mid"}));
  EXPECT_EQ(favs->total, 2u);
}

// Each page hands all its kept rows to the loader in one call, in page order: keyset and pinned
// first alike, and an empty page too. A loader that answers another number of items than rows
// fails the page instead of shifting items against their rows.
TEST(PathReferencePages, OnePageIsOneLoaderCall) {
  SeedStore s;
  const auto b = s.add_path_ref({.id = "b", .created_at_ms = 20});
  s.add_path_ref({.id = "a", .created_at_ms = 10});
  s.add_path_ref({.id = "c", .created_at_ms = 30});
  s.add_path_ref({.id = "gone", .created_at_ms = 40, .archived_month = "2024-01"});
  s.pin("path_reference_pins", b, 1);

  SeedLoader keyset;
  ASSERT_TRUE(query_active_path_reference_page(s.state(), {.limit = 5}, keyset.loader()));
  SeedLoader pinned;
  ASSERT_TRUE(query_active_path_reference_page(s.state(), {.pinned_first = true, .limit = 5}, pinned.loader()));
  SeedLoader empty;
  auto none = query_active_path_reference_page(s.state(), {.search = "nothing like it"}, empty.loader());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*keyset.calls, 1);
  EXPECT_EQ(*keyset.seen, (std::vector<Ids>{{"c", "b", "a"}}));
  EXPECT_EQ(*pinned.calls, 1);
  EXPECT_EQ(*pinned.seen, (std::vector<Ids>{{"b", "c", "a"}}));
  EXPECT_EQ(*empty.seen, (std::vector<Ids>{{}}));
  EXPECT_EQ(json::to_compact(serialize_history_page(*none)), R"({"items":[],"nextCursor":null,"total":0})");

  const PathReferenceItemsLoader short_answer = [](Storage&, std::vector<PathReferenceRow>) {
    return Result<std::vector<json::Value>, StorageError>(std::vector<json::Value>{});
  };
  auto refused = query_active_path_reference_page(s.state(), {}, short_answer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("数据完整性检查失败：", 0), 0u) << refused.error();
}

// A reference deleted after the keys were read again but before its item loads: the loader reports
// it missing, the keys are read once more and the page lists the others, keyset and pinned alike.
// Any other loader error, or a second miss, fails the page.
TEST(PathReferencePages, ReferenceDeletedDuringTheItemLoads) {
  for (const bool pinned_first : {false, true}) {
    SCOPED_TRACE(pinned_first);
    SeedStore s;
    for (const auto& [id, t] : std::vector<std::pair<std::string, int>>{{"a", 30}, {"b", 20}, {"c", 10}})
      s.add_path_ref({.id = id, .created_at_ms = t});
    auto calls = std::make_shared<int>(0);
    const PathReferenceItemsLoader deleting = [&s, calls, inner = seed_loader()](Storage& storage,
                                                                                 std::vector<PathReferenceRow> rows) {
      if ((*calls)++ == 0) s.remove("path_references", "b");
      return inner(storage, std::move(rows));
    };
    auto page = query_active_path_reference_page(s.state(), {.pinned_first = pinned_first}, deleting);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(item_ids(page->items), (Ids{"a", "c"}));
    EXPECT_EQ(*calls, 2);
    if (pinned_first) EXPECT_EQ(page->display_indices, (std::map<std::string, std::int64_t>{{"a", 3}, {"c", 1}}));
  }

  SeedStore s;
  s.add_path_ref({.id = "a"});
  auto calls = std::make_shared<int>(0);
  const PathReferenceItemsLoader missing = [calls](Storage&, std::vector<PathReferenceRow> rows) {
    ++*calls;
    return Result<std::vector<json::Value>, StorageError>(err(StorageError::not_found("文件引用", rows.front().id)));
  };
  auto refused = query_active_path_reference_page(s.state(), {}, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "未找到文件引用：a");
  EXPECT_EQ(*calls, 2);
  const PathReferenceItemsLoader failing = [calls](Storage&, std::vector<PathReferenceRow>) {
    ++*calls;
    return Result<std::vector<json::Value>, StorageError>(err(StorageError::invalid_data("broken")));
  };
  refused = query_active_path_reference_page(s.state(), {}, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据格式错误：broken");
  EXPECT_EQ(*calls, 3);
}

// Keys whose reference changed after the key query (or the ordering): deleted ones are left out
// everywhere, archived ones only where the keyset list excludes them, unfavourited ones only under
// only-favourites; pinned pages take the ordering as it is.
TEST(PathReferencePages, ReferencesChangedAfterTheKeyQuery) {
  using Change = std::function<void(SeedStore&)>;
  const Change archive_b = [](SeedStore& s) { s.archive("path_references", "b", "2024-02"); };
  const Change unfavorite_b = [](SeedStore& s) {
    s.set_unknown_member("path_references", "b", "favoriteAtMs", "null");
  };
  const Change delete_b = [](SeedStore& s) { s.remove("path_references", "b"); };
  struct Case {
    std::string name;
    std::string_view kind;
    bool only_favorites;
    bool pinned;
    Change change;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"active, archived", page_kind::kPathRef, false, false, archive_b, {"a", "c"}},
      {"active, deleted", page_kind::kPathRef, false, false, delete_b, {"a", "c"}},
      {"active, unfavourited", page_kind::kPathRef, false, false, unfavorite_b, {"a", "b", "c"}},
      {"all, archived", page_kind::kPathRefAll, false, false, archive_b, {"a", "b", "c"}},
      {"only favourites, unfavourited", page_kind::kPathRef, true, false, unfavorite_b, {"a", "c"}},
      {"only favourites with archived, unfavourited", page_kind::kPathRefAll, true, false, unfavorite_b, {"a", "c"}},
      {"favourites, unfavourited", page_kind::kPathFavorite, false, false, unfavorite_b, {"a", "b", "c"}},
      {"favourites, archived", page_kind::kPathFavorite, false, false, archive_b, {"a", "b", "c"}},
      {"pinned, archived", page_kind::kPathRef, false, true, archive_b, {"a", "b", "c"}},
      {"pinned only favourites, unfavourited", page_kind::kPathRef, true, true, unfavorite_b, {"a", "b", "c"}},
      {"pinned, deleted", page_kind::kPathRef, false, true, delete_b, {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore s;
    for (const auto& [id, t] : std::vector<std::pair<std::string, int>>{{"a", 40}, {"b", 30}, {"c", 20}})
      s.add_path_ref({.id = id, .created_at_ms = t, .unknown_json = "{\"favoriteAtMs\":" + std::to_string(t) + "}"});
    auto query = prepare_history_page_query(c.kind, std::nullopt, std::nullopt, c.only_favorites, false, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(query);
    c.change(s);
    auto rows = reread_listed_path_references(s.storage(), *query, c.pinned, {"a", "b", "missing", "c"});
    ASSERT_TRUE(rows) << rows.error().display();
    Ids ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids);
  }
}

// Pinned-first: a history-pinned archived reference is listed in "path_ref" and an unpinned
// archived one is not; each item has its display index; a keyset cursor is refused with the pinned
// message and a pinned one by the keyset preparation.
TEST(PathReferencePages, PinnedFirst) {
  SeedStore s;
  const auto a = s.add_path_ref({.id = "a", .created_at_ms = 10, .archived_month = "2024-01"});
  s.add_path_ref({.id = "b", .created_at_ms = 20});
  s.add_path_ref({.id = "c", .created_at_ms = 30});
  s.add_path_ref({.id = "hidden", .created_at_ms = 40, .archived_month = "2024-01"});
  s.pin("path_reference_pins", a, 3);

  auto page = query_active_path_reference_page(s.state(), {.pinned_first = true, .limit = 2}, seed_loader());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(item_ids(page->items), (Ids{"a", "c"}));
  EXPECT_EQ(page->total, 3u);
  EXPECT_EQ(page->display_indices, (std::map<std::string, std::int64_t>{{"a", 1}, {"c", 2}}));
  ASSERT_TRUE(page->next_cursor);
  auto rest =
      query_active_path_reference_page(s.state(), {.pinned_first = true, .cursor = page->next_cursor}, seed_loader());
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(item_ids(rest->items), (Ids{"b"}));
  EXPECT_EQ(rest->display_indices, (std::map<std::string, std::int64_t>{{"b", 1}}));
  EXPECT_FALSE(rest->next_cursor);

  auto keyset = query_active_path_reference_page(s.state(), {.include_archived = true, .limit = 1}, seed_loader());
  ASSERT_TRUE(keyset && keyset->next_cursor);
  auto refused =
      query_active_path_reference_page(s.state(), {.pinned_first = true, .cursor = keyset->next_cursor}, seed_loader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据格式错误：无效的置顶分页游标");
  refused = query_active_path_reference_page(s.state(), {.cursor = page->next_cursor}, seed_loader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("数据格式错误：", 0), 0u) << refused.error();
  // A pinned cursor of the active list is refused by the favourites' pinned list.
  refused =
      query_favorite_path_reference_page(s.state(), {.pinned_first = true, .cursor = page->next_cursor}, seed_loader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据格式错误：置顶分页筛选已变化，请重新加载");
}

// A reference imported again moves to the top of the unpinned references in the pinned-first list
// as in the keyset list: its import time counts as activity in both.
TEST(PathReferencePages, ReimportedReferenceLeadsTheUnpinnedOnes) {
  SeedStore s;
  const auto pinned = s.add_path_ref({.id = "pinned", .created_at_ms = 10});
  s.add_path_ref({.id = "newest", .created_at_ms = 300});
  s.add_path_ref({.id = "reimported", .created_at_ms = 20, .unknown_json = R"({"lastImportedAtMs":500})"});
  s.pin("path_reference_pins", pinned, 1);

  auto keyset = query_active_path_reference_page(s.state(), {}, seed_loader());
  ASSERT_TRUE(keyset) << keyset.error();
  EXPECT_EQ(item_ids(keyset->items), (Ids{"reimported", "newest", "pinned"}));
  auto first = query_active_path_reference_page(s.state(), {.pinned_first = true}, seed_loader());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(item_ids(first->items), (Ids{"pinned", "reimported", "newest"}));
  EXPECT_EQ(first->display_indices,
            (std::map<std::string, std::int64_t>{{"pinned", 1}, {"reimported", 2}, {"newest", 1}}));
}

// The favourites' pinned-first list orders like the history: a group created after a favourite
// lifts its members, and between equal favourite times the later restoration leads.
TEST(PathReferencePages, PinnedFavouritesCountGroupTimesAndRestorations) {
  SeedStore s;
  s.add_path_ref({.id = "grouped", .unknown_json = R"({"favoriteAtMs":100})"});
  s.add_path_ref({.id = "newer", .unknown_json = R"({"favoriteAtMs":200})"});
  s.add_path_ref({.id = "restored", .unknown_json = R"({"favoriteAtMs":50})"});
  s.add_path_ref({.id = "tied", .unknown_json = R"({"favoriteAtMs":50})"});
  s.add_group("g", 300);
  s.add_group_member("path_ref", "grouped", "g");
  s.set_activity("path_ref", "restored", 1, 2, 7);

  auto page = query_favorite_path_reference_page(s.state(), {.pinned_first = true}, seed_loader());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(item_ids(page->items), (Ids{"grouped", "newer", "restored", "tied"}));
}

// Note excerpts: only with a non-blank search, never for an item pending privacy review, absent
// when no note matches or the reference's own file name or path already does.
TEST(PathReferencePages, NoteExcerpts) {
  SeedStore s;
  s.add_path_ref({.id = "noted", .created_at_ms = 4});
  s.add_path_ref({.id = "own", .original_path = "/home/needle/file", .created_at_ms = 3});
  s.add_path_ref({.id = "private", .created_at_ms = 2, .unknown_json = testing::privacy_pending_json()});
  s.add_path_ref({.id = "plain", .created_at_ms = 1});
  const std::string note = std::string(50, 'x') + " needle " + std::string(200, 'y');
  s.add_note("path_ref", "noted", note);
  s.add_note("path_ref", "own", "needle here too");
  s.add_note("path_ref", "private", "needle");

  auto page = query_active_path_reference_page(s.state(), {.search = "  needle "}, seed_loader());
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(item_ids(page->items), (Ids{"noted", "own", "private"}));
  const json::Value* excerpt = page->items[0].get("searchNoteExcerpt");
  ASSERT_TRUE(excerpt && excerpt->is_string());
  EXPECT_EQ(excerpt->as_string(), "…" + note.substr(51 - 24, 120));
  EXPECT_EQ(page->items[0].as_object().members().back().first, "searchNoteExcerpt");
  EXPECT_EQ(page->items[1].get("searchNoteExcerpt"), nullptr);
  EXPECT_EQ(page->items[2].get("searchNoteExcerpt"), nullptr);

  auto unchanged = attach_path_reference_note_excerpts(s.storage(), std::string(" \t "), *page);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->items, page->items);
  // The note excerpt of a plain item appears only once it matches.
  HistoryPage plain_page;
  plain_page.items.push_back(*load_seed_item(s.storage(), "path_ref", "plain"));
  auto none = attach_path_reference_note_excerpts(s.storage(), std::string("needle"), plain_page);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->items[0].get("searchNoteExcerpt"), nullptr);
}

}  // namespace
}  // namespace tova
