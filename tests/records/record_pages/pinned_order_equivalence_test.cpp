// The ordering read with its numbering done while reading against the whole statement that numbers
// with window functions, on a store mixing pins, content and legacy groups, restored records,
// archived rows, searches and tag filters; and every pinned-first page cut from it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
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

struct KindTables {
  std::string_view kind;
  std::string_view table;
  std::string_view marker;
  std::string_view history_pins;
  std::string_view favorite_pins;  // empty for images
  std::string_view archive_pins;
};

constexpr KindTables kKinds[] = {
    {"ocr", "ocr_records", "imageGroup", "history_pins", "", "ocr_archive_pins"},
    {"paste", "paste_items", "recordGroup", "paste_pins", "paste_favorite_pins", "paste_archive_pins"},
    {"path_ref", "path_references", "recordGroup", "path_reference_pins", "path_reference_favorite_pins",
     "path_reference_archive_pins"},
};

// 60 records per kind: equal times in runs, every 7th archived, pins in every scope (some on
// archived rows), content groups and legacy groups (some with an early creation time, some with
// none, some members pinned), restored records with restore orders, favourites, tags and notes
// matching a search. Group ids that read as other unit keys: a content group named as a legacy
// group (its time is the earlier of both), one named as a legacy group whose only legacy record
// is archived, one named "record:<key>" (the record and the members are one unit) and one only
// looking like it; members of a group without a content_groups row.
void seed_mix(SeedStore& store) {
  const std::int64_t tag_a = store.add_tag("tag-a", "A");
  const std::int64_t tag_b = store.add_tag("tag-b", "B");
  store.add_group("cg-late", 900);
  store.add_group("cg-early", 5);
  store.add_group("cg-none", std::nullopt);
  std::set<std::string> record_named_groups;
  for (const auto& k : kKinds) {
    store.add_group(fmt::format("legacy:{}:lg2", k.kind), 700);
    store.add_group(fmt::format("legacy:{}:lg3", k.kind), 20);
    store.add_group(fmt::format("legacy:{}:lg4", k.kind), 950);
  }
  for (const auto& k : kKinds) {
    std::vector<std::int64_t> pks;
    for (int i = 0; i < 60; ++i) {
      const std::string id = fmt::format("{}-{:02d}", k.kind, i);
      const std::int64_t t = 100 + (i / 3) * 10;  // three records per time
      std::string json = "{}";
      if (i % 11 == 4) json = testing::legacy_group_json(k.marker, "lg1", 400);
      if (i % 11 == 9) json = testing::legacy_group_json(k.marker, "lg2");
      if (i % 13 == 6) json = testing::legacy_group_json(k.marker, "lg3", 50);
      const std::optional<std::string> month =
          i % 7 == 3 ? std::optional<std::string>("2024-0" + std::to_string(1 + i % 2)) : std::nullopt;
      const std::string text = i % 5 == 0 ? fmt::format("needle text {}", i) : fmt::format("plain {}", i);
      std::int64_t pk = 0;
      if (k.kind == "ocr")
        pk = store.add_image({.id = id, .timestamp_ms = t, .result = text, .sort_key = 1000 - i,
                              .archived_month = month, .unknown_json = json});
      else if (k.kind == "paste")
        pk = store.add_paste({.id = id, .text = text, .modified_at_ms = t, .archived_month = month,
                              .unknown_json = json});
      else
        pk = store.add_path_ref({.id = id, .original_path = "/files/" + text, .created_at_ms = t,
                                 .archived_month = month, .unknown_json = json});
      pks.push_back(pk);
      if (i % 4 == 1) store.set_unknown_member(k.table, id, "favoriteAtMs", std::to_string(1000 + (i * 37) % 90));
      if (k.kind == "path_ref" && i % 9 == 2) store.set_unknown_member(k.table, id, "lastImportedAtMs", "555");
      if (i % 6 == 5) store.tag(k.kind, pk, tag_a);
      if (i % 10 == 2) store.tag(k.kind, pk, tag_b);
      if (i % 17 == 8) store.add_note(k.kind, id, "a needle in the note");
      if (i % 8 == 7) store.set_activity(k.kind, id, t, 300 + (i % 3) * 100, 1 + i % 4);
      if (i % 19 == 12) store.set_activity(k.kind, id, t + 2000, std::nullopt, 0);
      if (i % 12 == 10) store.add_group_member(k.kind, id, "cg-late", i);
      else if (i % 12 == 2) store.add_group_member(k.kind, id, "cg-early", i);
      else if (i % 15 == 14) store.add_group_member(k.kind, id, "cg-none", i);
      else if (i == 16 || i == 38) store.add_group_member(k.kind, id, fmt::format("legacy:{}:lg2", k.kind), i);
      else if (i == 39) store.add_group_member(k.kind, id, fmt::format("legacy:{}:lg4", k.kind), i);
    }
    // The only legacy record of lg4, archived, dates the content group of the same id early.
    const std::string lg4 = fmt::format("{}-lg4", k.kind);
    const std::string lg4_json = testing::legacy_group_json(k.marker, "lg4", 15);
    if (k.kind == "ocr")
      store.add_image({.id = lg4, .timestamp_ms = 90, .result = "lg4", .sort_key = 10, .archived_month = "2024-03",
                       .unknown_json = lg4_json});
    else if (k.kind == "paste")
      store.add_paste({.id = lg4, .text = "lg4", .modified_at_ms = 90, .archived_month = "2024-03",
                       .unknown_json = lg4_json});
    else
      store.add_path_ref({.id = lg4, .original_path = "/files/lg4", .created_at_ms = 90,
                          .archived_month = "2024-03", .unknown_json = lg4_json});
    // Record 27 and the member 28 are one unit; 33 is in a group whose id only resembles 27's key.
    const std::string record_group = fmt::format("record:{}", pks[27]);
    const std::string lookalike = fmt::format("record:0{}", pks[27]);
    for (const std::string& group : {record_group, lookalike})
      if (record_named_groups.insert(group).second) store.add_group(group, group == record_group ? 2000 : 2100);
    store.add_group_member(k.kind, fmt::format("{}-28", k.kind), record_group, 1);
    store.add_group_member(k.kind, fmt::format("{}-33", k.kind), lookalike, 1);
    // Members of a group that has no content_groups row: one unit without a group time.
    store.exec("PRAGMA foreign_keys=OFF");
    for (int i : {35, 36}) store.add_group_member(k.kind, fmt::format("{}-{:02d}", k.kind, i), "cg-missing", i);
    store.exec("PRAGMA foreign_keys=ON");
    for (int i : {2, 10, 3, 23, 40}) store.pin(k.history_pins, pks[i], 10 + i % 7);
    if (!k.favorite_pins.empty())
      for (int i : {1, 5, 9, 14}) store.pin(k.favorite_pins, pks[i], 20 + i);
    for (int i : {3, 24, 45}) store.pin(k.archive_pins, pks[i], i);
  }
  store.remove("paste_items", "paste-30");
}

Result<PinnedOrder, StorageError> read_order(SeedStore& store, bool by_windows, std::string_view kind,
                                             std::string_view scope, std::string_view stamp,
                                             const PageStatement& base) {
  auto conn = lock_read_connection(store.storage());
  if (!conn) return err(std::move(conn).error());
  return by_windows ? load_pinned_order_by_windows(**conn, kind, scope, stamp, base)
                    : load_pinned_order(**conn, kind, scope, stamp, base);
}

struct Case {
  std::string page_kind;
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tags;
  bool only_favorites = false;
  bool groups_only = false;
};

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
    if (!favourite_list) {
      out.push_back({k, std::nullopt, std::nullopt, true, false});
      out.push_back({k, std::nullopt, std::nullopt, false, true});
    }
  }
  return out;
}

Result<ActivePageQuery, StorageError> prepare(const Case& c, std::uint32_t limit) {
  if (c.page_kind.ends_with("favorite"))
    return prepare_active_page_query(c.page_kind, c.search, std::nullopt, std::nullopt, c.tags, std::nullopt, limit);
  return prepare_history_page_query(c.page_kind, c.search, c.tags, c.only_favorites, c.groups_only, std::nullopt,
                                    limit);
}

Result<PageStatement, StorageError> base_of(const ActivePageQuery& q, const PinnedFirstParams& params) {
  // The ordering's filter is the computed count statement, as the pinned-first page builds it.
  if (params.record_kind == "ocr") return ocr_page_sql(q, params.base_mode, SearchForm::KeyDriven, KeyForm::Computed);
  if (params.record_kind == "paste") return paste_page_sql(q, params.base_mode, SearchForm::KeyDriven, KeyForm::Computed);
  return path_ref_page_sql(q, params.base_mode, KeyForm::Computed);
}

TEST(PinnedOrderEquivalence, NumberingWhileReadingMatchesTheWindowStatementForEveryList) {
  SeedStore store;
  seed_mix(store);
  int non_trivial = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(fmt::format("{} search={} tags={} fav={} groups={}", c.page_kind, c.search.value_or("-"),
                             c.tags ? c.tags->size() : 0, c.only_favorites, c.groups_only));
    auto q = prepare(c, 10);
    ASSERT_TRUE(q) << q.error().debug();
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
  EXPECT_GT(non_trivial, 20);  // the filters leave lists worth comparing
}

TEST(PinnedOrderEquivalence, ArchiveOrderingsMatchTheWindowStatement) {
  SeedStore store;
  seed_mix(store);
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
    if (base.sql.find('?') != std::string::npos) base.params.emplace_back(std::string("2024-01"));
    auto fast = read_order(store, false, a.kind, "archive:2024-01", a.stamp, base);
    auto reference = read_order(store, true, a.kind, "archive:2024-01", a.stamp, base);
    ASSERT_TRUE(fast) << fast.error().debug();
    ASSERT_TRUE(reference) << reference.error().debug();
    EXPECT_FALSE(reference->empty());
    EXPECT_EQ(*fast, *reference);
  }
}

// Group times found by unit keys no listed record spells as a group: a content group named as a
// legacy group whose only legacy record is archived (the earlier time of both counts), a content
// group named "record:<key>" without members, and one only resembling such a key.
TEST(PinnedOrderEquivalence, GroupTimesOfUnitKeysThatNoListedRecordCarries) {
  SeedStore store;
  store.add_paste({.id = "member", .text = "m", .modified_at_ms = 100});
  store.add_paste({.id = "legacy", .text = "l", .modified_at_ms = 90, .archived_month = "2024-01",
                   .unknown_json = testing::legacy_group_json("recordGroup", "L", 15)});
  const std::int64_t named = store.add_paste({.id = "named", .text = "n", .modified_at_ms = 110});
  const std::int64_t lookalike = store.add_paste({.id = "lookalike", .text = "k", .modified_at_ms = 120});
  store.add_group("legacy:paste:L", 950);
  store.add_group_member("paste", "member", "legacy:paste:L");
  store.add_group(fmt::format("record:{}", named), 2000);
  store.add_group(fmt::format("record:0{}", lookalike), 3000);

  const PageStatement base{"SELECT count(*) FROM paste_items p WHERE p.archived_month IS NULL", {}};
  auto fast = read_order(store, false, "paste", "history", "p.modified_at_ms", base);
  auto reference = read_order(store, true, "paste", "history", "p.modified_at_ms", base);
  ASSERT_TRUE(fast) << fast.error().debug();
  ASSERT_TRUE(reference) << reference.error().debug();
  EXPECT_EQ(*fast, *reference);
  std::map<std::string, std::int64_t> stamps;
  for (const PinnedOrderRow& row : *fast) stamps[row.id] = row.stamp;
  EXPECT_EQ(stamps, (std::map<std::string, std::int64_t>{{"member", 100}, {"named", 2000}, {"lookalike", 120}}));
}

// A stamp expression giving NULL, real or text values: the same rows when group times raise every
// real stamp to an integer, else the same error as the first such row of the statement.
TEST(PinnedOrderEquivalence, StampsThatAreNoIntegersGiveTheWindowStatementsRowsOrError) {
  SeedStore store;
  seed_mix(store);
  const std::string late_members =
      "p.id IN (SELECT record_id FROM content_group_members WHERE group_id='cg-late')";
  struct Stamped {
    std::string_view kind, scope;
    std::string stamp;
    bool fails;
  };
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
    const PageStatement base{
        fmt::format("SELECT count(*) FROM {} p", s.kind == "paste" ? "paste_items" : "path_references"), {}};
    auto fast = read_order(store, false, s.kind, s.scope, s.stamp, base);
    auto reference = read_order(store, true, s.kind, s.scope, s.stamp, base);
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
  seed_mix(store);
  for (const Case& c : cases()) {
    for (std::uint32_t limit : {1u, 3u, 7u, 50u}) {
      SCOPED_TRACE(fmt::format("{} search={} tags={} fav={} groups={} limit={}", c.page_kind,
                               c.search.value_or("-"), c.tags ? c.tags->size() : 0, c.only_favorites,
                               c.groups_only, limit));
      auto q = prepare(c, limit);
      ASSERT_TRUE(q) << q.error().debug();
      auto params = pinned_first_params(c.page_kind);
      ASSERT_TRUE(params);
      auto base = base_of(*q, *params);
      ASSERT_TRUE(base);
      auto reference = read_order(store, true, params->record_kind, params->scope, params->sort_expression, *base);
      ASSERT_TRUE(reference) << reference.error().debug();

      std::optional<std::string> cursor;
      std::size_t at = 0;
      for (int guard = 0; guard < 200; ++guard) {
        auto page = build_pinned_first_page(*q, cursor, store.storage());
        ASSERT_TRUE(page) << page.error().debug();
        EXPECT_EQ(page->total, reference->size());
        const std::size_t expected = std::min<std::size_t>(limit, reference->size() - at);
        ASSERT_EQ(page->rows.size(), expected);
        std::map<std::string, std::int64_t> indices;
        for (std::size_t i = 0; i < expected; ++i) {
          EXPECT_EQ(page->rows[i], (*reference)[at + i]);
          indices[(*reference)[at + i].id] = (*reference)[at + i].display_index;
        }
        EXPECT_EQ(page->display_indices, indices);
        at += expected;
        EXPECT_EQ(page->next_cursor.has_value(), at < reference->size());
        if (!page->next_cursor) break;
        cursor = page->next_cursor;
      }
      EXPECT_EQ(at, reference->size());
    }
  }
}

}  // namespace
}  // namespace tova
