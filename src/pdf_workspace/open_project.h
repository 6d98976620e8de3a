// Opening a PDF: a managed snapshot of the chosen file, its page count, title and outline flag read
// from that copy, and one write transaction that makes the project and its source file row.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tova {
class StorageState;
}

namespace tova::pdf_workspace {

// The one process-wide counter project ids and page version ids are drawn from ("…-<n>").
std::atomic<std::uint64_t>& pdf_id_counter();
// "<prefix><ms>-<next counter value>".
std::string next_pdf_id(std::string_view prefix, std::int64_t now_ms);

struct PdfOpenResult {
  std::string project_id;
  std::uint32_t page_count = 0;
  std::optional<std::string> title;
  bool has_bookmarks = false;
};
const json::Record<PdfOpenResult>& describe(json::Tag<PdfOpenResult>);

inline constexpr std::string_view kPdfSnapshotReleaseFailed = "；同时回收未关联的 PDF 源快照失败：";

Result<PdfOpenResult, std::string> open_pdf_project(const StorageState& state, const std::string& path);

}  // namespace tova::pdf_workspace
