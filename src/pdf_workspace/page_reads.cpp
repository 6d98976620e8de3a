/*
 * Looks pages and saved versions up in the database and shapes them for the page view. The
 * functions taking a connection or a Storage answer with storage errors; those taking a
 * StorageState hold its guard for the whole call, use the former and hand failures on as display
 * text. Which version is current is worked out in memory on a loaded row, so the row must have
 * been fetched with its versions. Restoring is the one write here: it copies a saved version over
 * the page inside a single write transaction and then reads the page back.
 */
#include "pdf_workspace/page_reads.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text_util.h"
#include "pdf_workspace/latex_symbols.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

namespace {

// fetch_pdf_page_row hands this row to map_pdf_page_row, so the column list and that mapper have
// to change together.
constexpr std::string_view kPdfPageRowSelect =
    "SELECT page.page_pk, page.project_pk, project.id, page.page_index, page.status, page.current_text, "
    "page.char_count, page.prompt_name, page.updated_at_ms, page.verified, page.unknown_json FROM pdf_pages page "
    "JOIN pdf_projects project ON project.project_pk = page.project_pk WHERE page.page_pk = ?1";

// An unknown project and a page without a row both give no result here, so the callers cannot tell
// the two apart.
constexpr std::string_view kPdfPageKeyByIndex =
    "SELECT page.page_pk FROM pdf_pages page JOIN pdf_projects project ON project.project_pk = page.project_pk "
    "WHERE project.id = ?1 AND page.page_index = ?2";

db::StorageResult<std::optional<std::int64_t>> page_reads_find_page_pk(const db::Connection& conn,
                                                                     std::string_view project_id,
                                                                     std::uint32_t page_index) {
  // The index is widened to signed 64 bits before binding, so the largest 32-bit index stays
  // positive.
  return conn.query_optional<std::int64_t>(
      kPdfPageKeyByIndex, {db::SqlValue(std::string(project_id)), db::SqlValue(static_cast<std::int64_t>(page_index))},
      [](const db::Statement& s) { return s.get_i64(0); });
}

// Both absent, or both present and equal byte for byte.
bool page_reads_version_matches(const PdfPageVersionRow& version, const std::string& text,
                                const std::optional<std::string>& prompt_name) {
  // An absent prompt name does not equal an empty one: a version with NULL does not match a page
  // holding "".
  return version.text == text && version.prompt_name == prompt_name;
}

}  // namespace

db::StorageResult<std::uint32_t> pdf_page_char_count(std::string_view text) {
  const std::uint64_t n = utf8_scalar_count(text);
  // The count stays in 64 bits until it is checked; narrowed first, 4,294,967,296 would turn into
  // 0 and pass.
  if (n > std::numeric_limits<std::uint32_t>::max()) return err(StorageError::invalid_data(kPdfPageTextTooLong));
  return static_cast<std::uint32_t>(n);
}

db::StorageResult<PdfPageVersionRow> map_pdf_page_version_row(const db::Statement& row) {
  PdfPageVersionRow version;
  // The positions follow the SELECT list in fetch_pdf_page_row; a column inserted there shifts
  // every index after it here.
  TOVA_TRY(version.version_pk, row.get_i64(0));
  TOVA_TRY(version.id, row.get_text(1));
  TOVA_TRY(version.ordinal, row.get_i64(2));
  TOVA_TRY(version.text, row.get_text(3));
  // NULL stays an absent value instead of becoming "", since the search for the current version
  // compares the two as different.
  TOVA_TRY(version.prompt_name, row.get_opt_text(4));
  TOVA_TRY(version.source, row.get_text(5));
  TOVA_TRY(version.timestamp_ms, row.get_i64(6));
  TOVA_TRY(version.unknown_json, read_pdf_json_column(row, 7));
  return version;
}

db::StorageResult<std::optional<PdfPageRow>> fetch_pdf_page_row(const db::Connection& conn, std::int64_t page_pk,
                                                                bool with_versions) {
  TOVA_TRY(auto page, conn.query_optional<PdfPageRow>(kPdfPageRowSelect, {db::SqlValue(page_pk)}, &map_pdf_page_row));
  // A page returned here without its versions has an empty list, which looks the same as a page
  // that has none saved.
  if (!page || !with_versions) return page;
  // The ascending order is relied on later: find_current_pdf_page_version and
  // read_pdf_page_version_list walk the list backwards to meet the highest ordinal first.
  TOVA_TRY(auto stmt, conn.prepare("SELECT version_pk, id, ordinal, text, prompt_name, source, timestamp_ms, "
                                   "unknown_json FROM pdf_page_versions WHERE page_pk = ?1 ORDER BY ordinal ASC"));
  TOVA_CHECK(stmt.bind(1, page_pk));
  for (;;) {
    TOVA_TRY(const bool has_row, stmt.step());
    if (!has_row) break;
    TOVA_TRY(auto version, map_pdf_page_version_row(stmt));
    page->versions.push_back(std::move(version));
  }
  return page;
}

db::StorageResult<std::optional<PdfPageRow>> read_pdf_page(Storage& storage, std::string_view project_id,
                                                           std::uint32_t page_index, bool with_versions) {
  // Finding the key and loading the row share one transaction, so the page cannot be changed or
  // removed between the two steps.
  return run_read_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<std::optional<PdfPageRow>> {
    TOVA_TRY(const auto page_pk, page_reads_find_page_pk(conn, project_id, page_index));
    if (!page_pk) return std::optional<PdfPageRow>{};
    return fetch_pdf_page_row(conn, *page_pk, with_versions);
  });
}

db::StorageResult<std::optional<PdfPageRow>> read_pdf_page_versions(Storage& storage, std::int64_t page_pk) {
  return run_read_transaction(storage, [&](db::Connection& conn) { return fetch_pdf_page_row(conn, page_pk, true); });
}

const PdfPageVersionRow* find_current_pdf_page_version(const PdfPageRow& page) {
  // Only a missing text ends the search; an empty text is compared with the versions like any
  // other.
  if (!page.current_text) return nullptr;
  const std::string& text = *page.current_text;
  // A value that is no object, a missing id and an id that is no string all lead to the search by
  // content below.
  if (page.unknown_json.is_object()) {
    const json::Value* named = page.unknown_json.get("current_version_id");
    if (named && named->is_string()) {
      for (const auto& version : page.versions) {
        if (version.id != named->as_string()) continue;
        if (page_reads_version_matches(version, text, page.prompt_name)) return &version;
        // The named version no longer matches the page, so the content search decides. With page
        // text "B", v1 "A" named, and v2 and v3 both "B" under the page's prompt name, the loop
        // stops at v1 and the search below returns v3.
        break;
      }
    }
  }
  // Going from the back makes the newest of several equal versions win. The pointer returned
  // refers into page.versions, so it is valid only while the page lives and its list is unchanged.
  for (auto it = page.versions.rbegin(); it != page.versions.rend(); ++it)
    if (page_reads_version_matches(*it, text, page.prompt_name)) return &*it;
  return nullptr;
}

const json::Record<PdfPageState>& describe(json::Tag<PdfPageState>) {
  // The record is built on the first call and shared by later ones, which is why a reference can
  // be returned.
  static const auto& r = json::describe_record<PdfPageState>("PdfPageState", [](auto& r) {
    r.field("status", &PdfPageState::status).required();
    r.field("char_count", &PdfPageState::char_count).required();
    // The one field not marked required, as a page may have no prompt name.
    r.field("prompt_name", &PdfPageState::prompt_name);
    r.field("updated_at", &PdfPageState::updated_at).required();
    r.field("verified", &PdfPageState::verified).required();
    r.field("has_text", &PdfPageState::has_text).required();
  });
  return r;
}

const json::Record<PdfPageVersionInfo>& describe(json::Tag<PdfPageVersionInfo>) {
  static const auto& r = json::describe_record<PdfPageVersionInfo>("PdfPageVersionInfo", [](auto& r) {
    r.field("id", &PdfPageVersionInfo::id).required();
    r.field("text", &PdfPageVersionInfo::text).required();
    r.field("prompt_name", &PdfPageVersionInfo::prompt_name);
    r.field("source", &PdfPageVersionInfo::source).required();
    r.field("timestamp", &PdfPageVersionInfo::timestamp).required();
    r.field("is_current", &PdfPageVersionInfo::is_current).required();
  });
  return r;
}

Result<std::map<std::string, PdfPageState>, std::string> read_pdf_pages_state(const StorageState& state,
                                                                             std::string_view project_id) {
  TOVA_TRY(auto guard, read_storage_state(state));
  auto pages = read_pdf_pages(*guard, project_id);
  if (!pages) return err(pages.error().display());
  std::map<std::string, PdfPageState> states;
  // The text itself is left out and only its presence reported; updated_at carries the stored
  // milliseconds unchanged.
  for (const auto& page : *pages)
    states.insert_or_assign(std::to_string(page.page_index),
                            PdfPageState{page.status, page.char_count, page.prompt_name, page.updated_at_ms,
                                         page.verified, page.current_text.has_value()});
  return states;
}

Result<json::Value, std::string> load_pdf_page_text(const StorageState& state, std::string_view project_id,
                                                     std::uint32_t page_index) {
  TOVA_TRY(auto guard, read_storage_state(state));
  auto page = read_pdf_page(*guard, project_id, page_index, false);
  if (!page) return err(page.error().display());
  // No row and no text both give JSON null, while a stored empty text goes on to the line below
  // and gives a string.
  if (!*page || !(*page)->current_text) return json::Value();
  // Symbols are normalised on the way out and the row is not touched, so this answer can differ
  // from the same text in the version list, which is given as stored.
  return json::Value(normalize_latex_symbols(*(*page)->current_text));
}

Result<std::vector<PdfPageVersionInfo>, std::string> read_pdf_page_version_list(const StorageState& state,
                                                                               std::string_view project_id,
                                                                               std::uint32_t page_index) {
  TOVA_TRY(auto guard, read_storage_state(state));
  auto page = read_pdf_page(*guard, project_id, page_index, true);
  if (!page) return err(page.error().display());
  std::vector<PdfPageVersionInfo> list;
  if (!*page) return list;
  // Points into the loaded page, which has to outlive the loop below. When it is null, every entry
  // is marked as not current.
  const PdfPageVersionRow* current = find_current_pdf_page_version(**page);
  list.reserve((*page)->versions.size());
  for (auto it = (*page)->versions.rbegin(); it != (*page)->versions.rend(); ++it)
    list.push_back(PdfPageVersionInfo{it->id, it->text, it->prompt_name, it->source, it->timestamp_ms,
                                      current != nullptr && current->id == it->id});
  return list;
}

Result<json::Value, std::string> restore_pdf_page_version(const StorageState& state, std::string_view project_id,
                                                          std::uint32_t page_index, std::string_view version_id) {
  TOVA_TRY(auto guard, read_storage_state(state));
  Storage& storage = *guard;
  // Names the page in both not-found texts: project "a" and index 3 give "a:3", and a missing
  // version "v" gives "a:3:v".
  const std::string page_key = fmt::format("{}:{}", project_id, page_index);
  // Set before the write transaction starts and kept until the function returns.
  AiWriteContextGuard context{AiWriteContext{}};
  auto restored = run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<std::int64_t> {
    // The lookups run inside the write transaction, so the page and version found are still the
    // ones there when the update runs. An error returned from the lambda means nothing is written.
    TOVA_TRY(const auto page_pk, page_reads_find_page_pk(conn, project_id, page_index));
    if (!page_pk) return err(StorageError::not_found(kPdfPageEntity, page_key));
    struct ChosenVersion {
      std::string text;
      std::optional<std::string> prompt_name;
    };
    // Both the page key and the version id must match, so an id belonging to another page is
    // reported as not found rather than copied here.
    TOVA_TRY(const auto version,
             conn.query_optional<ChosenVersion>(
                 "SELECT text, prompt_name FROM pdf_page_versions WHERE page_pk = ?1 AND id = ?2",
                 {db::SqlValue(*page_pk), db::SqlValue(std::string(version_id))},
                 [](const db::Statement& s) -> db::StorageResult<ChosenVersion> {
                   ChosenVersion v;
                   TOVA_TRY(v.text, s.get_text(0));
                   TOVA_TRY(v.prompt_name, s.get_opt_text(1));
                   return v;
                 }));
    if (!version)
      return err(StorageError::not_found(kPdfPageVersionEntity, fmt::format("{}:{}", page_key, version_id)));
    // The count is taken from the version's text again, and a text too long for it fails before
    // the page is touched.
    TOVA_TRY(const std::uint32_t char_count, pdf_page_char_count(version->text));
    const std::int64_t now_ms = clock().now_ms();
    // The verified column is absent from the SET list, which is what keeps the mark. A page in
    // another status becomes 'done' because it has a text again.
    TOVA_CHECK(conn.execute(
        "UPDATE pdf_pages SET current_text = ?2, char_count = ?3, prompt_name = ?4, status = 'done', "
        "updated_at_ms = ?5 WHERE page_pk = ?1",
        {db::SqlValue(*page_pk), db::SqlValue(version->text), db::SqlValue(static_cast<std::int64_t>(char_count)),
         version->prompt_name ? db::SqlValue(*version->prompt_name) : db::SqlValue(nullptr), db::SqlValue(now_ms)}));
    // Content alone would not settle the choice: if ordinals 0 and 2 hold the same text and prompt
    // name, restoring 0 without naming it would show 2 as current.
    TOVA_CHECK(set_current_page_version(conn, *page_pk, version_id));
    return *page_pk;
  });
  if (!restored) return err(restored.error().display());
  // Committed: a failed or empty read-back is still the command's answer.
  auto back = read_pdf_page_versions(storage, *restored);
  if (!back) return err(back.error().display());
  if (!*back) return err(StorageError::not_found(kPdfPageEntity, page_key).display());
  return json::Value();
}

}  // namespace tova::pdf_workspace
