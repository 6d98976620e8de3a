#include "pdf_workspace/find.h"

#include <utility>

#include "storage/store.h"

namespace tova::pdf_workspace {

const json::Record<PdfFindHit>& describe(json::Tag<PdfFindHit>) {
  static const auto& r = json::describe_record<PdfFindHit>("PdfFindHit", [](auto& r) {
    r.field("page_index", &PdfFindHit::page_index).required();
    r.field("count", &PdfFindHit::count).required();
  });
  return r;
}

const json::Record<PdfTextRange>& describe(json::Tag<PdfTextRange>) {
  static const auto& r = json::describe_record<PdfTextRange>("PdfTextRange", [](auto& r) {
    r.field("start", &PdfTextRange::start).required();
    r.field("end", &PdfTextRange::end).required();
  });
  return r;
}

const json::Record<PdfContextLine>& describe(json::Tag<PdfContextLine>) {
  static const auto& r = json::describe_record<PdfContextLine>("PdfContextLine", [](auto& r) {
    r.field("line_number", &PdfContextLine::line_number).required();
    r.field("text", &PdfContextLine::text).required();
    r.field("ranges", &PdfContextLine::ranges).required().write_with([](const std::vector<PdfTextRange>& ranges) {
      json::Array out;
      out.reserve(ranges.size());
      for (const PdfTextRange& range : ranges) out.push_back(json::Value(json::Array{json::Value(range.start), json::Value(range.end)}));
      return json::Value(std::move(out));
    });
  });
  return r;
}

const json::Record<PdfContextPage>& describe(json::Tag<PdfContextPage>) {
  static const auto& r = json::describe_record<PdfContextPage>("PdfContextPage", [](auto& r) {
    r.field("page_index", &PdfContextPage::page_index).required();
    r.field("total_count", &PdfContextPage::total_count).required();
    r.field("lines", &PdfContextPage::lines).required();
  });
  return r;
}

namespace {

// UTF-16 code units of UTF-8 bytes: one per scalar value, two for one beyond U+FFFF (a lead byte
// of four bytes).
std::uint64_t pdf_find_utf16_units(std::string_view bytes) {
  std::uint64_t units = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A page text holds fewer than 2^31 bytes (SQLite's longest text), so neither a count of
// occurrences of a non-empty text nor a line number leaves 32 bits.
std::uint32_t pdf_find_u32(std::size_t value) { return static_cast<std::uint32_t>(value); }

// The lines of `text`, each given to at(line) once in order: cut after every line feed, which is
// dropped with one carriage return right before it; the rest after the last line feed is a line
// only when it is not empty.
template <typename At>
void for_each_pdf_text_line(std::string_view text, At&& at) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    at(line);
    pos = end + 1;
  }
}

}  // namespace

std::vector<PdfFindHit> count_pdf_page_hits(const std::vector<PdfPageRow>& pages, std::string_view query) {
  std::vector<PdfFindHit> hits;
  if (query.empty()) return hits;
  for (const PdfPageRow& page : pages) {
    if (!page.current_text) continue;
    const std::size_t count = count_pdf_occurrences(*page.current_text, query);
    if (count != 0) hits.push_back({page.page_index, pdf_find_u32(count)});
  }
  return hits;
}

std::vector<PdfContextPage> collect_pdf_context_pages(const std::vector<PdfPageRow>& pages, std::string_view query,
                                                      std::uint32_t max_lines) {
  std::vector<PdfContextPage> out;
  if (query.empty()) return out;
  const std::uint64_t query_units = pdf_find_utf16_units(query);
  for (const PdfPageRow& page : pages) {
    if (!page.current_text) continue;
    const std::string_view text = *page.current_text;
    // Every occurrence in a line is one in the whole text: a page without one has none to list.
    if (!::memmem(text.data(), text.size(), query.data(), query.size())) continue;
    PdfContextPage found{page.page_index, 0, {}};
    std::size_t total = 0;
    std::size_t line_number = 0;
    for_each_pdf_text_line(text, [&](std::string_view line) {
      ++line_number;
      std::vector<PdfTextRange> ranges;
      std::size_t counted_to = 0;
      std::uint64_t units = 0;
      const bool listed = found.lines.size() < max_lines;
      const std::size_t count = for_each_pdf_occurrence(line, query, [&](std::size_t offset) {
        if (!listed) return;
        units += pdf_find_utf16_units(line.substr(counted_to, offset - counted_to));
        ranges.push_back({units, units + query_units});
        units += query_units;
        counted_to = offset + query.size();
      });
      if (count == 0) return;
      total += count;
      if (listed) found.lines.push_back({pdf_find_u32(line_number), std::string(line), std::move(ranges)});
    });
    if (total == 0) continue;
    found.total_count = pdf_find_u32(total);
    out.push_back(std::move(found));
  }
  return out;
}

namespace {

Result<std::vector<PdfPageRow>, std::string> pdf_find_read_pages(const StorageState& state,
                                                                 std::string_view project_id) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto pages = read_pdf_pages(**guard, project_id);
  if (!pages) return err(pages.error().display());
  return std::move(pages).value();
}

}  // namespace

Result<std::vector<PdfFindHit>, std::string> pdf_find_all(const StorageState& state, std::string_view project_id,
                                                          std::string_view query) {
  if (query.empty()) return std::vector<PdfFindHit>{};
  TOVA_TRY(const auto pages, pdf_find_read_pages(state, project_id));
  return count_pdf_page_hits(pages, query);
}

Result<std::vector<PdfContextPage>, std::string> pdf_find_with_context(const StorageState& state,
                                                                       std::string_view project_id,
                                                                       std::string_view query,
                                                                       std::optional<std::uint32_t> max_lines) {
  if (query.empty()) return std::vector<PdfContextPage>{};
  TOVA_TRY(const auto pages, pdf_find_read_pages(state, project_id));
  return collect_pdf_context_pages(pages, query, max_lines.value_or(kPdfDefaultContextLines));
}

}  // namespace tova::pdf_workspace
