// The managed copy of a project's source PDF, proven to be the file that was stored: every use of
// the document (rendering, outline, load, export) goes through resolve_pdf_source_file. Nothing is
// ever repaired here: a copy that is gone or changed is refused with the same text on every call.
#pragma once

#include <filesystem>
#include <string>

#include "core/fs_util.h"
#include "core/result.h"
#include "pdf_workspace/queries.h"

namespace tova {
class Storage;
}

namespace tova::pdf_workspace {

inline constexpr const char* kPdfSourceAssetEntity = "PDF 源文件资源";
inline constexpr const char* kPdfSourceFileEntity = "PDF 源文件";

// The verified copy: its absolute path and a read-only descriptor of the very file whose size and
// SHA-256 were checked, positioned at its start. The document is to be opened from this descriptor,
// so that the bytes verified are the bytes rendered even if the path is replaced afterwards.
struct PdfSourceFile {
  std::filesystem::path path;
  UniqueFd fd;
};

// Resolves and verifies the project's source snapshot; the failure is the record store's display
// text of the error (for example "数据完整性检查失败：PDF 源文件 occurrence 内容已变化：…" or
// "未找到PDF 源文件：…"). Reads the database on pooled read connections; writes nothing.
Result<PdfSourceFile, std::string> resolve_pdf_source_file(Storage& storage, const PdfProjectRow& project);

}  // namespace tova::pdf_workspace
