/*
 * Saves page text, failures and the verified mark, each in one write transaction. The two text
 * commands build a page entry, and a version where there is text, and pass them through
 * page_save_under_guard to save_page, whose PageSaveKind decides what is kept from the existing
 * row. save_page reads that row first, writes the page, then adds the version and names it
 * current, and finally reads the result back. Marking a page verified has its own statement, which
 * leaves the text and versions alone.
 */
#include "pdf_workspace/page_save.h"

#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text_util.h"
#include "pdf_workspace/latex_symbols.h"
#include "pdf_workspace/open_project.h"
#include "pdf_workspace/page_reads.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

namespace {

// Inside the caller's write transaction: the project's key. For a page the document does not have
// the refusal text goes to `refusal` and the error rolls the transaction back.
db::StorageResult<std::int64_t> page_save_project_for_page(const db::Connection& conn, std::string_view project_id,
                                                           std::uint32_t page_index,
                                                           std::optional<std::string>& refusal) {
  // An unknown project fails here with refusal still empty, so the callers show the storage
  // error's own text.
  TOVA_TRY(const std::int64_t project_pk, find_pdf_project_pk(conn, project_id));
  TOVA_TRY(const std::int64_t page_count,
           conn.query_i64("SELECT page_count FROM pdf_projects WHERE project_pk = ?1", {db::SqlValue(project_pk)}));
  // Compared as signed 64-bit numbers, so a large index cannot turn negative and slip under the
  // count. With 5 pages, index 4 passes and 5 is refused.
  if (static_cast<std::int64_t>(page_index) >= page_count) {
    refusal = fmt::format("PDF 页码超出范围：page_index={}, page_count={}", page_index, page_count);
    return err(StorageError::invalid_data(*refusal));
  }
  return project_pk;
}

// The row a save finds: its prompt name, mark and unknown_json text as stored.
struct PageSaveExisting {
  std::optional<std::string> prompt_name;
  bool verified = false;
  // Kept as raw text, so that a save can write it back without parsing and lose nothing in it.
  std::string unknown_json;
};

db::StorageResult<std::optional<PageSaveExisting>> page_save_read_existing(const db::Connection& conn,
                                                                           std::int64_t project_pk,
                                                                           std::uint32_t page_index) {
  return conn.query_optional<PageSaveExisting>(
      "SELECT prompt_name, verified, unknown_json FROM pdf_pages WHERE project_pk = ?1 AND page_index = ?2",
      {db::SqlValue(project_pk), db::SqlValue(static_cast<std::int64_t>(page_index))},
      [](const db::Statement& s) -> db::StorageResult<PageSaveExisting> {
        PageSaveExisting row;
        TOVA_TRY(row.prompt_name, s.get_opt_text(0));
        TOVA_TRY(const std::int64_t verified, s.get_i64(1));
        // Any value other than 0 counts as verified.
        row.verified = verified != 0;
        TOVA_TRY(row.unknown_json, s.get_text(2));
        return row;
      });
}

db::SqlValue page_save_opt_text(const std::optional<std::string>& text) {
  // An absent text is bound as NULL and an empty one as ""; the two stay distinct in the row.
  return text ? db::SqlValue(*text) : db::SqlValue(nullptr);
}

Result<json::Value, std::string> page_save_under_guard(const StorageState& state, const PdfPageEntry& page,
                                                       const std::optional<PdfPageVersionEntry>& version,
                                                       PageSaveKind kind) {
  // The guard is held through the write and the read-back in save_page.
  TOVA_TRY(auto guard, read_storage_state(state));
  // The page as stored is for other callers; the commands answer null.
  if (auto saved = save_page(*guard, page, version, kind); !saved) return err(std::move(saved).error());
  return json::Value();
}

}  // namespace

db::StorageResult<std::int64_t> find_pdf_page_pk(const db::Connection& conn, std::int64_t project_pk,
                                                 std::uint32_t page_index) {
  return conn.query_i64("SELECT page_pk FROM pdf_pages WHERE project_pk = ?1 AND page_index = ?2",
                        {db::SqlValue(project_pk), db::SqlValue(static_cast<std::int64_t>(page_index))});
}

db::StorageResult<std::int64_t> next_page_version_ordinal(const db::Connection& conn, std::int64_t page_pk) {
  // The first version gets 0, because MAX over no rows is NULL and becomes -1 before the addition;
  // after ordinals 0, 1 and 4 the next is 5. Call it in the write transaction that inserts the
  // version, or two saves could get the same number.
  return conn.query_i64("SELECT COALESCE(MAX(ordinal), -1) + 1 FROM pdf_page_versions WHERE page_pk = ?1",
                        {db::SqlValue(page_pk)});
}

Result<PdfPageRow, std::string> save_page(Storage& storage, const PdfPageEntry& page,
                                          const std::optional<PdfPageVersionEntry>& version, PageSaveKind kind) {
  if (trim_white_space(page.project_id).empty())
    return err(StorageError::invalid_data("PDF 页面缺少 project_id").display());
  // A text save without its version would leave a page "done" with no text.
  const bool versioned = kind != PageSaveKind::Failed;
  // This check is what allows version to be dereferenced further down for text saves. A version
  // passed along with a Failed save must also have an id and a source, though it is not stored.
  if ((versioned && !version) ||
      (version && (trim_white_space(version->id).empty() || trim_white_space(version->source).empty())))
    return err(StorageError::invalid_data("PDF 版本 id/source 不能为空").display());

  // Declared outside the lambda because the transaction hands back only a storage error; the plain
  // refusal text gets out this way.
  std::optional<std::string> refusal;
  AiWriteContextGuard context{AiWriteContext{}};
  auto written = run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<std::int64_t> {
    TOVA_TRY(const std::int64_t project_pk,
             page_save_project_for_page(conn, page.project_id, page.page_index, refusal));
    // Has to come before the upsert, which overwrites the prompt name and the mark needed below.
    TOVA_TRY(const auto existing, page_save_read_existing(conn, project_pk, page.page_index));

    std::optional<std::string> prompt_name = page.prompt_name;
    bool verified = false;
    // Recognition replaces the text, so it takes the prompt name exactly as given and clears the
    // mark. Edits and failures keep what is there: on a verified row with prompt "p", a failed
    // save without a prompt name leaves "p" and the mark, while a recognised one leaves NULL and
    // no mark.
    if (kind != PageSaveKind::Recognized) {
      if (!prompt_name && existing) prompt_name = existing->prompt_name;
      verified = existing ? existing->verified : page.verified;
    }
    // For a failed save these stay absent and 0, so the upsert clears the page's text; saved
    // versions are not touched and can still be restored.
    std::optional<std::string> text;
    std::uint32_t char_count = 0;
    if (versioned) {
      TOVA_TRY(char_count, pdf_page_char_count(version->text));
      text = version->text;
    }
    const char* status = kind == PageSaveKind::Failed ? "failed" : "done";
    // An existing row's value wins; the one in the page entry is used only when the row is
    // created.
    const std::string unknown_json = existing ? existing->unknown_json : json::to_compact(page.unknown_json);

    // A conflict updates the row in place, so page_pk stays the same and the versions stored under
    // it still belong to the page.
    TOVA_CHECK(conn.execute(
        "INSERT INTO pdf_pages (project_pk, page_index, status, current_text, char_count, prompt_name, "
        "updated_at_ms, verified, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(project_pk, page_index) DO UPDATE SET status = excluded.status, "
        "current_text = excluded.current_text, char_count = excluded.char_count, "
        "prompt_name = excluded.prompt_name, updated_at_ms = excluded.updated_at_ms, "
        "verified = excluded.verified, unknown_json = excluded.unknown_json",
        {db::SqlValue(project_pk), db::SqlValue(static_cast<std::int64_t>(page.page_index)),
         db::SqlValue(std::string(status)), page_save_opt_text(text), db::SqlValue(static_cast<std::int64_t>(char_count)),
         page_save_opt_text(prompt_name), db::SqlValue(page.updated_at_ms), db::SqlValue(std::int64_t{verified ? 1 : 0}),
         db::SqlValue(unknown_json)}));
    // Looked up by project and index because the statement above may have inserted a row or
    // updated one.
    TOVA_TRY(const std::int64_t page_pk, find_pdf_page_pk(conn, project_pk, page.page_index));

    if (versioned) {
      TOVA_TRY(const std::int64_t ordinal, next_page_version_ordinal(conn, page_pk));
      PdfPageVersionEntry stored = *version;
      // An edit without a prompt name takes the one the page ends up with. Left NULL beside a page
      // holding "p", the version would fail the comparison in find_current_pdf_page_version and
      // not count as current.
      if (kind == PageSaveKind::Edited && !stored.prompt_name) stored.prompt_name = prompt_name;
      TOVA_CHECK(insert_pdf_page_version(conn, page_pk, ordinal, stored));
      // Comes after the upsert, which writes back the earlier unknown_json and with it possibly an
      // older current_version_id.
      TOVA_CHECK(set_current_page_version(conn, page_pk, stored.id));
    }
    return page_pk;
  });
  // The page-range text is preferred when set; other failures show the storage error.
  if (!written) return err(refusal ? *refusal : written.error().display());

  // Committed: a failed or empty read-back is still the save's answer.
  auto back = read_pdf_page_versions(storage, *written);
  if (!back) return err(back.error().display());
  if (!*back)
    return err(StorageError::not_found(kPdfPageEntity, fmt::format("{}:{}", page.project_id, page.page_index)).display());
  return std::move(**back);
}

Result<json::Value, std::string> save_pdf_page_text(const StorageState& state, const std::string& project_id,
                                                    std::uint32_t page_index, const std::string& text,
                                                    const std::string& status,
                                                    const std::optional<std::string>& prompt_name) {
  // One clock reading serves the page, the new id and the version, so their times agree.
  const std::int64_t now_ms = clock().now_ms();
  const PdfPageEntry page{project_id, page_index, prompt_name, now_ms};
  // Every status other than "done" is saved as a failure, and the text passed in is then dropped.
  if (status != "done") return page_save_under_guard(state, page, std::nullopt, PageSaveKind::Failed);
  // Recognised text is normalised before it is stored, so the character count is that of the
  // normalised text.
  PdfPageVersionEntry version{next_pdf_id("", now_ms), normalize_latex_symbols(text), "ocr", prompt_name,
                              json::Value(json::Object{}), now_ms};
  return page_save_under_guard(state, page, version, PageSaveKind::Recognized);
}

Result<json::Value, std::string> set_pdf_page_text(const StorageState& state, const std::string& project_id,
                                                   std::uint32_t page_index, const std::string& text,
                                                   const std::string& source,
                                                   const std::optional<std::string>& prompt_name) {
  const std::int64_t now_ms = clock().now_ms();
  const PdfPageEntry page{project_id, page_index, prompt_name, now_ms};
  // An edit is stored exactly as typed, without symbol normalisation, and with the caller's
  // source, which save_page refuses when blank.
  PdfPageVersionEntry version{next_pdf_id("", now_ms), text, source, prompt_name, json::Value(json::Object{}), now_ms};
  return page_save_under_guard(state, page, version, PageSaveKind::Edited);
}

Result<json::Value, std::string> set_pdf_page_verified(const StorageState& state, const std::string& project_id,
                                                       std::uint32_t page_index, bool verified) {
  TOVA_TRY(auto guard, read_storage_state(state));
  std::optional<std::string> refusal;
  AiWriteContextGuard context{AiWriteContext{}};
  auto marked = run_write_transaction(*guard, [&](db::Connection& conn) -> db::StorageStatus {
    TOVA_TRY(const std::int64_t project_pk, page_save_project_for_page(conn, project_id, page_index, refusal));
    const std::int64_t now_ms = clock().now_ms();
    // A page without a row gets one with status 'done' and no text, so its state reports has_text
    // as false. For an existing row only the mark and the time change.
    TOVA_CHECK(conn.execute(
        "INSERT INTO pdf_pages (project_pk, page_index, status, current_text, char_count, prompt_name, "
        "updated_at_ms, verified, unknown_json) VALUES (?1, ?2, 'done', NULL, 0, NULL, ?3, ?4, '{}') "
        "ON CONFLICT(project_pk, page_index) DO UPDATE SET verified = excluded.verified, "
        "updated_at_ms = excluded.updated_at_ms",
        {db::SqlValue(project_pk), db::SqlValue(static_cast<std::int64_t>(page_index)), db::SqlValue(now_ms),
         db::SqlValue(std::int64_t{verified ? 1 : 0})}));
    return Unit{};
  });
  if (!marked) return err(refusal ? *refusal : marked.error().display());
  return json::Value();
}

}  // namespace tova::pdf_workspace
