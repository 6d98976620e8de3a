/*
 * Turns the selected pages of a project into the bytes of a PDF, in one of two forms. The text
 * form sets each page's text on A4 sheets; the searchable form places a rendered image of the page
 * and lays its text over it invisibly. Both load a CJK font into a new document, collect finished
 * pages in a list and end in finish_pdf_export, which adds metadata and bookmarks and saves. Along
 * the way they note the output page each selected page starts on, because bookmarks refer to
 * project pages. The cancel flag is tested between steps.
 */
#include "pdf_workspace/export_pdf.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/resource_dir.h"
#include "core/text_util.h"
#include "image_codec/image_codec.h"
#include "pdf_workspace/export_text.h"
#include "pdf_workspace/latex_symbols.h"
#include "pdf_workspace/outline.h"
#include "pdf_workspace/page_render.h"
#include "pdf_workspace/render_requests.h"

namespace tova::pdf_workspace {

namespace fs = std::filesystem;

namespace {

// Lengths are in PDF points, measured from the bottom left corner. The sheet is A4 with margins of
// 20 mm, or 56.69 pt: the wrap width is 595.28 - 2 × 56.69 = 481.89 and the first baseline lies 20
// mm below the top edge. These values depend on each other and on kPdfExportTextPageWidthMm, so
// change them together.
constexpr float kPdfExportTextPageWidth = 595.2756f;
constexpr float kPdfExportTextPageHeight = 841.8898f;
constexpr float kPdfExportTextFirstBaselineX = 56.69292f;
constexpr float kPdfExportTextFirstBaselineY = 785.19696f;
constexpr float kPdfExportTextWrapWidth = 481.88983f;
constexpr std::size_t kPdfExportTextLinesPerPage = 43;
constexpr float kPdfExportBodySize = 11.0f;
constexpr float kPdfExportLineHeight = 16.0f;
// Estimated widths, not the font's own: half the body size below U+1100, the full size from there
// on. A line of 481.89 pt so holds 87 narrow or 43 wide characters.
constexpr float kPdfExportNarrowAdvance = 5.5f;
constexpr float kPdfExportWideAdvance = 11.0f;
constexpr char32_t kPdfExportWideFrom = 0x1100;
constexpr float kPdfExportPageNumberSize = 9.0f;
constexpr float kPdfExportPageNumberBaseline = 28.34646f;
constexpr float kPdfExportPageNumberAdvance = 4.5f;
constexpr float kPdfExportTextPageWidthMm = 210.0f;

// The page text cut at every line feed, each piece wrapped; never empty.
std::vector<std::string> pdf_export_wrapped_lines(std::string_view text, float max_width) {
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    for (std::string& line : wrap_export_line(piece, max_width)) lines.push_back(std::move(line));
    // A trailing line feed leaves one more empty piece, so "a\n" gives the two lines "a" and "".
    // An empty text gives one empty line.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The body size on its line height: 11 pt on 16 pt lines, or both scaled down together.
struct PdfExportLineMetrics {
  float size = kPdfExportBodySize;
  float leading = kPdfExportLineHeight;
};

// A searchable page's text block from its first baseline down: the usual metrics when every line
// fits, else lines just close enough that the last baseline stays the top margin (5 mm) above the
// bottom edge, so every line is inside the page and text extraction finds it.
PdfExportLineMetrics pdf_export_fitting_metrics(float first_baseline, std::size_t line_count) {
  // A single line needs no spacing, and returning here keeps the division by line_count - 1 away
  // from zero.
  if (line_count < 2 || !(first_baseline > 0)) return {};
  // On an A4 page the first baseline is at 827.7 pt and the margin is 14.2 pt. With 60 lines the
  // leading becomes 813.5 / 59 = 13.79 and the size 9.48; up to 51 lines keep the usual metrics.
  // When the first baseline is lower than 10 mm, half of it serves as the margin, so the leading
  // stays positive.
  const float margin = std::min(5 * kPdfExportPointsPerMm, first_baseline * 0.5f);
  const float leading = (first_baseline - margin) / static_cast<float>(line_count - 1);
  if (!(leading < kPdfExportLineHeight)) return {};
  return {leading * (kPdfExportBodySize / kPdfExportLineHeight), leading};
}

// A block of lines from the cursor down, one leading apart.
void pdf_export_append_text_block(std::vector<pdf::PdfOperation>& ops, pdf::PdfFontHandle font, int mode, float x,
                                  float y, std::span<const std::string> lines, bool mode_first,
                                  PdfExportLineMetrics metrics = {}) {
  ops.emplace_back(pdf::op::BeginText{});
  // Either order sets the mode before the first text is written; mode_first only decides whether
  // it comes before or after the font and line height.
  if (mode_first) ops.emplace_back(pdf::op::SetTextRenderingMode{mode});
  ops.emplace_back(pdf::op::SetFont{font, metrics.size});
  ops.emplace_back(pdf::op::SetLineHeight{metrics.leading});
  if (!mode_first) ops.emplace_back(pdf::op::SetTextRenderingMode{mode});
  ops.emplace_back(pdf::op::SetTextCursor{x, y});
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break comes before each line but the first, which sits on the cursor itself. It moves
    // down by the line height set above.
    if (i > 0) ops.emplace_back(pdf::op::LineBreak{});
    ops.emplace_back(pdf::op::WriteText{lines[i]});
  }
  ops.emplace_back(pdf::op::EndText{});
}

// Both the test for text and the drawing go through this function, so they judge the same
// normalized string. An index without an entry reads as empty.
std::string pdf_export_page_text(const ExportJob& job, std::uint32_t index) {
  const auto it = job.page_texts.find(index);
  return it == job.page_texts.end() ? std::string() : normalize_latex_symbols(it->second);
}

// The total is the number of selected pages, not of output sheets, so a long text that fills
// several sheets still counts as one step.
void pdf_export_progress(const ExportJob& job, std::uint32_t current) {
  if (job.progress) job.progress(current, static_cast<std::uint32_t>(job.selection.size()));
}

// What both writers start with: the font loaded and parsed into a titled document.
struct PdfExportStart {
  // The font handle comes from this document's add_font, so the two travel together and the handle
  // must not be used with another document.
  pdf::PdfWriterDocument document;
  pdf::PdfFontHandle font;
  bool page_numbers = false;
};

Result<PdfExportStart, std::string> start_pdf_export(const ExportJob& job, const CjkFontSource& font_source) {
  // The font comes first, so a missing one ends the export before any page has been laid out or
  // rendered.
  TOVA_TRY(std::string bytes, font_source());
  pdf::PdfWriterDocument document(job.options.title.value_or(kPdfExportDefaultTitle));
  auto font = document.add_font(std::move(bytes));
  if (!font) return err(std::string(kPdfExportFontParseText));
  const bool numbers = job.options.page_number == "visible" || job.options.page_number == "both";
  pdf_export_progress(job, 0);
  return PdfExportStart{std::move(document), *font, numbers};
}

// A decoded page image as 8-bit RGB, an alpha channel laid over white.
Result<std::vector<std::uint8_t>, std::string> pdf_export_rgb_pixels(const image::Image& image) {
  const image::ColorType color = image.color;
  // The sampling below reads one or two bytes as an integer, which would give nonsense for float
  // samples.
  if (color == image::ColorType::Rgb32F || color == image::ColorType::Rgba32F)
    return err(std::string("不支持浮点像素的页面图片"));
  const std::uint32_t channels = image::channel_count(color);
  const std::uint32_t sample_bytes = image::bytes_per_pixel(color) / channels;
  const std::size_t pixels = std::size_t{image.width} * image.height;
  // This equality keeps the sample reads below inside the buffer. The pixel count is formed in
  // size_t, so width times height does not wrap at 32 bits.
  if (image.data.size() != pixels * channels * sample_bytes) return err(std::string("页面图片像素数与尺寸不符"));
  auto sample = [&](std::size_t i) -> unsigned {
    if (sample_bytes == 1) return image.data[i];
    std::uint16_t v;
    // memcpy reads the 16-bit sample in native byte order without needing alignment. Its high byte
    // is kept, so 0xABCD becomes 0xAB.
    std::memcpy(&v, image.data.data() + i * 2, 2);
    return v >> 8;
  };
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::size_t at = p * channels;
    const bool gray = channels <= 2;
    // Gray is repeated into all three colours. With two channels the second one is alpha and must
    // not be read as green, hence the offset of 0.
    unsigned c[3] = {sample(at), sample(at + (gray ? 0 : 1)), sample(at + (gray ? 0 : 2))};
    const bool alpha = channels == 2 || channels == 4;
    const unsigned a = alpha ? sample(at + channels - 1) : 255;
    // Blends over white, with 127 added to round to nearest. Black at alpha 128 gives (0 + 255 ×
    // 127 + 127) / 255 = 127; alpha 255 returns the colour unchanged and alpha 0 gives 255.
    for (int k = 0; k < 3; ++k) rgb[p * 3 + k] = static_cast<std::uint8_t>((c[k] * a + 255 * (255 - a) + 127) / 255);
  }
  return rgb;
}

std::string pdf_export_read_error(const FileReadError& error) {
  switch (error.kind) {
    case FileReadError::Kind::Os:
      return os_error_text(error.os_code);
    case FileReadError::Kind::NotRegular:
      return "不是普通文件";
    case FileReadError::Kind::TooLarge:
      return "文件过大";
  }
  return {};
}

}  // namespace

bool export_page_carries_text(const ExportJob& job, std::uint32_t index) {
  return !trim_white_space(pdf_export_page_text(job, index)).empty();
}

// The order matters because the loader takes the first usable file: the resource folder goes
// before the folder of the executable. If either folder cannot be found, its two paths are left
// out and the failure text reports a smaller count.
std::vector<fs::path> cjk_font_candidates() {
  std::vector<fs::path> candidates;
  auto add_base = [&](const fs::path& base) {
    candidates.push_back(base / "fonts" / "cjk.otf");
    candidates.push_back(base / "resources" / "fonts" / "cjk.otf");
  };
  if (const auto resources = application_resource_dir()) add_base(*resources);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) add_base(exe.parent_path());
  return candidates;
}

Result<std::string, std::string> load_cjk_font_from(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    auto bytes = read_file_bounded(candidate, std::numeric_limits<std::size_t>::max(), false);
    // An unreadable or empty file is passed over without its reason being reported. A file with
    // any content ends the search, so if it turns out not to parse as a font, the later candidates
    // are not tried.
    if (bytes && !bytes->empty()) return std::move(bytes).value();
  }
  return err(fmt::format("未找到内嵌中文字体 cjk.otf（已尝试 {} 个路径）", candidates.size()));
}

Result<std::string, std::string> load_embedded_cjk_font() { return load_cjk_font_from(cjk_font_candidates()); }

std::vector<std::string> wrap_export_line(std::string_view line, float max_width) {
  // Starts with one empty line, so the result is never empty, even for an empty input.
  std::vector<std::string> lines(1);
  float width = 0;
  for (const char32_t c : pdf::decode_pdf_text(line)) {
    const float advance = c < kPdfExportWideFrom ? kPdfExportNarrowAdvance : kPdfExportWideAdvance;
    // Breaks between any two characters, without regard to words. The test for an empty line gives
    // each line at least one character, so a width smaller than one advance yields one character
    // per line and no blank lines.
    if (!lines.back().empty() && width + advance > max_width) {
      lines.emplace_back();
      width = 0;
    }
    append_utf8(lines.back(), c);
    width += advance;
  }
  return lines;
}

std::vector<pdf::PdfOperation> page_number_ops(std::string_view label, pdf::PdfFontHandle font, float page_width_mm) {
  const auto count = static_cast<float>(pdf::decode_pdf_text(label).size());
  // Centres the label by its estimated width: "12" on 210 mm takes 3.18 mm and starts at 103.4 mm,
  // or 293.1 pt. A label wider than the page starts at the left edge. Mode 0 is set explicitly in
  // the operations below because the rendering mode outlives a text object in PDF; after the
  // invisible text of a searchable page the number would otherwise be invisible too.
  const float x_mm = std::max(0.0f, (page_width_mm - count * kPdfExportPageNumberAdvance * kPdfExportMmPerPoint) * 0.5f);
  return {pdf::op::BeginText{},
          pdf::op::SetFont{font, kPdfExportPageNumberSize},
          pdf::op::SetTextRenderingMode{0},
          pdf::op::SetTextCursor{x_mm * kPdfExportPointsPerMm, kPdfExportPageNumberBaseline},
          pdf::op::WriteText{std::string(label)},
          pdf::op::EndText{}};
}

// first_output_page runs parallel to job.selection and holds page numbers counted from 1. With
// selection {2, 5} and a page 2 that fills two sheets it is {1, 3}, so a bookmark to page index 5
// points at output page 3.
Result<std::string, std::string> finish_pdf_export(pdf::PdfWriterDocument& document, const ExportJob& job,
                                                   const std::vector<std::uint32_t>& first_output_page) {
  TOVA_CHECK(check_export_cancelled(job.flag));
  if (job.options.title) document.set_title(*job.options.title);
  if (job.options.author) document.set_author(*job.options.author);
  if (job.options.bookmarks) {
    // try_emplace keeps the first entry, so if a page is selected twice its bookmarks lead to the
    // first copy.
    std::map<std::uint32_t, std::uint32_t> output_page_of;
    for (std::size_t i = 0; i < job.selection.size() && i < first_output_page.size(); ++i)
      output_page_of.try_emplace(job.selection[i], first_output_page[i]);
    for (const CollectedOutlineEntry& entry : collect_outline_entries(job.source_path)) {
      // A negative index has no target page and would turn into a huge number in the cast below.
      // Entries whose page is not in the selection are dropped as well.
      if (entry.page_index < 0) continue;
      const auto it = output_page_of.find(static_cast<std::uint32_t>(entry.page_index));
      if (it != output_page_of.end()) document.add_bookmark({entry.title, it->second});
    }
  }
  TOVA_TRY(std::string bytes, document.save_giving_up_images());
  // Tested again because a cancel may arrive during the save; the finished bytes are then thrown
  // away.
  TOVA_CHECK(check_export_cancelled(job.flag));
  return bytes;
}

Result<std::string, std::string> write_text_pdf_export(const ExportJob& job, const CjkFontSource& font_source) {
  TOVA_TRY(PdfExportStart start, start_pdf_export(job, font_source));
  std::vector<pdf::PdfPage> pages;
  std::vector<std::uint32_t> first_output_page;
  for (std::uint32_t n = 0; n < job.selection.size(); ++n) {
    TOVA_CHECK(check_export_cancelled(job.flag));
    const std::string text = pdf_export_page_text(job, job.selection[n]);
    const std::vector<std::string> lines = pdf_export_wrapped_lines(text, kPdfExportTextWrapWidth);
    // The label follows the position in the selection, not the page's index in the project.
    const std::string label = export_page_label(n, job.options.roman_prefix, job.options.page_start);
    TOVA_CHECK(check_export_cancelled(job.flag));
    // The sheets are not pushed yet, so the next one will have the number size() + 1.
    first_output_page.push_back(static_cast<std::uint32_t>(pages.size() + 1));
    // There is at least one line, so a page without text still yields one blank sheet. A text of
    // 100 lines is split into sheets of 43, 43 and 14 lines.
    for (std::size_t first = 0; first < lines.size(); first += kPdfExportTextLinesPerPage) {
      if (first > 0) TOVA_CHECK(check_export_cancelled(job.flag));
      const std::size_t count = std::min(kPdfExportTextLinesPerPage, lines.size() - first);
      pdf::PdfPage page{kPdfExportTextPageWidth, kPdfExportTextPageHeight, {}};
      pdf_export_append_text_block(page.operations, start.font, 0, kPdfExportTextFirstBaselineX, kPdfExportTextFirstBaselineY,
                                   std::span(lines).subspan(first, count), false);
      // Only the first sheet of a selected page carries its number; the sheets that continue the
      // text stay unnumbered.
      if (start.page_numbers && first == 0)
        for (auto& operation : page_number_ops(label, start.font, kPdfExportTextPageWidthMm))
          page.operations.push_back(std::move(operation));
      pages.push_back(std::move(page));
    }
    pdf_export_progress(job, n + 1);
  }
  TOVA_CHECK(check_export_cancelled(job.flag));
  start.document.set_pages(std::move(pages));
  return finish_pdf_export(start.document, job, first_output_page);
}

Result<std::string, std::string> write_searchable_pdf_export(const ExportJob& job, const CjkFontSource& font_source) {
  if (!job.storage) return err(std::string("导出缺少存储"));
  const float dpi = job.options.image_dpi.value_or(kExportDefaultImageDpi);
  TOVA_TRY(PdfExportStart start, start_pdf_export(job, font_source));
  std::vector<pdf::PdfPage> pages;
  std::vector<std::uint32_t> first_output_page;
  // The export's pages are drawn as the project's requests: a cancel of the export or the
  // project's deletion stops a page being drawn.
  const PdfRenderRequests::Ticket ticket = pdf_render_requests().begin(job.project_id, "");
  const PdfDrawingStop drawn_stop = ticket.stop();
  // Holds references to locals of this function, so it must not be used after the function
  // returns.
  const PdfDrawingStop stop = [&] { return drawn_stop() || (job.flag && job.flag->load()); };
  for (std::uint32_t n = 0; n < job.selection.size(); ++n) {
    TOVA_CHECK(check_export_cancelled(job.flag));
    const std::uint32_t index = job.selection[n];
    auto drawn = render_page_to_cache(*job.storage, {job.project_id, "rendered_page", "pages", "page", index, dpi, 0, stop});
    // A drawing stopped by the export's own cancel says so as the export does.
    if (!drawn && job.flag && job.flag->load()) TOVA_CHECK(check_export_cancelled(job.flag));
    // Other failures keep their own text, including a drawing stopped through the ticket while the
    // export's flag is clear.
    TOVA_TRY(const PdfPageImage rendered, std::move(drawn));
    auto png = read_file_bounded(rendered.path, std::numeric_limits<std::size_t>::max(), false);
    if (!png) return err(fmt::format("读取页面图片失败（第 {} 页）：{}", index, pdf_export_read_error(png.error())));
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(png->data()), png->size());
    auto decoded = image::decode(bytes, image::Format::Png);
    if (!decoded) return err(fmt::format("解码页面图片失败（第 {} 页）：{}", index, decoded.error().text));
    auto rgb = pdf_export_rgb_pixels(*decoded);
    if (!rgb) return err(fmt::format("解码页面图片失败（第 {} 页）：{}", index, rgb.error()));
    auto image = start.document.add_rgb_image(decoded->width, decoded->height, std::move(rgb).value());
    if (!image) return err(fmt::format("解码页面图片失败（第 {} 页）：{}", index, image.error()));

    // The page size follows from the pixels actually drawn, so the image covers the page: 1654
    // pixels at 200 dpi are 8.27 inches or 210.06 mm.
    const float width_mm = static_cast<float>(decoded->width) / dpi * kPdfExportMmPerInch;
    const float height_mm = static_cast<float>(decoded->height) / dpi * kPdfExportMmPerInch;
    pdf::PdfPage page{width_mm * kPdfExportPointsPerMm, height_mm * kPdfExportPointsPerMm, {}};
    page.operations.emplace_back(pdf::op::PlaceImage{*image, dpi});
    if (export_page_carries_text(job, index)) {
      // The text starts at x = 0, so it may use the full page width. Wrapping assumes the usual
      // size; if the metrics are scaled down afterwards, the lines only get narrower and still
      // fit.
      const std::vector<std::string> lines = pdf_export_wrapped_lines(pdf_export_page_text(job, index), page.width);
      const float first_baseline = (height_mm - 5) * kPdfExportPointsPerMm;
      // Rendering mode 3 neither fills nor strokes, so the text can be searched and selected while
      // the image stays the only thing seen.
      pdf_export_append_text_block(page.operations, start.font, 3, 0, first_baseline, lines, true,
                                   pdf_export_fitting_metrics(first_baseline, lines.size()));
    }
    if (start.page_numbers)
      for (auto& operation : page_number_ops(
               export_page_label(n, job.options.roman_prefix, job.options.page_start), start.font, width_mm))
        page.operations.push_back(std::move(operation));
    pages.push_back(std::move(page));
    // Each selected page gives exactly one output page here, so its number is simply n + 1.
    first_output_page.push_back(n + 1);
    pdf_export_progress(job, n + 1);
  }
  TOVA_CHECK(check_export_cancelled(job.flag));
  start.document.set_pages(std::move(pages));
  return finish_pdf_export(start.document, job, first_output_page);
}

}  // namespace tova::pdf_workspace
