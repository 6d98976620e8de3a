/*
 * Answers the two read commands for projects: the list with progress counts, and one project's
 * header. Both take the shared storage guard, query under it and turn a storage error into its
 * display text. The list stamps each element with the storage revision, which delete_pdf_project
 * later compares with the current one, so a list read before a data directory move is refused
 * there.
 */
#include "pdf_workspace/project_list.h"

#include <limits>
#include <utility>

#include "pdf_workspace/queries.h"
#include "pdf_workspace/source_file.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

// The record is built on the first call and reused afterwards. `title`, the one optional member,
// is also the one field not marked required.
const json::Record<PdfProjectSummary>& describe(json::Tag<PdfProjectSummary>) {
  static const auto& r = json::describe_record<PdfProjectSummary>("PdfProjectSummary", [](auto& r) {
    r.field("project_id", &PdfProjectSummary::project_id).required();
    r.field("title", &PdfProjectSummary::title);
    r.field("source_path", &PdfProjectSummary::source_path).required();
    r.field("page_count", &PdfProjectSummary::page_count).required();
    r.field("created_at", &PdfProjectSummary::created_at).required();
    r.field("done_count", &PdfProjectSummary::done_count).required();
    r.field("storage_revision", &PdfProjectSummary::storage_revision).required();
  });
  return r;
}

const json::Record<PdfProjectDetail>& describe(json::Tag<PdfProjectDetail>) {
  static const auto& r = json::describe_record<PdfProjectDetail>("PdfProjectDetail", [](auto& r) {
    r.field("project_id", &PdfProjectDetail::project_id).required();
    r.field("page_count", &PdfProjectDetail::page_count).required();
    r.field("source_path", &PdfProjectDetail::source_path).required();
    r.field("title", &PdfProjectDetail::title);
    r.field("source_warning", &PdfProjectDetail::source_warning);
  });
  return r;
}

// A page adds 1 only if it is done and has text: with one done page holding text, one done page
// without text and one in another status, the count is 1. A single bad row fails the whole list.
db::StorageResult<std::vector<PdfProjectSummary>> query_pdf_project_summaries(Storage& storage,
                                                                              std::uint64_t storage_revision) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  // The outer join gives a project without pages one row with a NULL status, so its count is 0.
  TOVA_TRY(auto stmt, conn->prepare(
      "SELECT project.id, project.title, project.source_path, project.page_count, project.created_at_ms, "
      "SUM(CASE WHEN page.status = 'done' AND page.current_text IS NOT NULL THEN 1 ELSE 0 END) "
      "FROM pdf_projects project LEFT JOIN pdf_pages page ON page.project_pk = project.project_pk "
      "GROUP BY project.project_pk ORDER BY project.created_at_ms DESC, project.project_pk DESC"));
  std::vector<PdfProjectSummary> out;
  for (;;) {
    TOVA_TRY(const bool has_row, stmt.step());
    if (!has_row) break;
    PdfProjectSummary summary;
    TOVA_TRY(summary.project_id, stmt.get_text(0));
    TOVA_TRY(summary.title, stmt.get_opt_text(1));
    TOVA_TRY(summary.source_path, stmt.get_text(2));
    TOVA_TRY(summary.page_count, read_pdf_u32_column(stmt, 3));
    TOVA_TRY(summary.created_at, stmt.get_i64(4));
    TOVA_TRY(const std::int64_t done, stmt.get_i64(5));
    // Tested before the narrowing cast, which would otherwise wrap: 4294967296 would become 0.
    if (done < 0 || done > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return err(StorageError::integrity("PDF 已完成页面计数超出 u32"));
    summary.done_count = static_cast<std::uint32_t>(done);
    summary.storage_revision = storage_revision;
    out.push_back(std::move(summary));
  }
  return out;
}

Result<std::vector<PdfProjectSummary>, std::string> list_pdf_projects(const StorageState& state) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // Read while the shared guard is held: a data directory move, the only writer of the revision,
  // cannot run in between, so the revision belongs to the storage the rows come from.
  const std::uint64_t revision = state.generation().load();
  auto list = query_pdf_project_summaries(**guard, revision);
  if (!list) return err(list.error().display());
  return std::move(list).value();
}

// The guard is held across both the row read and the source resolution, so the two refer to the
// same data directory.
Result<PdfProjectDetail, std::string> load_pdf_project(const StorageState& state, std::string_view project_id) {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto project = read_pdf_project(**guard, project_id);
  if (!project) return err(project.error().display());
  PdfProjectDetail detail;
  // The fields are copied, not moved, because the source resolution below still needs the complete
  // row.
  detail.project_id = project->id;
  detail.page_count = project->page_count;
  detail.source_path = project->source_path;
  detail.title = project->title;
  // The load goes on with a copy that fails: the UI shows why the pages cannot be rendered.
  auto source = resolve_pdf_source_file(**guard, *project);
  // A failure here becomes data in a successful answer; only the guard and the row read can fail
  // the load.
  if (!source) detail.source_warning = std::move(source).error();
  return detail;
}

}  // namespace tova::pdf_workspace
