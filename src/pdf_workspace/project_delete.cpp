/*
 * Removes a project's rows in one write transaction and hands the managed files it leaves behind
 * to the collection queue. Control runs from delete_pdf_project, which closes the project's
 * drawings, takes the exclusive guard and compares the revision, into delete_pdf_project_rows,
 * which does the database work. The order there matters: file keys are collected before the row
 * goes, the source copy is protected next, and references are counted last. Where two paths cannot
 * be compared, the decision falls towards keeping the file.
 */
#include "pdf_workspace/project_delete.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/text_util.h"
#include "pdf_workspace/render_requests.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

namespace {

namespace fs = std::filesystem;

using ComparablePath = Result<std::optional<fs::path>, std::error_code>;

// ENOENT alone counts as absence. A denied lookup, for example, is a failure, and the caller that
// compares paths then keeps the file.
bool is_not_found(const std::error_code& e) { return e.value() == ENOENT; }

// Steps 3 and 7 of the resolution: after a canonicalisation that found nothing, whether something is
// at the path all the same (a dangling link): then the canonicalisation's error stands.
std::optional<std::error_code> pdf_delete_entry_exists_error(const fs::path& path, const std::error_code& canonical_error) {
  // The entry itself is looked up without following a link, so a link whose target is missing is
  // found here although canonicalisation found nothing.
  auto own = assets_fs::lstat_path(path);
  if (own) return canonical_error;
  // A lookup that fails for another reason proves nothing about absence, so its own error replaces
  // the canonicalisation's.
  if (!is_not_found(own.error())) return own.error();
  return std::nullopt;
}

void pdf_delete_report(std::string_view prefix, std::string_view detail) {
  const std::string line = std::string(prefix) + std::string(detail);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// What the deletion needs from the project row, copied out first because the row is gone by the
// time files are queued.
struct PdfDeleteTarget {
  std::int64_t project_pk = 0;
  std::string source_path;
  std::optional<std::int64_t> source_asset_file_pk;
};

// UNION drops duplicates, so a file that is both the source copy and a file row is tested and
// queued once: source 7 with file rows 7 and 9 gives 7 and 9. The NOT NULL test keeps a project
// without a source copy from yielding a NULL key.
db::StorageResult<std::vector<std::int64_t>> pdf_delete_project_asset_files(const db::Connection& conn,
                                                                           std::int64_t project_pk) {
  TOVA_TRY(auto stmt, conn.prepare(
      "SELECT source_asset_file_pk FROM pdf_projects WHERE project_pk = ?1 AND source_asset_file_pk IS NOT NULL "
      "UNION SELECT asset_file_pk FROM pdf_project_files WHERE project_pk = ?1"));
  TOVA_CHECK(stmt.bind(1, project_pk));
  std::vector<std::int64_t> keys;
  for (;;) {
    TOVA_TRY(const bool has_row, stmt.step());
    if (!has_row) break;
    TOVA_TRY(const std::int64_t key, stmt.get_i64(0));
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

const json::Record<PdfProjectDeletion>& describe(json::Tag<PdfProjectDeletion>) {
  static const auto& r = json::describe_record<PdfProjectDeletion>("PdfProjectDeletion", [](auto& r) {
    r.field("deleted", &PdfProjectDeletion::deleted).required();
  });
  return r;
}

// Tries the whole path, then its folder. If /a is a link to /b and x.pdf is missing there,
// /a/x.pdf becomes /b/x.pdf, which equals the result for /b/x.pdf itself. Only ENOENT leads from
// one step to the next; any other failure ends the resolution as an error.
ComparablePath resolve_comparable_path(const fs::path& path) {
  using Out = std::optional<fs::path>;
  auto canonical = assets_fs::canonical(path);
  if (canonical) return Out{std::move(canonical).value()};
  const std::error_code path_error = canonical.error();
  if (!is_not_found(path_error)) return err(path_error);
  if (auto e = pdf_delete_entry_exists_error(path, path_error)) return err(*e);

  // Trailing separators name the same entry as the path without them.
  fs::path lexical = path;
  while (lexical.filename().empty() && lexical.has_relative_path()) lexical = lexical.parent_path();
  const fs::path name = lexical.filename();
  // A root, "." or ".." gives no plain name to join to a canonical folder, so the first not-found
  // error stands.
  if (name.empty() || name == "." || name == ".." || !lexical.has_relative_path()) return err(path_error);

  const fs::path parent = lexical.parent_path();
  auto canonical_parent = assets_fs::canonical(parent);
  if (canonical_parent) return Out{std::move(canonical_parent).value() / name};
  const std::error_code parent_error = canonical_parent.error();
  if (!is_not_found(parent_error)) return err(parent_error);
  // The folder gets the same check as the path: a dangling link in its place is an error, not the
  // "none" that means both are absent.
  if (auto e = pdf_delete_entry_exists_error(parent, parent_error)) return err(*e);
  return Out{};
}

// Has to run before the files are tested for release, since the retained mark set here is what
// makes is_releasable_managed_file turn the copy down.
db::StorageStatus preserve_selected_pdf_source(const Storage& storage, const db::Connection& conn,
                                               std::string_view source_path,
                                               std::optional<std::int64_t> source_asset_file_pk) {
  const auto& database = storage.database_path();
  if (!database || !source_asset_file_pk) return Unit{};
  const fs::path data_dir = database->parent_path();
  // A database path that is a bare file name has no folder part to resolve managed paths against.
  if (data_dir.empty()) return Unit{};
  const std::int64_t key = *source_asset_file_pk;

  struct SourceCopy {
    std::optional<std::string> managed_path;
    bool retained = false;
  };
  TOVA_TRY(auto copy, conn.query_optional<SourceCopy>(
                          "SELECT managed_path, retained_at_ms IS NOT NULL FROM asset_files WHERE asset_file_pk = ?1",
                          {db::SqlValue(key)}, [](const db::Statement& s) -> db::StorageResult<SourceCopy> {
                            TOVA_TRY(auto managed, s.get_opt_text(0));
                            TOVA_TRY(const std::int64_t retained, s.get_i64(1));
                            return SourceCopy{std::move(managed), retained != 0};
                          }));
  // A source key without its asset row is an error, which ends the whole deletion rather than
  // skipping the protection.
  if (!copy) return err(StorageError(SqliteError::no_rows()));
  if (!copy->managed_path || copy->retained) return Unit{};
  // The stored path has to pass the check before it is joined to the data directory; a refusal
  // also ends the deletion.
  TOVA_TRY(const fs::path relative, check_gc_managed_path(*copy->managed_path));
  const fs::path managed_file = data_dir / relative;

  const ComparablePath source = resolve_comparable_path(fs::path(std::string(source_path)));
  const ComparablePath managed = resolve_comparable_path(managed_file);
  // Whenever it cannot be ruled out that the user's own file is the managed copy, it is kept.
  bool retain = false;
  // Errors are tested first because the later branches dereference both results. Two absent paths
  // cannot be told apart, so they count as the same file. When just one side resolves, the paths
  // differ and `retain` stays false, as it does for two different resolved paths.
  if (!source || !managed)
    retain = true;
  else if (!*source && !*managed)
    retain = true;
  else if (*source && *managed)
    retain = **source == **managed;
  if (!retain) return Unit{};
  return retain_asset_file(conn, key, kPdfSourceRetentionReason);
}

// The SQL expression yields 1 only for a file with a managed path and no retention time, otherwise
// 0.
db::StorageResult<bool> is_releasable_managed_file(const db::Connection& conn, std::int64_t asset_file_pk) {
  TOVA_TRY(const std::int64_t releasable,
           conn.query_i64("SELECT managed_path IS NOT NULL AND retained_at_ms IS NULL FROM asset_files "
                          "WHERE asset_file_pk = ?1",
                          {db::SqlValue(asset_file_pk)}));
  return releasable != 0;
}

db::StorageResult<bool> delete_pdf_project_rows(Storage& storage, std::string_view project_id, std::int64_t now_ms) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<bool> {
    TOVA_TRY(auto target, conn.query_optional<PdfDeleteTarget>(
                              "SELECT project_pk, source_path, source_asset_file_pk FROM pdf_projects WHERE id = ?1",
                              {db::SqlValue(std::string(project_id))},
                              [](const db::Statement& s) -> db::StorageResult<PdfDeleteTarget> {
                                PdfDeleteTarget t;
                                TOVA_TRY(t.project_pk, s.get_i64(0));
                                TOVA_TRY(t.source_path, s.get_text(1));
                                TOVA_TRY(t.source_asset_file_pk, s.get_opt_i64(2));
                                return t;
                              }));
    if (!target) return false;
    // Read before the DELETE: the cascade removes the file rows that name these keys.
    TOVA_TRY(const auto files, pdf_delete_project_asset_files(conn, target->project_pk));
    TOVA_CHECK(preserve_selected_pdf_source(storage, conn, target->source_path, target->source_asset_file_pk));
    // The cascading keys take the pages, their versions and the file rows with it.
    TOVA_CHECK(conn.execute("DELETE FROM pdf_projects WHERE project_pk = ?1", {db::SqlValue(target->project_pk)}));
    for (const std::int64_t key : files) {
      TOVA_TRY(const bool releasable, is_releasable_managed_file(conn, key));
      if (!releasable) continue;
      // Counted after the DELETE, so this project's own references no longer weigh. A file that
      // another project still uses has a count above 0 and is left alone.
      TOVA_TRY(const std::int64_t references, count_asset_file_references(conn, key));
      if (references > 0) continue;
      // Both times are the same moment, so the file is due for collection without a waiting
      // period.
      TOVA_CHECK(enqueue_asset_file_gc(conn, key, now_ms, now_ms));
    }
    return true;
  });
}

Result<PdfProjectDeletion, std::string> delete_pdf_project(const StorageState& state, std::string_view project_id,
                                                           std::uint64_t storage_revision) {
  if (trim_white_space(project_id).empty()) return err(std::string(kPdfProjectInvalidId));
  // The project's drawings end now rather than being waited for, and none starts until it is gone.
  const auto closing = pdf_render_requests().close_project(std::string(project_id));
  // Drawing runs under the shared guard, which this exclusive one has to wait for, hence the close
  // before it. `closing` is declared earlier and so is destroyed later: the project stays closed
  // to drawings until the guard has been released.
  auto guard = write_storage_state(state);
  if (!guard) {
    pdf_delete_report("PDF project deletion could not acquire storage: ", guard.error());
    return err(std::string(kPdfProjectDeleteFailed));
  }
  // Only a data directory move changes the revision, and it needs this same guard: neither can it
  // run between this test and the commit.
  if (state.generation().load() != storage_revision) return err(std::string(kPdfProjectStorageChanged));
  // One clock reading serves every file queued by this deletion.
  const std::int64_t now_ms = clock().now_ms();
  // The deletion sets no write source of its own, whatever the pool thread last held.
  AiWriteContextGuard context{AiWriteContext{}};
  auto deleted = delete_pdf_project_rows(**guard, project_id, now_ms);
  if (!deleted) {
    pdf_delete_report("PDF project deletion/GC handoff failed: ", deleted.error().display());
    return err(std::string(kPdfProjectDeleteFailed));
  }
  // An id that no project has is a success with `deleted` false, not an error.
  return PdfProjectDeletion{*deleted};
}

}  // namespace tova::pdf_workspace
