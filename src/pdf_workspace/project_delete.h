// Deleting a PDF project: its row, and by the cascading keys its pages, versions and file rows, in
// one write transaction under the exclusive storage guard, refused when the storage revision the UI
// listed under is no longer the current one. No file is deleted here: every managed file the
// project used that nothing else references goes to the collection queue in the same transaction,
// except a source copy that may be the very file the user opened, which is marked retained.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"

namespace tova {
class Storage;
class StorageState;
}  // namespace tova

namespace tova::pdf_workspace {

// The codes the UI maps to its texts.
inline constexpr const char* kPdfProjectInvalidId = "PDF_PROJECT_INVALID_ID";
inline constexpr const char* kPdfProjectStorageChanged = "PDF_PROJECT_STORAGE_CHANGED";
inline constexpr const char* kPdfProjectDeleteFailed = "PDF_PROJECT_DELETE_FAILED";
inline constexpr const char* kPdfSourceRetentionReason = "PDF project deletion preserves the selected original source";

// The answer: whether a project with the id existed and is gone now.
struct PdfProjectDeletion {
  bool deleted = false;
};
const json::Record<PdfProjectDeletion>& describe(json::Tag<PdfProjectDeletion>);

// A path in a form two paths can be compared in: the canonical path; for a missing file whose
// folder exists, the canonical folder joined with its name; none when neither the path nor its
// folder exists. Any other failure (a dangling link, a denied lookup) is the error.
Result<std::optional<std::filesystem::path>, std::error_code> resolve_comparable_path(const std::filesystem::path& path);

// Inside the deletion's transaction: marks the managed source copy retained when the project's
// recorded source path may name that very file (the same comparable path, both unresolvable, or a
// resolution error). Nothing for a storage without a data directory, a project without a source
// copy, an external or already retained copy.
db::StorageStatus preserve_selected_pdf_source(const Storage& storage, const db::Connection& conn,
                                               std::string_view source_path,
                                               std::optional<std::int64_t> source_asset_file_pk);

// Whether the file is managed and not retained; a missing row is the no-rows error.
db::StorageResult<bool> is_releasable_managed_file(const db::Connection& conn, std::int64_t asset_file_pk);

// The deletion transaction itself (the caller holds the exclusive guard): false when no project
// has the id; every managed, unretained file of the project that nothing references any more is
// queued with `now_ms` as its earliest collection time.
db::StorageResult<bool> delete_pdf_project_rows(Storage& storage, std::string_view project_id, std::int64_t now_ms);

// The command's body: a blank id (white space only) is kPdfProjectInvalidId before any lock; a
// revision other than the current one is kPdfProjectStorageChanged with nothing read; a poisoned
// guard or a failed transaction is kPdfProjectDeleteFailed, its detail written as one line to
// standard error, and the database as it was. The id is used exactly as given.
Result<PdfProjectDeletion, std::string> delete_pdf_project(const StorageState& state, std::string_view project_id,
                                                           std::uint64_t storage_revision);

}  // namespace tova::pdf_workspace
