/*
 * Runs the SQL statements behind a record page and shapes their rows into keys, totals, excerpts
 * and JSON. A PageStatement is prepared, bound and stepped into PageKeyRow values; read_page_keys
 * leaves counting and ordering to SQL, while read_page_keys_once fetches the whole scope and
 * counts, filters and sorts it in memory. The excerpt functions fill an SQL template for the
 * record kind and bind the id and the search as parameters. run_page_under_guard is the outer
 * layer: it holds the storage state while a page body runs and turns a StorageError into text.
 */
#include "records/record_pages/page_helpers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/text_util.h"
#include "core/json_record.h"

namespace tova {

// The static reference is set up on the first call and reused afterwards. The quoted names are the
// JSON keys, so renaming a C++ member leaves the output as it is.
const json::Record<HistoryPage>& describe(json::Tag<HistoryPage>) {
  static const auto& r = json::describe_record<HistoryPage>("HistoryPage", [](auto& r) {
    r.field("items", &HistoryPage::items);
    r.field("nextCursor", &HistoryPage::next_cursor);
    r.field("total", &HistoryPage::total);
    r.field("displayIndices", &HistoryPage::display_indices).omit_empty();
  });
  return r;
}

json::Value serialize_history_page(const HistoryPage& page) { return json::encode(page); }

Result<std::vector<PageKeyRow>, StorageError> collect_page_key_rows(db::Statement& stmt) {
  std::vector<PageKeyRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return err(std::move(more).error());
    if (!*more) break;
    // Columns are read by position, so a key-row statement must select the id, the sort value and
    // the primary key in exactly this order. An error returns at once and drops the rows gathered
    // so far.
    auto id = stmt.get_text(0);
    if (!id) return err(std::move(id).error());
    auto sort_value = stmt.get_i64(1);
    if (!sort_value) return err(std::move(sort_value).error());
    auto primary_key = stmt.get_i64(2);
    if (!primary_key) return err(std::move(primary_key).error());
    rows.push_back(PageKeyRow{std::move(id).value(), *sort_value, *primary_key});
  }
  return rows;
}

Result<std::vector<PageKeyRow>, StorageError> collect_page_key_rows(const db::Connection& conn,
                                                                    const PageStatement& statement) {
  auto stmt = conn.prepare(statement.sql);
  if (!stmt) return err(std::move(stmt).error());
  if (auto bound = stmt->bind_all(statement.params); !bound) return err(std::move(bound).error());
  return collect_page_key_rows(*stmt);
}

Result<std::uint64_t, StorageError> checked_page_count(std::int64_t count, std::string_view label) {
  // The sign is tested before the cast because -1 would otherwise become 18446744073709551615.
  if (count < 0)
    return err(StorageError::integrity(std::string(label) + " 不是有效的非负计数：" + std::to_string(count)));
  return static_cast<std::uint64_t>(count);
}

namespace {

// The record's own searchable text, as the excerpts see it.
std::string_view excerpt_text_sql(RecordKind kind) {
  switch (kind) {
    case RecordKind::Ocr:
      return "result";
    case RecordKind::Paste:
      // COALESCE keeps a NULL text_content from making the whole concatenation NULL, which would
      // hide a match in filename. The expression needs no brackets of its own because the
      // templates use it only as a function argument.
      return "COALESCE(text_content,'') || ' ' || filename";
    case RecordKind::PathRef:
      return "filename || ' ' || original_path";
  }
  return "result";
}

// Every "T" of the template becomes the kind's text expression and "<table>" its table.
std::string fill_excerpt_template(std::string_view pattern, RecordKind kind) {
  const std::string_view text = excerpt_text_sql(kind);
  const std::string_view table = record_kind_table(kind);
  std::string out;
  out.reserve(pattern.size() + 8 * text.size());
  // '@' is the marker for the text expression. The walk goes over the pattern alone, so inserted
  // text is not scanned for markers. Near the end compare() shortens the 7-character window to
  // what is left, so it simply fails to match there. The search text is not inserted here; it
  // reaches SQL as a bound parameter.
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 7, "<table>") == 0) {
      out += table;
      i += 7;
    } else if (pattern[i] == '@') {
      out += text;
      ++i;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// The excerpt column of the statement's row: none without a row or for a NULL.
Result<std::optional<std::string>, StorageError> run_excerpt(const db::Connection& conn, const std::string& sql,
                                                             const std::vector<db::SqlValue>& params) {
  // The outer optional says whether a row came back, the inner one whether its column was NULL. A
  // CASE whose condition fails has no ELSE and yields NULL, so "no match" arrives as a row with a
  // NULL.
  auto row = conn.query_optional<std::optional<std::string>>(
      sql, params, [](const db::Statement& stmt) { return stmt.get_opt_text(0); });
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  return std::move(**row);
}

}  // namespace

Result<std::optional<std::string>, StorageError> load_search_excerpt(const db::Connection& conn, RecordKind kind,
                                                                     std::string_view record_id,
                                                                     std::string_view search) {
  // 60 characters before the match, at least 240 in all; "…" marks a cut start.
  static constexpr std::string_view kPattern =
      "SELECT CASE WHEN instr(lower(@),lower(?2))>0 THEN "
      "CASE WHEN instr(lower(@),lower(?2))>61 THEN '…' ELSE '' END || "
      "substr(@,max(1,instr(lower(@),lower(?2))-60),max(240,length(?2)+120)) END "
      "FROM <table> WHERE id=?1";
  // With the match at character 61 the excerpt starts at max(1, 61-60) = 1 and gets no mark; at 62
  // it starts at 2 and does. The 61 in the test and the 60 in the offset must therefore change
  // together. For a long search the length is its own plus 120, which leaves room for the 60
  // characters on either side.
  const std::string sql = fill_excerpt_template(kPattern, kind);
  return run_excerpt(conn, sql, {std::string(record_id), std::string(trim_white_space(search))});
}

Result<std::optional<std::string>, StorageError> search_note_excerpt_sql(const db::Connection& conn,
                                                                         RecordKind kind,
                                                                         std::string_view record_id,
                                                                         std::string_view search) {
  // 24 characters before the match, at least 120 in all; only when the record's own text misses it.
  static constexpr std::string_view kPattern =
      "SELECT CASE WHEN instr(lower(n.content),lower(?2))>0 THEN "
      "CASE WHEN instr(lower(n.content),lower(?2))>25 THEN '…' ELSE '' END || "
      "substr(n.content,max(1,instr(lower(n.content),lower(?2))-24),max(120,length(?2)+60)) END "
      "FROM record_notes n WHERE n.kind=?3 AND n.record_id=?1 "
      "AND NOT EXISTS(SELECT 1 FROM <table> WHERE id=?1 AND instr(lower(@),lower(?2))>0)";
  // The same pairing holds here: a match at character 25 starts the excerpt at 1 without a mark,
  // one at 26 starts it at 2 with one. The template reads the note through the alias n, and the
  // kind's table appears only in the NOT EXISTS test, where '@' is filled in. ?3 is the kind's
  // name, since notes of different kinds share one table.
  const std::string sql = fill_excerpt_template(kPattern, kind);
  return run_excerpt(conn, sql,
                     {std::string(record_id), std::string(trim_white_space(search)),
                      std::string(record_kind_name(kind))});
}

Result<PageKeys, StorageError> read_page_keys(Storage& storage, const PageStatement& count,
                                              const PageStatement& rows, std::string_view count_label) {
  // Both statements run in one transaction so that the total and the rows describe the same
  // database state; a write between two separate reads could make them disagree.
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<PageKeys, StorageError> {
    PageKeys out;
    TOVA_TRY(const std::int64_t n, conn.query_i64(count.sql, count.params));
    TOVA_TRY(out.total, checked_page_count(n, count_label));
    TOVA_TRY(out.rows, collect_page_key_rows(conn, rows));
    return out;
  });
}

Result<PageKeys, StorageError> read_page_keys_once(Storage& storage, const PageStatement& scope,
                                                   const std::optional<ActiveCursorPosition>& cursor,
                                                   std::int64_t limit) {
  TOVA_TRY(std::vector<PageKeyRow> rows, run_read_transaction(storage, [&](db::Connection& conn) {
             return collect_page_key_rows(conn, scope);
           }));
  PageKeys out;
  // The total is taken before the cursor drops rows, so it stays the size of the whole list on
  // later pages too.
  out.total = rows.size();
  const auto before = [](const PageKeyRow& a, const PageKeyRow& b) {
    return a.sort_value != b.sort_value ? a.sort_value > b.sort_value : a.primary_key > b.primary_key;
  };
  if (cursor) {
    // Removes what earlier pages have shown, including the cursor's own row. With the cursor at
    // (50, 7), the rows (60, 1), (50, 9) and (50, 7) go, while (50, 6) and (40, 99) stay. The test
    // must mirror the order in `before`, or rows would be repeated or lost between pages.
    std::erase_if(rows, [&](const PageKeyRow& row) {
      return row.sort_value != cursor->sort_value ? row.sort_value > cursor->sort_value
                                                  : row.primary_key >= cursor->primary_key;
    });
  }
  // Clamping happens after the removal, against the rows that remain: a negative limit gives an
  // empty page and a large one stops at rows.size(), so the iterator below stays in range.
  const auto kept = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(rows.size())));
  // Only the first `kept` rows need to be in order, as the rest are cut off next. The primary key
  // breaks ties between equal sort values.
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end(), before);
  rows.resize(kept);
  out.rows = std::move(rows);
  return out;
}

Result<HistoryPage, std::string> run_page_under_guard(const StorageState& state,
                                                      const std::function<Result<HistoryPage, StorageError>(Storage&)>& body) {
  // The guard is a local that outlives the call to `body`, so the Storage reference must not be
  // kept beyond it. Its error is already text, whereas the body's goes through display().
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto page = body(**guard);
  if (!page) return err(page.error().display());
  return std::move(page).value();
}

std::optional<std::string> trimmed_search(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  const std::string_view t = trim_white_space(*search);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const std::string* page_item_id(const json::Value& item) {
  const json::Value* id = item.is_object() ? item.get("id") : nullptr;
  // The pointer refers into `item` and is valid only while that item is left unchanged.
  return id && id->is_string() ? &id->as_string() : nullptr;
}

Result<Unit, StorageError> attach_search_note_excerpts(Storage& storage, RecordKind kind,
                                                       const std::optional<std::string>& search,
                                                       std::vector<json::Value>& items) {
  const auto trimmed = trimmed_search(search);
  if (!trimmed) return Unit{};
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    for (auto& item : items) {
      const std::string* id = page_item_id(item);
      if (!id) continue;
      const json::Value* pending = item.get("privacyReviewPending");
      if (pending && pending->is_bool() && pending->as_bool()) continue;
      // The id is used before the object is modified below, which could invalidate the pointer. An
      // error ends the loop, and items already handled keep their changes.
      TOVA_TRY(auto excerpt, search_note_excerpt_sql(conn, kind, *id, *trimmed));
      // as_object() is valid because page_item_id returned an id, which it does only for objects.
      json::Object& obj = item.as_object();
      if (excerpt)
        obj.set("searchNoteExcerpt", json::Value(std::move(*excerpt)));
      else
        obj.erase("searchNoteExcerpt");
    }
    return Unit{};
  });
}

std::string replace_all_once(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    // `from` must not be empty: an empty one is found at `pos` itself and the position would not
    // advance. Replacing "a" with "aa" in "aba" gives "aabaa", because the search resumes behind
    // the match in the source text, not in the output.
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

Result<Unit, StorageError> validate_archive_month(std::optional<std::string_view> month) {
  if (!month) return Unit{};
  const std::string_view m = *month;
  const auto digit = [&](std::size_t i) { return m[i] >= '0' && m[i] <= '9'; };
  // The length test comes first, so the indexed reads after it stay inside the view. Any four
  // digits pass as the year.
  bool valid = m.size() == 7 && m[4] == '-' && digit(0) && digit(1) && digit(2) && digit(3) && digit(5) && digit(6);
  if (valid) {
    const int number = (m[5] - '0') * 10 + (m[6] - '0');
    // "2024-12" gives 1*10+2 = 12 and passes; "2024-00" and "2024-13" have the right shape but are
    // refused here.
    valid = number >= 1 && number <= 12;
  }
  if (!valid) return err(StorageError::invalid_data("无效的归档月份：" + std::string(m)));
  return Unit{};
}

bool is_record_gone_error(const StorageError& error, std::string_view id) {
  // Only the id is compared, not the name of the record type. A NotFound for another id does not
  // count, so it is not mistaken for the loss of this record.
  const auto* nf = error.as<StorageError::NotFound>();
  return nf && nf->id == id;
}

}  // namespace tova
