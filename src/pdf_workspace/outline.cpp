/*
 * Turns the nested outline of a PDF into flat lists. One depth-first walk feeds both forms: the
 * page view's list keeps every entry with its level, and the export list drops blank titles and
 * levels. The first resolves its file through a stored project and reports failures as text, while
 * the second takes a path and answers a failure with an empty list.
 */
#include "pdf_workspace/outline.h"

#include <fcntl.h>

#include <limits>

#include "core/fs_util.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "pdf/pdf_document.h"
#include "pdf_workspace/queries.h"
#include "pdf_workspace/source_file.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

const json::Record<PdfOutlineEntry>& describe(json::Tag<PdfOutlineEntry>) {
  static const auto& r = json::describe_record<PdfOutlineEntry>("PdfOutlineEntry", [](auto& r) {
    r.field("title", &PdfOutlineEntry::title).required();
    r.field("page_index", &PdfOutlineEntry::page_index).required();
    r.field("level", &PdfOutlineEntry::level).required();
  });
  return r;
}

namespace {

// The layer's tree is bounded in depth and size, so plain recursion is safe here.
template <typename Visit>
void outline_walk_depth_first(const std::vector<pdf::OutlineItem>& items, std::uint32_t level, Visit& visit) {
  for (const auto& item : items) {
    visit(item, level);
    outline_walk_depth_first(item.children, level + 1, visit);
  }
}

}  // namespace

// The roots get level 0, and the result order is the reading order of the tree, so a parent is the
// nearest earlier entry with a smaller level.
std::vector<PdfOutlineEntry> flatten_pdf_outline(const std::vector<pdf::OutlineItem>& outline) {
  std::vector<PdfOutlineEntry> entries;
  auto visit = [&](const pdf::OutlineItem& item, std::uint32_t level) {
    entries.push_back(PdfOutlineEntry{item.title, item.page_index, level});
  };
  outline_walk_depth_first(outline, 0, visit);
  return entries;
}

Result<std::vector<PdfOutlineEntry>, std::string> read_pdf_bookmarks(const StorageState& state,
                                                                     const std::string& project_id) {
  TOVA_TRY(auto guard, read_storage_state(state));
  auto project = read_pdf_project(*guard, project_id);
  if (!project) return err(project.error().display());
  // source owns the descriptor that the document reads from, so it has to stay alive until the
  // outline has been flattened.
  TOVA_TRY(auto source, resolve_pdf_source_file(*guard, *project));
  TOVA_TRY(auto document, pdf::PdfDocument::open_fd(source.fd.get()));
  return flatten_pdf_outline(document.outline());
}

std::vector<CollectedOutlineEntry> collect_outline_entries(const std::filesystem::path& pdf_path) {
  UniqueFd fd(::open(pdf_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  auto document = pdf::PdfDocument::open_fd(fd.get());
  if (!document) return {};
  std::vector<CollectedOutlineEntry> entries;
  auto visit = [&](const pdf::OutlineItem& item, std::uint32_t) {
    // This return leaves the visitor alone, not the walk, so the children of a blank entry are
    // still reached.
    if (trim_white_space(item.title).empty()) return;
    // The exported index is signed. Values up to 2147483647 pass unchanged, and a larger one, such
    // as 4294967295, becomes page 0 instead of turning negative.
    const std::int32_t page = item.page_index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                                  ? 0
                                  : static_cast<std::int32_t>(item.page_index);
    entries.push_back(CollectedOutlineEntry{item.title, page});
  };
  outline_walk_depth_first(document->outline(), 0, visit);
  return entries;
}

}  // namespace tova::pdf_workspace
