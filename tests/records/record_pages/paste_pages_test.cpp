#include "records/record_pages/paste_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/record_pages/seed.h"

namespace tova {
namespace {

using testing::item_ids;
using testing::load_seed_item;
using testing::SeedStore;
using Ids = std::vector<std::string>;

PasteItemLoader paste_seed_loader() { return testing::seed_item_loader<PasteItemRow>("paste"); }

// A write committed between the key query and the item reads.
PasteItemLoader loader_changing_first(std::function<void()> change) {
  return testing::seed_item_loader<PasteItemRow>("paste", std::move(change));
}

std::string paste_text_of(const json::Value& item, std::string_view key) {
  const json::Value* v = item.get(key);
  return v && v->is_string() ? v->as_string() : std::string("<absent>");
}

ActivePageQuery plain_query(std::optional<std::string> search, std::optional<ActiveCursorPosition> cursor = {}) {
  ActivePageQuery q;
  q.kind = "paste";
  q.search = std::move(search);
  q.cursor = cursor;
  q.limit = 10;
  return q;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

constexpr std::string_view kActivity =
    "COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE a.kind='paste' AND "
    "a.record_id=p.id),p.modified_at_ms)";

// The fixed statements of the plain page: their parameters by search class and cursor, the
// activity time in place of every "p.modified_at_ms", and each one prepares on the landed schema.
TEST(PlainPasteStatements, ParametersAndTextPerSearchClass) {
  using V = db::SqlValue;
  struct Case {
    std::optional<std::string> search;
    bool cursor;
    std::vector<V> count_params;
    std::vector<V> row_params;
    std::string keyset;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, {}, {V(std::int64_t{11})}, ""},
      {std::nullopt, true, {}, {V(std::int64_t{50}), V(std::int64_t{7}), V(std::int64_t{11})}, "< (?1, ?2)"},
      {"ab", false, {V("ab")}, {V("ab"), V(std::int64_t{11})}, ""},
      {"ab", true, {V("ab")}, {V("ab"), V(std::int64_t{50}), V(std::int64_t{7}), V(std::int64_t{11})}, "< (?2, ?3)"},
      {"猫咪", false, {V("猫咪")}, {V("猫咪"), V(std::int64_t{11})}, ""},
      {R"(a"bc)", true, {V(R"("a""bc")"), V(R"(a"bc)")},
       {V(R"("a""bc")"), V(R"(a"bc)"), V(std::int64_t{50}), V(std::int64_t{7}), V(std::int64_t{11})}, "< (?3, ?4)"},
  };
  SeedStore store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search.value_or("<none>") + (c.cursor ? " +cursor" : ""));
    auto q = plain_query(c.search);
    if (c.cursor) q.cursor = ActiveCursorPosition{50, 7};
    auto st = plain_paste_statements(q, SearchForm::IndexScan, KeyForm::Computed);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(st->count.params, c.count_params);
    EXPECT_EQ(st->rows.params, c.row_params);
    EXPECT_EQ(st->rows.sql.find("@note_match@"), std::string::npos);
    EXPECT_EQ(st->count.sql.find("@note_match@"), std::string::npos);
    // Select list, keyset comparison and order: three activity times and no bare modification time.
    const std::size_t expected_activity = c.cursor ? 3 : 2;
    EXPECT_EQ(occurrences(st->rows.sql, kActivity), expected_activity) << st->rows.sql;
    EXPECT_EQ(occurrences(st->rows.sql, "p.modified_at_ms"), expected_activity) << st->rows.sql;
    EXPECT_NE(st->rows.sql.find("INDEXED BY idx_paste_active_time"), std::string::npos);
    const bool fts = c.search && c.search->size() > 2 && *c.search != "猫咪";
    EXPECT_EQ(st->rows.sql.find("paste_items_fts") != std::string::npos, fts);
    if (!c.keyset.empty()) EXPECT_NE(st->rows.sql.find(c.keyset), std::string::npos) << st->rows.sql;
    auto guard = lock_read_connection(store.storage());
    ASSERT_TRUE(guard);
    EXPECT_TRUE((**guard).prepare(st->count.sql)) << st->count.sql;
    EXPECT_TRUE((**guard).prepare(st->rows.sql)) << st->rows.sql;
  }
}

// A full-text search read by its matching keys takes the count and the page from one statement
// over every match: on matches by text, file name, id and note, with archived rows, equal activity
// times and restored items, it gives exactly the count and the rows of the count and page
// statements, for every cursor of the list (and one between two rows) and several page sizes.
TEST(PlainPasteStatements, OneScanSearchGivesTheCountAndRowsOfBothStatements) {
  SeedStore store;
  for (int i = 0; i < 24; ++i) {
    const std::string id = i % 7 == 3 ? "needle-id-" + std::to_string(i) : "item-" + std::to_string(i);
    testing::PasteSeed row{.id = id, .text = i % 3 == 0 ? "a haystack with the Needle inside" : "plain words"};
    row.modified_at_ms = 1000 + (i / 2) * 10;  // pairs share a time; the key orders them
    if (i % 5 == 1) row.filename = "needle-file-" + std::to_string(i) + ".txt";
    if (i % 8 == 6) row.archived_month = "2024-01";
    store.add_paste(row);
    if (i % 6 == 4) store.add_note("paste", id, "a note about the needle");
    if (i == 9) store.set_activity("paste", id, 100, 5000, 1);
  }
  ActivePageQuery q = plain_query("needle");
  auto first = plain_paste_statements(q);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->scope);
  auto all = read_page_keys(store.storage(), first->count,
                            PageStatement{first->rows.sql, [&] {
                                            auto params = first->rows.params;
                                            params.back() = db::SqlValue(std::int64_t{1000});
                                            return params;
                                          }()},
                            "count");
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_GE(all->rows.size(), 10u);
  std::vector<std::optional<ActiveCursorPosition>> cursors = {std::nullopt};
  for (const auto& row : all->rows) cursors.push_back(ActiveCursorPosition{row.sort_value, row.primary_key});
  cursors.push_back(ActiveCursorPosition{all->rows[2].sort_value, all->rows[2].primary_key + 1000});
  for (const std::uint32_t limit : {1u, 3u, 10u, 100u}) {
    for (const auto& cursor : cursors) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << " cursor "
                                        << (cursor ? std::to_string(cursor->sort_value) + "/" +
                                                         std::to_string(cursor->primary_key)
                                                   : std::string("none")));
      q.limit = limit;
      q.cursor = cursor;
      auto st = plain_paste_statements(q);
      ASSERT_TRUE(st && st->scope);
      auto both = read_page_keys(store.storage(), st->count, st->rows, "count");
      auto once = read_page_keys_once(store.storage(), *st->scope, cursor, std::int64_t{limit} + 1);
      ASSERT_TRUE(both && once);
      EXPECT_EQ(once->total, both->total);
      EXPECT_EQ(once->rows, both->rows);
    }
  }
  // Without a search, or with one too short for the full-text table, there is no such statement.
  for (const std::optional<std::string> search : {std::optional<std::string>{}, std::optional<std::string>("ne")}) {
    auto st = plain_paste_statements(plain_query(search));
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->scope);
  }
}

class PastePages : public ::testing::Test {
 protected:
  SeedStore store;

  Result<HistoryPage, std::string> active(ActivePastePageArgs args, const PasteItemLoader& loader = paste_seed_loader()) {
    return query_active_paste_page(store.state(), args, loader);
  }
  Result<HistoryPage, std::string> favorite(FavoritePastePageArgs args,
                                            const PasteItemLoader& loader = paste_seed_loader()) {
    return query_favorite_paste_page(store.state(), args, loader);
  }
};

// The plain page orders by the activity time (restore, else creation, else modification time) and
// pages by keyset with the total of the whole list.
TEST_F(PastePages, PlainPageOrdersByActivityTimeAndPages) {
  store.add_paste({.id = "old", .text = "x", .modified_at_ms = 1000});
  store.add_paste({.id = "mid", .text = "x", .modified_at_ms = 2000});
  store.add_paste({.id = "restored", .text = "x", .modified_at_ms = 500});
  store.add_paste({.id = "created", .text = "x", .modified_at_ms = 9000});
  store.add_paste({.id = "gone", .text = "x", .modified_at_ms = 9500, .archived_month = "2024-01"});
  store.set_activity("paste", "restored", 100, 3000, 1);
  store.set_activity("paste", "created", 1500, std::nullopt, 0);

  auto first = active({.limit = 2});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(item_ids(first->items), (Ids{"restored", "mid"}));
  EXPECT_EQ(first->total, 4u);
  EXPECT_TRUE(first->display_indices.empty());
  ASSERT_TRUE(first->next_cursor);

  auto second = active({.cursor = first->next_cursor, .limit = 2});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(item_ids(second->items), (Ids{"created", "old"}));
  EXPECT_FALSE(second->next_cursor);
  EXPECT_EQ(second->total, 4u);

  // "paste_all" takes the filtered statements with the same order and lists the archived item.
  auto all = active({.include_archived = true, .limit = 10});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(item_ids(all->items), (Ids{"gone", "restored", "mid", "created", "old"}));
  EXPECT_EQ(all->total, 5u);
}

// Two characters match by substring in text, file name, id or note; three go through the full-text
// index for the text; a double quote stays inside one phrase.
TEST_F(PastePages, SearchClassesOnThePlainPage) {
  store.add_paste({.id = "t-text", .text = "alpha XYzeta", .modified_at_ms = 5});
  store.add_paste({.id = "t-file", .text = "nothing", .modified_at_ms = 4, .filename = "xyz.log"});
  store.add_paste({.id = "t-xyid", .text = "nothing", .modified_at_ms = 3});
  store.add_paste({.id = "t-note", .text = "nothing", .modified_at_ms = 2});
  store.add_paste({.id = "t-none", .text = "nothing", .modified_at_ms = 1});
  store.add_paste({.id = "t-quote", .text = R"(say "hi" now)", .modified_at_ms = 0});
  store.add_note("paste", "t-note", "about xy and xyz things");

  struct Case {
    std::string search;
    Ids ids;
  };
  for (const Case& c : std::vector<Case>{{"xy", {"t-text", "t-file", "t-xyid", "t-note"}},
                                         {"xyz", {"t-text", "t-file", "t-note"}},
                                         {R"("hi")", {"t-quote"}},
                                         {"   ", {"t-text", "t-file", "t-xyid", "t-note", "t-none", "t-quote"}}}) {
    SCOPED_TRACE(c.search);
    auto page = active({.search = c.search, .limit = 50});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(item_ids(page->items), c.ids);
    EXPECT_EQ(page->total, c.ids.size());
  }
}

// Excerpts: the text excerpt replaces the preview, the note excerpt is added only when the item's
// own text does not match, and never for an item pending privacy review; a blank search changes
// nothing.
TEST_F(PastePages, SearchExcerpts) {
  const std::string long_text = std::string(100, 'a') + " needle " + std::string(300, 'b');
  store.add_paste({.id = "long", .text = long_text, .modified_at_ms = 3});
  store.add_paste({.id = "noted", .text = "plain words", .modified_at_ms = 2});
  store.add_paste({.id = "private",
                   .text = "private needle",
                   .modified_at_ms = 1,
                   .unknown_json = testing::privacy_pending_json()});
  store.add_paste({.id = "private-noted",
                   .text = "nothing",
                   .modified_at_ms = 0,
                   .unknown_json = testing::privacy_pending_json()});
  store.add_note("paste", "noted", "a note with the NEEDLE inside");
  store.add_note("paste", "private", "needle in the note");
  store.add_note("paste", "private-noted", "needle in the note");

  auto page = active({.search = " needle ", .limit = 50});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(item_ids(page->items), (Ids{"long", "noted", "private", "private-noted"}));
  const auto& items = page->items;
  const std::string expected_long = "…" + long_text.substr(101 - 60, 240);
  EXPECT_EQ(paste_text_of(items[0], "preview"), expected_long);
  EXPECT_EQ(items[0].get("searchNoteExcerpt"), nullptr);
  EXPECT_EQ(paste_text_of(items[1], "preview"), "plain words");
  EXPECT_EQ(paste_text_of(items[1], "searchNoteExcerpt"), "a note with the NEEDLE inside");
  // The note excerpt is the last member.
  EXPECT_EQ(items[1].as_object().members().back().first, "searchNoteExcerpt");
  EXPECT_EQ(paste_text_of(items[2], "preview"), "private needle private.txt");
  EXPECT_EQ(items[2].get("searchNoteExcerpt"), nullptr);
  EXPECT_EQ(items[3].get("searchNoteExcerpt"), nullptr);

  auto blank = attach_paste_search_excerpts(*page, store.storage(), std::string("  "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->items, page->items);
}

// The skip rules per page: a key whose item was deleted, archived or unfavourited after the key
// query. Skipped rows leave no gap; total and cursor stay those of the key rows.
TEST(PasteSkipRules, ItemsChangedAfterTheKeyQuery) {
  using Run = std::function<Result<HistoryPage, std::string>(SeedStore&, const PasteItemLoader&)>;
  using Change = std::function<void(SeedStore&)>;
  const Run plain = [](SeedStore& s, const PasteItemLoader& l) {
    return query_active_paste_page(s.state(), {.limit = 3}, l);
  };
  const Run all = [](SeedStore& s, const PasteItemLoader& l) {
    return query_active_paste_page(s.state(), {.include_archived = true, .limit = 3}, l);
  };
  const Run only_favorites = [](SeedStore& s, const PasteItemLoader& l) {
    return query_active_paste_page(s.state(), {.only_favorites = true, .limit = 3}, l);
  };
  const Run favorites = [](SeedStore& s, const PasteItemLoader& l) {
    return query_favorite_paste_page(s.state(), {.limit = 3}, l);
  };
  const Run pinned = [](SeedStore& s, const PasteItemLoader& l) {
    return query_active_paste_page(s.state(), {.pinned_first = true, .limit = 3}, l);
  };
  const Change archive_b = [](SeedStore& s) { s.archive("paste_items", "b", "2024-02"); };
  const Change unfavorite_b = [](SeedStore& s) { s.set_unknown_member("paste_items", "b", "favoriteAtMs", "0"); };
  const Change delete_b = [](SeedStore& s) { s.remove("paste_items", "b"); };
  struct Case {
    std::string name;
    Run run;
    Change change;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"plain, archived", plain, archive_b, {"a", "c"}},
      {"plain, deleted", plain, delete_b, {"a", "c"}},
      {"all, archived", all, archive_b, {"a", "b", "c"}},
      {"all, deleted", all, delete_b, {"a", "c"}},
      {"only favourites, unfavourited", only_favorites, unfavorite_b, {"a", "c"}},
      {"favourites, unfavourited", favorites, unfavorite_b, {"a", "c"}},
      {"favourites, archived", favorites, archive_b, {"a", "b", "c"}},
      {"pinned, archived", pinned, archive_b, {"a", "b", "c"}},
      {"pinned, deleted", pinned, delete_b, {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore s;
    for (const auto& [id, t] : std::vector<std::pair<std::string, int>>{{"a", 40}, {"b", 30}, {"c", 20}, {"d", 10}})
      s.add_paste({.id = id, .text = "x", .modified_at_ms = t,
                   .unknown_json = "{\"favoriteAtMs\":" + std::to_string(t) + "}"});
    auto page = c.run(s, loader_changing_first([&] { c.change(s); }));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(item_ids(page->items), c.ids);
    EXPECT_EQ(page->total, 4u);
    EXPECT_TRUE(page->next_cursor);
  }
}

// A loader's not-found error for the same id skips the row on a pinned-first page only; any other
// loader error fails the page.
TEST(PasteSkipRules, LoaderErrors) {
  SeedStore s;
  s.add_paste({.id = "a", .text = "x", .modified_at_ms = 2});
  s.add_paste({.id = "b", .text = "x", .modified_at_ms = 1});
  const PasteItemLoader not_found_b = [](Storage& storage, PasteItemRow row) -> Result<json::Value, StorageError> {
    if (row.id == "b") return err(StorageError::not_found("记录", "b"));
    return load_seed_item(storage, "paste", row.id);
  };
  // The item view names a vanished item by its kind; it is skipped all the same.
  const PasteItemLoader view_gone_b = [](Storage& storage, PasteItemRow row) -> Result<json::Value, StorageError> {
    if (row.id == "b") return err(StorageError::not_found("粘贴内容记录", "b"));
    return load_seed_item(storage, "paste", row.id);
  };
  for (const auto* loader : {&not_found_b, &view_gone_b}) {
    auto pinned = query_active_paste_page(s.state(), {.pinned_first = true}, *loader);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ(item_ids(pinned->items), (Ids{"a"}));
    EXPECT_EQ(pinned->total, 2u);
    EXPECT_EQ(pinned->display_indices.count("b"), 0u);
  }

  auto plain = query_active_paste_page(s.state(), {}, not_found_b);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "未找到记录：b");

  const PasteItemLoader other_id = [](Storage&, PasteItemRow) -> Result<json::Value, StorageError> {
    return err(StorageError::not_found("记录", "someone-else"));
  };
  auto failed = query_active_paste_page(s.state(), {.pinned_first = true}, other_id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "未找到记录：someone-else");
}

// Pinned-first: archived items pinned in the history scope are listed in "paste"; each listed
// item has its display index; the favourites list orders by favourite time.
TEST_F(PastePages, PinnedFirstAndFavourites) {
  const auto a = store.add_paste({.id = "a", .text = "x", .modified_at_ms = 10});
  store.add_paste({.id = "b", .text = "x", .modified_at_ms = 20});
  const auto c = store.add_paste({.id = "c", .text = "x", .modified_at_ms = 30, .archived_month = "2024-03"});
  store.add_paste({.id = "d", .text = "x", .modified_at_ms = 40, .archived_month = "2024-03"});
  store.pin("paste_pins", c, 5);
  store.pin("paste_pins", a, 1);

  auto pinned = active({.pinned_first = true, .limit = 2});
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(item_ids(pinned->items), (Ids{"c", "a"}));
  EXPECT_EQ(pinned->total, 3u);
  EXPECT_EQ(pinned->display_indices, (std::map<std::string, std::int64_t>{{"a", 1}, {"c", 2}}));
  auto rest = active({.pinned_first = true, .cursor = pinned->next_cursor, .limit = 2});
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(item_ids(rest->items), (Ids{"b"}));
  EXPECT_FALSE(rest->next_cursor);

  // The keyset pages never list an archived pinned item.
  auto plain = active({.limit = 10});
  ASSERT_TRUE(plain);
  EXPECT_EQ(item_ids(plain->items), (Ids{"b", "a"}));

  // A cursor of one mode sent to the other fails that mode's checks.
  auto keyset = active({.limit = 1});
  ASSERT_TRUE(keyset && keyset->next_cursor);
  auto wrong_pinned = active({.pinned_first = true, .cursor = keyset->next_cursor, .limit = 1});
  ASSERT_FALSE(wrong_pinned);
  EXPECT_EQ(wrong_pinned.error(), "数据格式错误：无效的置顶分页游标");
  auto wrong_keyset = active({.cursor = pinned->next_cursor, .limit = 2});
  ASSERT_FALSE(wrong_keyset);
  EXPECT_EQ(wrong_keyset.error().rfind("数据格式错误：", 0), 0u) << wrong_keyset.error();
  EXPECT_NE(wrong_keyset.error(), "数据格式错误：无效的置顶分页游标");

  // Favourites: only integer times above 0, newest first, archived ones included.
  store.add_paste({.id = "f1", .text = "x", .unknown_json = R"({"favoriteAtMs":100})"});
  store.add_paste({.id = "f2", .text = "x", .archived_month = "2024-01", .unknown_json = R"({"favoriteAtMs":300})"});
  store.add_paste({.id = "f3", .text = "x", .unknown_json = R"({"favoriteAtMs":200})"});
  int n = 0;
  for (const char* bad : {R"({"favoriteAtMs":1.5})", R"({"favoriteAtMs":"123"})", R"({"favoriteAtMs":0})",
                          R"({"favoriteAtMs":-5})"})
    store.add_paste({.id = "bad" + std::to_string(++n), .text = "x", .unknown_json = bad});
  auto favs = favorite({});
  ASSERT_TRUE(favs) << favs.error();
  EXPECT_EQ(item_ids(favs->items), (Ids{"f2", "f3", "f1"}));
  EXPECT_EQ(favs->total, 3u);
}

}  // namespace
}  // namespace tova
