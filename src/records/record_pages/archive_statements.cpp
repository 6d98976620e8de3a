/*
 * Builds the SQL text and the parameter list of the archive counts and key pages side by side.
 * Each piece adds its condition and its values in the same order, because the placeholders are
 * positional and a value pushed out of turn would bind to the wrong test. The three builders
 * follow one path: the select, the archive window, the search, the tags and, for key rows only,
 * the keyset tail. Count and page thus share one filter, and the tail comes last because it adds
 * ORDER BY and LIMIT.
 */
#include "records/record_pages/archive_statements.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "records/record_pages/statements.h"
#include "records/record_pages/tag_filter.h"

namespace tova {

namespace {

// Pushes one copy for each placeholder, so `times` must equal the number of raw-text tests just
// added to the SQL.
void push_search(PageStatement& st, std::string_view search, int times) {
  for (int i = 0; i < times; ++i) st.params.emplace_back(std::string(search));
}

// Leaves one placeholder, for the raw search text. `kind` and `alias` are spliced into the SQL
// itself, so they must be fixed literals, and the alias carries its dot. instr takes the text
// literally, so % and _ are no wildcards as they would be under LIKE.
std::string note_match(std::string_view kind, std::string_view alias) {
  return fmt::format(
      "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='{}' AND n.record_id={}id AND instr(lower(n.content), "
      "lower(?)) > 0)",
      kind, alias);
}

// INDEXED BY is a demand and not a hint to SQLite: a statement that cannot use the named index
// fails to prepare. This choice must therefore test query.month just as
// append_archive_window_conditions does.
std::string_view archive_index(const ArchivePageQuery& query, std::string_view with_month,
                               std::string_view without_month) {
  return query.month ? with_month : without_month;
}

}  // namespace

// Values go in as month, start, end, each only if present; a query with a start alone adds two
// conditions but one parameter.
void append_archive_window_conditions(PageStatement& st, const ArchivePageQuery& query, std::string_view alias,
                                      std::string_view time_column) {
  if (query.month) {
    st.sql += fmt::format(" AND {}archived_month = ?", alias);
    st.params.emplace_back(*query.month);
  } else {
    // A row outside the archive has a NULL month. The equality above already rejects NULL, so only
    // this branch has to say it.
    st.sql += fmt::format(" AND {}archived_month IS NOT NULL", alias);
  }
  if (query.start_timestamp) {
    st.sql += fmt::format(" AND {}{} >= ?", alias, time_column);
    st.params.emplace_back(*query.start_timestamp);
  }
  if (query.end_timestamp) {
    st.sql += fmt::format(" AND {}{} <= ?", alias, time_column);
    st.params.emplace_back(*query.end_timestamp);
  }
}

void append_path_ref_search_condition(PageStatement& st, std::string_view search) {
  path_search_condition_sql(st.sql, st.params, search);
}

// SQLite keeps the written order of a CROSS JOIN, so the notes are read first and each hit then
// looks up its path reference by id.
std::string path_ref_note_hits_sql() {
  return "SELECT noted.path_ref_pk FROM record_notes n CROSS JOIN path_references noted ON noted.id = n.record_id "
         "WHERE n.kind='path_ref' AND instr(lower(n.content), lower(?)) > 0";
}

Result<Unit, StorageError> append_tag_filter_condition(PageStatement& st, const std::vector<std::string>& tag_ids,
                                                       std::string_view kind) {
  return append_tag_filter_sql(st.sql, st.params, tag_ids, kind);
}

// The cursor test and the ORDER BY must use the same two columns. The primary key breaks ties
// between equal sort values: after the cursor (500, 7) come (500, 6) and (499, 90), but not (500,
// 7) again, so records sharing a time are neither repeated nor lost between pages.
Result<Unit, StorageError> append_keyset_tail(PageStatement& st, const ArchivePageQuery& query, std::string_view alias,
                                              std::string_view sort_column, std::string_view primary_key) {
  // The largest int64 itself is refused too, since the limit + 1 bound below would overflow.
  if (static_cast<std::uint64_t>(query.limit) >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return err(StorageError::invalid_data("archive limit 超出 i64"));
  if (query.cursor) {
    st.sql += fmt::format(" AND ({0}{1}, {0}{2}) < (?, ?)", alias, sort_column, primary_key);
    st.params.emplace_back(query.cursor->timestamp_ms);
    st.params.emplace_back(query.cursor->primary_key);
  }
  st.sql += fmt::format(" ORDER BY {0}{1} DESC, {0}{2} DESC LIMIT ?", alias, sort_column, primary_key);
  // The extra row shows whether another page follows: a limit of 50 binds 51.
  st.params.emplace_back(static_cast<std::int64_t>(query.limit) + 1);
  return Unit{};
}

// The time window filters on timestamp_ms, while the order runs on sort_key; the cursor's
// timestamp_ms is therefore compared with sort_key here.
Result<PageStatement, StorageError> build_ocr_archive_statement(const ArchivePageQuery& query, bool count) {
  PageStatement st;
  const std::string_view index = archive_index(query, "idx_ocr_archive_month_time", "idx_ocr_archived_time_global");
  st.sql = count ? fmt::format("SELECT count(*) FROM ocr_records r INDEXED BY {} WHERE r.deleted_at_ms IS NULL", index)
                 : fmt::format(
                       "SELECT r.id, r.sort_key, r.record_pk\nFROM ocr_records r INDEXED BY {}\n"
                       "WHERE r.deleted_at_ms IS NULL",
                       index);
  append_archive_window_conditions(st, query, "r.", "timestamp_ms");
  if (query.search) {
    const std::string& search = *query.search;
    if (uses_full_text_search(search)) {
      // The full-text and note hits as one set of keys, read once per statement: tested per row,
      // each archived row would cost a full-text query and a table read for its id.
      st.sql +=
          " AND r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ? UNION "
          "SELECT noted.record_pk FROM record_notes n CROSS JOIN ocr_records noted ON noted.id = n.record_id "
          "WHERE n.kind='ocr' AND instr(lower(n.content), lower(?)) > 0)";
      // MATCH takes the phrase form and the note test after it the raw text, in the order of their
      // placeholders.
      st.params.emplace_back(full_text_phrase(search));
      push_search(st, search, 1);
    } else {
      st.sql +=
          " AND (instr(lower(r.result), lower(?)) > 0 OR instr(lower(r.id), lower(?)) > 0 OR "
          "instr(lower(COALESCE(r.prompt_name, '')), lower(?)) > 0 OR " +
          note_match("ocr", "r.") + ")";
      // One value each for the result, id, prompt name and note tests.
      push_search(st, search, 4);
    }
  }
  TOVA_CHECK(append_tag_filter_condition(st, query.tag_ids, "ocr"));
  // A count gets no cursor and no LIMIT, so the total stays that of the whole filter on later
  // pages.
  if (!count) TOVA_CHECK(append_keyset_tail(st, query, "r.", "sort_key", "record_pk"));
  return st;
}

// Here modified_at_ms serves both the time window and the order. WHERE 1 = 1 lets each later
// condition start with AND, whichever of them are present.
Result<PageStatement, StorageError> build_paste_archive_statement(const ArchivePageQuery& query, bool count) {
  PageStatement st;
  const std::string_view index = archive_index(query, "idx_paste_archive_month_time", "idx_paste_archived_time_global");
  st.sql = count ? fmt::format("SELECT count(*) FROM paste_items p INDEXED BY {} WHERE 1 = 1", index)
                 : fmt::format(
                       "SELECT p.id, p.modified_at_ms, p.item_pk\nFROM paste_items p INDEXED BY {}\n"
                       "WHERE 1 = 1",
                       index);
  append_archive_window_conditions(st, query, "p.", "modified_at_ms");
  if (query.search) {
    const std::string& search = *query.search;
    if (uses_full_text_search(search)) {
      // The full-text hits as a set of keys read once; the name tests need the row anyway.
      st.sql +=
          fmt::format(" AND ({} OR instr(lower(p.filename), lower(?)) > 0 OR instr(lower(p.id), lower(?)) > 0 OR {})",
                      full_text_key_match_sql("paste_items_fts", "p.item_pk"), note_match("paste", "p."));
      st.params.emplace_back(full_text_phrase(search));
      // The three raw values serve the file name, id and note tests that follow the full-text one.
      push_search(st, search, 3);
    } else {
      st.sql +=
          " AND (instr(lower(COALESCE(p.text_content, '')), lower(?)) > 0 OR instr(lower(p.filename), "
          "lower(?)) > 0 OR instr(lower(p.id), lower(?)) > 0 OR " +
          note_match("paste", "p.") + ")";
      push_search(st, search, 4);
    }
  }
  TOVA_CHECK(append_tag_filter_condition(st, query.tag_ids, "paste"));
  if (!count) TOVA_CHECK(append_keyset_tail(st, query, "p.", "modified_at_ms", "item_pk"));
  return st;
}

// A full-text search starts from the hits and joins their rows; other queries start from the
// archive index. UNION drops duplicates, so a path reference found by both its text and its note
// is joined and counted once.
Result<PageStatement, StorageError> build_path_ref_archive_statement(const ArchivePageQuery& query, bool count) {
  PageStatement st;
  const std::string_view select = count ? "SELECT count(*)" : "SELECT p.id, p.created_at_ms, p.path_ref_pk";
  if (query.search && uses_full_text_search(*query.search)) {
    // Full-text and note hits first, joined to their rows; no index hint fits this form.
    st.sql = fmt::format(
        "{}\nFROM (\nSELECT rowid AS matched_pk FROM path_references_fts WHERE path_references_fts MATCH ?\n"
        "UNION\n{}\n) hit\nCROSS JOIN path_references p ON p.path_ref_pk = hit.matched_pk\nWHERE 1 = 1",
        select, path_ref_note_hits_sql());
    // The subquery stands before the WHERE conditions, so its values go first. For a full-text
    // search within a month the order is phrase, search, month, then the substring tests.
    st.params.emplace_back(full_text_phrase(*query.search));
    st.params.emplace_back(*query.search);
  } else {
    const std::string_view index =
        archive_index(query, "idx_path_refs_archive_month_time", "idx_path_refs_archived_time_global");
    st.sql = fmt::format("{}\nFROM path_references p INDEXED BY {}\nWHERE 1 = 1", select, index);
  }
  append_archive_window_conditions(st, query, "p.", "created_at_ms");
  // On the full-text base this narrows the hits to those that also match as substrings.
  if (query.search) append_path_ref_search_condition(st, *query.search);
  TOVA_CHECK(append_tag_filter_condition(st, query.tag_ids, "path_ref"));
  if (!count) TOVA_CHECK(append_keyset_tail(st, query, "p.", "created_at_ms", "path_ref_pk"));
  return st;
}

}  // namespace tova
