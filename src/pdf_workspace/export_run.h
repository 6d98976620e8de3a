// One export of a PDF project's page texts to a file, and the two commands around it: `pdf_export`
// runs it and reports progress over the page's channel, `pdf_export_cancel` stops an export named
// by the request id the page chose (even one that has not reached the native side yet).
//
// Exports never write in place: the writer's bytes go out in one atomic write (a temporary sibling
// renamed over the target) after the last cancellation check, so a failed or cancelled export
// leaves any existing file as it was and no file of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "pdf_workspace/commands.h"
#include "pdf_workspace/export_options.h"
#include "pdf_workspace/queries.h"

namespace tova {
class CommandRegistry;
class StorageState;
}  // namespace tova

namespace tova::pdf_workspace {

inline constexpr PdfCommandFrame kPdfExportFrame{"PDF 导出", AppDiagnosticOperation::PdfExport};
inline constexpr const char* kExportNoPagesText = "没有可导出的页面（所选范围内没有已识别文本的页）";
inline constexpr const char* kExportUnsupportedFormatText = "不支持的导出格式：";
inline constexpr const char* kExportInsideDataFolderText = "导出路径位于数据目录内";
// The prefixes of a failed write (or a destination that cannot be written) by form. A target that
// is no regular file is refused with non_regular_target_code's code alone.
inline constexpr const char* kExportTextWriteFailedText = "写入导出文件失败：";
inline constexpr const char* kExportPdfWriteFailedText = "写入 PDF 失败：";

// A writer of the PDF forms: the file's bytes for the job, or its failure text.
using ExportPdfWriter = std::function<Result<std::string, std::string>(const ExportJob&)>;
struct ExportPdfWriters {
  ExportPdfWriter text_pdf;        // format "pdf_text"
  ExportPdfWriter searchable_pdf;  // format "pdf_searchable"
};
// The writers the commands use. A form without a writer fails as an unsupported format.
ExportPdfWriters default_export_pdf_writers();

// The ascending page indices to export, without repeats: by `range` the verified pages with a text
// ("verified"), the given indices ("custom"; none when absent) or every page (anything else), of
// which only those below page_count whose row has a current text are kept. A searchable PDF of
// every page is the whole scan: there each page below page_count stays, a page without text going
// in as its image alone.
std::vector<std::uint32_t> resolve_export_pages(const std::vector<PdfPageRow>& rows, std::uint32_t page_count,
                                                const std::string& range,
                                                const std::optional<std::vector<std::uint32_t>>& custom_pages,
                                                const std::string& format);

// What a finished export answers: the path as given, the pages exported and how many of them carry
// recognised text (for the searchable form, the pages with a text layer).
struct PdfExportResult {
  std::string out_path;
  std::uint32_t page_count = 0;
  std::uint32_t text_page_count = 0;
};
const json::Record<PdfExportResult>& describe(json::Tag<PdfExportResult>);

// The cancellation flags by request id (compared byte for byte). An export takes (or creates) its
// id's flag and removes the entry when it ends, if the entry still holds that very flag; a cancel
// sets the flag, or records an already set one for an export yet to come. The mutex is held for
// one lookup, insert or removal only.
class ExportCancelTable {
 public:
  // Entries a cancel may leave for exports that never came.
  static constexpr std::size_t kCancelEntryBound = 128;

  ExportCancelFlag take(const std::string& request_id);
  void release(const std::string& request_id, const ExportCancelFlag& flag);
  // Sets the id's flag; without an entry records a set flag while fewer than 128 entries exist,
  // else in place of the first set entry no export holds, else drops the request.
  void cancel(const std::string& request_id);

  std::size_t size() const;
  // The id's flag, or null.
  ExportCancelFlag find(const std::string& request_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ExportCancelFlag> flags_;
};
// The process-wide table the commands use.
ExportCancelTable& pdf_export_cancel_flags();

// The body of one export, under the storage state's shared lock for its whole run: the project and
// its pages, the selection, the verified source (and its outline when `bookmarks` asks), the form's
// writer, then the one write. Gives out_path unchanged with the page counts, or the failure text.
Result<PdfExportResult, std::string> run_pdf_export(const StorageState& state, const ExportCancelFlag& flag,
                                                    const std::string& project_id, const ExportOptions& options,
                                                    const ExportProgress& progress, const ExportPdfWriters& writers);

// Binds `pdf_export` and `pdf_export_cancel` over `table`.
void register_pdf_export_commands(CommandRegistry& registry, ExportPdfWriters writers = default_export_pdf_writers(),
                                  ExportCancelTable* table = &pdf_export_cancel_flags());

}  // namespace tova::pdf_workspace
