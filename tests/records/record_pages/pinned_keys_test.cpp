// Pinned-first pages and display indices read from the list keys, against the ordering of the whole
// filtered list they stand in for: every page, cursor, total and display index of every list
// without a search or a tag filter, on a store with every trait that shapes the ordering; cursors
// at and between every place; writes between two pages; and the lists that keep the ordering.
#include "records/record_pages/pinned_keys.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "records/record_pages/display_indices.h"
#include "records/record_pages/favorite_history.h"
#include "records/record_pages/page_cache.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/statements.h"
#include "seed.h"

namespace tova {
namespace {

using Indices = std::map<std::string, std::int64_t>;
using testing::SeedStore;

struct ListCase {
  std::string page_kind;
  bool only_favorites = false;
  bool groups_only = false;
};

std::string describe(const ListCase& c) {
  return fmt::format("{}{}{}", c.page_kind, c.only_favorites ? " only favourites" : "",
                     c.groups_only ? " groups only" : "");
}

std::vector<ListCase> keyed_lists() {
  std::vector<ListCase> out;
  for (const char* kind : {"ocr", "ocr_all", "paste", "paste_all", "path_ref", "path_ref_all"})
    for (const bool favourites : {false, true})
      for (const bool groups : {false, true}) out.push_back({kind, favourites, groups});
  out.push_back({"paste_favorite"});
  out.push_back({"path_favorite"});
  return out;
}

ActivePageQuery prepare_case(const ListCase& c, std::uint32_t limit) {
  auto q = c.page_kind.ends_with("favorite")
               ? prepare_active_page_query(c.page_kind, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, limit)
               : prepare_history_page_query(c.page_kind, std::nullopt, std::nullopt, c.only_favorites,
                                            c.groups_only, std::nullopt, limit);
  EXPECT_TRUE(q) << q.error().debug();
  return *q;
}

std::string pinned_query_of(const ActivePageQuery& q) {
  auto params = pinned_first_params(q.kind);
  EXPECT_TRUE(params) << params.error().debug();
  return fmt::format("pins-v4:{}:{}", params->scope, q.query_hash);
}

// The page read from the list keys; it must have a keyed answer.
PinnedFirstPage keyed_page(SeedStore& store, const ActivePageQuery& q, const std::optional<PinnedCursor>& after) {
  const auto list = keyed_pinned_list(q);
  EXPECT_TRUE(list);
  if (!list) return {};
  auto page = keyed_pinned_page(store.storage(), *list, after, q.limit, pinned_query_of(q));
  EXPECT_TRUE(page) << page.error().debug();
  if (!page) return {};
  EXPECT_TRUE(page->has_value());
  return page->value_or(PinnedFirstPage{});
}

PinnedFirstPage reference_page(SeedStore& store, const ActivePageQuery& q, const std::optional<std::string>& cursor) {
  auto page = build_pinned_first_page_from_ordering(q, cursor, store.storage());
  EXPECT_TRUE(page) << page.error().debug();
  return page ? *page : PinnedFirstPage{};
}

std::optional<PinnedCursor> decoded(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = base64::decode(*text, base64::DecodeOptions{base64::Alphabet::UrlSafe, false});
  EXPECT_TRUE(bytes);
  auto cursor = parse_pinned_cursor(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  EXPECT_TRUE(cursor);
  return *cursor;
}

void expect_same_page(const PinnedFirstPage& keyed, const PinnedFirstPage& reference) {
  EXPECT_EQ(keyed.rows, reference.rows);
  EXPECT_EQ(keyed.total, reference.total);
  EXPECT_EQ(keyed.next_cursor, reference.next_cursor);
  EXPECT_EQ(keyed.display_indices, reference.display_indices);
}

// Both forms of every page of a list, each page after the cursor of the one before.
void expect_same_pages(SeedStore& store, const ActivePageQuery& q) {
  std::optional<std::string> cursor;
  for (;;) {
    const PinnedFirstPage reference = reference_page(store, q, cursor);
    expect_same_page(keyed_page(store, q, decoded(cursor)), reference);
    if (!reference.next_cursor) break;
    cursor = reference.next_cursor;
  }
}

class PinnedKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new SeedStore();
    testing::seed_pinned_mix(*store_);
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static SeedStore* store_;
};
SeedStore* PinnedKeys::store_ = nullptr;

TEST_F(PinnedKeys, EveryPageOfEveryListIsThatOfTheWholeOrdering) {
  std::size_t listed = 0;
  for (const ListCase& c : keyed_lists())
    for (const std::uint32_t limit : {1u, 4u, 50u}) {
      SCOPED_TRACE(fmt::format("{} limit {}", describe(c), limit));
      const ActivePageQuery q = prepare_case(c, limit);
      expect_same_pages(*store_, q);
      // The page bodies take the keyed form.
      auto dispatched = build_pinned_first_page(q, std::nullopt, store_->storage());
      ASSERT_TRUE(dispatched) << dispatched.error().debug();
      expect_same_page(*dispatched, keyed_page(*store_, q, std::nullopt));
      if (limit == 50) listed += dispatched->total;
    }
  EXPECT_GT(listed, 600u);  // the lists compared are not empty ones
}

// A cursor at every row of a list and next to it (another restoration, key or pin position than
// any row has): the next page begins where the ordering places the first row after it.
TEST_F(PinnedKeys, CursorsAtAndBetweenEveryPlace) {
  for (const ListCase& c : {ListCase{"ocr"}, ListCase{"paste_all", true}, ListCase{"path_ref", false, true},
                            ListCase{"paste_favorite"}, ListCase{"path_favorite"}}) {
    SCOPED_TRACE(describe(c));
    const ActivePageQuery whole = prepare_case(c, 200);
    const PinnedFirstPage all = reference_page(*store_, whole, std::nullopt);
    ASSERT_FALSE(all.next_cursor);
    const ActivePageQuery q = prepare_case(c, 3);
    const std::string pinned_query = pinned_query_of(q);
    for (const PinnedOrderRow& row : all.rows) {
      std::vector<PinnedCursor> cursors;
      for (const auto& [restoration, pk] : {std::pair{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}})
        cursors.push_back({pinned_query, row.pin_position, row.stamp, row.restoration + restoration, row.pk + pk});
      if (row.pin_position != kUnpinnedPosition)
        cursors.push_back({pinned_query, row.pin_position + 1, row.stamp, row.restoration, row.pk});
      for (const PinnedCursor& cursor : cursors) {
        if (cursor.pk < 1) continue;  // refused before any read
        SCOPED_TRACE(write_pinned_cursor(cursor));
        expect_same_page(keyed_page(*store_, q, cursor), reference_page(*store_, q, encode_pinned_cursor(cursor)));
      }
    }
  }
}

Indices reference_history_indices(SeedStore& store, const ActivePageQuery& q, const std::vector<std::string>& ids) {
  auto filter = ocr_page_sql(q, PageStatementMode::HistoryCount);
  EXPECT_TRUE(filter) << filter.error().debug();
  auto indices = query_display_indices(store.storage(), "history", *filter, "r.sort_key", ids);
  EXPECT_TRUE(indices) << indices.error().debug();
  return indices ? *indices : Indices{};
}

Indices keyed_indices(SeedStore& store, const ActivePageQuery& q, const std::vector<std::string>& ids) {
  const auto list = keyed_pinned_list(q);
  EXPECT_TRUE(list);
  if (!list) return {};
  auto indices = keyed_display_indices(store.storage(), *list, ids);
  EXPECT_TRUE(indices) << indices.error().debug();
  if (!indices) return {};
  EXPECT_TRUE(indices->has_value());
  return indices->value_or(Indices{});
}

std::vector<std::string> ids_with_strays(std::string_view kind) {
  std::vector<std::string> ids;
  for (int i = 59; i >= 0; --i) ids.push_back(fmt::format("{}-{:02d}", kind, (i * 7) % 60));
  ids.push_back(fmt::format("{}-lg4", kind));
  ids.insert(ids.end(), {"unknown", fmt::format("{}-07", kind), fmt::format("{}-07", kind)});
  return ids;
}

// The numbers of every record of every list, asked in a scattered order with unknown and repeated
// ids: those the ordering gives the list's rows, and for the image lists those of the commands'
// own reference. Asked twice, the second time counting from the places the first one counted.
TEST_F(PinnedKeys, DisplayIndicesOfEveryRecordAreThoseOfTheOrdering) {
  for (const ListCase& c : keyed_lists()) {
    SCOPED_TRACE(describe(c));
    const ActivePageQuery q = prepare_case(c, 200);
    const PinnedFirstPage all = reference_page(*store_, q, std::nullopt);
    const std::string record_kind = c.page_kind.starts_with("paste") ? "paste"
                                    : c.page_kind.starts_with("path") ? "path_ref"
                                                                       : "ocr";
    const std::vector<std::string> ids = ids_with_strays(record_kind);
    const Indices first = keyed_indices(*store_, q, ids);
    EXPECT_EQ(first, all.display_indices);
    EXPECT_EQ(keyed_indices(*store_, q, {ids.rbegin(), ids.rend()}), first);
    if (record_kind == "ocr") {
      const ActivePageQuery command = *prepare_history_page_query(c.page_kind, std::nullopt, std::nullopt,
                                                                  c.only_favorites, c.groups_only, std::nullopt,
                                                                  std::nullopt);
      EXPECT_EQ(first, reference_history_indices(*store_, command, ids));
    }
  }
}

// The image favourites number their records without their pinned favourites, in a range of
// favourite times or not.
TEST_F(PinnedKeys, FavouriteImageIndicesInRangesOfFavouriteTimes) {
  const std::vector<std::string> ids = ids_with_strays("ocr");
  constexpr std::optional<std::int64_t> kOpen;
  std::size_t numbered = 0;
  for (const auto& [from, to] : {std::pair{kOpen, kOpen}, {std::optional<std::int64_t>(1010), std::optional<std::int64_t>(1060)},
                                 {std::optional<std::int64_t>(1037), kOpen}, {kOpen, std::optional<std::int64_t>(1037)},
                                 {std::optional<std::int64_t>(9223372036854775807), kOpen},
                                 {std::optional<std::int64_t>(2000), std::optional<std::int64_t>(3000)}}) {
    SCOPED_TRACE(fmt::format("{} .. {}", from ? std::to_string(*from) : "-", to ? std::to_string(*to) : "-"));
    auto q = prepare_active_page_query(page_kind::kFavorite, std::nullopt, from, to, std::nullopt, std::nullopt,
                                       std::nullopt);
    ASSERT_TRUE(q) << q.error().debug();
    auto filter = favorite_history_sql(*q, PageStatementMode::Count);
    ASSERT_TRUE(filter) << filter.error().debug();
    auto reference = query_display_indices(store_->storage(), "favorites", *filter, kFavoriteTimeSql, ids);
    ASSERT_TRUE(reference) << reference.error().debug();
    EXPECT_EQ(keyed_indices(*store_, *q, ids), *reference);
    auto through_page = favorite_display_indices(store_->storage(), *q, ids);
    ASSERT_TRUE(through_page) << through_page.error().debug();
    EXPECT_EQ(*through_page, *reference);
    numbered += reference->size();
  }
  EXPECT_GT(numbered, 20u);
}

// One write between two pages: the page after the first page's cursor, and the first page again,
// are those of the ordering after the write.
TEST(PinnedKeysAcrossWrites, APageAfterACursorFromBeforeAWrite) {
  SeedStore store;
  testing::seed_pinned_mix(store);
  struct Write {
    std::string name;
    std::function<void(SeedStore&, const testing::SeedKind&)> run;
  };
  const auto id = [](const testing::SeedKind& k, int i) { return fmt::format("{}-{:02d}", k.kind, i); };
  const auto pk = [&](SeedStore& s, const testing::SeedKind& k, int i) {
    return s.query_i64(fmt::format("SELECT {} FROM {} WHERE id = ?1", k.key_column, k.table),
                       {db::SqlValue(id(k, i))});
  };
  int fresh = 0;
  const std::vector<Write> writes = {
      {"a new record on top",
       [&](SeedStore& s, const testing::SeedKind& k) { testing::add_seed_record(s, k, fmt::format("{}-new{}", k.kind, ++fresh), 5000); }},
      {"a record of a later page pinned",
       [&](SeedStore& s, const testing::SeedKind& k) { s.pin(k.history_pins, pk(s, k, 13), 99); s.pin(k.favorite_pins, pk(s, k, 13), 99); }},
      {"a pinned record unpinned",
       [&](SeedStore& s, const testing::SeedKind& k) { s.unpin(k.history_pins, pk(s, k, 10)); s.unpin(k.favorite_pins, pk(s, k, 5)); }},
      {"a record archived", [&](SeedStore& s, const testing::SeedKind& k) { s.archive(k.table, id(k, 52), "2024-05"); }},
      {"a record restored from the archive",
       [&](SeedStore& s, const testing::SeedKind& k) {
         s.unarchive(k.table, id(k, 17));
         s.set_activity(k.kind, id(k, 17), 100, 4000, 9);
       }},
      {"a favourite set and one cleared",
       [&](SeedStore& s, const testing::SeedKind& k) {
         s.set_unknown_member(k.table, id(k, 58), "favoriteAtMs", "1070");
         s.set_unknown_member(k.table, id(k, 9), "favoriteAtMs", "null");
       }},
      {"a late group of old records",
       [&](SeedStore& s, const testing::SeedKind& k) {
         const std::string group = fmt::format("late-{}", k.kind);
         s.add_group(group, 4500);
         for (int i : {0, 1, 57}) s.add_group_member(k.kind, id(k, i), group, i);
       }},
      {"a legacy group marker",
       [&](SeedStore& s, const testing::SeedKind& k) {
         for (int i : {19, 20}) s.set_unknown_member(k.table, id(k, i), k.marker, R"({"id":"lg9","createdAtMs":3000})");
       }},
      {"a record removed", [&](SeedStore& s, const testing::SeedKind& k) { s.remove(k.table, id(k, 55)); }},
  };
  for (const Write& write : writes)
    for (const testing::SeedKind& k : testing::kSeedKinds) {
      std::vector<ActivePageQuery> queries;
      std::vector<std::optional<std::string>> cursors;  // of each list's first page
      for (const ListCase& c : keyed_lists()) {
        if (!c.page_kind.starts_with(k.kind == "path_ref" ? "path" : k.kind)) continue;
        if (c.groups_only && !c.only_favorites) continue;  // one grouped list per kind is enough here
        SCOPED_TRACE(fmt::format("before {} in {}", write.name, describe(c)));
        queries.push_back(prepare_case(c, 4));
        const PinnedFirstPage first = reference_page(store, queries.back(), std::nullopt);
        expect_same_page(keyed_page(store, queries.back(), std::nullopt), first);
        // The second page leaves its counts in the cache, which the write must empty.
        expect_same_page(keyed_page(store, queries.back(), decoded(first.next_cursor)),
                         reference_page(store, queries.back(), first.next_cursor));
        cursors.push_back(first.next_cursor);
      }
      write.run(store, k);
      for (std::size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(fmt::format("after {} in {}", write.name, queries[i].kind));
        expect_same_page(keyed_page(store, queries[i], decoded(cursors[i])), reference_page(store, queries[i], cursors[i]));
        expect_same_pages(store, queries[i]);
      }
    }
}

// The lists that keep the ordering of the whole list, and the answers that only it gives: a
// legacy group time too large for an integer fails the ordering, and the pages with it.
TEST(PinnedKeysFallback, ListsWithASearchOrTagsOrATimeTheKeysCannotHold) {
  struct Kind {
    std::string kind;
    std::optional<std::string> search;
    std::optional<std::vector<std::string>> tags;
    bool keyed;
  };
  for (const Kind& k : {Kind{"ocr", std::nullopt, std::nullopt, true}, Kind{"ocr", "needle", std::nullopt, false},
                        Kind{"paste_all", std::nullopt, std::vector<std::string>{"tag-a"}, false},
                        Kind{"path_ref", "  ", std::nullopt, true}}) {
    auto q = prepare_history_page_query(k.kind, k.search, k.tags, false, false, std::nullopt, 10);
    ASSERT_TRUE(q) << q.error().debug();
    EXPECT_EQ(keyed_pinned_list(*q).has_value(), k.keyed) << k.kind;
  }

  SeedStore store;
  store.add_paste({.id = "old", .text = "o", .modified_at_ms = 10,
                   .unknown_json = R"({"recordGroup":{"id":"big","createdAtMs":99999999999999999999999}})"});
  store.add_paste({.id = "new", .text = "n", .modified_at_ms = 20});
  const ActivePageQuery q = prepare_case({"paste"}, 10);
  auto keyed = keyed_pinned_page(store.storage(), *keyed_pinned_list(q), std::nullopt, 10, pinned_query_of(q));
  ASSERT_TRUE(keyed) << keyed.error().debug();
  EXPECT_FALSE(keyed->has_value());
  auto page = build_pinned_first_page(q, std::nullopt, store.storage());
  auto reference = build_pinned_first_page_from_ordering(q, std::nullopt, store.storage());
  ASSERT_FALSE(reference.ok());
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().debug(), reference.error().debug());
  // The favourites order no group times: the same store has a keyed answer there.
  store.set_unknown_member("paste_items", "old", "favoriteAtMs", "5");
  const ActivePageQuery favourites = prepare_case({"paste_favorite"}, 10);
  expect_same_page(keyed_page(store, favourites, std::nullopt), reference_page(store, favourites, std::nullopt));
}

}  // namespace
}  // namespace tova
