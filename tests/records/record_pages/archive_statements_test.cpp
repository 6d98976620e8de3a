/*
 * Checks the SQL that the three archive statement builders produce, both as text and by running it
 * on seeded stores. query_of fills a query, a builder turns it into a PageStatement, and the tests
 * compare its SQL and parameters with the expected ones or prepare, bind and step it. A table
 * pairs each builder with the indexes it must name, so one loop covers the combinations of kind,
 * month, search and count. The last test rewrites the full-text condition into a correlated one
 * and requires the same rows from both, with the same parameters bound.
 */
#include "records/record_pages/archive_statements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/record_pages/seed.h"
#include "records/record_pages/statements.h"
#include "storage/store.h"

namespace tova {
namespace {

using testing::SeedStore;

// Leaves the time range, cursor and tags alone, so a test that wants those conditions sets them
// afterwards. The limit of 50 is what a row statement turns into 51 fetched rows.
ArchivePageQuery query_of(std::string kind, std::optional<std::string> month = {},
                          std::optional<std::string> search = {}) {
  ArchivePageQuery q;
  q.kind = std::move(kind);
  q.month = std::move(month);
  q.search = std::move(search);
  q.query_sha256 = std::string(64, '0');
  q.limit = 50;
  return q;
}

using Builder = Result<PageStatement, StorageError> (*)(const ArchivePageQuery&, bool);

struct KindCase {
  std::string kind;
  // The three builders share this signature; the flag is true for the count(*) form and false for
  // the rows.
  Builder build;
  std::string month_index;
  std::string global_index;
};

const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> k = {
      {"ocr", build_ocr_archive_statement, "idx_ocr_archive_month_time", "idx_ocr_archived_time_global"},
      {"paste", build_paste_archive_statement, "idx_paste_archive_month_time", "idx_paste_archived_time_global"},
      {"path_ref", build_path_ref_archive_statement, "idx_path_refs_archive_month_time",
       "idx_path_refs_archived_time_global"},
  };
  return k;
}

// Counts every question mark in the text, so the result equals the number of parameters only while
// the SQL uses plain ? marks and has none inside a string literal.
std::size_t placeholders(const std::string& sql) {
  std::size_t n = 0;
  for (char c : sql) n += c == '?';
  return n;
}

// Every form of every statement runs on a fresh store: a hint naming an index the schema lacks, or
// one the statement's conditions cannot use, fails at prepare.
TEST(ArchiveStatements, EveryFormRunsWithItsHint) {
  SeedStore store;
  ArchiveCursor cursor{2, "", std::string(64, '0'), 10, 10};
  // 3 kinds, 2 months, 3 searches and 2 modes make 36 statements, each with a time range, tags and
  // a cursor set as well.
  for (const auto& k : kinds()) {
    for (const std::optional<std::string>& month :
         {std::optional<std::string>{}, std::optional<std::string>("2024-05")}) {
      // Two characters stay below the full-text threshold and three reach it, so both kinds of
      // search condition are built, next to the form without a search.
      for (const std::optional<std::string>& search :
           {std::optional<std::string>{}, std::optional<std::string>("ab"), std::optional<std::string>("abc")}) {
        for (const bool count : {true, false}) {
          auto q = query_of(k.kind, month, search);
          q.start_timestamp = 1;
          q.end_timestamp = 5000;
          q.tag_ids = {"system:note", "user-tag"};
          cursor.kind = k.kind;
          q.cursor = cursor;
          auto st = k.build(q, count);
          ASSERT_TRUE(st) << st.error().display();
          SCOPED_TRACE(st->sql);
          EXPECT_EQ(placeholders(st->sql), st->params.size());
          // Only path_ref drops its index hint for a full-text search; ocr and paste keep theirs
          // for "abc" too.
          const bool fts_path = k.kind == "path_ref" && search && search->size() >= 3;
          const std::string& index = month ? k.month_index : k.global_index;
          if (fts_path) {
            EXPECT_EQ(st->sql.find("INDEXED BY"), std::string::npos);
            ASSERT_GE(st->params.size(), 2u);
            EXPECT_EQ(std::get<std::string>(st->params[0]), "\"abc\"");
            EXPECT_EQ(std::get<std::string>(st->params[1]), "abc");
          } else {
            EXPECT_NE(st->sql.find("INDEXED BY " + index), std::string::npos);
          }
          EXPECT_EQ(st->sql.rfind(count ? "SELECT count(*)" : "SELECT ", 0), 0u);
          auto conn = lock_read_connection(store.storage());
          ASSERT_TRUE(conn);
          auto prepared = (**conn).prepare(st->sql);
          ASSERT_TRUE(prepared) << prepared.error().display();
          ASSERT_TRUE(prepared->bind_all(st->params));
          // The store is empty, so a row statement ends at once. The check is that stepping gives
          // no error, not that a row comes back.
          auto stepped = prepared->step();
          EXPECT_TRUE(stepped) << stepped.error().display();
        }
      }
    }
  }
}

TEST(ArchiveStatements, WindowTailAndSearchForms) {
  // No month, no range: only the archived condition besides the base; LIMIT is limit + 1.
  auto plain = build_ocr_archive_statement(query_of("ocr"), false);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->sql.find("r.deleted_at_ms IS NULL AND r.archived_month IS NOT NULL ORDER BY"), std::string::npos)
      << plain->sql;
  ASSERT_EQ(plain->params.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(plain->params[0]), 51);

  auto counted = build_paste_archive_statement(query_of("paste", "2024-05"), true);
  EXPECT_EQ(counted->sql,
            "SELECT count(*) FROM paste_items p INDEXED BY idx_paste_archive_month_time WHERE 1 = 1 AND "
            "p.archived_month = ?");

  // The phrase doubles an inner quote; 3 CJK characters go through the full-text form.
  auto quoted = build_ocr_archive_statement(query_of("ocr", {}, "a\"b"), true);
  EXPECT_EQ(std::get<std::string>(quoted->params[0]), "\"a\"\"b\"");
  auto cjk = build_ocr_archive_statement(query_of("ocr", {}, "日本語"), true);
  EXPECT_NE(cjk->sql.find("ocr_records_fts"), std::string::npos);
  // The threshold counts characters, not bytes: these two take 6 bytes in UTF-8 and still use the
  // short form. With no month and no limit in the count form, all 4 parameters belong to the
  // search.
  auto two = build_ocr_archive_statement(query_of("ocr", {}, "日本"), true);
  EXPECT_EQ(two->sql.find("ocr_records_fts"), std::string::npos);
  EXPECT_EQ(two->params.size(), 4u);

  auto bad_limit = query_of("ocr");
  bad_limit.limit = std::numeric_limits<std::uint32_t>::max();
  // limit + 1 would not fit in 32 bits here, yet building must still succeed.
  EXPECT_TRUE(build_ocr_archive_statement(bad_limit, false));
  auto bad_kind = PageStatement{};
  auto refused = append_tag_filter_condition(bad_kind, {"t"}, "other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "数据格式错误：未知的标签记录类型：other");
}

}  // namespace
}  // namespace tova

namespace tova {
namespace {

// The full-text searches collect their hits into a key set read once per statement; the first form
// tests each archived row with a correlated full-text probe. Both must select the same rows.
std::string correlated_form(std::string sql) {
  // Each pair maps a condition, as the builder writes it, to its correlated counterpart. Both
  // sides hold their ? marks in the same order, for ocr the MATCH phrase first and the note text
  // second, so the parameters of the original statement can be bound unchanged.
  const std::pair<std::string, std::string> rewrites[] = {
      {" AND r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ? UNION "
       "SELECT noted.record_pk FROM record_notes n CROSS JOIN ocr_records noted ON noted.id = n.record_id "
       "WHERE n.kind='ocr' AND instr(lower(n.content), lower(?)) > 0)",
       " AND (EXISTS(SELECT 1 FROM ocr_records_fts f WHERE f.rowid = r.record_pk AND ocr_records_fts MATCH ?) OR "
       "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='ocr' AND n.record_id=r.id AND instr(lower(n.content), "
       "lower(?)) > 0))"},
      {full_text_key_match_sql("paste_items_fts", "p.item_pk"),
       "EXISTS(SELECT 1 FROM paste_items_fts f WHERE f.rowid = p.item_pk AND paste_items_fts MATCH ?)"},
  };
  // A condition that is not found leaves the SQL as it was, which the caller notices by comparing
  // the two texts.
  for (const auto& [from, to] : rewrites) {
    const std::size_t at = sql.find(from);
    if (at != std::string::npos) sql.replace(at, from.size(), to);
  }
  return sql;
}

std::vector<std::vector<std::string>> statement_rows(const db::Connection& conn, const PageStatement& st) {
  auto stmt = conn.prepare(st.sql);
  EXPECT_TRUE(stmt.ok()) << st.sql;
  std::vector<std::vector<std::string>> rows;
  // ASSERT macros need a void function, so a failed prepare is reported by EXPECT above and ended
  // by hand with no rows.
  if (!stmt.ok()) return rows;
  EXPECT_TRUE(stmt->bind_all(st.params).ok());
  while (stmt->step().value_or(false)) {
    std::vector<std::string> cells;
    for (int c = 0; c < stmt->column_count(); ++c) cells.push_back(stmt->column_text(c));
    rows.push_back(std::move(cells));
  }
  return rows;
}

TEST(ArchiveStatements, FullTextKeySetsSelectTheRowsOfTheCorrelatedForm) {
  SeedStore store;
  const char* words[] = {"alpha report", "Report beta", "gamma", "say \"hi\" report", "delta"};
  // The moduli spread the states over the records: image i = 5 is archived in 2024-05, deleted and
  // has a note, while i = 3 is not archived at all.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    const std::string month = i % 2 ? "2024-05" : "2024-06";
    const std::optional<std::string> archived = i % 7 == 3 ? std::nullopt : std::optional<std::string>(month);
    store.add_image({.id = "i" + n, .timestamp_ms = 1000 + i, .result = std::string(words[i % 5]) + " " + n,
                     .archived_month = archived, .deleted_at_ms = i % 11 == 5 ? std::optional<std::int64_t>(1)
                                                                              : std::nullopt});
    store.add_paste({.id = "p" + n, .text = std::string(words[(i + 1) % 5]) + " " + n, .modified_at_ms = 1000 + i,
                     .archived_month = archived, .filename = i % 6 == 2 ? "report-" + n + ".txt" : ""});
    if (i % 4 == 1) {
      store.add_note("ocr", "i" + n, "a note on the report " + n);
      store.add_note("paste", "p" + n, "a note on the report " + n);
    }
  }
  auto conn = lock_read_connection(store.storage());
  ASSERT_TRUE(conn.ok());
  std::size_t compared = 0;
  for (const Builder build : {build_ocr_archive_statement, build_paste_archive_statement}) {
    for (const std::optional<std::string>& month : {std::optional<std::string>{}, std::optional<std::string>("2024-05")}) {
      // "note on" stands in the notes alone, so a hit for it has to come from the note condition;
      // "missing" matches nothing.
      for (const char* search : {"report", "REPORT 1", "say \"hi\"", "note on", "missing"}) {
        for (const bool count : {false, true}) {
          auto q = query_of(build == build_ocr_archive_statement ? "ocr" : "paste", month, std::string(search));
          auto st = build(q, count);
          ASSERT_TRUE(st.ok());
          PageStatement reference = *st;
          reference.sql = correlated_form(st->sql);
          // Equal texts would mean that the rewrite found nothing and the statement was about to
          // be compared with itself.
          ASSERT_NE(reference.sql, st->sql) << st->sql;
          const auto rows = statement_rows(**conn, *st);
          // Vectors compare in order, so the sort must agree along with the rows. The limit of 50
          // exceeds the 40 records per table, so no hit is cut off.
          EXPECT_EQ(rows, statement_rows(**conn, reference)) << search << "\n" << st->sql;
          // Counts the comparisons that found something: an empty row list and a count of 0 are
          // left out, which takes away the 8 of 40 that search for "missing".
          compared += !rows.empty() && rows != std::vector<std::vector<std::string>>{{"0"}};
        }
      }
    }
  }
  EXPECT_GT(compared, 20u);  // most comparisons selected rows
}

}  // namespace
}  // namespace tova
