// The two read-only project commands of the PDF workspace: the list of every project, newest
// first, stamped with the storage revision it was read under (the guard of project deletion), and
// the load of one project's header with a warning when its source copy cannot be verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/db.h"

namespace tova {
class Storage;
class StorageState;
}  // namespace tova

namespace tova::pdf_workspace {

// One element of pdf_list_projects.
struct PdfProjectSummary {
  std::string project_id;
  std::optional<std::string> title;
  std::string source_path;
  std::uint32_t page_count = 0;
  std::int64_t created_at = 0;
  // Pages whose status is exactly "done" and that hold text: a page only marked verified is no
  // progress.
  std::uint32_t done_count = 0;
  std::uint64_t storage_revision = 0;
};
const json::Record<PdfProjectSummary>& describe(json::Tag<PdfProjectSummary>);

// The answer of pdf_load_project.
struct PdfProjectDetail {
  std::string project_id;
  std::uint32_t page_count = 0;
  std::string source_path;  // as recorded, never the resolved copy
  std::optional<std::string> title;
  // The source resolution's failure text; none when the copy was verified.
  std::optional<std::string> source_warning;
};
const json::Record<PdfProjectDetail>& describe(json::Tag<PdfProjectDetail>);

// Every project by descending creation time, then descending key (the later inserted first), in
// one statement on a pooled read connection without a transaction; each element carries
// `storage_revision`. A done count outside 0..4294967295 is the integrity error
// "PDF 已完成页面计数超出 u32".
db::StorageResult<std::vector<PdfProjectSummary>> query_pdf_project_summaries(Storage& storage,
                                                                              std::uint64_t storage_revision);

// The list under the shared storage guard, with the revision read while the guard is held.
Result<std::vector<PdfProjectSummary>, std::string> list_pdf_projects(const StorageState& state);

// The project by its id exactly as given, under the shared storage guard; an unknown id is
// "未找到PDF 项目：<id>", a source copy that fails to resolve only fills `source_warning`.
Result<PdfProjectDetail, std::string> load_pdf_project(const StorageState& state, std::string_view project_id);

}  // namespace tova::pdf_workspace
