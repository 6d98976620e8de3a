// The content browser's pages and counts read through the list keys answer what the computed
// statements answer: every page of every query mode in every scope on a library with all the traits
// the listing orders and filters by, pages after cursors of every form, and the page after a cursor
// when the library changed in between.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json.h"
#include "library_seed.h"
#include "records/content_browser/query.h"
#include "records/content_browser/query_keys.h"
#include "records/content_browser/query_page.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

ContentQuery parsed_query(const std::string& text) {
  auto q = json::decode_text<ContentQuery>(text);
  EXPECT_TRUE(q) << text;
  return q ? *q : ContentQuery{};
}

struct PageText {
  std::string text;
  std::optional<std::string> next_cursor;
};

PageText read_page(SeedStore& store, const ContentQuery& query, KeyForm keys) {
  auto page = query_content_page(store.storage(), query, keys);
  if (!page) return {"error: " + page.error().display(), std::nullopt};
  return {json::encode_text(*page), page->next_cursor};
}

std::string page_text(SeedStore& store, const ContentQuery& query, KeyForm keys) {
  return read_page(store, query, keys).text;
}

// Every page of `query_text`, both ways, compared whole; the next page follows the cursor.
void expect_same_pages(SeedStore& store, const std::string& query_text) {
  ContentQuery query = parsed_query(query_text);
  for (int page = 0; page < 100; ++page) {
    const PageText keyed = read_page(store, query, KeyForm::ListKeys);
    ASSERT_EQ(keyed.text, page_text(store, query, KeyForm::Computed)) << query_text << " page " << page;
    if (!keyed.next_cursor) return;
    query.cursor = keyed.next_cursor;
  }
  ADD_FAILURE() << query_text << ": no last page";
}

// The query modes, each a set of keys to join with a scope.
const char* const kModes[] = {
    "",
    R"("kind":"ocr")",
    R"("kind":"paste")",
    R"("kind":"path_ref")",
    R"("onlyFavorites":true)",
    R"("groupsOnly":true)",
    R"("groupsOnly":true,"kind":"paste","onlyFavorites":true)",
    R"("ungroupedOnly":true)",
    R"("ungroupedOnly":true,"kind":"ocr","onlyFavorites":true)",
    R"("month":"2024-02")",
    R"("month":"2024-01","kind":"path_ref","groupsOnly":true)",
    R"("month":"2024-02","startTimestamp":1004,"ungroupedOnly":true)",
    R"("startTimestamp":1005)",
    R"("endTimestamp":1008)",
    R"("startTimestamp":1003,"endTimestamp":1010,"onlyFavorites":true)",
    R"("startTimestamp":1100,"ungroupedOnly":true)",
    R"("startTimestamp":5000,"endTimestamp":5020)",
    R"("startTimestamp":1012,"endTimestamp":1004)",
    R"("tagIds":["t1"])",
    R"("tagIds":["t2"],"kind":"ocr")",
    R"("tagIds":["t1"],"kind":"paste","onlyFavorites":true)",
    R"("tagIds":["t2"],"groupsOnly":true)",
    R"("tagIds":["t1"],"ungroupedOnly":true,"kind":"ocr")",
    R"("tagIds":["t2"],"ungroupedOnly":true,"onlyFavorites":true)",
    R"("tagIds":["t1","t2","t1"],"kind":"path_ref")",
    R"("tagIds":["t2"],"startTimestamp":1005,"endTimestamp":1016)",
    R"("tagIds":["t1","t2"],"startTimestamp":1010,"ungroupedOnly":true)",
    R"("tagIds":["no-such-tag","t2"],"onlyFavorites":true)",
    R"("tagIds":["no-such-tag"])",
    R"("tagIds":["t1","system:note"])",
    R"("tagIds":["t2","system:archive","t1"])",
    R"("tagIds":["a","b","c","d","e","f","g","h","t1"])",
    R"("tagIds":["t1","t2"],"ungroupedOnly":true)",
    R"("tagIds":["t2","system:private"],"groupsOnly":true)",
    R"("tagIds":["t1","system:recollected"],"startTimestamp":1003,"endTimestamp":1010,"onlyFavorites":true)",
    R"("tagIds":["system:note"])",
    R"("tagIds":["system:group","t2"])",
    R"("tagIds":["system:archive"],"kind":"paste")",
    R"("tagIds":["system:clipboard","system:private"])",
    R"("tagIds":["system:recollected"])",
    R"("tagIds":["system:paste-versions","system:ai-cleanup","system:sync","system:transfer"])",
    R"("search":"world")",
    R"("search":" wo ")",
    R"("search":"alpha beta")",
    R"("search":"HOLIDAY")",
    R"("search":"note on")",
    R"("search":"50%_")",
    R"("search":"report /docs")",
    R"("search":"legacy 1","groupsOnly":true)",
    R"("search":"world","tagIds":["t1"],"startTimestamp":1002)",
};

// The keyed page statement of a query, first without a cursor and then after one, each handed to
// `check` with whether it was the one after the cursor.
template <typename Check>
void for_each_keyed_page(const char* text, Check check) {
  const ContentQuery query = parsed_query(text);
  const ContentCursor cursor{content_query_fingerprint(query), 1010, "record:paste:p3",
                             std::numeric_limits<std::int64_t>::max(), 1};
  for (const auto& after : {std::optional<ContentCursor>(), std::optional<ContentCursor>(cursor)}) {
    auto page = keyed_content_page_sql(query, after);
    ASSERT_TRUE(page.ok()) << text;
    check(*page, after.has_value());
  }
}

class ContentKeysTest : public ::testing::Test {
 protected:
  void SetUp() override { seed_content_library(store); }
  SeedStore store;
};

TEST_F(ContentKeysTest, EveryPageOfEveryModeInEveryScope) {
  for (const char* scope : {"history", "archive", "all", "favorites"}) {
    for (const char* mode : kModes) {
      const std::string text = fmt::format(R"({{"scope":"{}","limit":12{}{}}})", scope, *mode ? "," : "", mode);
      SCOPED_TRACE(text);
      expect_same_pages(store, text);
    }
  }
}

// A cursor names a place in the unit order, whether or not a unit is there: of any unit key form,
// any time, restoration and pin rank.
TEST_F(ContentKeysTest, PagesAfterCursorsOfEveryForm) {
  const std::int64_t unpinned = std::numeric_limits<std::int64_t>::max();
  const char* keys[] = {"record:ocr:i1",     "record:paste:p20", "record:path_ref:f3", "record:pat", "record:paste",
                        "legacy:paste:lg1", "content:aaaa",     "",                   "zzz"};
  for (const char* query_text :
       {R"({"limit":4})", R"({"scope":"favorites","limit":4})", R"({"scope":"archive","limit":4})",
        R"({"scope":"all","tagIds":["t1","t2"],"limit":4})", R"({"scope":"favorites","tagIds":["t1"],"limit":4})",
        R"({"scope":"all","onlyFavorites":true,"limit":4})", R"({"scope":"all","startTimestamp":1004,"limit":4})"}) {
    ContentQuery query = parsed_query(query_text);
    const std::string fingerprint = content_query_fingerprint(query);
    for (const char* key : keys) {
      for (const std::int64_t time : {std::int64_t{1005}, std::int64_t{5000}}) {
        for (const std::int64_t restoration : {std::int64_t{0}, std::int64_t{2}}) {
          for (const std::int64_t pin : {unpinned, std::int64_t{-5}}) {
            query.cursor = encode_content_cursor(ContentCursor{fingerprint, time, key, pin, restoration});
            EXPECT_EQ(page_text(store, query, KeyForm::ListKeys), page_text(store, query, KeyForm::Computed))
                << query_text << " after " << key << " " << time << " " << restoration << " " << pin;
          }
        }
      }
    }
  }
}

// The page after a cursor when records changed between the two pages: both ways continue from the
// same place onto the changed library.
TEST_F(ContentKeysTest, ThePageAfterAWrite) {
  const char* queries[] = {R"({"limit":6})", R"({"scope":"favorites","limit":3})",
                           R"({"scope":"all","ungroupedOnly":true,"limit":6})", R"({"tagIds":["t1"],"limit":4})",
                           R"({"search":"world","limit":5})", R"({"scope":"archive","limit":3})",
                           R"({"tagIds":["t1","t2"],"limit":5})", R"({"scope":"favorites","tagIds":["t1"],"limit":2})",
                           R"({"scope":"all","tagIds":["t2"],"onlyFavorites":true,"limit":2})"};
  std::vector<ContentQuery> next;
  for (const char* text : queries) {
    ContentQuery q = parsed_query(text);
    auto first = query_content_page(store.storage(), q);
    ASSERT_TRUE(first && first->next_cursor) << text;
    q.cursor = first->next_cursor;
    next.push_back(q);
  }
  store.set_unknown_member("paste_items", "p21", "favoriteAtMs", "9999");
  store.set_unknown_member("ocr_records", "i4", "favoriteAtMs", "1");
  store.archive("path_references", "f22", "2024-03");
  store.unarchive("ocr_records", "i10");
  store.set_activity("paste", "p23", 1, 1010, 30);
  store.pin("history_pins", store.query_i64("SELECT record_pk FROM ocr_records WHERE id='i17'"), 40);
  store.add_group_member("path_ref", "f29", "content:aaaa", 99);
  store.add_paste(
      {.id = "p-late", .text = "late world", .modified_at_ms = 1007, .unknown_json = R"({"favoriteAtMs":5000})"});
  store.exec("UPDATE ocr_records SET deleted_at_ms=5 WHERE id='i8'");
  // Tags given and taken between the pages.
  const auto user = store.query_i64("SELECT tag_pk FROM tags WHERE id='t1'");
  store.tag("paste", store.query_i64("SELECT item_pk FROM paste_items WHERE id='p-late'"), user);
  store.tag("ocr", store.query_i64("SELECT record_pk FROM ocr_records WHERE id='i4'"), user);
  store.exec("DELETE FROM paste_item_tags WHERE item_pk=(SELECT item_pk FROM paste_items WHERE id='q3')");
  store.exec("DELETE FROM ocr_record_tags WHERE record_pk=(SELECT record_pk FROM ocr_records WHERE id='i30')");
  for (std::size_t i = 0; i < next.size(); ++i)
    EXPECT_EQ(page_text(store, next[i], KeyForm::ListKeys), page_text(store, next[i], KeyForm::Computed))
        << queries[i];
}

// A page of several stored tags counts each record once, whichever tags it carries and in
// whatever order the tags are named: tags that share some records, one that holds only records of
// another, two that hold the same records (as large in every scope), one only on archived and
// soft-deleted records, one on none; every page of each, of three units and of twelve.
TEST_F(ContentKeysTest, PagesOfSeveralTagsCountEachRecordOnce) {
  const char* tables[] = {"ocr_record_tags", "paste_item_tags", "path_reference_tags"};
  const char* keys[] = {"record_pk", "item_pk", "path_ref_pk"};
  const char* records[] = {"ocr_records", "paste_items", "path_references"};
  const auto t1 = store.query_i64("SELECT tag_pk FROM tags WHERE id='t1'");
  const auto t2 = store.query_i64("SELECT tag_pk FROM tags WHERE id='t2'");
  const auto within = store.add_tag("within", "within");
  const auto twin = store.add_tag("twin", "twin");
  const auto aside = store.add_tag("aside", "aside");
  store.add_tag("empty", "empty");
  for (int k = 0; k < 3; ++k) {
    store.exec(fmt::format("INSERT INTO {0}({1},tag_pk) SELECT {1},?1 FROM {0} WHERE tag_pk=?2 AND {1}%2=0", tables[k],
                           keys[k]),
               {within, t1});
    store.exec(fmt::format("INSERT INTO {0}({1},tag_pk) SELECT {1},?1 FROM {0} WHERE tag_pk=?2", tables[k], keys[k]),
               {twin, t2});
    store.exec(fmt::format("INSERT INTO {0}({1},tag_pk) SELECT {1},?1 FROM {2} WHERE archived_month IS NOT NULL{3}",
                           tables[k], keys[k], records[k], k == 0 ? " OR deleted_at_ms IS NOT NULL" : ""),
               {aside});
  }
  const char* tag_sets[] = {
      R"(["t1","t2"])",     R"(["t2","t1"])",          R"(["within","t1"])",
      R"(["twin","t2"])",   R"(["t2","twin","t1"])",   R"(["aside","t2"])",
      R"(["empty","t1"])",  R"(["system:private","t1","within"])", R"(["no-such-tag","twin","t2"])",
  };
  const char* modes[] = {R"("limit":12)", R"("limit":3)", R"("limit":12,"onlyFavorites":true)",
                         R"("limit":12,"kind":"ocr")", R"("limit":12,"startTimestamp":1004,"endTimestamp":1012)",
                         R"("limit":12,"ungroupedOnly":true,"startTimestamp":1008)"};
  for (const char* scope : {"history", "archive", "all", "favorites"}) {
    for (const char* tags : tag_sets) {
      for (const char* mode : modes) {
        const std::string text = fmt::format(R"({{"scope":"{}","tagIds":{},{}}})", scope, tags, mode);
        SCOPED_TRACE(text);
        expect_same_pages(store, text);
      }
    }
  }
}

// A page of stored tags reads each tag's rows from its place in unit order, and the records only
// for the rows it keeps: no statement of it scans a table or an index from its start.
TEST_F(ContentKeysTest, TagPagesWalkEachTagsRowsFromTheCursor) {
  auto guard = lock_read_connection(store.storage());
  ASSERT_TRUE(guard.ok());
  for (const char* text :
       {R"({"tagIds":["t1"],"limit":5})", R"({"scope":"favorites","tagIds":["t1","t2"],"limit":5})",
        R"({"scope":"all","onlyFavorites":true,"tagIds":["t2"],"ungroupedOnly":true,"limit":5})",
        R"({"scope":"archive","tagIds":["t1","t2"],"limit":5})",
        R"({"tagIds":["t2"],"startTimestamp":1003,"endTimestamp":1012,"limit":5})"}) {
    for_each_keyed_page(text, [&](const auto& page, bool) {
      auto plan = (**guard).prepare("EXPLAIN QUERY PLAN " + page.sql);
      ASSERT_TRUE(plan.ok()) << page.sql;
      ASSERT_TRUE(plan->bind_all(page.params).ok());
      std::string lines;
      bool walked = false;
      for (;;) {
        auto more = plan->step();
        ASSERT_TRUE(more.ok());
        if (!*more) break;
        const std::string detail = plan->column_text(3);
        lines += detail + "\n";
        walked = walked || detail.find(" INDEX idx_record_list_tags_") != std::string::npos;
        for (const char* table : {"record_list_tags", "record_list_keys", "ocr_records", "paste_items",
                                  "path_references", "ocr_record_tags", "paste_item_tags", "path_reference_tags"})
          EXPECT_FALSE(detail.starts_with("SCAN") && detail.find(table) != std::string::npos) << text << "\n" << detail;
      }
      EXPECT_TRUE(walked) << text << "\n" << lines;
    });
  }
}

// A page's statement is kept between calls with the same form: the values bound to it on the next
// call (a cursor, tags) must not make SQLite compile it again, as a page size bound to a LIMIT does.
TEST_F(ContentKeysTest, PageStatementsKeepTheirCompiledFormAcrossCalls) {
  auto guard = lock_read_connection(store.storage());
  ASSERT_TRUE(guard.ok());
  for (const char* text :
       {R"({"limit":5})", R"({"tagIds":["t1"],"limit":5})", R"({"tagIds":["t1","t2"],"limit":5})",
        R"({"scope":"all","tagIds":["t2"],"startTimestamp":1003,"limit":5})", R"({"scope":"favorites","limit":5})",
        R"({"scope":"archive","month":"2024-02","limit":5})"}) {
    for_each_keyed_page(text, [&](const auto& page, bool after_cursor) {
      auto statement = (**guard).prepare(page.sql);
      ASSERT_TRUE(statement.ok()) << page.sql;
      for (int call = 0; call < 3; ++call) {
        ASSERT_TRUE(statement->bind_all(page.params).ok());
        for (;;) {
          auto more = statement->step();
          ASSERT_TRUE(more.ok()) << text;
          if (!*more) break;
        }
        sqlite3_reset(statement->handle());
        sqlite3_clear_bindings(statement->handle());
      }
      EXPECT_EQ(sqlite3_stmt_status(statement->handle(), SQLITE_STMTSTATUS_REPREPARE, 0), 0)
          << text << (after_cursor ? " after a cursor" : "");
    });
  }
}

}  // namespace
}  // namespace tova::testing
