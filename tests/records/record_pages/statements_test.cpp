// Page statements: their texts and parameter order, that every one of them prepares against the
// real schema (index hints included), and what they select on a seeded store. Also the tag-id
// filter's normalisation and its predicate.

#include "records/record_pages/statements.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "records/record_pages/active_history.h"
#include "records/record_pages/favorite_history.h"
#include "records/record_pages/paste_pages.h"
#include "records/record_pages/seed.h"
#include "records/record_pages/tag_filter.h"
#include "storage/schema.h"

namespace tova {
namespace {

using db::SqlValue;
using testing::SeedStore;
using Mode = PageStatementMode;
using Rows = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

// Collapses the layout of a statement, so a test can spell the expected text on plain lines
// however the builder breaks or indents its own.
std::string norm(std::string_view sql) { return normalize_sql_whitespace(sql); }

// Builds the plainest query of a kind: no cursor, tags or switches. The limit of 100 is why the
// key-row statements below expect 101 as their last parameter: one row more than a page is
// fetched. A test that needs another trait sets it on the returned value.
ActivePageQuery query(std::string kind, std::optional<std::string> search = std::nullopt) {
  ActivePageQuery q;
  q.kind = std::move(kind);
  q.search = std::move(search);
  q.query_hash = std::string(64, '0');
  q.limit = 100;
  return q;
}

// Picks the builder by the start of the kind text, so "paste", "paste_all" and "paste_favorite" go
// one way and the three path kinds another. What is left, "favorite" included, is an image list.
// `form` isn't handed to the path builder, which takes no search form, so for path kinds both
// forms give the same statement.
Result<PageStatement, StorageError> build(const ActivePageQuery& q, Mode mode,
                                          SearchForm form = SearchForm::KeyDriven, KeyForm keys = KeyForm::Computed) {
  if (q.kind.rfind("paste", 0) == 0) return paste_page_sql(q, mode, form, keys);
  if (q.kind.rfind("path", 0) == 0) return path_ref_page_sql(q, mode, keys);
  return ocr_page_sql(q, mode, form, keys);
}

// Prepares the text and binds the parameters in their order, passing on the error of whichever
// step fails. The statement belongs to `conn`, so callers keep the connection's guard alive as
// long as they use it.
Result<db::Statement, StorageError> prepare_bound(const db::Connection& conn, const PageStatement& st) {
  auto stmt = conn.prepare(st.sql);
  if (!stmt) return stmt;
  if (auto b = stmt->bind_all(st.params); !b) return err(std::move(b).error());
  return stmt;
}

// Reads the three columns of a key-row statement: id, sort value, integer key. The guard is
// declared before the statement, so the statement is destroyed before the connection is given
// back. Checks are EXPECT because a fatal ASSERT can't be used in a function that returns a value.
Rows run_rows(SeedStore& store, const PageStatement& st) {
  auto guard = lock_read_connection(store.storage());
  EXPECT_TRUE(guard.ok());
  auto stmt = prepare_bound(**guard, st);
  EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().debug()) << "\n" << st.sql;
  Rows rows;
  if (!stmt.ok()) return rows;
  // A failed step ends the loop just as the last row does; going on would spin on the same error.
  // The rows read so far are still returned, and the EXPECT has already marked the test as failed.
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error().debug());
    if (!row.ok() || !*row) break;
    rows.emplace_back(stmt->column_text(0), stmt->column_int64(1), stmt->column_int64(2));
  }
  return rows;
}

// Runs the default forms, key-driven search and computed keys, and keeps the ids in list order. Up
// to `limit` + 1 ids come back, because the look-ahead row isn't cut off here.
std::vector<std::string> run_ids(SeedStore& store, const ActivePageQuery& q) {
  auto st = build(q, Mode::KeyRows);
  EXPECT_TRUE(st.ok());
  std::vector<std::string> ids;
  if (!st.ok()) return ids;
  for (const auto& row : run_rows(store, *st)) ids.push_back(std::get<0>(row));
  return ids;
}

// Returns -1 when the statement can't be built, a value no count can have, so the caller's
// comparison fails as well.
std::int64_t run_count(SeedStore& store, const ActivePageQuery& q, Mode mode) {
  auto st = build(q, mode);
  EXPECT_TRUE(st.ok());
  if (!st.ok()) return -1;
  return store.query_i64(st->sql, st->params);
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". The needle must not be empty, or it would be found at every position.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A trigram index can't answer a search of fewer than three characters, so the length has to be
// counted in Unicode scalar values. "中文" is six bytes but two characters, and "a" with the emoji
// is five bytes or three UTF-16 units but again two characters; both stay with the substring
// tests.
TEST(PageSearchClass, CountsScalarValuesAndQuotesPhrases) {
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"ab", false}, {"中文", false}, {"abc", true}, {"中文字", true}, {"a\xF0\x9F\x98\x80", false},
  };
  for (const auto& [search, full_text] : cases) EXPECT_EQ(uses_full_text_search(search), full_text) << search;
  // An FTS5 phrase stands in double quotes and doubles a quote inside it, so the operators and
  // punctuation a user types are read as plain text, not as query syntax.
  EXPECT_EQ(full_text_phrase("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(full_text_phrase("abc"), "\"abc\"");
}

// Pins the exact text and parameter order of the image statements. The placeholders carry no
// numbers, so a clause moved in the text without moving its value would bind the wrong value and
// still prepare.
TEST(OcrPageSql, TextsAndParameters) {
  auto short_search = query("ocr", "ab");
  // The cursor is the position of the last row already shown. The row value test (sort_key,
  // record_pk) < (5, 9) keeps key 4 with any primary key, and key 5 with primary keys up to 8, so
  // ties are neither repeated nor skipped.
  short_search.cursor = ActiveCursorPosition{5, 9};
  short_search.limit = 200;
  auto st = ocr_page_sql(short_search, Mode::KeyRows);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(norm(st->sql),
            "SELECT r.id, r.sort_key, r.record_pk FROM ocr_records r INDEXED BY idx_ocr_active_time WHERE "
            "r.archived_month IS NULL AND r.deleted_at_ms IS NULL AND (instr(lower(r.result), lower(?)) > 0 OR "
            "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='ocr' AND n.record_id=r.id AND "
            "instr(lower(n.content), lower(?)) > 0)) AND (r.sort_key, r.record_pk) < (?, ?) ORDER BY r.sort_key "
            "DESC, r.record_pk DESC LIMIT ?");
  // The search is bound twice, for the record's text and for its note, then come the two cursor
  // values and the limit of 200 plus the look-ahead row.
  EXPECT_EQ(st->params, (std::vector<SqlValue>{SqlValue("ab"), SqlValue("ab"), SqlValue(std::int64_t{5}),
                                               SqlValue(std::int64_t{9}), SqlValue(std::int64_t{201})}));

  // "ocr_all" scanned: no hint, the IN form; a count ignores the cursor.
  auto all = query("ocr_all", "say \"hi\"");
  all.cursor = ActiveCursorPosition{5, 9};
  st = ocr_page_sql(all, Mode::Count, SearchForm::IndexScan);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(norm(st->sql),
            "SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL AND r.record_pk IN ( SELECT rowid FROM "
            "ocr_records_fts WHERE ocr_records_fts MATCH ? UNION SELECT noted.record_pk FROM record_notes n CROSS "
            "JOIN ocr_records noted ON noted.id = n.record_id WHERE n.kind='ocr' AND instr(lower(n.content), "
            "lower(?)) > 0 )");
  // The two values differ on purpose: MATCH gets the quoted phrase, while the note test looks for
  // the text as typed. Swapped, the note test would look for the added quotes too.
  EXPECT_EQ(st->params, (std::vector<SqlValue>{SqlValue("\"say \"\"hi\"\"\""), SqlValue("say \"hi\"")}));

  // Driven by the matching keys, read first and joined in that order, with the same parameters.
  st = ocr_page_sql(all, Mode::Count);
  ASSERT_TRUE(st.ok());
  // The UNION matters more here than in the IN form. The matches are joined, so a record found
  // both by its text and by its note would be counted twice if the two halves were simply put
  // together.
  EXPECT_EQ(norm(st->sql),
            "SELECT count(*) FROM ( SELECT rowid AS matched_pk FROM ocr_records_fts WHERE ocr_records_fts MATCH ? "
            "UNION SELECT noted.record_pk FROM record_notes n CROSS JOIN ocr_records noted ON noted.id = "
            "n.record_id WHERE n.kind='ocr' AND instr(lower(n.content), lower(?)) > 0 ) hit CROSS JOIN "
            "ocr_records r ON r.record_pk = hit.matched_pk WHERE r.deleted_at_ms IS NULL");
  EXPECT_EQ(st->params, (std::vector<SqlValue>{SqlValue("\"say \"\"hi\"\"\""), SqlValue("say \"hi\"")}));
  // The live list driven by its matches has no index hint: it starts from the hits, drops deleted
  // and archived rows and then sorts what is left. The cost follows the number of matches, not the
  // length of the list.
  st = ocr_page_sql(query("ocr", "say \"hi\""), Mode::KeyRows);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(norm(st->sql),
            "SELECT r.id, r.sort_key, r.record_pk FROM ( SELECT rowid AS matched_pk FROM ocr_records_fts WHERE "
            "ocr_records_fts MATCH ? UNION SELECT noted.record_pk FROM record_notes n CROSS JOIN ocr_records noted "
            "ON noted.id = n.record_id WHERE n.kind='ocr' AND instr(lower(n.content), lower(?)) > 0 ) hit CROSS "
            "JOIN ocr_records r ON r.record_pk = hit.matched_pk WHERE r.deleted_at_ms IS NULL AND r.archived_month "
            "IS NULL ORDER BY r.sort_key DESC, r.record_pk DESC LIMIT ?");
  // The scanning form of the live list keeps its time index.
  st = ocr_page_sql(query("ocr", "say \"hi\""), Mode::KeyRows, SearchForm::IndexScan);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(norm(st->sql),
            "SELECT r.id, r.sort_key, r.record_pk FROM ocr_records r INDEXED BY idx_ocr_active_time WHERE "
            "r.archived_month IS NULL AND r.deleted_at_ms IS NULL AND (r.record_pk IN (SELECT rowid FROM "
            "ocr_records_fts WHERE ocr_records_fts MATCH ?) OR EXISTS(SELECT 1 FROM record_notes n WHERE "
            "n.kind='ocr' AND n.record_id=r.id AND instr(lower(n.content), lower(?)) > 0)) ORDER BY r.sort_key "
            "DESC, r.record_pk DESC LIMIT ?");

  // History count with both switches and a tag: the clauses in their order, tag parameter last.
  auto switches = query("ocr");
  switches.groups_only = true;
  switches.only_favorites = true;
  switches.tag_ids = {"t1"};
  st = ocr_page_sql(switches, Mode::HistoryCount);
  ASSERT_TRUE(st.ok());
  // Pins can sit on archived or deleted rows. The key set therefore lets archived rows in through
  // history_pins, while the deleted test stays outside and covers both halves. A live pinned row
  // comes up in both halves, which does no harm inside IN. The group id is the stored membership
  // first, then the legacy one under a "legacy:ocr:" prefix.
  EXPECT_EQ(norm(st->sql),
            "SELECT count(*) FROM ocr_records r WHERE r.deleted_at_ms IS NULL AND r.record_pk IN (SELECT record_pk "
            "FROM ocr_records WHERE archived_month IS NULL AND deleted_at_ms IS NULL UNION ALL SELECT record_pk FROM "
            "history_pins) AND (COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='ocr' AND "
            "m.record_id=r.id), CASE WHEN json_type(r.unknown_json,'$.imageGroup.id')='text' THEN 'legacy:ocr:' || "
            "json_extract(r.unknown_json,'$.imageGroup.id') END)) IS NOT NULL AND json_type(r.unknown_json, "
            "'$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0 AND (r.record_pk IN "
            "(SELECT rt.record_pk FROM ocr_record_tags rt JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE tf.id IN "
            "(?)))");
  // The two switches are fixed conditions without values and a count has no limit, so the tag id
  // is the sole parameter.
  EXPECT_EQ(st->params, (std::vector<SqlValue>{SqlValue("t1")}));
}

TEST(PastePageSql, TextsAndParameters) {
  // The time a pasted item is listed under: its restore time if it has one, else the creation time
  // of its activity row, else its own modification time when there is no such row.
  const std::string activity =
      "COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE a.kind='paste' AND "
      "a.record_id=p.id),p.modified_at_ms)";
  auto all = query("paste_all", "abc");
  auto st = paste_page_sql(all, Mode::KeyRows, SearchForm::IndexScan);
  ASSERT_TRUE(st.ok());
  // "paste_all" has no condition of its own, so "1 = 1" gives the following clauses an AND to hang
  // on. The index is matched for the content, while file name, id and notes are found by
  // substring; the union of the four decides.
  EXPECT_EQ(norm(st->sql),
            "SELECT p.id, " + activity +
                ", p.item_pk FROM paste_items p WHERE 1 = 1 AND p.item_pk IN ( SELECT rowid FROM paste_items_fts "
                "WHERE paste_items_fts MATCH ? UNION SELECT item_pk FROM paste_items WHERE instr(lower(filename), "
                "lower(?)) > 0 OR instr(lower(id), lower(?)) > 0 UNION SELECT noted.item_pk FROM record_notes n "
                "CROSS JOIN paste_items noted ON noted.id = n.record_id WHERE n.kind='paste' AND "
                "instr(lower(n.content), lower(?)) > 0 ) ORDER BY " +
                activity + " DESC, p.item_pk DESC LIMIT ?");
  // One phrase for the index, then the plain text three times, for file name, id and note, and
  // last the limit.
  EXPECT_EQ(st->params, (std::vector<SqlValue>{SqlValue("\"abc\""), SqlValue("abc"), SqlValue("abc"), SqlValue("abc"),
                                               SqlValue(std::int64_t{101})}));

  auto favorite = query("paste_favorite", "ab");
  // The position is passed through as it is, even with a negative sort value; the statement's own
  // "> 0" condition is what keeps such marks out of the list.
  favorite.cursor = ActiveCursorPosition{-3, 4};
  st = paste_page_sql(favorite, Mode::KeyRows);
  ASSERT_TRUE(st.ok());
  // The same expression has to stand in the selected column, the cursor condition and the
  // ordering. If one of them differed, the cursor taken from a row would not name that row's place
  // in the list.
  const std::string fav_sort = "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)";
  EXPECT_EQ(norm(st->sql),
            "SELECT p.id, " + fav_sort +
                ", p.item_pk FROM paste_items p WHERE json_type(p.unknown_json, '$.favoriteAtMs') = 'integer' AND " +
                fav_sort +
                " > 0 AND ( instr(lower(COALESCE(p.text_content, '')), lower(?)) > 0 OR instr(lower(p.filename), "
                "lower(?)) > 0 OR instr(lower(p.id), lower(?)) > 0 OR EXISTS(SELECT 1 FROM record_notes n WHERE "
                "n.kind='paste' AND n.record_id=p.id AND instr(lower(n.content), lower(?)) > 0) ) AND (" +
                fav_sort + ", p.item_pk) < (?, ?) ORDER BY " + fav_sort + " DESC, p.item_pk DESC LIMIT ?");
  // A two-character search is tested on content, file name, id and note, so it is bound four
  // times, ahead of the cursor's two values and the limit.
  EXPECT_EQ(st->params, (std::vector<SqlValue>{SqlValue("ab"), SqlValue("ab"), SqlValue("ab"), SqlValue("ab"),
                                               SqlValue(std::int64_t{-3}), SqlValue(std::int64_t{4}),
                                               SqlValue(std::int64_t{101})}));

  // The history count of live items adds the pinned ones, archived or not. Pasted items have no
  // deletion mark, so the slot where images test theirs holds a plain 1.
  st = paste_page_sql(query("paste"), Mode::HistoryCount);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(norm(st->sql),
            "SELECT count(*) FROM paste_items p WHERE p.item_pk IN (SELECT item_pk FROM paste_items WHERE "
            "archived_month IS NULL AND 1 UNION ALL SELECT item_pk FROM paste_pins)");
  EXPECT_TRUE(st->params.empty());
  // "paste_all" already holds the archived items, so its history count is a count of the whole
  // table and needs no pins.
  st = paste_page_sql(query("paste_all"), Mode::HistoryCount);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(norm(st->sql), "SELECT count(*) FROM paste_items p INDEXED BY idx_paste_all_time WHERE 1 = 1");
}

// Checks that the activity time takes the place of the plain creation time wherever the list sorts
// by it. The expression itself names created_at_ms, so replacing again in text already replaced
// would nest it in itself.
TEST(PathRefPageSql, SortExpressionReplacesCreationTimeOnce) {
  const std::string activity = activity_time_sql(RecordKind::PathRef, "p.");
  // The larger of the activity time and the import mark wins. The mark falls back to 0 because
  // SQLite's MAX of two values is NULL as soon as one of them is NULL, which would leave records
  // without a mark with no sort value.
  EXPECT_EQ(activity,
            "MAX(COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE "
            "a.kind='path_ref' AND a.record_id=p.id),p.created_at_ms),COALESCE(CAST(json_extract(p.unknown_json,'$."
            "lastImportedAtMs') AS INTEGER),0))");
  EXPECT_EQ(activity_time_sql(RecordKind::Ocr, "r."),
            "MAX(COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) FROM record_activity a WHERE "
            "a.kind='ocr' AND a.record_id=r.id),r.timestamp_ms),COALESCE(CAST(json_extract(r.unknown_json,'$."
            "lastImportedAtMs') AS INTEGER),0))");

  auto q = query("path_ref", "abc");
  q.cursor = ActiveCursorPosition{7, 8};
  auto st = path_ref_page_sql(q, Mode::KeyRows, KeyForm::Computed);
  ASSERT_TRUE(st.ok());
  // The expected side is normalised too, because the source clause taken from
  // path_fts_source_sql() brings its own layout.
  EXPECT_EQ(norm(st->sql),
            norm("SELECT p.id, " + activity + ", p.path_ref_pk " + path_fts_source_sql() +
                 " AND p.archived_month IS NULL AND ( instr(lower(p.original_path), lower(?)) > 0 OR "
                 "instr(lower(p.filename), lower(?)) > 0 OR instr(lower(p.id), lower(?)) > 0 OR EXISTS(SELECT 1 FROM "
                 "record_notes n WHERE n.kind='path_ref' AND n.record_id=p.id AND instr(lower(n.content), lower(?)) "
                 "> 0) ) AND (" +
                 activity + ", p.path_ref_pk) < (?, ?) ORDER BY " + activity + " DESC, p.path_ref_pk DESC LIMIT ?"));
  // Three inserted expressions, each keeping its own reference to the column.
  EXPECT_EQ(occurrences(st->sql, "MAX(COALESCE("), 3u);
  // The three places are the selected column, the cursor condition and the ordering. The count
  // would rise if the column inside an inserted expression had itself been replaced.
  EXPECT_EQ(occurrences(st->sql, "p.created_at_ms"), 3u);
  // Six search values come first. The last four feed the path, file name, id and note tests shown
  // above; the phrase and the first plain text belong to the source clause. The cursor and the
  // limit of 100 + 1 follow.
  EXPECT_EQ(st->params, (std::vector<SqlValue>{SqlValue("\"abc\""), SqlValue("abc"), SqlValue("abc"), SqlValue("abc"),
                                               SqlValue("abc"), SqlValue("abc"), SqlValue(std::int64_t{7}),
                                               SqlValue(std::int64_t{8}), SqlValue(std::int64_t{101})}));

  // The favourite list sorts by its mark alone, so the creation time must be gone from the
  // statement altogether, although the all-time index is still named as the source.
  st = path_ref_page_sql(query("path_favorite"), Mode::KeyRows, KeyForm::Computed);
  ASSERT_TRUE(st.ok());
  const std::string fav_sort = "CAST(json_extract(p.unknown_json, '$.favoriteAtMs') AS INTEGER)";
  EXPECT_EQ(norm(st->sql),
            "SELECT p.id, " + fav_sort +
                ", p.path_ref_pk FROM path_references p INDEXED BY idx_path_refs_all_time WHERE 1 = 1 AND "
                "json_type(p.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(p.unknown_json, "
                "'$.favoriteAtMs') > 0 ORDER BY " +
                fav_sort + " DESC, p.path_ref_pk DESC LIMIT ?");
  EXPECT_EQ(occurrences(st->sql, "created_at_ms"), 0u);
}

// Every statement must prepare against the landed schema: an INDEXED BY naming a missing index, or
// one the planner cannot use, fails here.
TEST(PageStatements, EveryCombinationPreparesAndNamesItsIndex) {
  SeedStore store;
  // One read connection serves the whole matrix. Nothing is written to the store meanwhile, so it
  // need not be given back between statements.
  auto guard = lock_read_connection(store.storage());
  ASSERT_TRUE(guard.ok());
  const char* kinds[] = {"ocr",      "ocr_all",      "favorite",     "paste", "paste_all", "paste_favorite",
                         "path_ref", "path_ref_all", "path_favorite"};
  // No search, one too short for the index, and one of four characters that goes to the index and
  // holds a quote, so that the phrase quoting is run as well.
  const std::optional<std::string> searches[] = {std::nullopt, "ab", "a\"bc"};
  int prepared = 0;
  for (const char* kind : kinds) {
    for (const auto& search : searches) {
      // The second round turns on everything at once: both switches, one system and one user tag,
      // and a cursor. A misplaced clause or a parameter too many shows up when the statement is
      // prepared or bound.
      for (int extras = 0; extras < 2; ++extras) {
        auto q = query(kind, search);
        if (extras) {
          q.groups_only = q.only_favorites = true;
          q.tag_ids = {"system:archive", "user"};
          q.cursor = ActiveCursorPosition{1, 1};
        }
        for (Mode mode : {Mode::KeyRows, Mode::Count, Mode::HistoryCount}) {
          auto st = build(q, mode);
          ASSERT_TRUE(st.ok()) << kind;
          auto stmt = prepare_bound(**guard, *st);
          ASSERT_TRUE(stmt.ok()) << kind << " mode " << int(mode) << ": " << stmt.error().debug() << "\n" << st->sql;
          // Preparing isn't enough: SQLite parses a MATCH text when the query first runs, so a
          // badly quoted phrase would show up here at the earliest, even on an empty store.
          ASSERT_TRUE(stmt->step().ok()) << st->sql;
          ++prepared;

          const std::string k = kind;
          const bool full_text = search && uses_full_text_search(*search);
          // "favorite" counts as a live list because the image builder gives it the active-time
          // index. The favourites of the other two kinds are not live lists: "paste_favorite"
          // names no index, and "path_favorite" uses the all-time one.
          const bool live = k == "ocr" || k == "favorite" || k == "paste" || k == "path_ref";
          std::string hint;
          // A full-text search starts from the matching keys, so a hint for the time index would
          // work against it. In these default forms that holds for all nine kinds.
          if (k == "paste_favorite" || full_text) {
            hint = "";
          } else if (live && mode == Mode::HistoryCount) {
            // The history count of a live list also takes in pinned archived rows, which an index
            // over the active rows doesn't cover, so no index is named.
            hint = "";
          } else if (live) {
            hint = k == "paste"      ? "idx_paste_active_time"
                   : k == "path_ref" ? "idx_path_refs_active_time"
                                     : "idx_ocr_active_time";
          } else {
            hint = k == "ocr_all"     ? "idx_ocr_all_time"
                   : k == "paste_all" ? "idx_paste_all_time"
                                      : "idx_path_refs_all_time";
          }
          if (hint.empty()) {
            // An empty hint is a claim of its own: the statement must not name any index, not
            // merely a different one.
            EXPECT_EQ(st->sql.find("INDEXED BY"), std::string::npos) << kind << "\n" << st->sql;
          } else {
            EXPECT_NE(st->sql.find("INDEXED BY " + hint), std::string::npos) << kind << "\n" << st->sql;
          }
          // A count carries no ordering, no limit and no keyset condition.
          if (mode != Mode::KeyRows) {
            EXPECT_EQ(st->sql.find("ORDER BY"), std::string::npos);
            EXPECT_EQ(st->sql.find(") < (?, ?)"), std::string::npos);
          }
          // The keyed form of a list without a search reads the keys' index or the counts.
          auto keyed = build(q, mode, SearchForm::KeyDriven, KeyForm::ListKeys);
          ASSERT_TRUE(keyed.ok()) << kind;
          auto keyed_stmt = prepare_bound(**guard, *keyed);
          ASSERT_TRUE(keyed_stmt.ok()) << kind << ": " << keyed_stmt.error().debug() << "\n" << keyed->sql;
          ASSERT_TRUE(keyed_stmt->step().ok()) << keyed->sql;
          // Image lists sort by a stored column with its own index and so don't read the list
          // keys. With the favourites switch on they do, which the second round of `extras`
          // reaches.
          const bool image_order = (k == "ocr" || k == "ocr_all" || k == "favorite") && !q.only_favorites;
          // A search or a history count can't be answered from the list keys, so the statement
          // must not mention a record_list_ table there.
          const bool has_keyed = !search && mode != Mode::HistoryCount && !image_order;
          EXPECT_EQ(keyed->sql.find("record_list_") != std::string::npos, has_keyed) << kind << "\n" << keyed->sql;
          // The counts table is expected for an unfiltered list. Once switches and tags narrow it,
          // as in the second round, the test asks merely that some record_list_ table is read.
          if (has_keyed && mode == Mode::Count && !extras)
            EXPECT_NE(keyed->sql.find("FROM record_list_counts"), std::string::npos) << keyed->sql;
        }
      }
    }
  }
  // Nine kinds, three searches, two rounds and three modes make 162 statements. The total fails if
  // a later change makes a loop skip cases unnoticed.
  EXPECT_EQ(prepared, 9 * 3 * 2 * 3);
}

TEST(PageStatements, KeysetOrderAndCountsOnAStore) {
  SeedStore store;
  // "b" and "c" share a sort key, "d" is archived and "e" is deleted although it has the highest
  // key, so ordering, tie and both exclusions can be read off one list.
  store.add_image({.id = "a", .sort_key = 30});
  store.add_image({.id = "b", .sort_key = 20});
  store.add_image({.id = "c", .sort_key = 20});
  store.add_image({.id = "d", .sort_key = 10, .archived_month = "2024-01"});
  store.add_image({.id = "e", .sort_key = 40, .deleted_at_ms = 1});
  const auto c_pk = store.query_i64("SELECT record_pk FROM ocr_records WHERE id = 'c'");

  auto q = query("ocr");
  // "c" comes before "b": at equal sort keys the larger primary key leads, and "c" was inserted
  // later.
  EXPECT_EQ(run_ids(store, q), (std::vector<std::string>{"a", "c", "b"}));
  // Continues after "c" in the middle of the tie. "b" has the same sort key 20 and a smaller
  // primary key, so it is still to come; a cursor on the sort key alone would lose it.
  q.cursor = ActiveCursorPosition{20, c_pk};
  EXPECT_EQ(run_ids(store, q), (std::vector<std::string>{"b"}));
  // The cursor is still set, yet the count is that of the whole list: "a", "b" and "c".
  EXPECT_EQ(run_count(store, q, Mode::Count), 3);
  q.limit = 1;
  q.cursor.reset();
  EXPECT_EQ(run_ids(store, q).size(), 2u);  // limit + 1

  auto all = query("ocr_all");
  // The "all" list adds the archived "d" at its place by sort key, but "e" stays out, since
  // deletion hides a record from this list too.
  EXPECT_EQ(run_ids(store, all), (std::vector<std::string>{"a", "c", "b", "d"}));

  // Pasted items: live plus pinned archived in the history count; "paste_all" counts all.
  store.add_paste({.id = "p1", .modified_at_ms = 100});
  const auto p2 = store.add_paste({.id = "p2", .modified_at_ms = 200, .archived_month = "2024-01"});
  store.add_paste({.id = "p3", .modified_at_ms = 300, .archived_month = "2024-01"});
  // Of the two archived items just "p2" is pinned, so the history count is "p1" and "p2", while
  // "p3" shows up in the "all" list alone.
  store.pin("paste_pins", p2, 1);
  EXPECT_EQ(run_count(store, query("paste"), Mode::Count), 1);
  EXPECT_EQ(run_count(store, query("paste"), Mode::HistoryCount), 2);
  EXPECT_EQ(run_count(store, query("paste_all"), Mode::HistoryCount), 3);
  EXPECT_EQ(run_count(store, query("paste_all"), Mode::Count), 3);
  // The activity time orders the list: a restored item comes first.
  store.set_activity("paste", "p1", 100, 1000, 1);
  EXPECT_EQ(run_ids(store, query("paste_all")), (std::vector<std::string>{"p1", "p3", "p2"}));
}

TEST(PageStatements, SearchesOnAStore) {
  SeedStore store;
  store.add_path_ref({.id = "upper", .original_path = "/x/ÄBCDEF"});
  store.add_path_ref({.id = "plain", .original_path = "/x/report.txt"});
  // Its path is the default "/files/noted" and doesn't hold the word searched for below, so this
  // record can be found through its note and nothing else.
  store.add_path_ref({.id = "noted"});
  store.add_note("path_ref", "noted", "see report draft");
  // The trigram index folds "Ä"; the substring tests (ASCII-only lower) do not, so no row.
  EXPECT_TRUE(run_ids(store, query("path_ref", "äbcdef")).empty());
  // Here the "Ä" is typed as it is stored, so the substring test agrees with the index; the
  // remaining letters are ASCII and match in either case.
  EXPECT_EQ(run_ids(store, query("path_ref", "ÄBC")), (std::vector<std::string>{"upper"}));
  EXPECT_EQ(run_ids(store, query("path_ref_all", "report")), (std::vector<std::string>{"noted", "plain"}));
  // Two letters go past the index to the substring tests and give the same rows. All records here
  // share one creation time, so the later insert comes first.
  EXPECT_EQ(run_ids(store, query("path_ref", "RE")), (std::vector<std::string>{"noted", "plain"}));

  store.add_image({.id = "i1", .result = "Hello World"});
  store.add_image({.id = "i2", .result = "other"});
  store.add_note("ocr", "i2", "a world of notes");
  // "world" is answered through the index and "wo" by substring. Both have to find "i1" by its
  // text and "i2" by its note, whatever the case of the letters.
  for (const char* kind : {"ocr", "ocr_all"}) {
    EXPECT_EQ(run_ids(store, query(kind, "world")), (std::vector<std::string>{"i2", "i1"})) << kind;
    EXPECT_EQ(run_ids(store, query(kind, "wo")), (std::vector<std::string>{"i2", "i1"})) << kind;
  }
  store.add_paste({.id = "t1", .text = "quoted \"phrase\" here"});
  // The quotes are part of the text looked for. Without doubling they would end the phrase early
  // and the search would match the bare word.
  EXPECT_EQ(run_ids(store, query("paste", "\"phrase\"")), (std::vector<std::string>{"t1"}));
  // The seed names the file after the id, and the item's text doesn't contain it, so it is the
  // file name test that finds this one.
  EXPECT_EQ(run_ids(store, query("paste_all", "t1.txt")), (std::vector<std::string>{"t1"}));
}

// The statements' first form: one correlated full-text probe and one correlated tag-link probe per
// candidate row. The builders collect those keys once into an IN set, and a live list's full-text
// search reads only its matching keys; `reference_form` turns the scanning form of a statement back
// into the first form, with the same parameters in the same places.
std::string replace_every(std::string text, std::string_view from, std::string_view to, std::size_t& hits) {
  // The search goes on behind the inserted text, so a replacement that contains `from` isn't
  // replaced again. `hits` is added to, not reset, which lets one counter run through several
  // calls.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
    ++hits;
  }
  return text;
}

// Rewrites by exact text, so it follows the builders' wording: if a builder phrases a probe
// differently, nothing is replaced and `hits` stays where it was. Callers use the counter to
// notice that.
std::string reference_form(std::string sql, std::size_t& hits) {
  // What the probes of one record kind are made of: the key as the page statement names it, the
  // full-text table, the tag link table and the key column inside that table.
  struct Family {
    const char* key;
    const char* fts;
    const char* link;
    const char* pk;
  };
  const Family families[] = {{"r.record_pk", "ocr_records_fts", "ocr_record_tags", "record_pk"},
                             {"p.item_pk", "paste_items_fts", "paste_item_tags", "item_pk"},
                             {"p.path_ref_pk", "path_references_fts", "path_reference_tags", "path_ref_pk"}};
  for (const Family& f : families) {
    // The parameter may be written with or without a number, so both spellings are tried; the
    // replacement keeps the one it found.
    for (const char* placeholder : {"?", "?1"}) {
      sql = replace_every(sql, full_text_key_match_sql(f.fts, f.key, placeholder),
                          fmt::format("EXISTS(SELECT 1 FROM {0} f WHERE f.rowid = {1} AND {0} MATCH {2})", f.fts,
                                      f.key, placeholder),
                          hits);
    }
    // Just the opening part is replaced. Both versions leave two brackets open before the list of
    // ids, so the rest of the text, with its placeholders and closing brackets, fits either one
    // and the parameters keep their places.
    sql = replace_every(
        sql,
        fmt::format("{0} IN (SELECT rt.{1} FROM {2} rt JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE tf.id IN (", f.key,
                    f.pk, f.link),
        fmt::format("EXISTS(SELECT 1 FROM {2} rt JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE rt.{1} = {0} AND tf.id IN (",
                    f.key, f.pk, f.link),
        hits);
  }
  return sql;
}

// Images, pasted items and path references with every trait the filters look at: words in the
// text and in notes, two user tags, favourites, groups (stored and legacy), archived, pinned and
// deleted rows, restored activity times and ties in the sort keys.
void seed_variety(SeedStore& store) {
  const auto t1 = store.add_tag("t1", "one");
  const auto t2 = store.add_tag("t2", "two");
  store.add_group("g1", 5);
  const char* words[] = {"alpha world", "Worldwide beta", "gamma", "say \"hi\" world", "delta abc"};
  // The traits follow remainders of different divisors, so they overlap in many combinations
  // without any randomness. Record 0, for instance, is archived, pinned and carries both tags.
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    std::string json = "{}";
    // The marks run from 5000 to 5060 in steps of ten, so several favourites share one and the
    // order falls back to the primary key.
    if (i % 4 == 1) json = fmt::format(R"({{"favoriteAtMs":{}}})", 5000 + (i % 7) * 10);
    // A legacy group replaces the favourite mark where both apply, as for i = 29. The same text
    // goes to all three kinds while the marker depends on i, so some records carry the marker of
    // another kind, such as "imageGroup" on pasted item 2.
    if (i % 9 == 2) json = testing::legacy_group_json(i % 2 ? "recordGroup" : "imageGroup", "lg" + n);
    // The month and the word list both go by i % 5, so the text "alpha world" is found on archived
    // records only.
    const std::optional<std::string> month = i % 5 == 0 ? std::optional<std::string>("2024-01") : std::nullopt;
    const std::string text = std::string(words[i % 5]) + " " + n;
    // Three images in a row share a sort key (i = 0, 1 and 2 all get 100), while pasted items and
    // paths share their times in pairs. Pages thus break inside ties.
    const auto img = store.add_image({.id = "i" + n,
                                      .timestamp_ms = 1000 + i,
                                      .result = text,
                                      .sort_key = 100 + i / 3,
                                      .archived_month = month,
                                      .deleted_at_ms = i % 13 == 12 ? std::optional<std::int64_t>(9) : std::nullopt,
                                      .unknown_json = json});
    const auto paste = store.add_paste(
        {.id = "p" + n, .text = text, .modified_at_ms = 1000 + i / 2, .archived_month = month, .unknown_json = json});
    const auto path = store.add_path_ref({.id = "f" + n,
                                          .original_path = "/docs/" + text,
                                          .created_at_ms = 1000 + i / 2,
                                          .archived_month = month,
                                          .unknown_json = json});
    const std::pair<const char*, std::int64_t> records[] = {{"ocr", img}, {"paste", paste}, {"path_ref", path}};
    const std::string ids[] = {"i" + n, "p" + n, "f" + n};
    for (int k = 0; k < 3; ++k) {
      const auto [kind, pk] = records[k];
      if (i % 3 == 0) store.tag(kind, pk, t1);
      if (i % 4 == 0) store.tag(kind, pk, t2);
      if (i % 7 == 3) store.add_note(kind, ids[k], "note on the world " + n);
      if (i % 11 == 4) store.add_group_member(kind, ids[k], "g1", i);
      // The restore times from 2006 on lie above all modification and creation times seeded here,
      // so these pasted items and paths move to the front of their lists. Images keep their place,
      // as their lists sort by sort_key.
      if (i % 8 == 6) store.set_activity(kind, ids[k], 900, 2000 + i, i);
    }
    if (i % 6 == 1) {
      // Names with the LIKE wildcards and the escape character, and ones they would wrongly match.
      const char* names[] = {"50%_off\\x.txt", "50ab_offx.txt", "a1_3.txt", "a123.txt", "WORLD_1.TXT", "x\\y.txt"};
      // The text is just "plain", so a search for one of these names can succeed through the file
      // name alone. Ten items go through six names, so the first four names are used twice.
      store.add_paste({.id = "w" + n, .text = "plain", .modified_at_ms = 900 + i, .filename = names[(i / 6) % 6]});
    }
    // Multiples of ten are also multiples of five and so archived, while 1, 18 and 52 are live.
    // Having both makes the history count differ from the plain count.
    if (i % 10 == 0 || i % 17 == 1) {
      store.pin("history_pins", img, i);
      store.pin("paste_pins", paste, i);
      store.pin("path_reference_pins", path, i);
    }
  }
}

// The list keys' statements select what the computed statements select, page by page: on records
// with every trait the lists read (stamps that are texts, reals, negative, zero or too large among
// them), through every page of every list without a search, and across a write between two pages.
TEST(PageStatements, ListKeysSelectTheRowsOfTheComputedForms) {
  SeedStore store;
  seed_variety(store);
  // SQLite's CAST reads the leading number of a text and cuts off a fraction, so the import marks
  // "7001x" and 6999.9 count as 7001 and 6999. The favourite lists want an integer above zero.
  // "[1]" is valid JSON but not an object, so it has no members at all.
  const char* odd_stamps[] = {R"({"favoriteAtMs":"5000"})", R"({"favoriteAtMs":5000.5})", R"({"favoriteAtMs":-3})",
                              R"({"favoriteAtMs":0})", R"({"favoriteAtMs":99999999999999999999999})",
                              R"({"lastImportedAtMs":"7001x","favoriteAtMs":5010})", R"({"lastImportedAtMs":6999.9})",
                              "[1]"};
  // The times 1030, 1015 and the sort key 110 are also those of seeded records (i = 30 has all of
  // them or their equivalent), so odd rows take part in ties. The bound 8 has to follow the length
  // of `odd_stamps`.
  for (int i = 0; i < 8; ++i) {
    const std::string n = "odd" + std::to_string(i);
    store.add_image({.id = "i" + n, .timestamp_ms = 1030, .result = "odd", .sort_key = 110, .unknown_json = odd_stamps[i]});
    store.add_paste({.id = "p" + n, .text = "odd", .modified_at_ms = 1015, .unknown_json = odd_stamps[i]});
    store.add_path_ref({.id = "f" + n, .created_at_ms = 1015, .unknown_json = odd_stamps[i]});
  }
  // The marks of the other system tags: clipboard-collected (also kept by hand), LAN-received and
  // transferred records, cleanup suggestions and saved text versions.
  const char* marked[] = {R"({"clipboard_collection":{}})", R"({"clipboard_collection":{},"clipboard_collection_manual":true})",
                          R"({"lanSyncReceived":true})", R"({"lanTransferReceived":true,"favoriteAtMs":4})",
                          R"({"clipboard_collection":{},"lanSyncReceived":true})"};
  for (int i = 0; i < 25; ++i) {
    const std::string n = "m" + std::to_string(i);
    const std::string json = marked[i % 5];
    // Every sixth of these records is archived while the marks repeat every five, so each mark
    // occurs on live records and on an archived one.
    const std::optional<std::string> month = i % 6 == 0 ? std::optional<std::string>("2024-02") : std::nullopt;
    store.add_image({.id = "i" + n, .timestamp_ms = 1002 + i, .result = "m", .sort_key = 101 + i % 4,
                     .archived_month = month, .unknown_json = json});
    const auto paste = store.add_paste({.id = "p" + n, .text = "m", .modified_at_ms = 1001 + i % 4,
                                        .archived_month = month, .unknown_json = json});
    store.add_path_ref({.id = "f" + n, .created_at_ms = 1001 + i % 4, .archived_month = month, .unknown_json = json});
    if (i % 4 == 0)
      store.exec("INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) VALUES (?1, ?2, 1, 1, 'v')",
                 {db::SqlValue("v" + n), db::SqlValue(paste)});
    // Picks 1, 8, 15 and 22. The image's suggestion is open each time, the pasted item's is open
    // for the odd ones and "kept" for the even ones, so both states are compared.
    if (i % 7 == 1)
      store.exec("INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) "
                 "VALUES ('ocr', ?1, 'r', 'v', 'suggested', 1), ('paste', ?2, 'r', 'v', ?3, 1)",
                 {db::SqlValue("i" + n), db::SqlValue("p" + n), db::SqlValue(i % 2 ? "suggested" : "kept")});
  }
  // This image and the pasted item after it have no mark in unknown_json; what sets them apart
  // from ordinary records is the form of their ids.
  store.add_image({.id = "clipboard-image-1-2-3", .timestamp_ms = 1003, .result = "c", .sort_key = 102});
  store.add_paste({.id = "lan-live-" + std::string(64, 'b'), .text = "l", .modified_at_ms = 1002});
  // Joins all columns of a row into one text, so the same helper compares key rows and single
  // counts. It takes the read connection anew for each statement and gives it back at the end, so
  // the writes further down are seen by later reads.
  auto rows_of = [&](const PageStatement& st) {
    auto guard = lock_read_connection(store.storage());
    EXPECT_TRUE(guard.ok());
    std::vector<std::string> rows;
    auto stmt = prepare_bound(**guard, st);
    EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().debug()) << "\n" << st.sql;
    if (!stmt.ok()) return rows;
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more.ok()) << st.sql;
      if (!more.ok() || !*more) break;
      std::string line;
      for (int c = 0; c < stmt->column_count(); ++c) line += stmt->column_text(c) + "|";
      rows.push_back(std::move(line));
    }
    return rows;
  };
  // The cursor after the last row of a page (id|sort value|pk|).
  auto cursor_after = [](const std::vector<std::string>& rows) {
    const std::string& last = rows.back();
    const auto a = last.find('|');
    const auto b = last.find('|', a + 1);
    return ActiveCursorPosition{std::stoll(last.substr(a + 1, b - a - 1)),
                                std::stoll(last.substr(b + 1, last.size() - b - 2))};
  };
  const char* kinds[] = {"ocr", "ocr_all", "paste", "paste_all", "paste_favorite", "path_ref", "path_ref_all",
                         "path_favorite"};
  using Tags = std::vector<std::string>;
  const std::optional<Tags> tag_sets[] = {std::nullopt,
                                          Tags{"t1"},
                                          Tags{"system:group", "t2"},
                                          Tags{"system:note", "system:archive"},
                                          Tags{"system:note"},
                                          Tags{"system:clipboard"},
                                          Tags{"system:clipboard", "system:sync", "system:group"},
                                          Tags{"system:paste-versions", "system:ai-cleanup", "system:transfer"},
                                          Tags{"system:recollected"},
                                          Tags{"system:archive"},
                                          Tags{"t1", "t2"},
                                          Tags{"t2", "system:note", "system:clipboard"},
                                          Tags{"no-such-tag"}};
  std::size_t compared = 0;
  for (const char* kind : kinds) {
    for (const auto& tags : tag_sets) {
      // Three rounds: no switch, favourites only, groups only. The two switches aren't combined
      // here.
      for (int switches = 0; switches < 3; ++switches) {
        auto q = query(kind);
        q.tag_ids = tags.value_or(std::vector<std::string>{});
        q.only_favorites = switches == 1;
        q.groups_only = switches == 2;
        // Seven is no multiple of the two or three records that share a time, so page ends keep
        // falling inside ties.
        q.limit = 7;
        const std::string what = fmt::format("{} tags={} switches={}", kind, tags ? tags->size() : 0, switches);
        auto count = build(q, Mode::Count, SearchForm::KeyDriven, KeyForm::ListKeys);
        auto count_ref = build(q, Mode::Count);
        ASSERT_TRUE(count.ok() && count_ref.ok()) << what;
        EXPECT_EQ(rows_of(*count), rows_of(*count_ref)) << what << "\n" << count->sql;
        // The longest list here has 104 rows, which is 15 pages of seven. The bound of 40 is never
        // reached by a working cursor; it stops the loop if a cursor fails to move on.
        for (int page = 0; page < 40; ++page) {
          auto keyed = build(q, Mode::KeyRows, SearchForm::KeyDriven, KeyForm::ListKeys);
          auto computed = build(q, Mode::KeyRows);
          ASSERT_TRUE(keyed.ok() && computed.ok()) << what;
          const auto rows = rows_of(*keyed);
          // Fatal, unlike the count check: the next cursor is taken from these rows, so after a
          // difference the later pages would prove nothing.
          ASSERT_EQ(rows, rows_of(*computed)) << what << " page " << page << "\n" << keyed->sql;
          ++compared;
          if (rows.size() <= q.limit) break;
          // The cursor comes from the seventh row, not from the eighth, which was fetched to show
          // that there is more. The condition is strictly less than, so a cursor on the eighth row
          // would drop it from both pages.
          q.cursor = cursor_after(std::vector<std::string>(rows.begin(), rows.begin() + q.limit));
        }
      }
    }
  }
  EXPECT_GT(compared, 200u);

  // A write between two pages: both forms continue from the same cursor onto the changed store.
  const std::pair<const char*, Tags> written[] = {{"paste", {}},          {"path_ref", {}},
                                                  {"paste_favorite", {}}, {"paste", {"t1"}},
                                                  {"paste_all", {"t2", "system:note"}}, {"ocr", {"t1"}}};
  int late = 0;
  for (const auto& [kind, tags] : written) {
    auto q = query(kind);
    q.tag_ids = tags;
    q.limit = 5;
    auto first = build(q, Mode::KeyRows, SearchForm::KeyDriven, KeyForm::ListKeys);
    ASSERT_TRUE(first.ok());
    const auto page = rows_of(*first);
    // Six rows are needed: five shown and at least one behind them, so that the cursor has
    // something left to continue onto.
    ASSERT_GT(page.size(), 5u) << kind;
    q.cursor = cursor_after(std::vector<std::string>(page.begin(), page.begin() + 5));
    // Raises the mark of a record that was already a favourite from 5000 to 9999, which moves it
    // from the low end of the favourites to the front, possibly across the cursor.
    store.set_unknown_member("paste_items", "p21", "favoriteAtMs", "9999");
    store.archive("path_references", "f22", "2024-03");
    // A restore time of 1 replaces the item's own 1011 and sends it to the far end of the list.
    // The writes with fixed ids repeat in every round and change nothing more after the first.
    store.set_activity("paste", "p23", 1, 1, 3);
    const std::string late_id = fmt::format("p-late-{}", late++);
    const std::int64_t late_pk = store.add_paste(
        {.id = late_id, .text = "late", .modified_at_ms = 1001, .unknown_json = R"({"favoriteAtMs":1})"});
    // Tagged and noted records come and go, and a tagged one is archived.
    store.tag("paste", late_pk, store.query_i64("SELECT tag_pk FROM tags WHERE id='t1'"));
    store.add_note("paste", late_id, "late note");
    store.exec("DELETE FROM paste_item_tags WHERE item_pk=(SELECT item_pk FROM paste_items WHERE id='p27')");
    // `late` has already been raised, so the ids are p33, p36 up to p48. They are multiples of
    // three and therefore carry the tag "t1", which the tagged lists filter by.
    store.archive("paste_items", fmt::format("p{}", 30 + late * 3), "2024-04");
    auto keyed = build(q, Mode::KeyRows, SearchForm::KeyDriven, KeyForm::ListKeys);
    auto computed = build(q, Mode::KeyRows);
    ASSERT_TRUE(keyed.ok() && computed.ok());
    EXPECT_EQ(rows_of(*keyed), rows_of(*computed)) << kind;
  }
}

// A keyed page walks index ranges from its cursor and a keyed count reads counts or index ranges:
// their plans scan no table, and a page sorts nothing but the first rows of its walks (merged) and
// the ties of one time.
TEST(PageStatements, ListKeysReadIndexRangesAndSortOnlyTheirWalksFirstRows) {
  SeedStore store;
  seed_variety(store);
  auto guard = lock_read_connection(store.storage());
  ASSERT_TRUE(guard.ok());
  using Tags = std::vector<std::string>;
  const char* kinds[] = {"ocr", "ocr_all", "paste", "paste_all", "paste_favorite", "path_ref", "path_ref_all",
                         "path_favorite"};
  const Tags tag_sets[] = {{}, {"t1"}, {"t1", "t2"}, {"system:group"}, {"system:note", "system:clipboard", "t2"},
                           {"system:archive"}, {"system:archive", "system:note"}};
  std::size_t planned = 0;
  for (const char* kind : kinds) {
    for (const Tags& tags : tag_sets) {
      for (int switches = 0; switches < 3; ++switches) {
        for (const bool cursor : {false, true}) {
          for (Mode mode : {Mode::KeyRows, Mode::Count}) {
            auto q = query(kind);
            q.tag_ids = tags;
            q.only_favorites = switches == 1;
            q.groups_only = switches == 2;
            if (cursor) q.cursor = ActiveCursorPosition{1010, 30};
            auto st = build(q, mode, SearchForm::KeyDriven, KeyForm::ListKeys);
            ASSERT_TRUE(st.ok());
            if (st->sql.find("record_list_") == std::string::npos) continue;  // an image list's own index
            // Works on a copy that keeps the parameters, since the explained statement has the
            // same placeholders and has to be bound in the same way.
            PageStatement plan = *st;
            plan.sql = "EXPLAIN QUERY PLAN " + st->sql;
            auto stmt = prepare_bound(**guard, plan);
            ASSERT_TRUE(stmt.ok()) << st->sql;
            struct Line {
              std::string parent;
              std::string detail;
            };
            std::vector<Line> lines;
            for (;;) {
              auto more = stmt->step();
              ASSERT_TRUE(more.ok());
              if (!*more) break;
              // The columns of a query plan are id, parent, an unused one and the text. Lines with
              // the same parent belong to the same level of the plan.
              lines.push_back({stmt->column_text(1), stmt->column_text(3)});
            }
            const std::string what = fmt::format("{} tags={} switches={} cursor={} mode={}\n{}", kind,
                                                 fmt::join(tags, ","), switches, cursor, int(mode), st->sql);
            for (const Line& line : lines) {
              // A SCAN of a table or index would read it from end to end, with a cost that grows
              // with the store. A scan of a subquery just reads the rows that a walk has already
              // produced.
              if (line.detail.starts_with("SCAN")) EXPECT_TRUE(line.detail.starts_with("SCAN (subquery")) << what;
              // A page's sort is that of a walk's first rows: beside the scan of that walk's rows. A
              // count of several tags reads each tag's rows once (a union).
              if (mode == Mode::KeyRows && line.detail == "USE TEMP B-TREE FOR ORDER BY") {
                // The text is compared whole, so sorting just the last terms within one time,
                // which SQLite words differently, is let through. A full sort needs a subquery
                // scan under the same parent, as proof that it sorts the few first rows of a walk.
                const bool of_a_walk = std::any_of(lines.begin(), lines.end(), [&](const Line& other) {
                  return other.parent == line.parent && other.detail.starts_with("SCAN (subquery");
                });
                EXPECT_TRUE(of_a_walk) << what;
              }
            }
            ++planned;
          }
        }
      }
    }
  }
  // The loops make 672 combinations, less the image lists that don't read the keys. The floor
  // shows that the checks weren't skipped wholesale by the `continue` above.
  EXPECT_GT(planned, 250u);
}

TEST(PageStatements, KeySetFormsSelectTheRowsOfTheCorrelatedForms) {
  SeedStore store;
  seed_variety(store);
  // Held for the whole test: after seeding nothing is written, and both statements of a pair read
  // the same store.
  auto guard = lock_read_connection(store.storage());
  ASSERT_TRUE(guard.ok());
  auto all_rows = [&](const PageStatement& st) {
    auto stmt = prepare_bound(**guard, st);
    EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().debug()) << "\n" << st.sql;
    std::vector<std::vector<std::string>> rows;
    if (!stmt.ok()) return rows;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) break;
      std::vector<std::string> cells;
      for (int c = 0; c < stmt->column_count(); ++c) cells.push_back(stmt->column_text(c));
      rows.push_back(std::move(cells));
    }
    return rows;
  };
  std::size_t rewritten = 0;
  std::size_t nonempty = 0;
  // `source` is the statement in its scanning form, rewritten to the correlated probes.
  auto compare = [&](const PageStatement& built, const PageStatement& source, const std::string& what) {
    std::size_t hits = 0;
    PageStatement reference = source;
    reference.sql = reference_form(source.sql, hits);
    // When nothing was rewritten and both forms have the same text, the comparison would set a
    // statement against itself. Such pairs are left out so that the totals at the end count real
    // comparisons.
    if (hits == 0 && built.sql == source.sql) return;
    ++rewritten;
    const auto rows = all_rows(built);
    if (!rows.empty()) ++nonempty;
    EXPECT_EQ(rows, all_rows(reference)) << what << "\n" << built.sql;
  };

  const char* kinds[] = {"ocr",      "ocr_all",      "favorite",     "paste", "paste_all", "paste_favorite",
                         "path_ref", "path_ref_all", "path_favorite"};
  // Besides different lengths and cases, the list has characters that LIKE would read as wildcards
  // or escapes. Taken as a pattern, "1_3" would also fit the seeded name "a123.txt", while as
  // plain text it fits "a1_3.txt".
  const std::optional<std::string> searches[] = {std::nullopt, "wo", "world", "WORLD 1", "say \"hi\"", "note on",
                                                 "0%_off", "1_3", "d_1", "x\\y", "%_"};
  const std::optional<std::vector<std::string>> tag_sets[] = {
      std::nullopt, std::vector<std::string>{"t1"}, std::vector<std::string>{"t1", "t2"},
      std::vector<std::string>{"system:note", "t2"}, std::vector<std::string>{"system:archive", "t1"}};
  for (const char* kind : kinds) {
    for (const auto& search : searches) {
      for (const auto& tags : tag_sets) {
        for (int switches = 0; switches < 3; ++switches) {
          auto q = query(kind, search);
          q.tag_ids = tags.value_or(std::vector<std::string>{});
          q.only_favorites = switches == 1;
          q.groups_only = switches == 2;
          for (Mode mode : {Mode::KeyRows, Mode::Count, Mode::HistoryCount}) {
            const std::string what = fmt::format("{} search={} tags={} switches={} mode={}", kind,
                                                 search.value_or("-"), tags ? tags->size() : 0, switches, int(mode));
            auto st = build(q, mode);
            auto scan = build(q, mode, SearchForm::IndexScan);
            ASSERT_TRUE(st.ok() && scan.ok()) << what;
            compare(*st, *scan, what);
            // The favourite list has a builder of its own beside the page builder. It has no
            // second search form here, so its statement serves as both sides and differs from the
            // reference only by the rewritten probes.
            if (std::string_view(kind) == "favorite") {
              auto fav = favorite_history_sql(q, mode);
              ASSERT_TRUE(fav.ok()) << what;
              compare(*fav, *fav, "favorite list " + what);
            }
          }
        }
      }
    }
    for (const auto& search : searches) {
      // These plain statements take a search but no tags or switches, so they run outside the
      // inner loops, and without a search there would be no probe to rewrite.
      if (!search) continue;
      compare(plain_history_count_statement(search), plain_history_count_statement(search, SearchForm::IndexScan),
              "plain count " + *search);
      for (const bool cursor : {false, true}) {
        auto q = query("paste", search);
        q.limit = 7;
        // The position lies in the middle of the seeded times, which run from 1000 to 1029 before
        // restores, so there are rows on both sides of it.
        if (cursor) q.cursor = ActiveCursorPosition{1020, 30};
        auto fast = plain_paste_statements(q);
        auto scan = plain_paste_statements(q, SearchForm::IndexScan);
        ASSERT_TRUE(fast.ok() && scan.ok());
        compare(fast->count, scan->count, "plain paste count " + *search);
        compare(fast->rows, scan->rows, fmt::format("plain paste rows {} cursor={}", *search, cursor));
      }
      for (const auto scope : {OcrRecordScope::Active, OcrRecordScope::Archived, OcrRecordScope::All}) {
        // The month is combined with every scope, the active one too, where it can leave the
        // result empty. The two forms have to agree on that as well.
        for (const std::optional<std::string> month : {std::optional<std::string>{}, std::optional<std::string>("2024-01")}) {
          for (const bool cursor : {false, true}) {
            ActiveOcrRecordsRequest request;
            request.scope = scope;
            request.archive_month = month;
            request.search = search;
            request.fetch_limit = 7;
            if (cursor) request.cursor = ActiveCursorPosition{110, 30};
            compare(active_ocr_records_statement(request),
                    active_ocr_records_statement(request, SearchForm::IndexScan),
                    fmt::format("plain records {} scope={} month={} cursor={}", *search, int(scope),
                                month.value_or("-"), cursor));
          }
        }
      }
    }
  }
  // The comparison ran on many statements, most of them selecting rows.
  EXPECT_GT(rewritten, 500u);
  // Two empty results are equal without proving much, so more than half of the comparisons must
  // have returned rows. A count returns a row even when it counts nothing.
  EXPECT_GT(nonempty, rewritten / 2);
}

TEST(RecordTagIdsSql, UserTagsThenImpliedSystemTags) {
  SeedStore store;
  const auto img = store.add_image({.id = "img", .archived_month = "2024-02"});
  // Added in reverse and named so that byte order would put "Beta" before "alpha". The expected
  // order below, "tag-a" first, thus comes neither from the order of insertion nor from a plain
  // comparison of the names.
  const auto beta = store.add_tag("tag-b", "Beta");
  const auto alpha = store.add_tag("tag-a", "alpha");
  store.tag("ocr", img, beta);
  store.tag("ocr", img, alpha);
  store.add_note("ocr", "img", "note");
  store.exec(
      "INSERT INTO ai_cleanup_suggestions(kind, record_id, reason, content_version, state, created_at_ms) "
      "VALUES ('ocr', 'img', 'r', 'c', 'suggested', 1)");
  const auto paste = store.add_paste({.id = "txt", .text = "x"});
  store.exec(
      "INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) VALUES ('v', ?1, 1, 1, 'y')",
      {SqlValue(paste)});
  store.add_path_ref({.id = "path", .archived_month = "2024-03"});
  store.add_note("path_ref", "path", "");
  store.add_path_ref({.id = "bare"});

  // The expression refers to the record by the alias r, so the table is given that alias for all
  // three kinds, although the page statements call two of them p. A failed read returns an empty
  // text, which no expected list equals.
  auto tag_ids = [&](RecordKind kind, std::string_view table, std::string_view id) {
    auto guard = lock_read_connection(store.storage());
    EXPECT_TRUE(guard.ok());
    auto text =
        (**guard).query_text(fmt::format("SELECT {} FROM {} r WHERE r.id = ?1", record_tag_ids_sql(kind), table),
                             {SqlValue(std::string(id))});
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().debug());
    return text.value_or("");
  };
  // User tags come first, then the system ones in a fixed order that isn't alphabetical:
  // "system:archive" is last.
  EXPECT_EQ(tag_ids(RecordKind::Ocr, "ocr_records", "img"),
            R"(["tag-a","tag-b","system:ai-cleanup","system:note","system:archive"])");
  EXPECT_EQ(tag_ids(RecordKind::Paste, "paste_items", "txt"), R"(["system:paste-versions"])");
  // An empty note is no note; path references never carry ai-cleanup or paste-versions.
  EXPECT_EQ(tag_ids(RecordKind::PathRef, "path_references", "path"), R"(["system:archive"])");
  // A record without any tag gives an empty list, not NULL, so a reader can parse the value
  // without a special case.
  EXPECT_EQ(tag_ids(RecordKind::PathRef, "path_references", "bare"), "[]");
  EXPECT_EQ(record_tag_ids_sql(RecordKind::PathRef).find("ai_cleanup"), std::string::npos);
}

TEST(NormalizeTagFilter, TrimsSortsDeduplicatesAndRefuses) {
  // Trimming has to come before duplicates are removed: " a" and "a" are one id only once the
  // blank is gone. The ideographic space before "c" shows that trimming isn't limited to ASCII.
  auto ok = normalize_tag_filter(std::vector<std::string>{"b", " a", "a", "\u3000c\t"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b", "c"}));
  // No filter and an empty filter mean the same to the code behind this, so the absent list
  // becomes an empty one and not an error.
  auto none = normalize_tag_filter(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Exactly 32 entries are still accepted; the one added next makes 33 and is refused, although
  // they are all the same id.
  std::vector<std::string> many(32, "same");
  EXPECT_TRUE(normalize_tag_filter(many).ok());
  many.push_back("same");  // counted before de-duplication
  struct Case {
    std::vector<std::string> ids;
    const char* message;
  };
  const Case refused[] = {
      {many, "数据格式错误：标签筛选一次最多包含 32 个标签"},
      {{"a", ""}, "数据格式错误：标签筛选不能包含空 id"},
      {{"  \u00a0"}, "数据格式错误：标签筛选不能包含空 id"},
  };
  // The blank id is made of spaces and a no-break space, so it is empty only after trimming and
  // must get the same message as the id that was empty from the start.
  for (const Case& c : refused) {
    auto r = normalize_tag_filter(c.ids);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(AppendTagFilterSql, KindsAndRefusals) {
  // "X" stands for a statement begun by the caller: the function may add to its end but must leave
  // what is there alone.
  std::string sql = "X";
  std::vector<SqlValue> params;
  // No ids: nothing appended, whatever the kind text.
  ASSERT_TRUE(append_tag_filter_sql(sql, params, {}, "bogus").ok());
  EXPECT_EQ(sql, "X");
  // The kind has to be one of the known names. "path" is merely the start of some, and the refusal
  // must come before anything is appended, so the caller's text stays usable.
  auto bad = append_tag_filter_sql(sql, params, {"a"}, "path");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "数据格式错误：未知的标签记录类型：path");
  EXPECT_EQ(sql, "X");

  // The favourites of the image lists are images, so the condition uses the kind 'ocr' and the
  // alias r. This system tag is a fixed condition and binds no value.
  ASSERT_TRUE(append_tag_filter_sql(sql, params, {"system:note"}, "favorite").ok());
  EXPECT_EQ(
      sql,
      "X AND (EXISTS(SELECT 1 FROM record_notes rn WHERE rn.kind='ocr' AND rn.record_id=r.id AND rn.content<>''))");
  sql = "X";
  // For pasted items this tag on its own adds no condition, so the list stays unfiltered; it does
  // not become empty.
  ASSERT_TRUE(append_tag_filter_sql(sql, params, {"system:recollected"}, "paste").ok());
  EXPECT_EQ(sql, "X");
  ASSERT_TRUE(append_tag_filter_sql(sql, params, {"u"}, "path_ref").ok());
  EXPECT_EQ(norm(sql),
            "X AND (p.path_ref_pk IN (SELECT rt.path_ref_pk FROM path_reference_tags rt JOIN tags tf ON tf.tag_pk = "
            "rt.tag_pk WHERE tf.id IN (?)))");
  // The same vector went through all the calls above, so a single value shows that the refused
  // call and the two system tags left no parameter behind.
  EXPECT_EQ(params, (std::vector<SqlValue>{SqlValue("u")}));
}

}  // namespace
}  // namespace tova

