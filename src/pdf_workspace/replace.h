// Replacing a text by another across the current texts of a project's pages, in one write
// transaction: every page whose text changes gets the new text, status "done", its character
// count and the operation time, and a new version with the source "replace" that becomes current;
// all versions of one call share one id. A failure on any page leaves every page as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "pdf_workspace/page_reads.h"

namespace tova {
class Storage;
class StorageState;
}  // namespace tova

namespace tova::pdf_workspace {

inline constexpr const char* kPdfReplaceEmptyFind = "PDF 批量替换的查找文本不能为空";
inline constexpr const char* kPdfReplacePageCountOverflow = "单页替换次数超出 u32";
inline constexpr const char* kPdfReplaceChangedPagesOverflow = "PDF 变更页数超出 u32";
inline constexpr const char* kPdfReplaceTotalOverflow = "PDF 总替换次数超出 u32";
inline constexpr const char* kPdfReplaceVersionSource = "replace";

struct PdfReplaceSummary {
  std::uint32_t pages_changed = 0;
  std::uint32_t total_replaced = 0;
};
const json::Record<PdfReplaceSummary>& describe(json::Tag<PdfReplaceSummary>);

// `value` as an unsigned 32-bit number, or the invalid-data error with `overflow_detail` (one of
// the four overflow texts above).
db::StorageResult<std::uint32_t> checked_pdf_replace_u32(std::uint64_t value, const char* overflow_detail);

// `text` with every occurrence of `find` (not empty; the occurrence rule of the search) replaced
// by `replace`, which is not searched again.
std::string replace_pdf_occurrences(std::string_view text, std::string_view find, std::string_view replace);

// The values one call writes on every page it changes.
struct PdfReplaceOperation {
  std::int64_t now_ms = 0;
  std::string version_id;
};

// The transaction: the project's key, its page rows read by one statement, then each page of
// `page_indices` (all when absent; repeats count once, indices without a row are ignored) whose
// text holds `find` rewritten with its new version. `find` must not be empty.
db::StorageResult<PdfReplaceSummary> replace_in_pdf_pages(Storage& storage, std::string_view project_id,
                                                          std::string_view find, std::string_view replace,
                                                          const std::optional<std::vector<std::uint32_t>>& page_indices,
                                                          const PdfReplaceOperation& operation);

// The command body: the operation time, the shared storage guard for the whole call, the version
// id from the process-wide counter, the refusal of an empty `find`, then the transaction.
Result<PdfReplaceSummary, std::string> pdf_replace_all(const StorageState& state, std::string_view project_id,
                                                       std::string_view find, std::string_view replace,
                                                       const std::optional<std::vector<std::uint32_t>>& page_indices);

}  // namespace tova::pdf_workspace
