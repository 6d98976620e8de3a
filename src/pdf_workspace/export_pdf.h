// The two PDF forms of a project export: "pdf_text" lays each selected page's text out on A4 pages
// in the embedded Chinese font; "pdf_searchable" makes one page per selected page from its cached
// page image with the text laid over it invisibly, so the scan can be searched and copied. Both
// give the file's bytes; the export command writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pdf/pdf_writer.h"
#include "pdf_workspace/export_options.h"

namespace tova::pdf_workspace {

inline constexpr float kPdfExportPointsPerMm = 2.834646f;
inline constexpr float kPdfExportMmPerPoint = 0.3527778f;
inline constexpr float kPdfExportMmPerInch = 25.4f;
inline constexpr const char* kPdfExportDefaultTitle = "OCR Export";
inline constexpr const char* kPdfExportFontParseText = "解析内嵌中文字体失败";

// Where the export font is looked for, in order: the resource folder + fonts/cjk.otf, the resource
// folder + resources/fonts/cjk.otf, the executable's folder + the same two; a base that cannot be
// determined adds no candidates.
std::vector<std::filesystem::path> cjk_font_candidates();
// The first candidate that reads whole and is not empty, or "未找到内嵌中文字体 cjk.otf（已尝试 N 个路径）".
Result<std::string, std::string> load_cjk_font_from(const std::vector<std::filesystem::path>& candidates);
// load_cjk_font_from(cjk_font_candidates()).
Result<std::string, std::string> load_embedded_cjk_font();

// Whether the page goes out with its recognised text: it has one that is not only white space once
// its symbol commands are written as characters. The searchable form lays a text layer over
// exactly these pages.
bool export_page_carries_text(const ExportJob& job, std::uint32_t index);

// Where a writer takes the font bytes from (tests hand in a missing or broken font).
using CjkFontSource = std::function<Result<std::string, std::string>()>;

// The line cut before every character that would take the running width past `max_width` points,
// by a fixed advance of 5.5 pt below U+1100 and 11 pt from U+1100 on; an empty line stays one
// empty line, and a line never starts empty.
std::vector<std::string> wrap_export_line(std::string_view line, float max_width);

// A visible page number: 9 pt, 10 mm above the bottom edge, centred on a page `page_width_mm` wide
// by an estimate of 4.5 pt per character.
std::vector<pdf::PdfOperation> page_number_ops(std::string_view label, pdf::PdfFontHandle font, float page_width_mm);

// Sets title and author, adds the bookmarks of the selected pages (the outline read from the
// source when `bookmarks` is on; `first_output_page[i]` is the 1-based output page on which
// selection[i] begins), serialises, and checks the flag before and after.
Result<std::string, std::string> finish_pdf_export(pdf::PdfWriterDocument& document, const ExportJob& job,
                                                   const std::vector<std::uint32_t>& first_output_page);

Result<std::string, std::string> write_text_pdf_export(const ExportJob& job,
                                                       const CjkFontSource& font = load_embedded_cjk_font);
// Needs job.storage (its shared lock held by the caller) and job.project_id.
Result<std::string, std::string> write_searchable_pdf_export(const ExportJob& job,
                                                             const CjkFontSource& font = load_embedded_cjk_font);

}  // namespace tova::pdf_workspace
