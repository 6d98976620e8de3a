// Finding a text in the current texts of a project's pages: how often it occurs on each page, and
// the lines that hold it with the places of its occurrences. Texts are searched exactly as stored
// (case-sensitive UTF-8 bytes; LaTeX commands as written), and the occurrence rule here is the one
// the replace across pages uses too, so a replace right after a search replaces what was counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"

namespace tova {
class CommandRegistry;
class Storage;
class StorageState;
}  // namespace tova

namespace tova::pdf_workspace {

// Lines listed per page when the call gives no limit.
inline constexpr std::uint32_t kPdfDefaultContextLines = 5;

struct PdfFindHit {
  std::uint32_t page_index = 0;
  std::uint32_t count = 0;
};
const json::Record<PdfFindHit>& describe(json::Tag<PdfFindHit>);

// One occurrence in a line, in UTF-16 code units from the line's start, end exclusive; written as
// the array [start, end].
struct PdfTextRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const PdfTextRange&, const PdfTextRange&) = default;
};
const json::Record<PdfTextRange>& describe(json::Tag<PdfTextRange>);

struct PdfContextLine {
  std::uint32_t line_number = 0;  // from 1; empty lines count
  std::string text;               // the whole line without its terminator
  std::vector<PdfTextRange> ranges;
};
const json::Record<PdfContextLine>& describe(json::Tag<PdfContextLine>);

struct PdfContextPage {
  std::uint32_t page_index = 0;
  std::uint32_t total_count = 0;  // the occurrences of every line, listed or not
  std::vector<PdfContextLine> lines;
};
const json::Record<PdfContextPage>& describe(json::Tag<PdfContextPage>);

// The offset of the first occurrence of `needle` (not empty) in `text` at or after `from`, byte
// for byte, or npos.
std::size_t find_pdf_occurrence(std::string_view text, std::string_view needle, std::size_t from = 0);

// The occurrence rule: calls at(offset) for each occurrence of a non-empty `needle` in `text`,
// left to right and never overlapping (the search goes on behind each occurrence); gives their
// number.
template <typename At>
std::size_t for_each_pdf_occurrence(std::string_view text, std::string_view needle, At&& at) {
  std::size_t count = 0;
  for (std::size_t pos = 0;; ++count) {
    const std::size_t offset = find_pdf_occurrence(text, needle, pos);
    if (offset == std::string_view::npos) break;
    at(offset);
    pos = offset + needle.size();
  }
  return count;
}

// The number of occurrences by the same rule, without visiting each.
std::size_t count_pdf_occurrences(std::string_view text, std::string_view needle);

// The search's read of the page rows: one read transaction, the project's key (an unknown id is
// the not-found error), then visit(page_index, current_text) for each page row of the project by
// ascending page index, the rows of read_pdf_pages without the columns a search does not need.
// Each text is matched as its row is read, not copied for later.
db::StorageStatus visit_pdf_page_texts(
    Storage& storage, std::string_view project_id,
    const std::function<void(std::uint32_t page_index, const std::optional<std::string>& text)>& visit);

// The listed lines and the total of one page text (page index 0) for `query` (not empty).
PdfContextPage collect_pdf_context(std::string_view text, std::string_view query, std::uint32_t max_lines);
// The lines of one text that hold `query` (not empty) and their total, into a page with index 0:
// line by line as the rule reads, for any query; and, for a query without line feed or carriage
// return, from the occurrences in the whole text, which are then the same (an occurrence cannot
// reach over a line's end), cutting lines only around the listed ones.
PdfContextPage collect_pdf_context_by_lines(std::string_view text, std::string_view query, std::uint32_t max_lines);
PdfContextPage collect_pdf_context_by_occurrences(std::string_view text, std::string_view query,
                                                  std::uint32_t max_lines);

// The command bodies: an empty query is the empty list before any read; otherwise the pages are
// read, and matched one by one, under the shared storage guard. Pages without text or without
// an occurrence are left out.
Result<std::vector<PdfFindHit>, std::string> pdf_find_all(const StorageState& state, std::string_view project_id,
                                                          std::string_view query);
Result<std::vector<PdfContextPage>, std::string> pdf_find_with_context(const StorageState& state,
                                                                       std::string_view project_id,
                                                                       std::string_view query,
                                                                       std::optional<std::uint32_t> max_lines);

// Binds pdf_find_all, pdf_find_with_context and pdf_replace_all.
void register_pdf_find_commands(CommandRegistry& registry);

}  // namespace tova::pdf_workspace
