#include "pdf_workspace/find.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <string.h>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text_util.h"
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

// A page text holds fewer than 2^31 bytes (SQLite's longest text), so neither a count of
// occurrences of a non-empty text nor a line number leaves 32 bits.
std::uint32_t pdf_find_u32(std::size_t value) { return static_cast<std::uint32_t>(value); }

std::size_t pdf_find_offset(std::string_view text, const void* at) {
  return static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// The end of the line that holds byte `from`: its line feed, or the end of the text.
std::size_t pdf_find_line_end(std::string_view text, std::size_t from) {
  const void* lf = std::memchr(text.data() + from, '\n', text.size() - from);
  return lf ? pdf_find_offset(text, lf) : text.size();
}

// The line from `start` to `end` (a line feed or the text's end) without the terminator: one
// carriage return right before a line feed goes with it.
std::string_view pdf_find_line(std::string_view text, std::size_t start, std::size_t end) {
  std::string_view line = text.substr(start, end - start);
  if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The ranges of one listed line, added occurrence by occurrence: the UTF-16 units are counted
// once from the line's start to each occurrence.
struct PdfFindRangeCursor {
  std::string_view line;
  std::uint64_t query_units = 0;
  std::size_t query_bytes = 0;
  std::size_t counted_to = 0;
  std::uint64_t units = 0;

  PdfTextRange add(std::size_t offset) {
    units += utf16_length(line.substr(counted_to, offset - counted_to));
    const PdfTextRange range{units, units + query_units};
    units += query_units;
    counted_to = offset + query_bytes;
    return range;
  }
};

// Whether the bytes between the first and the last of `needle` match at `at`: short needles, the
// usual queries, byte by byte without a library call.
inline bool pdf_find_middle_matches(const char* at, std::string_view needle) {
  const std::size_t k = needle.size();
  if (k <= 2) return true;
  if (k > 16) return std::memcmp(at + 1, needle.data() + 1, k - 2) == 0;
  for (std::size_t j = 1; j + 1 < k; ++j)
    if (at[j] != needle[j]) return false;
  return true;
}

// Where a scan stands: the next place to test, the first place where an occurrence may start
// (the last one ends there), and whether the visitor asked to stop.
struct PdfFindScan {
  std::size_t i = 0;
  std::size_t next = 0;
  bool stopped = false;
};

// The candidates of one block (bit b of `mask`: the needle's first and last bytes match at i + b)
// compared in full and given to `at` in order; false once at gave false.
template <typename Mask, typename At>
bool pdf_find_visit_block(std::string_view text, std::string_view needle, PdfFindScan& scan, Mask mask, At& at) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t place = scan.i + static_cast<std::size_t>(__builtin_ctzll(mask));
    if (place < scan.next || !pdf_find_middle_matches(text.data() + place, needle)) continue;
    if (!at(place)) {
      scan.stopped = true;
      return false;
    }
    scan.next = place + needle.size();
  }
  return true;
}

#if defined(__SSE2__)
// Sixteen places a step: only the places where both the needle's first and its last byte match
// are compared in full.
template <typename At>
void pdf_find_blocks_sse2(std::string_view text, std::string_view needle, PdfFindScan& scan, At& at) {
  const char* s = text.data();
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  for (; scan.i + needle.size() - 1 + 16 <= text.size(); scan.i += 16) {
    const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + scan.i));
    const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + scan.i + needle.size() - 1));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, at_first), _mm_cmpeq_epi8(last, at_last))));
    if (!pdf_find_visit_block(text, needle, scan, mask, at)) return;
  }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define TOVA_PDF_FIND_AVX2 1
// The same with 32 places a step, where the processor has AVX2.
template <typename At>
__attribute__((target("avx2"))) void pdf_find_blocks_avx2(std::string_view text, std::string_view needle,
                                                           PdfFindScan& scan, At& at) {
  const char* s = text.data();
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  for (; scan.i + needle.size() - 1 + 32 <= text.size(); scan.i += 32) {
    const __m256i at_first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + scan.i));
    const __m256i at_last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + scan.i + needle.size() - 1));
    const auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(first, at_first), _mm256_cmpeq_epi8(last, at_last))));
    if (!pdf_find_visit_block(text, needle, scan, mask, at)) return;
  }
}

// And 64 places a step, where it has AVX-512BW.
template <typename At>
__attribute__((target("avx512bw"))) void pdf_find_blocks_avx512(std::string_view text, std::string_view needle,
                                                                 PdfFindScan& scan, At& at) {
  const char* s = text.data();
  const __m512i first = _mm512_set1_epi8(needle.front());
  const __m512i last = _mm512_set1_epi8(needle.back());
  for (; scan.i + needle.size() - 1 + 64 <= text.size(); scan.i += 64) {
    const __m512i at_first = _mm512_loadu_si512(s + scan.i);
    const __m512i at_last = _mm512_loadu_si512(s + scan.i + needle.size() - 1);
    const std::uint64_t mask = _mm512_cmpeq_epi8_mask(first, at_first) & _mm512_cmpeq_epi8_mask(last, at_last);
    if (!pdf_find_visit_block(text, needle, scan, mask, at)) return;
  }
}
#endif

// Calls at(offset) for each occurrence of `needle` (not empty) at or after `from`, left to right
// and never overlapping, until at gives false.
template <typename At>
void pdf_find_scan(std::string_view text, std::string_view needle, std::size_t from, At&& at) {
  const std::size_t n = text.size();
  const std::size_t k = needle.size();
  if (k == 0 || from > n) return;
  PdfFindScan scan{from, from, false};
#if defined(TOVA_PDF_FIND_AVX2)
  static const bool has_avx512 = __builtin_cpu_supports("avx512bw");
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx512) pdf_find_blocks_avx512(text, needle, scan, at);
  if (scan.stopped) return;
  if (has_avx2) pdf_find_blocks_avx2(text, needle, scan, at);
  if (scan.stopped) return;
#endif
#if defined(__SSE2__)
  pdf_find_blocks_sse2(text, needle, scan, at);
  if (scan.stopped) return;
#endif
  const char* s = text.data();
  for (std::size_t pos = std::max(scan.i, scan.next); pos + k <= n;) {
    const void* hit = ::memmem(s + pos, n - pos, needle.data(), k);
    if (!hit) return;
    const std::size_t place = pdf_find_offset(text, hit);
    if (!at(place)) return;
    pos = place + k;
  }
}

}  // namespace

std::size_t find_pdf_occurrence(std::string_view text, std::string_view needle, std::size_t from) {
  std::size_t found = std::string_view::npos;
  pdf_find_scan(text, needle, from, [&](std::size_t place) {
    found = place;
    return false;
  });
  return found;
}

std::size_t count_pdf_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  pdf_find_scan(text, needle, 0, [&](std::size_t) { return ++count != 0; });
  return count;
}

db::StorageStatus visit_pdf_page_texts(
    Storage& storage, std::string_view project_id,
    const std::function<void(std::uint32_t page_index, const std::optional<std::string>& text)>& visit) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> db::StorageStatus {
    TOVA_TRY(const std::int64_t project_pk, find_pdf_project_pk(conn, project_id));
    TOVA_TRY(auto stmt,
             conn.prepare("SELECT page_index, current_text FROM pdf_pages WHERE project_pk = ?1 ORDER BY page_index"));
    TOVA_CHECK(stmt.bind(1, project_pk));
    for (;;) {
      TOVA_TRY(const bool has_row, stmt.step());
      if (!has_row) break;
      TOVA_TRY(const std::uint32_t page_index, read_pdf_u32_column(stmt, 0));
      TOVA_TRY(const auto text, stmt.get_opt_text(1));
      visit(page_index, text);
    }
    return Unit{};
  });
}

PdfContextPage collect_pdf_context_by_lines(std::string_view text, std::string_view query, std::uint32_t max_lines) {
  PdfContextPage page;
  const std::uint64_t query_units = utf16_length(query);
  std::size_t total = 0;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = pdf_find_line_end(text, start);
    const std::string_view line = pdf_find_line(text, start, end);
    start = end + 1;
    ++line_number;
    const bool listed = page.lines.size() < max_lines;
    PdfFindRangeCursor cursor{line, query_units, query.size()};
    std::vector<PdfTextRange> ranges;
    const std::size_t count = for_each_pdf_occurrence(line, query, [&](std::size_t offset) {
      if (listed) ranges.push_back(cursor.add(offset));
    });
    if (count == 0) continue;
    total += count;
    if (listed) page.lines.push_back({pdf_find_u32(line_number), std::string(line), std::move(ranges)});
  }
  page.total_count = pdf_find_u32(total);
  return page;
}

PdfContextPage collect_pdf_context_by_occurrences(std::string_view text, std::string_view query,
                                                  std::uint32_t max_lines) {
  PdfContextPage page;
  const std::uint64_t query_units = utf16_length(query);
  std::size_t total = 0;
  std::size_t line_start = 0;  // of the last listed line
  std::size_t listed_end = 0;  // the end of the last listed line; 0 before one is listed
  std::size_t known_start = 0;  // a line start no later than the next occurrence, and its number
  std::size_t known_number = 1;
  PdfFindRangeCursor cursor;
  for (std::size_t pos = 0;;) {
    const std::size_t offset = find_pdf_occurrence(text, query, pos);
    if (offset == std::string_view::npos) break;
    if (offset >= listed_end) {
      // Past the listed lines, only the total is left: the rule goes on from here alone.
      if (page.lines.size() >= max_lines) {
        total += count_pdf_occurrences(text.substr(offset), query);
        break;
      }
      for (const void* lf; (lf = std::memchr(text.data() + known_start, '\n', offset - known_start));) {
        known_start = pdf_find_offset(text, lf) + 1;
        ++known_number;
      }
      line_start = known_start;
      listed_end = pdf_find_line_end(text, offset);
      cursor = PdfFindRangeCursor{pdf_find_line(text, line_start, listed_end), query_units, query.size()};
      if (page.lines.empty()) page.lines.reserve(std::min<std::uint32_t>(max_lines, kPdfDefaultContextLines));
      page.lines.push_back({pdf_find_u32(known_number), std::string(cursor.line), {}});
      // The next occurrence lies behind this line's line feed.
      known_start = listed_end + 1;
      ++known_number;
    }
    page.lines.back().ranges.push_back(cursor.add(offset - line_start));
    ++total;
    pos = offset + query.size();
  }
  page.total_count = pdf_find_u32(total);
  return page;
}

PdfContextPage collect_pdf_context(std::string_view text, std::string_view query, std::uint32_t max_lines) {
  if (query.empty()) return {};
  if (query.find_first_of("\r\n") == std::string_view::npos)
    return collect_pdf_context_by_occurrences(text, query, max_lines);
  // Every occurrence in a line is one in the whole text: a page without one has no line to scan.
  if (find_pdf_occurrence(text, query) == std::string_view::npos) return {};
  return collect_pdf_context_by_lines(text, query, max_lines);
}

Result<std::vector<PdfFindHit>, std::string> pdf_find_all(const StorageState& state, std::string_view project_id,
                                                          std::string_view query) {
  std::vector<PdfFindHit> hits;
  if (query.empty()) return hits;
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto read = visit_pdf_page_texts(**guard, project_id, [&](std::uint32_t page_index, const auto& text) {
    if (!text) return;
    const std::size_t count = count_pdf_occurrences(*text, query);
    if (count != 0) hits.push_back({page_index, pdf_find_u32(count)});
  });
  if (!read) return err(read.error().display());
  return hits;
}

Result<std::vector<PdfContextPage>, std::string> pdf_find_with_context(const StorageState& state,
                                                                       std::string_view project_id,
                                                                       std::string_view query,
                                                                       std::optional<std::uint32_t> max_lines) {
  std::vector<PdfContextPage> pages;
  if (query.empty()) return pages;
  const std::uint32_t limit = max_lines.value_or(kPdfDefaultContextLines);
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto read = visit_pdf_page_texts(**guard, project_id, [&](std::uint32_t page_index, const auto& text) {
    if (!text) return;
    PdfContextPage page = collect_pdf_context(*text, query, limit);
    if (page.total_count == 0) return;
    page.page_index = page_index;
    pages.push_back(std::move(page));
  });
  if (!read) return err(read.error().display());
  return pages;
}

}  // namespace tova::pdf_workspace
