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

PathReferenceItemLoader seed_loader() { return testing::seed_item_loader<PathReferenceRow>("path_ref"); }

// A write committed between the key query (or the ordering) and the item reads.
PathReferenceItemLoader loader_changing_first(std::function<void()> change) {
  return testing::seed_item_loader<PathReferenceRow>("path_ref", std::move(change));
}

// Filtered order and scope: the activity time (restore, creation, import) newest first; archived
// references only in "path_ref_all" and the favourites; favourites by favourite time.
TEST(PathReferencePages, FilteredOrderAndScopes) {
  SeedStore s;
  s.add_path_ref({.id = "old", .created_at_ms = 100});
  s.add_path_ref({.id = "mid", .created_at_ms = 200, .unknown_json = R"({"favoriteAtMs":5})"});
  s.add_path_ref({.id = "new", .created_at_ms = 300});
  s.add_path_ref({.id = "reimported", .created_at_ms = 50, .unknown_json = R"({"lastImportedAtMs":400})"});
  s.add_path_ref({.id = "restored", .created_at_ms = 10});
  s.add_path_ref({.id = "archived",
                  .created_at_ms = 1000,
                  .archived_month = "2024-05",
                  .unknown_json = R"({"favoriteAtMs":9})"});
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

// Keys whose reference changed after the key query: deleted ones are skipped everywhere, archived
// ones only where the list excludes them, unfavourited ones only under only-favourites; pinned
// pages do not check again. Total and cursor stay those of the key rows.
TEST(PathReferencePages, ReferencesChangedAfterTheKeyQuery) {
  using Run = std::function<Result<HistoryPage, std::string>(SeedStore&, const PathReferenceItemLoader&)>;
  using Change = std::function<void(SeedStore&)>;
  const Run active = [](SeedStore& s, const PathReferenceItemLoader& l) {
    return query_active_path_reference_page(s.state(), {.limit = 3}, l);
  };
  const Run all = [](SeedStore& s, const PathReferenceItemLoader& l) {
    return query_active_path_reference_page(s.state(), {.include_archived = true, .limit = 3}, l);
  };
  const Run only_favorites = [](SeedStore& s, const PathReferenceItemLoader& l) {
    return query_active_path_reference_page(s.state(), {.only_favorites = true, .limit = 3}, l);
  };
  const Run favorites = [](SeedStore& s, const PathReferenceItemLoader& l) {
    return query_favorite_path_reference_page(s.state(), {.limit = 3}, l);
  };
  const Run pinned = [](SeedStore& s, const PathReferenceItemLoader& l) {
    return query_active_path_reference_page(s.state(), {.pinned_first = true, .limit = 3}, l);
  };
  const Change archive_b = [](SeedStore& s) { s.archive("path_references", "b", "2024-02"); };
  const Change unfavorite_b = [](SeedStore& s) {
    s.set_unknown_member("path_references", "b", "favoriteAtMs", "null");
  };
  const Change delete_b = [](SeedStore& s) { s.remove("path_references", "b"); };
  struct Case {
    std::string name;
    Run run;
    Change change;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"active, archived", active, archive_b, {"a", "c"}},
      {"active, deleted", active, delete_b, {"a", "c"}},
      {"all, archived", all, archive_b, {"a", "b", "c"}},
      {"only favourites, unfavourited", only_favorites, unfavorite_b, {"a", "c"}},
      {"favourites, unfavourited", favorites, unfavorite_b, {"a", "b", "c"}},
      {"favourites, archived", favorites, archive_b, {"a", "b", "c"}},
      {"pinned, archived", pinned, archive_b, {"a", "b", "c"}},
      {"pinned, deleted", pinned, delete_b, {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore s;
    for (const auto& [id, t] : std::vector<std::pair<std::string, int>>{{"a", 40}, {"b", 30}, {"c", 20}, {"d", 10}})
      s.add_path_ref({.id = id, .created_at_ms = t, .unknown_json = "{\"favoriteAtMs\":" + std::to_string(t) + "}"});
    auto page = c.run(s, loader_changing_first([&] { c.change(s); }));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(item_ids(page->items), c.ids);
    EXPECT_EQ(page->total, 4u);
    EXPECT_TRUE(page->next_cursor);
  }
}

// Pinned-first: a history-pinned archived reference is listed in "path_ref"; each listed item has
// its display index and a deleted one none; a keyset cursor is refused with the pinned message.
TEST(PathReferencePages, PinnedFirst) {
  SeedStore s;
  const auto a = s.add_path_ref({.id = "a", .created_at_ms = 10, .archived_month = "2024-01"});
  s.add_path_ref({.id = "b", .created_at_ms = 20});
  s.add_path_ref({.id = "c", .created_at_ms = 30});
  s.add_path_ref({.id = "hidden", .created_at_ms = 40, .archived_month = "2024-01"});
  s.pin("path_reference_pins", a, 3);

  auto loader = loader_changing_first([&] { s.remove("path_references", "c"); });
  auto page = query_active_path_reference_page(s.state(), {.pinned_first = true, .limit = 2}, loader);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(item_ids(page->items), (Ids{"a"}));
  EXPECT_EQ(page->total, 3u);
  EXPECT_EQ(page->display_indices, (std::map<std::string, std::int64_t>{{"a", 1}}));
  ASSERT_TRUE(page->next_cursor);

  auto keyset = query_active_path_reference_page(s.state(), {.include_archived = true, .limit = 1}, seed_loader());
  ASSERT_TRUE(keyset && keyset->next_cursor);
  auto refused = query_active_path_reference_page(
      s.state(), {.pinned_first = true, .cursor = keyset->next_cursor}, seed_loader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据格式错误：无效的置顶分页游标");
  refused = query_active_path_reference_page(s.state(), {.cursor = page->next_cursor}, seed_loader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("数据格式错误：", 0), 0u) << refused.error();
  // A pinned cursor of the active list is refused by the favourites' pinned list.
  refused = query_favorite_path_reference_page(s.state(), {.pinned_first = true, .cursor = page->next_cursor},
                                               seed_loader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据格式错误：置顶分页筛选已变化，请重新加载");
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
