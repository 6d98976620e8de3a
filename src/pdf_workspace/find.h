// Finding a text in the current texts of a project's pages: how often it occurs on each page, and
// the lines that hold it with the places of its occurrences. Texts are searched exactly as stored
// (case-sensitive UTF-8 bytes; LaTeX commands as written), and the occurrence rule here is the one
// the replace across pages uses too, so a replace right after a search replaces what was counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "pdf_workspace/queries.h"

namespace tova {
class CommandRegistry;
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

// The occurrence rule: calls at(offset) for each occurrence of a non-empty `needle` in `text`,
// byte for byte, left to right and never overlapping (the search goes on behind each occurrence);
// gives their number.
template <typename At>
std::size_t for_each_pdf_occurrence(std::string_view text, std::string_view needle, At&& at) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos + needle.size() <= text.size()) {
    const void* found = ::memmem(text.data() + pos, text.size() - pos, needle.data(), needle.size());
    if (!found) break;
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    at(offset);
    ++count;
    pos = offset + needle.size();
  }
  return count;
}

inline std::size_t count_pdf_occurrences(std::string_view text, std::string_view needle) {
  return for_each_pdf_occurrence(text, needle, [](std::size_t) {});
}

// The hits of `query` (not empty) in `pages` (ascending page index): pages without text or
// without an occurrence are left out.
std::vector<PdfFindHit> count_pdf_page_hits(const std::vector<PdfPageRow>& pages, std::string_view query);
// The pages whose lines hold `query` (not empty), each with at most `max_lines` lines listed.
std::vector<PdfContextPage> collect_pdf_context_pages(const std::vector<PdfPageRow>& pages, std::string_view query,
                                                      std::uint32_t max_lines);

// The command bodies: an empty query is the empty list before any read; otherwise the pages are
// read under the shared storage guard and matched after it is released.
Result<std::vector<PdfFindHit>, std::string> pdf_find_all(const StorageState& state, std::string_view project_id,
                                                          std::string_view query);
Result<std::vector<PdfContextPage>, std::string> pdf_find_with_context(const StorageState& state,
                                                                       std::string_view project_id,
                                                                       std::string_view query,
                                                                       std::optional<std::uint32_t> max_lines);

// Binds pdf_find_all, pdf_find_with_context and pdf_replace_all.
void register_pdf_find_commands(CommandRegistry& registry);

}  // namespace tova::pdf_workspace
