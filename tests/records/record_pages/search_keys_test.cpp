// Full-text searches of the paste lists read as a key set over the list keys: every page they give,
// walked or looked up, against the scanning statements that test each item of the list (the plain
// page's count and key rows, and the ordering of the whole searched list for pinned-first pages), on
// a store with pins (archived ones too), groups, restored items, equal times, archived items, notes,
// and texts and names that hold quotes, LIKE wildcards, CJK and letters LIKE does not fold.

#include "records/record_pages/search_keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/record_pages/page_cache.h"
#include "records/record_pages/paste_pages.h"
#include "records/record_pages/pinned_first.h"
#include "records/record_pages/pinned_keys.h"
#include "records/record_pages/pinned_order.h"
#include "records/record_pages/seed.h"
#include "records/record_pages/statements.h"

namespace tova {
namespace {

using testing::SeedStore;

// seed_pinned_mix (60 items, every 5th "needle text <i>", notes "a needle in the note") and items
// whose matches come from one source each, with the cases a search text can hold.
void seed_search_mix(SeedStore& store) {
  testing::seed_pinned_mix(store);
  struct Extra {
    testing::PasteSeed seed;
    bool pinned = false;
  };
  const std::vector<Extra> extras = {
      {{.id = "needle-id-1", .text = "nothing to see", .modified_at_ms = 400}},
      {{.id = "np-name", .text = "x", .modified_at_ms = 401, .filename = "NEEDLE-file.txt"}},
      // The name index folds Ä to ä; the LIKE test of the list does not, so "äpfel" must not match.
      {{.id = "np-umlaut", .text = "apples", .modified_at_ms = 402, .filename = "ÄPFEL-list.txt"}},
      {{.id = "np-cjk", .text = "猫咪很可爱，needle 在这里", .modified_at_ms = 403}, true},
      {{.id = "np-cjk-archived", .text = "猫咪很乖", .modified_at_ms = 404, .archived_month = "2024-02"}, true},
      {{.id = "np-special", .text = R"(say "hi" to 50%_off and x\y)", .modified_at_ms = 405}},
      {{.id = "np-special-2", .text = "say hi to 50 off and xy", .modified_at_ms = 405}},
      {{.id = "np-wild", .text = "plain", .modified_at_ms = 406, .filename = "50%_off.txt"}},
      {{.id = "np-restored", .text = "needle restored", .modified_at_ms = 5}},
      {{.id = "np-tie-a", .text = "needle tie", .modified_at_ms = 407}},
      {{.id = "np-tie-b", .text = "needle tie", .modified_at_ms = 407}},
      {{.id = "np-old-archived", .text = "needle archived", .modified_at_ms = 408, .archived_month = "2024-01"}},
  };
  std::int64_t position = 30;
  for (const Extra& e : extras) {
    const std::int64_t pk = store.add_paste(e.seed);
    if (e.pinned) store.pin("paste_pins", pk, position++);
  }
  store.set_activity("paste", "np-restored", 5, 2'000'000, 9);
  store.add_note("paste", "np-special-2", R"(a note: say "hi")");
  store.add_group("cg-search", 300);
  store.add_group_member("paste", "np-tie-a", "cg-search", 0);
  store.add_group_member("paste", "np-name", "cg-search", 1);
}

// Texts of each class: few and many matches, two words, names and ids only, notes, quotes, LIKE
// wildcards and escapes, CJK, letters of another case, and none at all.
const std::vector<std::string> kSearches = {"needle", "restored", "needle text 1", "needle tie", "nee", "eed", "NEEDLE", "ast",
                                            "paste", "zzqqxx", R"(say "hi")", "50%_off", R"(x\y)", "猫咪很",
                                            "äpfel", "file.txt", "txt", "in the note"};

const MatchRead kReads[] = {MatchRead::Cheapest, MatchRead::Lookup, MatchRead::Walk,
                            MatchRead::WalkLookingUpArchived};

std::string read_name(MatchRead r) {
  switch (r) {
    case MatchRead::Cheapest: return "cheapest";
    case MatchRead::Lookup: return "lookup";
    case MatchRead::Walk: return "walk";
    case MatchRead::WalkLookingUpArchived: return "walk+lookup-archived";
  }
  return "?";
}

ActivePageQuery search_query(std::string_view kind, const std::string& search, std::uint32_t limit) {
  auto q = prepare_history_page_query(kind, search, std::nullopt, false, false, std::nullopt, limit);
  EXPECT_TRUE(q) << q.error().display();
  return q ? *q : ActivePageQuery{};
}

class PasteSearchKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new SeedStore();
    seed_search_mix(*store_);
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static SeedStore* store_;
};
SeedStore* PasteSearchKeys::store_ = nullptr;

// The plain page: count and every page after every cursor, as the scanning count and key-row
// statements of the list give them.
TEST_F(PasteSearchKeys, PlainPagesAreThoseOfTheScanningStatements) {
  SeedStore& store = *store_;
  std::size_t nonempty = 0;
  for (const std::string& search : kSearches) {
    for (const MatchRead read : kReads) {
      for (const std::uint32_t limit : {1u, 4u, 50u}) {
        SCOPED_TRACE(fmt::format("search {} read {} limit {}", search, read_name(read), limit));
        ActivePageQuery q = search_query("paste", search, limit);
        std::size_t pages = 0;
        for (;;) {
          auto reference = plain_paste_statements(q, SearchForm::IndexScan, KeyForm::Computed);
          ASSERT_TRUE(reference) << reference.error().display();
          auto expected = read_page_keys(store.storage(), reference->count, reference->rows, "count");
          auto got = read_plain_paste_search_keys(store.storage(), q, read);
          ASSERT_TRUE(expected && got) << (got ? expected.error().display() : got.error().display());
          EXPECT_EQ(got->total, expected->total);
          ASSERT_EQ(got->rows, expected->rows);
          if (!got->rows.empty()) ++nonempty;
          if (got->rows.size() <= limit) break;
          const PageKeyRow& last = got->rows[limit - 1];
          q.cursor = ActiveCursorPosition{last.sort_value, last.primary_key};
          ASSERT_LT(++pages, 200u);
        }
      }
    }
  }
  EXPECT_GT(nonempty, 100u);
}

// The pinned-first pages of the active list, archived items included or not: the slices, totals,
// cursors' continuations and display numbers of the ordering of the whole searched list.
TEST_F(PasteSearchKeys, PinnedPagesAreSlicesOfTheWholeOrdering) {
  SeedStore& store = *store_;
  std::size_t compared = 0;
  for (const std::string_view kind : {page_kind::kPaste, page_kind::kPasteAll}) {
    for (const std::string& search : kSearches) {
      const ActivePageQuery q = search_query(kind, search, 1000);
      auto base = paste_page_sql(q, PageStatementMode::HistoryCount, SearchForm::IndexScan, KeyForm::Computed);
      ASSERT_TRUE(base) << base.error().display();
      PinnedOrder reference;
      {
        auto guard = lock_read_connection(store.storage());
        ASSERT_TRUE(guard);
        auto order = load_pinned_order(**guard, "paste", "history", "p.modified_at_ms", *base);
        ASSERT_TRUE(order) << order.error().display();
        reference = std::move(*order);
      }
      const auto list = keyed_search_pinned_list(q);
      ASSERT_TRUE(list) << kind << " " << search;
      const std::string pinned_query = fmt::format("pins-v4:history:{}", q.query_hash);
      for (const MatchRead read : kReads) {
        for (const std::uint32_t limit : {1u, 3u, 50u}) {
          SCOPED_TRACE(fmt::format("{} search {} read {} limit {}", kind, search, read_name(read), limit));
          std::vector<PinnedOrderRow> rows;
          std::optional<PinnedCursor> after;
          for (std::size_t pages = 0;; ++pages) {
            ASSERT_LT(pages, 200u);
            auto page = keyed_search_pinned_page(store.storage(), *list, search, after, limit, pinned_query, read);
            ASSERT_TRUE(page) << page.error().display();
            ASSERT_TRUE(*page);
            EXPECT_EQ((*page)->total, reference.size());
            for (const auto& row : (*page)->rows) {
              ASSERT_TRUE((*page)->display_indices.contains(row.id));
              EXPECT_EQ((*page)->display_indices.at(row.id), row.display_index);
            }
            rows.insert(rows.end(), (*page)->rows.begin(), (*page)->rows.end());
            if (!(*page)->next_cursor) break;
            const PinnedOrderRow& last = rows.back();
            after = PinnedCursor{pinned_query, last.pin_position, last.stamp, last.restoration, last.pk};
            // Every other page starts with an empty cache, the others count on from the cache.
            if (pages % 2 == 1) lock_record_page_cache(store.storage()).value()->entries.clear();
          }
          ASSERT_EQ(rows, reference);
          ++compared;
        }
      }
      // The page body reaches the same first page.
      auto first = build_pinned_first_page(search_query(kind, search, 50), std::nullopt, store.storage());
      ASSERT_TRUE(first) << first.error().display();
      const std::vector<PinnedOrderRow> head(reference.begin(),
                                             reference.begin() + std::min<std::size_t>(50, reference.size()));
      EXPECT_EQ(first->rows, head) << kind << " " << search;
      EXPECT_EQ(first->total, reference.size());
    }
  }
  EXPECT_EQ(compared, 2 * kSearches.size() * 4 * 3);
}

// The key set holds exactly the items of the three sources; the name index only proposes.
TEST_F(PasteSearchKeys, MatchSourcesAndTheNameTest) {
  SeedStore& store = *store_;
  auto guard = lock_read_connection(store.storage());
  ASSERT_TRUE(guard);
  const auto pk_of = [&](const std::string& id) {
    return store.query_i64("SELECT item_pk FROM paste_items WHERE id = ?1", {db::SqlValue(id)});
  };
  const auto matches = [&](const std::string& search) {
    auto m = read_paste_search_matches(**guard, search);
    EXPECT_TRUE(m);
    return m ? *m : MatchedKeys{};
  };
  EXPECT_TRUE(matches("needle").contains(pk_of("needle-id-1")));  // by id
  EXPECT_TRUE(matches("needle").contains(pk_of("np-name")));      // by file name, another case
  EXPECT_FALSE(matches("äpfel").contains(pk_of("np-umlaut")));    // LIKE does not fold Ä
  EXPECT_TRUE(matches("ÄPFEL").contains(pk_of("np-umlaut")));
  EXPECT_TRUE(matches(R"(say "hi")").contains(pk_of("np-special-2")));  // by note
  EXPECT_FALSE(matches("50%_off").contains(pk_of("np-special-2")));      // wildcards are letters
  EXPECT_TRUE(matches("50%_off").contains(pk_of("np-wild")));
  EXPECT_EQ(matches("zzqqxx").size(), 0u);
}

TEST(MatchedKeys, MembershipDenseAndSparse) {
  const MatchedKeys dense({5, 3, 3, 64, 65, 200});
  EXPECT_EQ(dense.size(), 5u);
  for (const std::int64_t k : {3, 5, 64, 65, 200}) EXPECT_TRUE(dense.contains(k)) << k;
  for (const std::int64_t k : {0, 2, 4, 63, 66, 201, -1}) EXPECT_FALSE(dense.contains(k)) << k;
  const MatchedKeys sparse({1, std::int64_t{1} << 40, (std::int64_t{1} << 40) + 1});
  EXPECT_TRUE(sparse.contains(std::int64_t{1} << 40));
  EXPECT_FALSE(sparse.contains(2));
  EXPECT_FALSE(MatchedKeys{}.contains(1));
}

}  // namespace
}  // namespace tova
