/*
 * Opens a PDF by first storing a managed copy of it, then reading page count, title and outline
 * flag from that copy, and last writing the project row and its source file row in one
 * transaction. The asset key returned by the snapshot ties the steps together: it goes into both
 * rows, and it is what gets released when reading or writing fails. Ids come from a process-wide
 * counter joined to the clock's milliseconds.
 */
#include "pdf_workspace/open_project.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "pdf/page_tree.h"
#include "pdf/pdf_document.h"
#include "pdf_workspace/queries.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

// A function-local static, so it is built on first use and callers in other source files share the
// same counter.
std::atomic<std::uint64_t>& pdf_id_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// fetch_add hands back the value before the increment, so two calls in the same millisecond still
// differ: prefix "pdf_" at 1000 ms gives "pdf_1000-0", then "pdf_1000-1". The counter starts at 0
// again with each process, which leaves the time part to keep runs apart.
std::string next_pdf_id(std::string_view prefix, std::int64_t now_ms) {
  return fmt::format("{}{}-{}", prefix, now_ms, pdf_id_counter().fetch_add(1));
}

const json::Record<PdfOpenResult>& describe(json::Tag<PdfOpenResult>) {
  static const auto& r = json::describe_record<PdfOpenResult>("PdfOpenResult", [](auto& r) {
    r.field("project_id", &PdfOpenResult::project_id).required();
    r.field("page_count", &PdfOpenResult::page_count).required();
    // Not required, unlike its neighbours, because a PDF may carry no title.
    r.field("title", &PdfOpenResult::title);
    r.field("has_bookmarks", &PdfOpenResult::has_bookmarks).required();
  });
  return r;
}

namespace {

struct PdfOpenFacts {
  std::uint32_t page_count = 0;
  std::optional<std::string> title;
  bool has_bookmarks = false;
};

// Reads the facts of the managed copy; the engine reads the very file just stored.
Result<PdfOpenFacts, std::string> pdf_open_read_facts(const std::string& copy) {
  // Declared before the document, so it is destroyed after it and the descriptor stays open for as
  // long as the engine may read.
  UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return err("打开 PDF 失败：" + std::error_code(errno, std::generic_category()).message());
  TOVA_TRY(auto document, pdf::PdfDocument::open_fd(fd.get()));
  // The engine counts a tree that repeats a page or itself as it pleases (no pages at all, or the
  // same page many times) without a word: such a tree is refused as the damage it is.
  TOVA_CHECK(pdf::check_page_tree(fd.get()));
  return PdfOpenFacts{document.page_count(), document.title(), document.has_outline()};
}

Result<PdfOpenResult, std::string> pdf_open_create_rows(Storage& storage, const std::string& path,
                                                        std::int64_t asset_file_pk, const PdfOpenFacts& facts) {
  // One clock reading serves both the id and created_at_ms, so the two agree.
  const std::int64_t now_ms = clock().now_ms();
  const std::string id = next_pdf_id("pdf_", now_ms);
  if (trim_white_space(id).empty() || trim_white_space(path).empty())
    return err(StorageError::invalid_data("PDF 项目 id/source_path 不能为空").display());
  AiWriteContextGuard context{AiWriteContext{}};
  auto written = run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<PdfProjectRow> {
    // A missing title is stored as SQL NULL, which keeps it distinct from a title that is present
    // but empty.
    const db::SqlValue title = facts.title ? db::SqlValue(*facts.title) : db::SqlValue(nullptr);
    TOVA_CHECK(conn.execute(
        "INSERT INTO pdf_projects (id, source_path, source_asset_file_pk, page_count, created_at_ms, title, "
        "unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {db::SqlValue(id), db::SqlValue(path), db::SqlValue(asset_file_pk),
         db::SqlValue(static_cast<std::int64_t>(facts.page_count)), db::SqlValue(now_ms), title,
         db::SqlValue(std::string("{}"))}));
    // Must be read before the file row is inserted below, since that insert would change the
    // connection's last rowid.
    const std::int64_t project_pk = conn.last_insert_rowid();
    PdfProjectFileEntry source;
    source.project_id = id;
    source.role = "source";
    source.asset_file_pk = asset_file_pk;
    TOVA_CHECK(insert_pdf_project_file(conn, project_pk, source));
    // The row is read back inside the transaction, so the result reports the id, page count and
    // title as stored. The outline flag has no column in the insert and is taken from the facts
    // instead.
    TOVA_TRY(auto row, fetch_pdf_project_row(conn, project_pk));
    if (!row) return err(StorageError::not_found(kPdfProjectEntity, id));
    return std::move(*row);
  });
  if (!written) return err(written.error().display());
  return PdfOpenResult{written->id, written->page_count, written->title, facts.has_bookmarks};
}

}  // namespace

Result<PdfOpenResult, std::string> open_pdf_project(const StorageState& state, const std::string& path) {
  TOVA_TRY(auto guard, read_storage_state(state));
  Storage& storage = *guard;
  auto snapshot = store_asset_snapshot(storage, path, "pdf_source", "source", "pdf_source");
  if (!snapshot) return err(snapshot.error().display());
  // The lambda gathers the early returns of both steps into one value, so a failure in either
  // reaches the release below instead of leaving the function.
  auto opened = [&]() -> Result<PdfOpenResult, std::string> {
    TOVA_TRY(const auto facts, pdf_open_read_facts(snapshot->path));
    return pdf_open_create_rows(storage, path, snapshot->asset_file_pk, facts);
  }();
  if (opened) return opened;
  // Nothing refers to the copy now: the collector takes it unless another record shares it.
  AiWriteContextGuard context{AiWriteContext{}};
  // If the release fails too, its text is appended after the original error, so the first cause
  // stays at the front of the message.
  if (auto released = release_asset_file_tx(storage, snapshot->asset_file_pk); !released)
    return err(opened.error() + std::string(kPdfSnapshotReleaseFailed) + released.error());
  return opened;
}

}  // namespace tova::pdf_workspace
