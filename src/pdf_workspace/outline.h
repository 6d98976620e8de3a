// A project's outline in the two shapes it is read in: the whole tree as a flat list with levels
// for the page view, and the titled entries with their pages for exports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {
class StorageState;
}
namespace tova::pdf {
struct OutlineItem;
}

namespace tova::pdf_workspace {

struct PdfOutlineEntry {
  std::string title;
  std::uint32_t page_index = 0;
  std::uint32_t level = 0;
};
const json::Record<PdfOutlineEntry>& describe(json::Tag<PdfOutlineEntry>);

// Depth first, each entry before its children; entries with blank titles kept.
std::vector<PdfOutlineEntry> flatten_pdf_outline(const std::vector<pdf::OutlineItem>& outline);
Result<std::vector<PdfOutlineEntry>, std::string> read_pdf_bookmarks(const StorageState& state,
                                                                     const std::string& project_id);

struct CollectedOutlineEntry {
  std::string title;  // untrimmed
  std::int32_t page_index = 0;
};
// The entries whose title is not blank (their children visited all the same); never fails: a file
// that cannot be read gives no entries.
std::vector<CollectedOutlineEntry> collect_outline_entries(const std::filesystem::path& pdf_path);

}  // namespace tova::pdf_workspace
