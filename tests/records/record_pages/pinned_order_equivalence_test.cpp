// The ordering read with its numbering done while reading against the whole statement that numbers
// with window functions, on a store mixing pins, content and legacy groups, restored records,
// archived rows, searches and tag filters; and every pinned-first page cut from it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_pages/page_cache.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/pinned_order.h"
#include "records/record_pages/statements.h"
#include "seed.h"

namespace tova {
namespace {

using testing::SeedStore;

// Each test builds a filter statement and a seeded store, then calls this helper twice with the
// same arguments, once per value of by_windows. The window-function result is the expected value,
// so a change to either loader shows up as a difference between the two. The page test reads only
// the window form and walks build_pinned_first_page against it by offset. A failed connection
// comes back through the same Result as a failed ordering. Otherwise conn lives until the loader
// has returned, and the next call takes its own connection.
Result<PinnedOrder, StorageError> read_order(SeedStore& store, bool by_windows, std::string_view kind,
                                             std::string_view scope, std::string_view stamp,
                                             const PageStatement& base) {
  auto conn = lock_read_connection(store.storage());
  if (!conn) return err(std::move(conn).error());
  return by_windows ? load_pinned_order_by_windows(**conn, kind, scope, stamp, base)
                    : load_pinned_order(**conn, kind, scope, stamp, base);
}

// Filled by position in cases(), so the field order matters: two booleans swapped here would still
// compile. Leaving out the flags gives a list without either restriction.
struct Case {
  std::string page_kind;
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tags;
  // Read only on the history branch of prepare_equivalence; a favourites list ignores both flags.
  bool only_favorites = false;
  bool groups_only = false;
};

// Every kind gets four combinations: no filter, search alone, one tag, and search with two tags.
// The six history kinds also get only-favourites and groups-only, so the total is 8 * 4 + 6 * 2 =
// 44 cases.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* kind : {"ocr", "ocr_all", "paste", "paste_all", "path_ref", "path_ref_all", "paste_favorite",
                           "path_favorite"}) {
    const std::string k(kind);
    const bool favourite_list = k.ends_with("favorite");
    out.push_back({k, std::nullopt, std::nullopt});
    out.push_back({k, std::string("needle"), std::nullopt});
    out.push_back({k, std::nullopt, std::vector<std::string>{"tag-a"}});
    out.push_back({k, std::string("needle"), std::vector<std::string>{"tag-a", "tag-b"}});
    // The favourites kinds are prepared without these flags, so adding them there would only
    // repeat the unfiltered case.
    if (!favourite_list) {
      out.push_back({k, std::nullopt, std::nullopt, true, false});
      out.push_back({k, std::nullopt, std::nullopt, false, true});
    }
  }
  return out;
}

// The suffix of the kind chooses the preparer, and the two take their arguments in different
// orders: tags come third for history but fifth for favourites, after two optional values left
// open here. The limit does not choose the branch; it is passed through for the page walk.
Result<ActivePageQuery, StorageError> prepare_equivalence(const Case& c, std::uint32_t limit) {
  if (c.page_kind.ends_with("favorite"))
    return prepare_active_page_query(c.page_kind, c.search, std::nullopt, std::nullopt, c.tags, std::nullopt, limit);
  return prepare_history_page_query(c.page_kind, c.search, c.tags, c.only_favorites, c.groups_only, std::nullopt,
                                    limit);
}

// The record kind, not the page kind, picks the statement builder, so a favourites list shares the
// builder of its history list and differs by base_mode. Anything that is neither ocr nor paste
// falls through to path references, whose builder takes no search form.
Result<PageStatement, StorageError> base_of(const ActivePageQuery& q, const PinnedFirstParams& params) {
  // The ordering's filter is the computed count statement, as the pinned-first page builds it.
  if (params.record_kind == "ocr") return ocr_page_sql(q, params.base_mode, SearchForm::KeyDriven, KeyForm::Computed);
  if (params.record_kind == "paste") return paste_page_sql(q, params.base_mode, SearchForm::KeyDriven, KeyForm::Computed);
  return path_ref_page_sql(q, params.base_mode, KeyForm::Computed);
}

TEST(PinnedOrderEquivalence, NumberingWhileReadingMatchesTheWindowStatementForEveryList) {
  SeedStore store;
  testing::seed_pinned_mix(store);
  // Counts the lists whose reference has at least four rows, since equal results over empty or
  // tiny lists would prove little.
  int non_trivial = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(fmt::format("{} search={} tags={} fav={} groups={}", c.page_kind, c.search.value_or("-"),
                             c.tags ? c.tags->size() : 0, c.only_favorites, c.groups_only));
    auto q = prepare_equivalence(c, 10);
    ASSERT_TRUE(q) << q.error().debug();
    // These parameters supply the scope, the stamp expression and the base mode together; both
    // readings must use the same set, or a difference would say nothing about the numbering.
    auto params = pinned_first_params(c.page_kind);
    ASSERT_TRUE(params) << params.error().debug();
    auto base = base_of(*q, *params);
    ASSERT_TRUE(base) << base.error().debug();
    auto fast = read_order(store, false, params->record_kind, params->scope, params->sort_expression, *base);
    auto reference = read_order(store, true, params->record_kind, params->scope, params->sort_expression, *base);
    ASSERT_TRUE(fast) << fast.error().debug();
    ASSERT_TRUE(reference) << reference.error().debug();
    EXPECT_EQ(*fast, *reference);
    if (reference->size() > 3) ++non_trivial;
  }
  // At least 21 of the 44 cases must pass the size check, so a seed or filter change that empties
  // most lists fails here instead of passing unnoticed.
  EXPECT_GT(non_trivial, 20);  // the filters leave lists worth comparing
}

TEST(PinnedOrderEquivalence, ArchiveOrderingsMatchTheWindowStatement) {
  SeedStore store;
  testing::seed_pinned_mix(store);
  // The stamp expression and the filter are joined into one statement, so the alias in the stamp
  // (r or p) has to be the one the filter declares.
  struct Archive {
    std::string_view kind, stamp, filter;
  };
  for (const Archive& a :
       {Archive{"ocr", "r.sort_key",
                "SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL AND r.archived_month IS NOT NULL"},
        Archive{"paste", "p.modified_at_ms", "SELECT count(*) FROM paste_items p WHERE p.archived_month = ?"},
        Archive{"path_ref", "p.created_at_ms",
                "SELECT count(*) FROM path_references p WHERE p.archived_month IS NOT NULL"},
        // Filters that yield every record twice, over a few records and over all of them (their
        // activity looked up per record or read in one pass).
        Archive{"path_ref", "p.created_at_ms",
                "SELECT count(*) FROM path_references p JOIN (SELECT 1 UNION ALL SELECT 2) "
                "WHERE p.archived_month IS NOT NULL"},
        Archive{"path_ref", "p.created_at_ms",
                "SELECT count(*) FROM path_references p JOIN (SELECT 1 UNION ALL SELECT 2)"}}) {
    SCOPED_TRACE(a.kind);
    PageStatement base{std::string(a.filter), {}};
    // Only the paste filter has a placeholder, so only it gets a bound month; the others must keep
    // an empty parameter list to match their SQL.
    if (base.sql.find('?') != std::string::npos) base.params.emplace_back(std::string("2024-01"));
    // The scope is the same for every entry, even where the filter takes all archived months or
    // the whole table: scope and filter are separate inputs, and both loaders receive the same
    // pair.
    auto fast = read_order(store, false, a.kind, "archive:2024-01", a.stamp, base);
    auto reference = read_order(store, true, a.kind, "archive:2024-01", a.stamp, base);
    ASSERT_TRUE(fast) << fast.error().debug();
    ASSERT_TRUE(reference) << reference.error().debug();
    // Two empty orderings would compare equal, so the entry must first be shown to select
    // something.
    EXPECT_FALSE(reference->empty());
    EXPECT_EQ(*fast, *reference);
  }
}

// Group times found by unit keys no listed record spells as a group: a content group named as a
// legacy group whose only legacy record is archived (the earlier time of both counts), a content
// group named "record:<key>" without members, and one only resembling such a key.
TEST(PinnedOrderEquivalence, GroupTimesOfUnitKeysThatNoListedRecordCarries) {
  // Pastes are enough here because what matters is how a unit key is matched to a group time, and
  // the three groups below each try a different spelling.
  SeedStore store;
  store.add_paste({.id = "member", .text = "m", .modified_at_ms = 100});
  store.add_paste({.id = "legacy", .text = "l", .modified_at_ms = 90, .archived_month = "2024-01",
                   .unknown_json = testing::legacy_group_json("recordGroup", "L", 15)});
  // The returned keys are needed because the group names below are built from them.
  const std::int64_t named = store.add_paste({.id = "named", .text = "n", .modified_at_ms = 110});
  const std::int64_t lookalike = store.add_paste({.id = "lookalike", .text = "k", .modified_at_ms = 120});
  store.add_group("legacy:paste:L", 950);
  store.add_group_member("paste", "member", "legacy:paste:L");
  store.add_group(fmt::format("record:{}", named), 2000);
  // The added zero makes the name differ from the record's key as text while both read as the same
  // number, so a lookup that parsed the digits would wrongly raise this record to 3000.
  store.add_group(fmt::format("record:0{}", lookalike), 3000);

  // The filter drops the archived record from the rows, yet its legacy group time must still count
  // for the listed member.
  const PageStatement base{"SELECT count(*) FROM paste_items p WHERE p.archived_month IS NULL", {}};
  auto fast = read_order(store, false, "paste", "history", "p.modified_at_ms", base);
  auto reference = read_order(store, true, "paste", "history", "p.modified_at_ms", base);
  ASSERT_TRUE(fast) << fast.error().debug();
  ASSERT_TRUE(reference) << reference.error().debug();
  EXPECT_EQ(*fast, *reference);
  std::map<std::string, std::int64_t> stamps;
  for (const PinnedOrderRow& row : *fast) stamps[row.id] = row.stamp;
  // The member keeps 100 because the earlier group time, 15, is below it; using 950 alone would
  // give 950. The named record rises from 110 to 2000, and the lookalike stays at 120. The
  // archived record has no entry.
  EXPECT_EQ(stamps, (std::map<std::string, std::int64_t>{{"member", 100}, {"named", 2000}, {"lookalike", 120}}));
}

// A stamp expression giving NULL, real or text values: the same rows when group times raise every
// real stamp to an integer, else the same error as the first such row of the statement.
TEST(PinnedOrderEquivalence, StampsThatAreNoIntegersGiveTheWindowStatementsRowsOrError) {
  SeedStore store;
  testing::seed_pinned_mix(store);
  const std::string late_members =
      "p.id IN (SELECT record_id FROM content_group_members WHERE group_id='cg-late')";
  // The stamp is an owning string because some entries are concatenated at run time; a view would
  // outlive the temporary it points to.
  struct Stamped {
    std::string_view kind, scope;
    std::string stamp;
    bool fails;
  };
  // The third and fourth entries differ only in size: a half added to the creation time is
  // overtaken by the late group's integer time, while 1e12 + 0.5 stays above it and remains real.
  // Entries mixing NULL, text or blobs check which bad row is reported first. CASE takes its first
  // match, so key 35 in the modulo 5 and 7 entry gives NULL, not text.
  const Stamped stamped[] = {
      {"paste", "archive", "NULL", true},
      {"paste", "favorites", "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)", true},
      {"path_ref", "favorites", "CASE WHEN " + late_members + " THEN p.created_at_ms + 0.5 ELSE p.created_at_ms END",
       false},
      {"path_ref", "favorites", "CASE WHEN " + late_members + " THEN 1e12 + 0.5 ELSE p.created_at_ms END", true},
      {"path_ref", "archive", "CASE WHEN p.path_ref_pk % 9 = 0 THEN 0.5 ELSE p.created_at_ms END", true},
      {"path_ref", "favorites",
       "CASE WHEN p.path_ref_pk % 5 = 0 THEN NULL WHEN p.path_ref_pk % 7 = 0 THEN 'x' ELSE p.created_at_ms END", true},
      {"paste", "favorites",
       "CASE WHEN p.item_pk % 5 = 0 THEN x'00' WHEN p.item_pk % 3 = 0 THEN 'x' ELSE p.modified_at_ms END", true},
      {"path_ref", "favorites", "CASE WHEN p.path_ref_pk IN (2, 6) THEN NULL WHEN p.path_ref_pk % 4 = 0 THEN 'x' "
       "ELSE p.created_at_ms END", true},
  };
  for (const Stamped& s : stamped) {
    SCOPED_TRACE(fmt::format("{} {} {}", s.kind, s.scope, s.stamp));
    // Without a WHERE clause every record is read, including those that are not favourites, which
    // is why the favoriteAtMs entry meets NULL stamps.
    const PageStatement base{
        fmt::format("SELECT count(*) FROM {} p", s.kind == "paste" ? "paste_items" : "path_references"), {}};
    auto fast = read_order(store, false, s.kind, s.scope, s.stamp, base);
    auto reference = read_order(store, true, s.kind, s.scope, s.stamp, base);
    // The reference is held to the expected outcome first, then the fast reading to the reference;
    // only after both may the value or the error be taken from each.
    ASSERT_EQ(reference.ok(), !s.fails);
    ASSERT_EQ(fast.ok(), reference.ok());
    if (reference)
      EXPECT_EQ(*fast, *reference);
    else
      EXPECT_EQ(fast.error().debug(), reference.error().debug());
  }
}

// Walking every page of a list by its cursors gives the window statement's ordering exactly, with
// the same totals and display indices, for several page sizes and from cursors in the middle.
TEST(PinnedOrderEquivalence, EveryPageMatchesTheReferenceOrdering) {
  SeedStore store;
  testing::seed_pinned_mix(store);
  for (const Case& c : cases()) {
    for (std::uint32_t limit : {1u, 3u, 7u, 50u}) {
      SCOPED_TRACE(fmt::format("{} search={} tags={} fav={} groups={} limit={}", c.page_kind,
                               c.search.value_or("-"), c.tags ? c.tags->size() : 0, c.only_favorites,
                               c.groups_only, limit));
      auto q = prepare_equivalence(c, limit);
      ASSERT_TRUE(q) << q.error().debug();
      auto params = pinned_first_params(c.page_kind);
      ASSERT_TRUE(params);
      auto base = base_of(*q, *params);
      ASSERT_TRUE(base);
      // Read once before the walk: nothing writes to the store while pages are fetched, so offsets
      // into this ordering stay valid for every cursor.
      auto reference = read_order(store, true, params->record_kind, params->scope, params->sort_expression, *base);
      ASSERT_TRUE(reference) << reference.error().debug();

      std::optional<std::string> cursor;
      std::size_t at = 0;
      // The guard ends the loop if cursors never run out. At limit 1 it also caps the walk at 200
      // rows, so a larger seeded list would fail the final check on at.
      for (int guard = 0; guard < 200; ++guard) {
        // Goes through the public entry point, so lists without search or tags are answered from
        // the list keys and the others from the ordering; both must agree with the reference.
        auto page = build_pinned_first_page(*q, cursor, store.storage());
        ASSERT_TRUE(page) << page.error().debug();
        EXPECT_EQ(page->total, reference->size());
        // With 8 rows and limit 3 the pages hold 3, 3 and 2. The subtraction cannot wrap, because
        // at grows by no more than what remains. An empty list gives one page of zero rows.
        const std::size_t expected = std::min<std::size_t>(limit, reference->size() - at);
        ASSERT_EQ(page->rows.size(), expected);
        std::map<std::string, std::int64_t> indices;
        for (std::size_t i = 0; i < expected; ++i) {
          EXPECT_EQ(page->rows[i], (*reference)[at + i]);
          // Display indices come from the whole ordering and are not restarted per page, so the
          // second page must carry on the list's own numbers.
          indices[(*reference)[at + i].id] = (*reference)[at + i].display_index;
        }
        EXPECT_EQ(page->display_indices, indices);
        at += expected;
        // A page that ends exactly at the last row must carry no cursor: 6 rows at limit 3 stop
        // after two pages, without an empty third.
        EXPECT_EQ(page->next_cursor.has_value(), at < reference->size());
        if (!page->next_cursor) break;
        cursor = page->next_cursor;
      }
      // Catches a walk that stopped early, which the checks inside the loop cannot see once the
      // guard has run out.
      EXPECT_EQ(at, reference->size());
    }
  }
}

}  // namespace
}  // namespace tova
