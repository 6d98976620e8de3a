// What an export of a PDF project is told (the options record the page sends with the command)
// and how it is stopped (one cancellation flag the export and its writers test between steps), plus
// what the export hands each writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {
class Storage;
}

namespace tova::pdf_workspace {

struct ExportOptions {
  std::string format;    // "txt", "md", "pdf_text", "pdf_searchable"
  std::string out_path;
  std::string range;     // "verified", "custom", anything else: all pages
  std::string page_number;  // "visible" or "both" draw page numbers (PDF forms)
  std::optional<std::vector<std::uint32_t>> custom_pages;
  std::uint32_t page_start = 1;
  std::uint32_t roman_prefix = 0;
  bool bookmarks = false;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<float> image_dpi;  // 200 when absent; finite, above 0 and at most 1200 when given
};
const json::Record<ExportOptions>& describe(json::Tag<ExportOptions>);

inline constexpr float kExportDefaultImageDpi = 200.0f;
// Above this a page image of the searchable form would be far beyond any screen or printer.
inline constexpr double kExportMaxImageDpi = 1200.0;
inline constexpr const char* kExportCancelledText = "导出已取消";

// Goes from false to true only; shared by the cancel table, the export and its writers.
using ExportCancelFlag = std::shared_ptr<std::atomic<bool>>;
ExportCancelFlag make_export_cancel_flag();
// Nothing while the flag is clear; "导出已取消" once it is set.
Result<Unit, std::string> check_export_cancelled(const ExportCancelFlag& flag);

// One progress message: `current` of `total` steps done.
using ExportProgress = std::function<void(std::uint32_t current, std::uint32_t total)>;

// What the export gives a writer. The writers return the file's bytes; the export writes them in
// one atomic write after its last cancellation check.
struct ExportJob {
  std::map<std::uint32_t, std::string> page_texts;  // page index → current text
  // Ascending; each with a text, except in a searchable PDF of every page.
  std::vector<std::uint32_t> selection;
  ExportOptions options;
  std::filesystem::path source_path;                // the verified source copy
  ExportProgress progress;
  ExportCancelFlag flag;
  // The searchable form renders pages into the cache: the store (whose shared lock the export
  // holds) and the project.
  Storage* storage = nullptr;
  std::string project_id;
};

}  // namespace tova::pdf_workspace
