/*
 * Replaces a text across a project's stored pages and keeps each result as a new page version.
 * pdf_replace_all fixes one time and one version id for the call, then replace_in_pdf_pages reads
 * the page rows, picks those that hold the text and writes them inside a single write transaction.
 * Counts are kept in 64 bits and checked against 32 bits before they are stored or returned, and
 * an error on the way leaves the transaction through its result.
 */
#include "pdf_workspace/replace.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/clock.h"
#include "core/text_util.h"
#include "pdf_workspace/find.h"
#include "pdf_workspace/open_project.h"
#include "pdf_workspace/queries.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

const json::Record<PdfReplaceSummary>& describe(json::Tag<PdfReplaceSummary>) {
  // The record is built on the first call and reused; the quoted names are the keys of the JSON
  // object.
  static const auto& r = json::describe_record<PdfReplaceSummary>("PdfReplaceSummary", [](auto& r) {
    r.field("pages_changed", &PdfReplaceSummary::pages_changed).required();
    r.field("total_replaced", &PdfReplaceSummary::total_replaced).required();
  });
  return r;
}

db::StorageResult<std::uint32_t> checked_pdf_replace_u32(std::uint64_t value, const char* overflow_detail) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return err(StorageError::invalid_data(overflow_detail));
  return static_cast<std::uint32_t>(value);
}

std::string replace_pdf_occurrences(std::string_view text, std::string_view find, std::string_view replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied_to = 0;
  // Offsets must come in ascending order without overlap, since each gap is measured from the end
  // of the previous match. With text "aXbX", find "X" and replace "YY", the offsets 1 and 3 append
  // "a", "YY", "b", "YY", moving copied_to to 2 and then 4; the tail is empty and the result is
  // "aYYbYY". Without a match, the tail append copies the whole text.
  for_each_pdf_occurrence(text, find, [&](std::size_t offset) {
    out.append(text.substr(copied_to, offset - copied_to));
    out.append(replace);
    copied_to = offset + find.size();
  });
  out.append(text.substr(copied_to));
  return out;
}

namespace {

struct PdfReplacePageRow {
  std::int64_t page_pk = 0;
  std::uint32_t page_index = 0;
  // Null for a page that has no text yet; such a page is skipped, not treated as empty text.
  std::optional<std::string> current_text;
  std::optional<std::string> prompt_name;
};

db::StorageResult<std::vector<PdfReplacePageRow>> pdf_replace_read_pages(const db::Connection& conn,
                                                                         std::int64_t project_pk) {
  TOVA_TRY(auto stmt, conn.prepare(
      "SELECT page_pk, page_index, current_text, prompt_name FROM pdf_pages WHERE project_pk = ?1 ORDER BY page_index"));
  TOVA_CHECK(stmt.bind(1, project_pk));
  // All rows are collected before the caller writes, so no page is updated while this SELECT is
  // still stepping over the same table.
  std::vector<PdfReplacePageRow> rows;
  for (;;) {
    TOVA_TRY(const bool has_row, stmt.step());
    if (!has_row) break;
    PdfReplacePageRow row;
    TOVA_TRY(row.page_pk, stmt.get_i64(0));
    TOVA_TRY(row.page_index, read_pdf_u32_column(stmt, 1));
    TOVA_TRY(row.current_text, stmt.get_opt_text(2));
    TOVA_TRY(row.prompt_name, stmt.get_opt_text(3));
    rows.push_back(std::move(row));
  }
  return rows;
}


// Steps 6 to 9 for one changed page: its row, its next version, that version made current.
db::StorageStatus pdf_replace_write_page(const db::Connection& conn, const PdfReplacePageRow& row,
                                         std::string new_text, std::uint32_t char_count,
                                         const PdfReplaceOperation& operation) {
  // Must come before new_text is moved into the version below, or the page row would get a
  // moved-from string.
  TOVA_CHECK(conn.execute(
      "UPDATE pdf_pages SET current_text = ?2, char_count = ?3, status = 'done', updated_at_ms = ?4 WHERE page_pk = ?1",
      {db::SqlValue(row.page_pk), db::SqlValue(new_text), db::SqlValue(static_cast<std::int64_t>(char_count)),
       db::SqlValue(operation.now_ms)}));
  // Numbering is per page and starts at 0: with no versions, MAX is null and -1 + 1 gives 0; with
  // a highest ordinal of 4 the next is 5.
  TOVA_TRY(const std::int64_t ordinal,
           conn.query_i64("SELECT COALESCE(MAX(ordinal), -1) + 1 FROM pdf_page_versions WHERE page_pk = ?1",
                          {db::SqlValue(row.page_pk)}));
  PdfPageVersionEntry version;
  // The same id goes to every page changed by the call, so a version is told apart by its page key
  // together with the id.
  version.id = operation.version_id;
  version.text = std::move(new_text);
  version.source = kPdfReplaceVersionSource;
  // The replaced text keeps the prompt name of the page it came from.
  version.prompt_name = row.prompt_name;
  version.timestamp_ms = operation.now_ms;
  TOVA_CHECK(insert_pdf_page_version(conn, row.page_pk, ordinal, version));
  // Comes after the insert, so the page points at a version that already exists.
  return set_current_page_version(conn, row.page_pk, operation.version_id);
}

}  // namespace

db::StorageResult<PdfReplaceSummary> replace_in_pdf_pages(Storage& storage, std::string_view project_id,
                                                          std::string_view find, std::string_view replace,
                                                          const std::optional<std::vector<std::uint32_t>>& page_indices,
                                                          const PdfReplaceOperation& operation) {
  // Refused before any transaction starts; an empty text has no length for the replacement to step
  // over.
  if (find.empty()) return err(StorageError::invalid_data(kPdfReplaceEmptyFind));
  // Sorted without repeats: a set, whatever order and repeats the call gave.
  std::optional<std::vector<std::uint32_t>> filter = page_indices;
  if (filter) {
    // binary_search below relies on this order: {3, 1, 3} becomes {1, 3}. An empty list is not an
    // absent one: it selects no page and gives a summary of 0 and 0.
    std::sort(filter->begin(), filter->end());
    filter->erase(std::unique(filter->begin(), filter->end()), filter->end());
  }
  // The write sets no source of its own, whatever context the pool thread last held.
  AiWriteContextGuard context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<PdfReplaceSummary> {
    TOVA_TRY(const std::int64_t project_pk, find_pdf_project_pk(conn, project_id));
    TOVA_TRY(const auto rows, pdf_replace_read_pages(conn, project_pk));
    std::uint64_t pages_changed = 0;
    std::uint64_t total_replaced = 0;
    for (const PdfReplacePageRow& row : rows) {
      if (filter && !std::binary_search(filter->begin(), filter->end(), row.page_index)) continue;
      if (!row.current_text) continue;
      const std::size_t occurrences = count_pdf_occurrences(*row.current_text, find);
      // The occurrences decide, not a comparison of old and new text: a page without a match gets
      // no version, but replacing "a" by "a" still writes one and counts it.
      if (occurrences == 0) continue;
      TOVA_TRY(const std::uint32_t replaced, checked_pdf_replace_u32(occurrences, kPdfReplacePageCountOverflow));
      std::string new_text = replace_pdf_occurrences(*row.current_text, find, replace);
      // The length is taken from the new text, and checked before the page is written.
      TOVA_TRY(const std::uint32_t char_count,
               checked_pdf_replace_u32(utf8_scalar_count(new_text), kPdfPageTextTooLong));
      TOVA_CHECK(pdf_replace_write_page(conn, row, std::move(new_text), char_count, operation));
      // The sum is made in 64 bits, so 4294967295 + 1 reaches the check as 4294967296 and is
      // refused instead of wrapping to 0. The page is already written at this point; the error
      // returned from the transaction body is what takes that write back.
      TOVA_TRY(const std::uint32_t changed, checked_pdf_replace_u32(pages_changed + 1, kPdfReplaceChangedPagesOverflow));
      TOVA_TRY(const std::uint32_t total, checked_pdf_replace_u32(total_replaced + replaced, kPdfReplaceTotalOverflow));
      pages_changed = changed;
      total_replaced = total;
    }
    // Both casts keep the value, since each total has passed the 32-bit check.
    return PdfReplaceSummary{static_cast<std::uint32_t>(pages_changed), static_cast<std::uint32_t>(total_replaced)};
  });
}

Result<PdfReplaceSummary, std::string> pdf_replace_all(const StorageState& state, std::string_view project_id,
                                                       std::string_view find, std::string_view replace,
                                                       const std::optional<std::vector<std::uint32_t>>& page_indices) {
  PdfReplaceOperation operation;
  operation.now_ms = clock().now_ms();
  // The guard must live until the transaction has returned, because the storage is reached through
  // it.
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // Made once the guard is held, so a call that cannot get the storage takes no id.
  operation.version_id = next_pdf_id("", operation.now_ms);
  auto summary = replace_in_pdf_pages(**guard, project_id, find, replace, page_indices, operation);
  if (!summary) return err(summary.error().display());
  return *summary;
}

}  // namespace tova::pdf_workspace
